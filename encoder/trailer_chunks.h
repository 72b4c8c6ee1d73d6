// The chunks after the image data when the image data did not come from
// libpng's own row writer: png_write_end refuses a stream whose image data it
// did not write, so a writer of its own encodes the end into memory and the
// chunks it made go out through the image's writer.
#pragma once

#include "png/held_messages.h"
#include "os/output_files.h"
#include "png/png_memory.h"
#include "png/trailer_content.h"
#include "encoder/band_encoder.h"

#include <png.h>

namespace vostrel {

// Writes `trailer` as png_write_end would, through `target` with
// png_write_chunk, and the end chunk. False after "libpng write error\n" when
// encoding it failed; when `target`'s write fails, false with nothing printed:
// the caller reports the write error.
enum class trailer_outcome { written, encoding_failed, write_failed };
trailer_outcome write_trailer_chunks(png_structp target, chunk_memory& memory,
                                     const trailer_content& trailer);

// The same, with the message of either failure printed. False after it.
bool end_with_trailer_chunks(png_structp target, chunk_memory& memory,
                             const trailer_content& trailer, const pending_output& output);

// Image data from the band encoder through `writer`, one chunk at a time.
// A failed write prints its message, or with `held` nothing: libpng's lines
// go there and the caller prints them and the message (png_write_failed).
class image_data_chunks final : public image_data_sink {
 public:
  image_data_chunks(png_structp writer, const pending_output& output,
                    held_messages* held = nullptr)
      : writer_(writer), output_(output), held_(held) {}
  bool write_image_data(png_const_bytep data, std::size_t length) override;
  // A write failed, its message held.
  bool failed() const { return failed_; }

 private:
  png_structp writer_;
  const pending_output& output_;
  held_messages* held_;
  bool failed_ = false;
};

}  // namespace vostrel
