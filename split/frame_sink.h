// One frame of a split being written: started (its file and header section),
// given its part of the strip's rows in order, ended with the trailer. Its
// image data goes through libpng's own writer or through the band encoder.
#pragma once

#include "encoder/band_encoder.h"
#include "png/trailer_content.h"
#include "os/output_files.h"
#include "png/held_messages.h"
#include "split/split_job.h"

#include <png.h>

#include <cstdint>
#include <memory>

namespace vostrel {

// Batches of rows a frame holds at once, taken and not yet settled: the rows
// of a strip read into its whole image are settled no sooner.
constexpr int batches_taken_most = 32;

class frame_sink {
 public:
  virtual ~frame_sink() = default;

  // Opens frame `index`'s file and writes its header section. False after the message.
  virtual bool start(std::uint32_t index) = 0;
  // Takes the frame's part of the next `count` strip rows, `strip_rows` on, a
  // strip row apart. They may be written on other threads after it returns,
  // and stay in place until settled; a frame takes the next rows before the
  // last are, up to batches_taken_most unsettled. False after a message
  // printed at once.
  virtual bool take_rows(png_const_bytep strip_rows, png_uint_32 count) = 0;

  enum class settled {
    told_now,  // the lines held and a failed write are to be told now
    later,     // at the frame's end
    failed,    // after the message
  };
  // Waits for the first rows taken and not yet settled; with `last`, for all
  // of the frame's image data.
  virtual settled settle(bool last) = 0;
  // After the image data: `trailer` and the end chunk; closes the file.
  // False after the message.
  virtual bool end(const trailer_content& trailer) = 0;

  std::uint32_t index = 0;
  pending_output output;
  // libpng's lines from the frame's writes, and a write that failed: told in
  // frame order, as one thread writing the frames would have found them.
  held_messages held;
  bool write_failed = false;
};

// A frame whose rows libpng's writer compresses, on one of the run's threads;
// with `rows_stay`, the rows it takes stay in place until it ends (the strip
// decoded whole). Null when there is no memory (nothing printed).
std::unique_ptr<frame_sink> make_libpng_frame(split_job& job, bool rows_stay);
// What one such frame's writer holds: deflate's state and a few rows.
std::uint64_t libpng_frame_bytes(const split_job& job);

// A frame whose image data comes from the band encoder, each band cut from
// the strip rows it takes, with at most `bands_at_once` bands in flight (0:
// as the encoder has them). Null when there is no memory (nothing printed).
std::unique_ptr<frame_sink> make_banded_frame(split_job& job, const band_ways& ways,
                                              int bands_at_once);

}  // namespace vostrel
