// The cost floor of a strip: decode every frame whole, join, encode once at
// libpng's defaults. Nothing else: no checks, no metadata but the palette.
//   vostrel_floor <duration> <frames ...> <output>
#include "bench/decoded_image.h"
#include "png/png_guard.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <vector>

using frame = decoded_image;

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  // The program name, the duration and the output are not frames. With five arguments in argv, the
  // frames are argv[2] and argv[3].
  const int count = argc - 3;
  std::vector<frame> frames(count);
  for (int i = 0; i < count; ++i)
    if (!decode_image(argv[i + 2], frames[i])) return 1;
  // The first frame gives the strip its height, format, palette and alpha, so the others must
  // match it in size and pixel format.
  const frame& first = frames[0];
  // Rows are joined as bytes, so a frame's row must end on a byte boundary for the next frame's
  // pixels to follow directly.
  const std::size_t strip_row_bytes = first.row_bytes * count;
  std::vector<png_byte> strip(strip_row_bytes * first.height);
  for (png_uint_32 y = 0; y < first.height; ++y)
    for (int i = 0; i < count; ++i)
      std::memcpy(&strip[y * strip_row_bytes + i * first.row_bytes],
                  &frames[i].pixels[y * first.row_bytes], first.row_bytes);

  std::FILE* file = std::fopen(argv[argc - 1], "wb");
  if (file == nullptr) return 1;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows(first.height);
  for (png_uint_32 y = 0; y < first.height; ++y) rows[y] = &strip[y * strip_row_bytes];
  const bool written = vostrel::png_guarded(png, [&] {
    png_init_io(png, file);
    // The joined width may exceed libpng's default limit even where each frame is well below it.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, first.width * png_uint_32(count), first.height, first.bit_depth,
                 first.color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // A palette must be set before png_write_info, which writes it ahead of the image data.
    if (!first.palette.empty())
      png_set_PLTE(png, info, first.palette.data(), int(first.palette.size()));
    if (!first.alpha.empty())
      png_set_tRNS(png, info, first.alpha.data(), int(first.alpha.size()), nullptr);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, info);
  });
  png_destroy_write_struct(&png, &info);
  // Closes the file whatever the outcome; a failed flush counts as a failed run.
  return std::fclose(file) == 0 && written ? 0 : 1;
}
