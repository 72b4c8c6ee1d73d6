// A strip's frames as its raw image holds them, side by side in every row:
// what an animated preview is made from.
#pragma once

#include <png.h>

#include <cstddef>
#include <cstdint>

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

}  // namespace vostrel
