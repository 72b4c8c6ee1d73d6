// The GIF preview at each -O level: from -O 2 a later frame's pixels that the
// canvas already shows are written as a transparent entry, where one is free,
// and the frames still show exactly the strip's pixels.
#include "animation/gif_read.h"
#include "animation/gif_write.h"
#include "os/messages.h"
#include "os/output_files.h"
#include "support/png_fixture.h"
#include "support/run_tool.h"

#include <gif_lib.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace fixture;

namespace {

// A strip of RGBA frames, fully transparent pixels all zero.
struct rgba_strip {
  png_uint_32 width = 0, height = 0, count = 0;
  std::vector<png_byte> rows;  // the frames side by side in every row
  png_byte* at(png_uint_32 frame, png_uint_32 x, png_uint_32 y) {
    return &rows[((std::size_t(y) * count + frame) * width + x) * 4];
  }
  const png_byte* at(png_uint_32 frame, png_uint_32 x, png_uint_32 y) const {
    return &rows[((std::size_t(y) * count + frame) * width + x) * 4];
  }
  void put(png_uint_32 frame, png_uint_32 x, png_uint_32 y, std::uint32_t rgb, png_byte alpha) {
    png_byte* p = at(frame, x, y);
    p[0] = png_byte(rgb >> 16), p[1] = png_byte(rgb >> 8), p[2] = png_byte(rgb), p[3] = alpha;
    if (alpha == 0) std::memset(p, 0, 4);
  }
  bool same(png_uint_32 a, png_uint_32 b, png_uint_32 x, png_uint_32 y) const {
    return std::memcmp(at(a, x, y), at(b, x, y), 4) == 0;
  }
};

rgba_strip sized(png_uint_32 width, png_uint_32 height, png_uint_32 count) {
  return {width, height, count, std::vector<png_byte>(std::size_t(width) * height * count * 4)};
}

// Squares moving over a still background of a few colours; with `holes`,
// the background has fully transparent cells, as sprites do; with
// `full_table`, 16 colours in all, blocks of 4 x 4 as in pixel art.
rgba_strip moving_squares(bool holes, bool full_table = false) {
  rgba_strip strip = sized(40, 30, 12);
  for (png_uint_32 k = 0; k < strip.count; ++k)
    for (png_uint_32 y = 0; y < strip.height; ++y)
      for (png_uint_32 x = 0; x < strip.width; ++x) {
        const bool hole = holes && (x / 5 + y / 5) % 3 == 0;
        std::uint32_t colour = full_table ? (x / 4 + y / 4 * 3) % 14 * 0x101010u
                                          : 0x204060u + (x / 4) * 0x000010u + (y / 6) * 0x100000u;
        bool opaque = !hole;
        for (png_uint_32 s = 0; s < 2; ++s) {
          const png_uint_32 left = (k * (2 + s) + s * 17) % 30, top = (k + s * 9) % 22;
          if (x >= left && x < left + 8 && y >= top && y < top + 7) {
            colour = s == 0 ? 0xf0c020u : 0x30e0a0u + (full_table ? 0 : (x - left) * 2);
            opaque = true;
          }
        }
        strip.put(k, x, y, colour, opaque ? 255 : 0);
      }
  return strip;
}

// Two frames of 16 x 17 whose second draws each of 256 colours, among pixels
// it leaves as they were: no entry is free for them.
rgba_strip every_entry_drawn() {
  rgba_strip strip = sized(16, 17, 2);
  for (png_uint_32 i = 0; i < 256; ++i) {
    strip.put(0, i % 16, i / 16, i * 0x010101u, 255);
    strip.put(1, i % 16, i / 16, (i == 0 ? 0 : i == 255 ? 1 : i + 1) * 0x010101u, 255);
  }
  for (png_uint_32 x = 0; x < 16; ++x) {
    strip.put(0, x, 16, x == 0 ? 0x050505u : 0, 255);
    strip.put(1, x, 16, 0, 255);
  }
  return strip;
}

vostrel::strip_image image_of(const rgba_strip& strip) {
  vostrel::strip_image image;
  image.rows = strip.rows.data();
  image.stride = std::size_t(strip.width) * strip.count * 4;
  image.frame_width = strip.width;
  image.height = strip.height;
  image.frame_count = strip.count;
  image.bit_depth = 8;
  image.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
  image.pixel_bits = 32;
  return image;
}

class gif_level : public scratch_test {
 protected:
  // The strip's GIF at -O `level`, by the writer the previews use.
  std::vector<unsigned char> gif_at(const rgba_strip& strip, int level) {
    vostrel::set_run_messages("vostrel", false);
    const vostrel::strip_image image = image_of(strip);
    vostrel::gif_frames frames;
    EXPECT_TRUE(vostrel::index_for_gif(image, "strip", frames));
    const std::string name = path("O" + std::to_string(level) + ".gif");
    {
      vostrel::pending_output output;
      EXPECT_TRUE(output.open(name.c_str()));
      EXPECT_TRUE(vostrel::write_gif(frames, 4, output, level));
      vostrel::pending_output* outputs[] = {&output};
      EXPECT_TRUE(output.finish(false) && vostrel::place_outputs(outputs, 1, false));
    }
    return read_file(name);
  }

  // The GIF's frames composited as browsers show them.
  std::vector<std::vector<unsigned char>> composited(const std::vector<unsigned char>& gif) {
    const std::string name = path("composited.gif");
    write_file(name, gif);
    std::vector<std::vector<unsigned char>> shown;
    std::FILE* file = std::fopen(name.c_str(), "rb");
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return shown;
    vostrel::animation_fault fault;
    EXPECT_TRUE(vostrel::read_gif(
        file, [](const vostrel::canvas&) { return true; },
        [&](const vostrel::canvas& frame, const vostrel::canvas_changes&, double) {
          shown.push_back(frame.pixels);
          return true;
        },
        fault))
        << fault.text;
    std::fclose(file);
    return shown;
  }

  // Every composited frame is the strip's frame, pixel for pixel.
  void expect_shows(const rgba_strip& strip, const std::vector<unsigned char>& gif) {
    const auto shown = composited(gif);
    ASSERT_EQ(shown.size(), strip.count);
    for (png_uint_32 k = 0; k < strip.count; ++k)
      for (png_uint_32 y = 0; y < strip.height; ++y)
        for (png_uint_32 x = 0; x < strip.width; ++x)
          ASSERT_EQ(std::memcmp(&shown[k][(std::size_t(y) * strip.width + x) * 4],
                                strip.at(k, x, y), 4),
                    0)
              << "frame " << k << " at " << x << "," << y;
  }
};

// Where each frame's pixels are its transparent entry: in frame k of the
// strip, at (x, y), the pixel is unchanged from frame k - 1 or transparent.
void expect_holes_only_where_unchanged(const std::string& path, const rgba_strip& strip,
                                       int& holes) {
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  ASSERT_NE(gif, nullptr);
  ASSERT_EQ(DGifSlurp(gif), GIF_OK);
  ASSERT_EQ(gif->ImageCount, int(strip.count));
  for (int k = 1; k < gif->ImageCount; ++k) {
    GraphicsControlBlock control{};
    control.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(gif, k, &control);
    const SavedImage& frame = gif->SavedImages[k];
    const GifImageDesc& d = frame.ImageDesc;
    for (int y = 0; y < d.Height; ++y)
      for (int x = 0; x < d.Width; ++x) {
        if (frame.RasterBits[y * d.Width + x] != control.TransparentColor) continue;
        const png_uint_32 sx = png_uint_32(d.Left + x), sy = png_uint_32(d.Top + y);
        ++holes;
        EXPECT_TRUE(strip.same(png_uint_32(k), png_uint_32(k - 1), sx, sy) ||
                    strip.at(png_uint_32(k), sx, sy)[3] == 0)
            << "frame " << k << " at " << sx << "," << sy;
      }
  }
  DGifCloseFile(gif, &error);
}

struct level_case {
  const char* name;
  rgba_strip (*make)();
  int table;  // the colour table's entries from -O 2: a full one doubled for the holes
};

const level_case level_cases[] = {
    {"opaque_squares", [] { return moving_squares(false); }, 64},
    {"squares_over_holes", [] { return moving_squares(true); }, 64},
    {"squares_filling_the_table", [] { return moving_squares(false, true); }, 32},
};

// The entries of the GIF's global colour table, by its screen descriptor.
int table_entries(const std::vector<unsigned char>& gif) {
  return gif.size() > 10 && (gif[10] & 0x80) != 0 ? 2 << (gif[10] & 7) : 0;
}

class gif_level_cases : public gif_level, public ::testing::WithParamInterface<level_case> {};

TEST_P(gif_level_cases, from_O2_unchanged_pixels_are_holes_and_the_frames_show_the_same) {
  const rgba_strip strip = GetParam().make();
  const std::vector<unsigned char> fast = gif_at(strip, 0), plain = gif_at(strip, 1);
  EXPECT_TRUE(fast == plain);
  expect_shows(strip, plain);
  for (int level : {2, 3}) {
    SCOPED_TRACE("-O " + std::to_string(level));
    const std::vector<unsigned char> small = gif_at(strip, level);
    expect_shows(strip, small);
    EXPECT_TRUE(composited(small) == composited(plain));
    EXPECT_LT(small.size(), plain.size());
    EXPECT_EQ(table_entries(small), GetParam().table);
    int holes = 0;
    expect_holes_only_where_unchanged(path("O" + std::to_string(level) + ".gif"), strip, holes);
    EXPECT_GT(holes, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(shapes, gif_level_cases, ::testing::ValuesIn(level_cases),
                         [](const ::testing::TestParamInfo<level_case>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(gif_level, a_frame_that_draws_every_entry_is_written_as_at_O1) {
  const rgba_strip strip = every_entry_drawn();
  const std::vector<unsigned char> plain = gif_at(strip, 1);
  expect_shows(strip, plain);
  EXPECT_TRUE(gif_at(strip, 2) == plain);
}

// The bytes -O 1 wrote before the holes were known, for the squares:
// their length and CRC-32.
TEST_F(gif_level, O1_bytes_are_as_before) {
  const struct {
    bool holes;
    std::size_t size;
    unsigned long crc;
  } before[] = {{false, 2726, 1823581965ul}, {true, 4908, 71217791ul}};
  for (const auto& b : before) {
    const std::vector<unsigned char> plain = gif_at(moving_squares(b.holes), 1);
    EXPECT_EQ(plain.size(), b.size) << b.holes;
    EXPECT_EQ(crc32(0, plain.data(), uInt(plain.size())), b.crc) << b.holes;
  }
}

}  // namespace
