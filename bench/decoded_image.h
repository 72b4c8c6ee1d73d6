// What the benchmark's floors decode: an image whole, with its palette, its
// palette transparency and its format tag's text, nothing else. `expanded`
// gives every image as 16-bit RGBA instead, so that pixels compare across
// formats.
#pragma once

#include "png/png_guard.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Reads a whole PNG into memory and writes one frame of such an image back out. decode_image fills
// a decoded_image with tightly packed rows, and encode_frame cuts a frame from them by byte
// offset, reusing the depth, colour type, palette and alpha found there. Both run their libpng
// calls under png_guarded and return false when those fail.
struct decoded_image {
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0, channels = 0;
  std::size_t row_bytes = 0;
  std::vector<png_byte> pixels;
  std::vector<png_color> palette;
  std::vector<png_byte> alpha;
  std::string format_tag;
};

inline bool decode_image(const char* path, decoded_image& out, bool expanded = false) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows;
  const bool read = vostrel::png_guarded(png, [&] {
    png_init_io(png, file);
    // A strip can be wider than libpng's default limit of 1,000,000 pixels: 2,000 frames of 600
    // pixels come to 1,200,000.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(png, info);
    // Palettes, low depths and tRNS are expanded to 16-bit samples, grey becomes RGB, and images
    // without alpha get an opaque one. A row of 10 pixels is then always 80 bytes.
    if (expanded) {
      png_set_expand(png);
      png_set_expand_16(png);
      png_set_gray_to_rgb(png);
      png_set_add_alpha(png, 0xffff, PNG_FILLER_AFTER);
      png_set_interlace_handling(png);
      // Needed before the queries below, so that they report the converted format and row size
      // rather than the file's.
      png_read_update_info(png, info);
    }
    png_get_IHDR(png, info, &out.width, &out.height, &out.bit_depth, &out.color_type, nullptr,
                 nullptr, nullptr);
    out.channels = png_get_channels(png, info);
    png_textp texts;
    int count = 0;
    png_get_text(png, info, &texts, &count);
    // The first non-empty "format" text wins. Only text placed before the image data has been read
    // by now.
    for (int i = 0; i < count && out.format_tag.empty(); ++i)
      if (std::strcmp(texts[i].key, "format") == 0) out.format_tag = texts[i].text;
    out.row_bytes = png_get_rowbytes(png, info);
    out.pixels.resize(out.row_bytes * out.height);
    rows.resize(out.height);
    for (png_uint_32 y = 0; y < out.height; ++y) rows[y] = out.pixels.data() + y * out.row_bytes;
    png_read_image(png, rows.data());
    png_colorp palette;
    // libpng owns this array and frees it with the structs, hence the copy.
    if (png_get_PLTE(png, info, &palette, &count)) out.palette.assign(palette, palette + count);
    png_bytep alpha;
    // Outside palette images tRNS holds a single colour rather than a list of alphas, so it is
    // left out.
    if (png_get_tRNS(png, info, &alpha, &count, nullptr) &&
        out.color_type == PNG_COLOR_TYPE_PALETTE)
      out.alpha.assign(alpha, alpha + count);
    // Reads the chunks after the image data too, so an error there also makes the decode fail.
    png_read_end(png, nullptr);
  });
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return read;
}

// Encodes frame `index` of the strip `s`, `frame_width` pixels wide, at
// libpng's defaults to `file`.
inline bool encode_frame(const decoded_image& s, unsigned frame_width, unsigned index, std::FILE* file) {
  // A frame's row must fill whole bytes, as the division drops any remainder. At 10 pixels, 4
  // channels and 8 bits it is 40 bytes, so frame 2 starts at byte 80.
  const std::size_t frame_row_bytes = std::size_t(frame_width) * s.channels * s.bit_depth / 8;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  const bool written = vostrel::png_guarded(png, [&] {
    png_init_io(png, file);
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, frame_width, s.height, s.bit_depth, s.color_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), int(s.palette.size()));
    if (!s.alpha.empty()) png_set_tRNS(png, info, s.alpha.data(), int(s.alpha.size()), nullptr);
    png_write_info(png, info);
    for (png_uint_32 y = 0; y < s.height; ++y)
      png_write_row(png, &s.pixels[y * s.row_bytes + index * frame_row_bytes]);
    png_write_end(png, info);
  });
  // The file stays open; closing it is left to the caller.
  png_destroy_write_struct(&png, &info);
  return written;
}
