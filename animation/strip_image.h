// A strip's frames as its raw image holds them, side by side in every row:
// what an animated preview is made from.
#pragma once

#include "os/failures.h"

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace vostrel {

// A strip's frames rebuilt one at a time, where its rows are not kept.
class frame_supply {
 public:
  // Frame `index`'s rows, frame_width pixels each, to `out`, `out` + `stride`
  // and so on. False after the message.
  virtual bool load(png_uint_32 index, png_bytep out, std::size_t stride) = 0;

 protected:
  ~frame_supply() = default;
};

struct strip_image {
  png_const_bytep rows = nullptr;  // row y starts at rows + y × stride
  std::size_t stride = 0;
  // Instead of the rows, where they are not kept: frames of whole bytes a
  // pixel, handed out in frame order (a GIF is made from these).
  frame_supply* supply = nullptr;
  png_uint_32 frame_width = 0;
  png_uint_32 height = 0;
  png_uint_32 frame_count = 0;
  // The strip's header.
  int bit_depth = 8;
  int color_type = PNG_COLOR_TYPE_RGB;
  // Bits a pixel takes in `rows`: the header's, or 8 where palette indices
  // of fewer bits stand one to a byte (libpng packs them as it writes).
  int pixel_bits = 24;
  // The strip's palette and transparency, which a GIF's colours come from.
  png_const_colorp palette = nullptr;
  int palette_entries = 0;
  png_const_bytep trans_alpha = nullptr;  // a palette's alpha, entry by entry
  int trans_entries = 0;
  const png_color_16* trans_color = nullptr;  // the transparent grey or colour

  bool indices_unpacked() const { return pixel_bits == 8 && bit_depth < 8; }
  // Where pixel `x` of frame `frame` starts in a row, in bits.
  std::uint64_t bit_offset(png_uint_32 frame, png_uint_32 x) const {
    return (std::uint64_t{frame} * frame_width + x) * std::uint64_t(pixel_bits);
  }
  png_const_bytep row(png_uint_32 y) const { return rows + std::size_t{y} * stride; }
};

// A strip's frames taken in order a few at a time, each step keeping the last
// frame of the step before (the one later frames are compared with): in place
// where the strip's rows are held, else rebuilt from its supply into room for
// a few frames side by side.
class frame_window {
 public:
  explicit frame_window(const strip_image& strip) : strip_(strip), image_(strip) {}

  // Room for `room` frames, 2 at least. False after the message.
  bool allocate(png_uint_32 room) {
    if (strip_.supply == nullptr) return true;
    frame_bytes_ = std::size_t{strip_.frame_width} * std::size_t(strip_.pixel_bits / 8);
    rows_.reset(new (std::nothrow) png_byte[frame_bytes_ * room * strip_.height]);
    if (!rows_) {
      say_failure(failure_line::malloc_failed);
      return false;
    }
    image_.rows = rows_.get();
    image_.stride = frame_bytes_ * room;
    image_.frame_count = room;
    image_.supply = nullptr;
    return true;
  }

  // Frames [first, end), after frame first - 1 where first > 0: from frame 0
  // up, each step beginning where the one before ended, no more frames than
  // the room holds with one more. False after the message.
  bool take(png_uint_32 first, png_uint_32 end) {
    if (strip_.supply == nullptr) return true;
    png_bytep rows = rows_.get();
    if (first > 0) {
      const std::size_t kept = std::size_t{first - 1 - base_} * frame_bytes_;
      if (kept != 0)
        for (png_uint_32 y = 0; y < strip_.height; ++y)
          std::memcpy(rows + y * image_.stride, rows + y * image_.stride + kept, frame_bytes_);
      base_ = first - 1;
    } else {
      base_ = 0;
    }
    for (png_uint_32 k = first; k < end; ++k)
      if (!strip_.supply->load(k, rows + std::size_t{k - base_} * frame_bytes_, image_.stride))
        return false;
    return true;
  }

  // Where frame `k` of the last step (or the one before it) stands in image().
  png_uint_32 index(png_uint_32 k) const { return strip_.supply == nullptr ? k : k - base_; }
  const strip_image& image() const { return image_; }

 private:
  const strip_image& strip_;
  strip_image image_;
  std::unique_ptr<png_byte[]> rows_;
  std::size_t frame_bytes_ = 0;
  png_uint_32 base_ = 0;
};

}  // namespace vostrel
