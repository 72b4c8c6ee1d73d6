// An animated preview of a strip, written beside it or from it: an APNG, or a
// GIF where the file's name ends in ".gif" (in any case).
#pragma once

#include "animation/apng_write.h"
#include "animation/gif_write.h"
#include "animation/strip_image.h"
#include "encoder/levels.h"
#include "os/output_files.h"
#include "png/png_memory.h"

#include <png.h>

#include <cstdint>

namespace vostrel {

enum class animation_format { apng, gif };

animation_format animation_format_of(const char* path);

class animation_preview {
 public:
  // The frames follow -O `level`: from 2 on, an APNG's are encoded the
  // smallest way (write_apng) and a GIF's may hold transparent runs (write_gif).
  explicit animation_preview(const char* path, int level = default_level);

  const char* path() const { return path_; }

  // Before anything is opened: what the strip's header alone rules out. False
  // after the message, which names `strip_name`.
  bool header_fits(int bit_depth, png_uint_32 frame_width, png_uint_32 height,
                   const char* strip_name) const;
  // Before the strip is made, where the frames' colours are known: a GIF's
  // colour table (`more`: past 256, not all counted). False after the message.
  bool colours_fit(std::uint64_t count, bool more, bool transparent, bool partly_transparent,
                   const char* strip_name) const;
  // Once the strip's pixels are known and before the file is created: a GIF's
  // colour table, and the delay, with a note where the format cannot hold
  // `duration_ms` exactly. `image` must outlive the preview. False after the message.
  bool take_pixels(const strip_image& image, std::uint32_t duration_ms, const char* strip_name);
  // Writes the animation; an APNG's frames are encoded on the run's threads.
  // False after the message.
  bool write(const header_chunks& chunks, chunk_memory& memory, pending_output& output,
             worker_pool& pool) const;
  // The same for a caller outside a run, on a pool of its own of `threads`
  // threads (0: one for each core the process may use).
  bool write(const header_chunks& chunks, chunk_memory& memory, pending_output& output,
             unsigned threads = 0) const;

 private:
  const char* path_;
  animation_format format_;
  int level_;
  const strip_image* image_ = nullptr;
  gif_frames gif_;
  apng_delay apng_delay_;
  int gif_delay_ = 0;
};

}  // namespace vostrel
