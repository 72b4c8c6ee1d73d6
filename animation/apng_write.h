// A strip's frames as an animated PNG, losslessly, in the strip's own format:
// frame 0 as the default image, each later frame as the smallest rectangle
// that differs from the frame before it (dispose NONE, blend SOURCE).
#pragma once

#include "animation/strip_image.h"
#include "os/output_files.h"
#include "os/worker_pool.h"
#include "png/png_memory.h"

#include <png.h>

#include <cstdint>

namespace vostrel {

// Sets the strip's header-section chunks (palette, transparency, colour
// information and the rest it carries) on an animation's writer, after its
// header. Runs under the writer's recovery point: plain data only.
class header_chunks {
 public:
  virtual void set(png_structp writer, png_infop info) const = 0;

 protected:
  ~header_chunks() = default;
};

// An APNG delay, delay_num / delay_den seconds, each 16 bits.
struct apng_delay {
  std::uint16_t num = 0;
  std::uint16_t den = 0;
};

// The duration as a fraction of seconds: exact where 16-bit numbers hold it,
// else whole seconds, as near as they come. `exact` says which.
apng_delay apng_delay_of(std::uint32_t duration_ms, bool& exact);

// The same, with a note naming the animation at `path` where it is not exact.
apng_delay apng_delay_noted(std::uint32_t duration_ms, const char* path);

// Writes the animation, looping forever, every frame shown for `delay`, its
// later frames' rectangles encoded on the pool's threads (the bytes are the
// same for any number). Below -O `level` 2 each frame is encoded at libpng's
// defaults; from 2 on, the smallest of libpng's own filter choice and each
// filter alone, at zlib level 9. False after the message.
bool write_apng(const strip_image& image, const apng_delay& delay, const header_chunks& chunks,
                chunk_memory& memory, pending_output& output, worker_pool& pool, int level);

}  // namespace vostrel
