// The cost floor of an animated preview: decode the strip whole, encode every
// frame whole, once, at libpng's defaults, one PNG after the other into one
// file. Nothing else: no rectangles, no chunks but the palette and its
// transparency; frames whose rows end inside a byte are not handled.
//   vostrel_preview_floor <strip> <output>
#include "bench/decoded_image.h"
#include "common/png_guard.h"

#include <png.h>

#include <cstdio>

namespace {

bool encode_frame(const decoded_image& s, unsigned frame_width, unsigned index, std::FILE* file) {
  const std::size_t frame_row_bytes = std::size_t(frame_width) * s.channels * s.bit_depth / 8;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  const bool written = vostrel::png_guarded(png, [&] {
    png_init_io(png, file);
    png_set_IHDR(png, info, frame_width, s.height, s.bit_depth, s.color_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), int(s.palette.size()));
    if (!s.alpha.empty()) png_set_tRNS(png, info, s.alpha.data(), int(s.alpha.size()), nullptr);
    png_write_info(png, info);
    for (png_uint_32 y = 0; y < s.height; ++y)
      png_write_row(png, &s.pixels[y * s.row_bytes + index * frame_row_bytes]);
    png_write_end(png, info);
  });
  png_destroy_write_struct(&png, &info);
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  decoded_image s;
  unsigned frame_width = 0, frame_count = 0;
  if (!decode_image(argv[1], s) ||
      std::sscanf(s.format_tag.c_str(), "Quenstra %*u %u %u", &frame_width, &frame_count) != 2 ||
      std::size_t(frame_width) * s.channels * s.bit_depth % 8 != 0)
    return 1;
  std::FILE* file = std::fopen(argv[2], "wb");
  if (file == nullptr) return 1;
  bool written = true;
  for (unsigned i = 0; i < frame_count && written; ++i) written = encode_frame(s, frame_width, i, file);
  return std::fclose(file) == 0 && written ? 0 : 1;
}
