// Writes a deterministic frame set for the benchmark: moving shapes over a
// gradient with a little noise, moderately compressible like real sprites
// (`sprite`: RGBA without the noise, so only the shapes change from frame to frame;
// `pixelart`: 16 colours of one shared palette in blocks of 4 x 4 pixels, long runs;
// `noise`: RGBA of random bytes, which no filter or deflate shrinks;
// `grainy`: RGBA with grain of up to 2 on every sample, alpha too, as in photos
// and renders, where deflate's short matches cost more than they save).
//   vostrel_make_frames <folder> <count> <width> <height> <rgba|rgb|palette|sprite|pixelart|noise|grainy>
#include "png/png_guard.h"

#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct rng {
  std::uint32_t state;
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

// One RGBA pixel of frame `f`.
void paint(int f, int count, int x, int y, int width, int height, rng* noise, png_byte* out) {
  int r = 40 + 150 * x / width, g = 60 + 120 * y / height, b = 140, a = 255;
  const double t = 2 * M_PI * f / count;
  for (int s = 0; s < 3; ++s) {
    const double cx = width * (0.5 + 0.3 * std::cos(t + s * 2.1));
    const double cy = height * (0.5 + 0.3 * std::sin(t * (s + 1) + s));
    const double radius = (0.12 + 0.04 * s) * (width < height ? width : height);
    if (s == 1 ? std::fabs(x - cx) < radius && std::fabs(y - cy) < radius * 0.6
               : (x - cx) * (x - cx) + (y - cy) * (y - cy) < radius * radius) {
      r = 200 - 60 * s, g = 50 + 70 * s, b = 40 + 30 * s;
      a = s == 2 ? 160 : 255;
    }
  }
  const std::uint32_t n = noise != nullptr ? noise->next() : 1;
  if ((n & 7) == 0) {  // a little grain on one pixel in eight
    const int d = int((n >> 8) % 7) - 3;
    r += d, g += d, b += d;
  }
  auto clamp = [](int v) { return png_byte(v < 0 ? 0 : v > 255 ? 255 : v); };
  out[0] = clamp(r), out[1] = clamp(g), out[2] = clamp(b), out[3] = clamp(a);
}

// One palette index of pixel-art frame `f`: sky bands, a checkered ground and
// two sprites moving across, drawn in blocks of 4 x 4 pixels.
png_byte paint_pixel_art(int f, int count, int x, int y, int width, int height) {
  const int bx = x / 4, by = y / 4, blocks_w = width / 4, blocks_h = height / 4;
  int index = by < blocks_h * 2 / 3 ? by * 4 / (blocks_h * 2 / 3 + 1)
                                    : 4 + ((bx / 2 + by / 2) & 1);
  for (int s = 0; s < 2; ++s) {
    const int cx = (blocks_w * (f + s * count / 2) / count) % blocks_w;
    const int cy = blocks_h / 2 + s * 3;
    const int dx = bx - cx, dy = by - cy;
    if (dx * dx + dy * dy < 25) index = 6 + s * 4 + (dx > 0) + (dy > 0) * 2;
  }
  return png_byte(index);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <folder> <count> <width> <height> <rgba|rgb|palette|sprite|pixelart|noise|grainy>\n",
                 argv[0]);
    return 2;
  }
  const std::string folder = argv[1], kind = argv[5];
  const int count = std::atoi(argv[2]), width = std::atoi(argv[3]), height = std::atoi(argv[4]);
  const bool pixel_art = kind == "pixelart";
  const bool random_bytes = kind == "noise";
  const bool grainy = kind == "grainy";
  const int color_type = kind == "rgba" || kind == "sprite" || random_bytes || grainy
                             ? PNG_COLOR_TYPE_RGB_ALPHA
                         : kind == "rgb" ? PNG_COLOR_TYPE_RGB
                                         : PNG_COLOR_TYPE_PALETTE;
  // A 6 x 6 x 6 colour cube for palette frames.
  std::vector<png_color> palette(216);
  for (int i = 0; i < 216; ++i)
    palette[i] = {png_byte(i / 36 * 51), png_byte(i / 6 % 6 * 51), png_byte(i % 6 * 51)};
  const int palette_size = pixel_art ? 16 : 216;
  if (pixel_art)
    for (int i = 0; i < 16; ++i)
      palette[i] = {png_byte(i * 37 % 256), png_byte(i * 91 % 256), png_byte(255 - i * 13)};

  rng noise{12345};
  std::vector<png_byte> rgba(std::size_t(width) * 4), row(std::size_t(width) * 4);
  for (int f = 0; f < count; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "/frame-%04d.png", f);
    std::FILE* file = std::fopen((folder + name).c_str(), "wb");
    if (file == nullptr) return 1;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    const bool written = vostrel::png_guarded(png, [&] {
      png_init_io(png, file);
      png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, color_type,
                   PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
      if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette.data(), palette_size);
      png_write_info(png, info);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) paint(f, count, x, y, width, height, kind == "sprite" ? nullptr : &noise, &rgba[x * 4]);
        if (random_bytes)
          for (png_byte& byte : rgba) byte = png_byte(noise.next() >> 24);
        if (grainy)
          for (png_byte& byte : rgba) {
            const int value = byte + int(noise.next() >> 8) % 5 - 2;
            byte = png_byte(value < 0 ? 0 : value > 255 ? 255 : value);
          }
        for (int x = 0; x < width; ++x) {
          const png_byte* p = &rgba[x * 4];
          if (color_type == PNG_COLOR_TYPE_RGB_ALPHA) std::memcpy(&row[x * 4], p, 4);
          else if (color_type == PNG_COLOR_TYPE_RGB) std::memcpy(&row[x * 3], p, 3);
          else if (pixel_art) row[x] = paint_pixel_art(f, count, x, y, width, height);
          else row[x] = png_byte((p[0] + 25) / 51 * 36 + (p[1] + 25) / 51 * 6 + (p[2] + 25) / 51);
        }
        png_write_row(png, row.data());
      }
      png_write_end(png, info);
    });
    png_destroy_write_struct(&png, &info);
    if (std::fclose(file) != 0 || !written) return 1;
  }
  return 0;
}
