// Writes the benchmark's animations: a GIF (giflib) and an APNG (frame data by
// libpng, its chunks by the tool's own layout) of the same moving shapes,
// every frame whole.
//   vostrel_make_animations <gif> <apng> <count> <width> <height>
#include "animation/apng_chunks.h"
#include "png/png_guard.h"

#include <gif_lib.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Palette index of pixel x, y in frame f: a gradient with three moving shapes.
int paint(int f, int count, int x, int y, int width, int height) {
  // The gradient stays within 0 to 127: a column band of 0 to 7 times 16, plus a row band of 0 to
  // 15. Halfway across a width of 100, x = 50 gives 4 × 16 = 64 plus the row band.
  int index = (x * 8 / width) * 16 + (y * 16 / height);
  // One full turn over `count` frames, so the motion runs smoothly from the last frame back to the
  // first.
  const double t = 2 * M_PI * f / count;
  for (int s = 0; s < 3; ++s) {
    const double cx = width * (0.5 + 0.3 * std::cos(t + s * 2.1));
    const double cy = height * (0.5 + 0.3 * std::sin(t * (s + 1) + s));
    const double radius = (0.12 + 0.04 * s) * (width < height ? width : height);
    // Shapes use indices above the gradient's, at most 128 + 80 + 7 = 215, so they fit the
    // 256-entry table. A later shape covers an earlier one.
    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < radius * radius) index = 128 + 40 * s + (x + y) % 8;
  }
  return index;
}

// A fixed table shared by both outputs, so the GIF and the APNG show the same colours. Entry 10 is
// 370 % 256 = 114, 910 % 256 = 142 and 245.
std::vector<GifColorType> colours() {
  std::vector<GifColorType> table(256);
  for (int i = 0; i < 256; ++i)
    table[i] = {GifByteType(i * 37 % 256), GifByteType(i * 91 % 256), GifByteType(255 - i)};
  return table;
}

// libpng's write callback: it may be called many times for one image, so each piece is added at
// the end.
void append_data(png_structp png, png_bytep data, std::size_t length) {
  auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// The frame as an RGBA PNG in memory; its IDAT data gathered.
std::vector<unsigned char> frame_image_data(const std::vector<png_byte>& rgba, int width, int height) {
  std::vector<unsigned char> file;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows(static_cast<std::size_t>(height));
  // png_write_image takes non-const row pointers but only reads the pixels.
  for (int y = 0; y < height; ++y) rows[y] = const_cast<png_bytep>(&rgba[std::size_t(y) * width * 4]);
  png_bytepp row_pointers = rows.data();
  std::vector<unsigned char>* out = &file;
  const bool written = vostrel::png_guarded(png, [&] {
    png_set_write_fn(png, out, append_data, nullptr);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, row_pointers);
    png_write_end(png, info);
  });
  png_destroy_write_struct(&png, &info);
  if (!written) std::exit(1);
  std::vector<unsigned char> data;
  // libpng may split the compressed stream over several IDAT chunks. Their bodies joined in order
  // are the one stream the APNG frame needs; headers and CRCs are left behind.
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t length = vostrel::read_u32(&file[at]);
    if (std::memcmp(&file[at + 4], "IDAT", 4) == 0)
      data.insert(data.end(), file.begin() + at + 8, file.begin() + at + 8 + length);
    at += 12 + length;
  }
  return data;
}

void put(std::FILE* file, const std::vector<unsigned char>& bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const int count = std::atoi(argv[3]), width = std::atoi(argv[4]), height = std::atoi(argv[5]);
  const std::vector<GifColorType> table = colours();

  int error = 0;
  GifFileType* gif = EGifOpenFileName(argv[1], false, &error);
  if (gif == nullptr) return 1;
  // Selects GIF89a, which the graphics control extensions below belong to. It must precede the
  // screen descriptor, since the version is written with it.
  EGifSetGifVersion(gif, true);
  ColorMapObject* map = GifMakeMapObject(256, table.data());
  EGifPutScreenDesc(gif, width, height, 8, 0, map);
  std::vector<GifByteType> line(static_cast<std::size_t>(width));
  for (int f = 0; f < count; ++f) {
    // The delay is in hundredths of a second: 4 is 40 ms, the same as the APNG's 40/1000. Every
    // frame covers the whole screen, so the one before can be left in place.
    GraphicsControlBlock gcb{DISPOSE_DO_NOT, false, 4, NO_TRANSPARENT_COLOR};
    GifByteType extension[4];
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(EGifGCBToExtension(&gcb, extension)), extension);
    // Without a colour map of its own, the image uses the global table. It is not interlaced, so
    // lines go out from top to bottom.
    EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) line[std::size_t(x)] = GifByteType(paint(f, count, x, y, width, height));
      EGifPutLine(gif, line.data(), width);
    }
  }
  GifFreeMapObject(map);
  if (EGifCloseFile(gif, &error) != GIF_OK) return 1;

  std::FILE* apng = std::fopen(argv[2], "wb");
  if (apng == nullptr) return 1;
  const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  put(apng, std::vector<unsigned char>(signature, signature + 8));
  // The last three bytes stay 0: standard compression and filtering, no interlacing. Depth and
  // colour type must match what frame_image_data encodes, as its data is used under this header.
  unsigned char ihdr[13] = {};
  vostrel::write_u32(ihdr, std::uint32_t(width));
  vostrel::write_u32(ihdr + 4, std::uint32_t(height));
  ihdr[8] = 8;
  ihdr[9] = PNG_COLOR_TYPE_RGB_ALPHA;
  put(apng, vostrel::build_chunk("IHDR", ihdr, 13));
  const auto control = vostrel::build_animation_control({std::uint32_t(count), 0});
  put(apng, vostrel::build_chunk("acTL", control.data(), control.size()));
  // fcTL and fdAT chunks share one numbering in file order. The first frame takes one number and
  // each later frame two, so 3 frames use 5.
  vostrel::sequence_numbers sequence;
  std::vector<png_byte> rgba(std::size_t(width) * height * 4);
  for (int f = 0; f < count; ++f) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const GifColorType& c = table[std::size_t(paint(f, count, x, y, width, height))];
        png_byte* p = &rgba[(std::size_t(y) * width + x) * 4];
        p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue, p[3] = 255;
      }
    vostrel::frame_control frame;
    // Taken before the frame's fdAT takes its own, since the fcTL stands first in the file.
    frame.sequence = sequence.take();
    frame.width = std::uint32_t(width);
    frame.height = std::uint32_t(height);
    frame.delay_num = 40;
    frame.delay_den = 1000;
    const auto fctl = vostrel::build_frame_control(frame);
    put(apng, vostrel::build_chunk("fcTL", fctl.data(), fctl.size()));
    const std::vector<unsigned char> data = frame_image_data(rgba, width, height);
    // The first frame goes into IDAT, which has no sequence number, so a reader that knows only
    // plain PNG still shows it.
    if (f == 0) {
      put(apng, vostrel::build_chunk("IDAT", data.data(), data.size()));
    } else {
      const auto fdat = vostrel::build_frame_data(sequence.take(), data.data(), data.size());
      put(apng, vostrel::build_chunk("fdAT", fdat.data(), fdat.size()));
    }
  }
  put(apng, vostrel::build_chunk("IEND", nullptr, 0));
  return std::fclose(apng) == 0 ? 0 : 1;
}
