/*
 * Picks the animation's format once, from the file's name, and sends each later step to the GIF or
 * the APNG code. The two checks can refuse a strip early and pass any APNG. take_pixels must
 * succeed before write, which uses the image pointer, colour table and delay it stored.
 */
#include "animation/preview.h"

#include "os/worker_pool.h"

#include <strings.h>

#include <cstring>

namespace vostrel {

animation_format animation_format_of(const char* path) {
  const std::size_t length = std::strlen(path);
  // The length test keeps the pointer from going before the start of a short path; "a.GIF"
  // matches, "a.gif.png" is an APNG.
  const bool gif = length >= 4 && strcasecmp(path + length - 4, ".gif") == 0;
  return gif ? animation_format::gif : animation_format::apng;
}

// Only the pointer is kept, so `path` must outlive the preview.
animation_preview::animation_preview(const char* path, int level)
    : path_(path), format_(animation_format_of(path)), level_(level) {}

bool animation_preview::header_fits(int bit_depth, png_uint_32 frame_width, png_uint_32 height,
                                    const char* strip_name) const {
  return format_ != animation_format::gif ||
         gif_header_fits(bit_depth, frame_width, height, strip_name);
}

bool animation_preview::colours_fit(std::uint64_t count, bool more, bool transparent,
                                    bool partly_transparent, const char* strip_name) const {
  return format_ != animation_format::gif ||
         gif_colours_fit(count, more, transparent, partly_transparent, strip_name);
}

bool animation_preview::take_pixels(const strip_image& image, std::uint32_t duration_ms,
                                    const char* strip_name) {
  image_ = &image;
  if (format_ == animation_format::apng) {
    apng_delay_ = apng_delay_noted(duration_ms, path_);
    return true;
  }
  // Indexing appends to gif_, so a GIF preview takes one strip only.
  if (!index_for_gif(image, strip_name, gif_)) return false;
  // 25 ms becomes 3 hundredths, shown as 30 ms, with a note.
  gif_delay_ = gif_delay(duration_ms, path_);
  return true;
}

bool animation_preview::write(const header_chunks& chunks, chunk_memory& memory,
                              pending_output& output, worker_pool& pool) const {
  // A GIF uses neither the chunks, the memory nor the pool.
  if (format_ == animation_format::gif) return write_gif(gif_, gif_delay_, output, level_);
  return write_apng(*image_, apng_delay_, chunks, memory, output, pool, level_);
}

bool animation_preview::write(const header_chunks& chunks, chunk_memory& memory,
                              pending_output& output, unsigned threads) const {
  worker_pool pool(int(threads != 0 ? threads : unsigned(available_cpus())));
  return write(chunks, memory, output, pool);
}

}  // namespace vostrel
