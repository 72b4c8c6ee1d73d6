// --convert: frames that differ in format joined in one that holds every
// frame's pixels exactly.
#include "png/png_guard.h"
#include "support/png_fixture.h"
#include "support/run_tool.h"
#include "support/strip_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

using namespace fixture;

namespace {

using rgba16 = std::array<std::uint16_t, 4>;

// What is needed to turn stored samples into colours. alphas may be shorter than palette, and
// entries past its end are opaque. key has a meaning only while keyed is true, which happens for
// images without palette indices.
struct colour_record {
  std::vector<png_color> palette;
  std::vector<png_byte> alphas;
  bool keyed = false;
  png_color_16 key{};
};

// The lists are copied out inside the callback because the pointers libpng hands back belong to
// its info structure and do not outlive it. A chunk that is absent leaves its part of the record
// empty.
colour_record colours_of(const std::string& path) {
  colour_record record;
  read_header_section(path, [&](png_structp png, png_infop info) {
    png_colorp palette;
    int count = 0;
    if (png_get_PLTE(png, info, &palette, &count)) record.palette.assign(palette, palette + count);
    png_bytep alphas;
    png_color_16p key;
    // The same chunk has two meanings: a list of alphas by palette index for palette images, one
    // transparent colour for the rest. count is reused here and now holds the number of alphas, no
    // longer the palette size.
    if (png_get_tRNS(png, info, &alphas, &count, &key)) {
      if (png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE) {
        record.alphas.assign(alphas, alphas + count);
      } else {
        record.keyed = true;
        record.key = *key;
      }
    }
  });
  return record;
}

// Every pixel as 16-bit RGBA, worked out here from the stored samples, the
// palette and the transparency: a path of its own beside libpng's transformations.
std::vector<rgba16> decode_rgba16(const std::string& path) {
  const image picture = decode_png(path);
  const colour_record colours = colours_of(path);
  // 65535 divides evenly by the largest sample of each PNG depth (1, 3, 15, 255 and 65535), so
  // widening loses nothing: a 2-bit 1 becomes 65535 / 3 = 21845. The largest product, 65535 times
  // 65535, still fits in 32 unsigned bits.
  const std::uint32_t max = (1u << picture.bit_depth) - 1;
  const auto wide = [&](std::uint32_t v) { return std::uint16_t(v * 65535u / max); };
  std::vector<rgba16> pixels;
  for (png_uint_32 y = 0; y < picture.height; ++y)
    for (png_uint_32 x = 0; x < picture.width; ++x) {
      const auto s = picture.pixel(x, y);
      rgba16 p{};
      switch (picture.color_type) {
        case PNG_COLOR_TYPE_PALETTE: {
          // An index past the palette reads as black instead of reaching outside the vector, and
          // one past the alpha list as opaque.
          const bool inside = s[0] < colours.palette.size();
          const png_color c = inside ? colours.palette[s[0]] : png_color{0, 0, 0};
          const png_byte a = s[0] < colours.alphas.size() ? colours.alphas[s[0]] : 255;
          // Multiplying by 257 repeats the byte in both halves of the 16-bit value, so 255 becomes
          // 65535. Palette colours have 8 bits whatever the index depth, hence no use of wide
          // here.
          p = {std::uint16_t(c.red * 257), std::uint16_t(c.green * 257),
               std::uint16_t(c.blue * 257), std::uint16_t(a * 257)};
          break;
        }
        case PNG_COLOR_TYPE_GRAY:
          // The key is compared with the sample as stored, before widening: in a 4-bit image a key
          // of 3 matches sample 3, which wide turns into 13107.
          p = {wide(s[0]), wide(s[0]), wide(s[0]),
               std::uint16_t(colours.keyed && s[0] == colours.key.gray ? 0 : 65535)};
          break;
        case PNG_COLOR_TYPE_GRAY_ALPHA: p = {wide(s[0]), wide(s[0]), wide(s[0]), wide(s[1])}; break;
        case PNG_COLOR_TYPE_RGB:
          // A pixel is transparent only if all three samples equal the key; one or two matching
          // channels leave it opaque.
          p = {wide(s[0]), wide(s[1]), wide(s[2]),
               std::uint16_t(colours.keyed && s[0] == colours.key.red && s[1] == colours.key.green &&
                                     s[2] == colours.key.blue
                                 ? 0
                                 : 65535)};
          break;
        default: p = {wide(s[0]), wide(s[1]), wide(s[2]), wide(s[3])};
      }
      // Pixels are appended row by row from the top left, the order strip_holds counts on for its
      // indices.
      pixels.push_back(p);
    }
  return pixels;
}

// The strip's pixels, 16-bit RGBA, are exactly the frames' side by side.
::testing::AssertionResult strip_holds(const std::string& strip,
                                       const std::vector<std::string>& frames) {
  // Only the size is taken from this image, and it stands for all the frames, so they must be
  // equally large. The list must not be empty.
  const image header = decode_png(frames.front());
  const std::vector<rgba16> joined = decode_rgba16(strip);
  // Checked before any indexing, so the positions computed below stay inside the strip's pixels.
  if (joined.size() != std::size_t(header.width) * header.height * frames.size())
    return ::testing::AssertionFailure() << "strip has " << joined.size() << " pixels";
  const std::size_t strip_width = std::size_t(header.width) * frames.size();
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const std::vector<rgba16> pixels = decode_rgba16(frames[f]);
    for (png_uint_32 y = 0; y < header.height; ++y)
      for (png_uint_32 x = 0; x < header.width; ++x) {
        // With two frames 5 px wide the strip's rows are 10 long: pixel 2,3 of frame 1 is at 3 *
        // 10 + 5 + 2 = 37 in the strip and at 3 * 5 + 2 = 17 in its frame.
        const rgba16 a = joined[y * strip_width + f * header.width + x];
        const rgba16 b = pixels[y * header.width + x];
        if (a != b)
          return ::testing::AssertionFailure()
                 << "frame " << f << " pixel " << x << "," << y << ": " << a[0] << " " << a[1]
                 << " " << a[2] << " " << a[3] << " for " << b[0] << " " << b[1] << " " << b[2]
                 << " " << b[3];
      }
  }
  return ::testing::AssertionSuccess();
}

// Frames and strip live in the test's scratch directory under fixed names. A second join writes to
// the same strip path, so a test that compares two strips must read the first one before joining
// again.
class converting : public scratch_test {
 protected:
  // The option goes in front of the arguments from strip_command. Passing false for convert runs
  // the same command without it, for comparison.
  tool_result join(const std::vector<std::string>& frames, bool convert = true) {
    std::vector<std::string> args;
    if (convert) args.push_back("--convert");
    for (auto& arg : strip_command("40", frames, strip())) args.push_back(arg);
    return run_tool(args);
  }
  std::string strip() const { return path("strip.png"); }
  // Writes the picture and returns its path, ready to go into a frame list. A name used again in
  // the same test replaces the earlier file.
  std::string frame(const std::string& name, const image& picture, const png_options& options = {}) {
    write_png(path(name), picture, options);
    return path(name);
  }
  // The IHDR bytes of the strip as last written: the tests look at byte 8 for the bit depth, 9 for
  // the colour type and 12 for the interlace method.
  std::vector<unsigned char> strip_header() const {
    return chunks_of_type(read_chunks(strip()), "IHDR").at(0).data;
  }
};

// The same entries and seed give the same palette, which is how tests make frames that agree;
// another seed makes them differ. The callback captures by value because it runs after this
// function has returned.
png_options with_palette(int entries, int seed, int translucent = 0) {
  png_options options;
  options.header_section = [=](png_structp png, png_infop info) {
    auto palette = palette_of(entries, seed);
    png_set_PLTE(png, info, palette.data(), entries);
    if (translucent > 0) {
      std::vector<png_byte> alphas(translucent);
      // With seed 1 and three translucent entries the alphas are 1, 41 and 81. Entries after these
      // get no alpha and are opaque.
      for (int i = 0; i < translucent; ++i) alphas[i] = png_byte(i * 40 + seed);
      png_set_tRNS(png, info, alphas.data(), translucent, nullptr);
    }
  };
  return options;
}

png_options interlaced() {
  png_options options;
  options.interlace_type = PNG_INTERLACE_ADAM7;
  return options;
}

// The grey level is the last field of png_color_16 and is given at the image's own depth, so
// grey_key(3) on a 4-bit frame makes sample 3 transparent.
png_options grey_key(png_uint_16 grey) {
  png_options options;
  options.header_section = [=](png_structp png, png_infop info) {
    png_color_16 key{0, 0, 0, 0, grey};
    png_set_tRNS(png, info, nullptr, 0, &key);
  };
  return options;
}

// The frames with the options they are written with, then the colour type and bit depth the strip
// must have.
struct mixed_case {
  const char* name;
  std::vector<std::pair<image, png_options>> frames;
  int color_type, bit_depth;
};

TEST_F(converting, mixed_frame_sets_join_in_the_smallest_format_that_holds_them) {
  const png_uint_32 w = 5, h = 4;
  // The expected format follows from what the frames need together. An alpha channel or a
  // transparent value in one frame calls for alpha in the strip, one 16-bit frame for 16 bits. Two
  // 2-bit palettes of 4 entries can need up to 8, more than 2 bits can number, so that strip has 4
  // bits; two of 256 entries do not fit in one palette and become RGB. Interlacing alone changes
  // no format.
  const mixed_case cases[] = {
      {"palette and RGBA",
       {{pattern(w, h, 4, PNG_COLOR_TYPE_PALETTE, 1), with_palette(16, 1, 3)},
        {pattern(w, h, 8, PNG_COLOR_TYPE_RGB_ALPHA, 2), {}}},
       PNG_COLOR_TYPE_RGB_ALPHA, 8},
      {"grey 2 and 4 bits",
       {{pattern(w, h, 2, PNG_COLOR_TYPE_GRAY, 3), {}}, {pattern(w, h, 4, PNG_COLOR_TYPE_GRAY, 4), {}}},
       PNG_COLOR_TYPE_GRAY, 8},
      {"grey 2 bits, one interlaced",
       {{pattern(w, h, 2, PNG_COLOR_TYPE_GRAY, 3), {}},
        {pattern(w, h, 2, PNG_COLOR_TYPE_GRAY, 5), interlaced()}},
       PNG_COLOR_TYPE_GRAY, 2},
      {"8 and 16 bits",
       {{pattern(w, h, 8, PNG_COLOR_TYPE_RGB, 6), {}}, {pattern(w, h, 16, PNG_COLOR_TYPE_RGB, 7), {}}},
       PNG_COLOR_TYPE_RGB, 16},
      {"grey 16 bits and RGB 8 bits, interlaced",
       {{pattern(w, h, 16, PNG_COLOR_TYPE_GRAY, 8), interlaced()},
        {pattern(w, h, 8, PNG_COLOR_TYPE_RGB, 9), {}}},
       PNG_COLOR_TYPE_RGB, 16},
      {"grey with a transparent value and grey alpha",
       {{pattern(w, h, 4, PNG_COLOR_TYPE_GRAY, 10), grey_key(3)},
        {pattern(w, h, 8, PNG_COLOR_TYPE_GRAY_ALPHA, 11), {}}},
       PNG_COLOR_TYPE_GRAY_ALPHA, 8},
      {"two palettes that merge",
       {{pattern(w, h, 2, PNG_COLOR_TYPE_PALETTE, 12), with_palette(4, 20)},
        {pattern(w, h, 2, PNG_COLOR_TYPE_PALETTE, 13), with_palette(4, 40, 2)}},
       PNG_COLOR_TYPE_PALETTE, 4},
      {"palettes too big to merge",
       {{pattern(w, h, 8, PNG_COLOR_TYPE_PALETTE, 14), with_palette(256, 1)},
        {pattern(w, h, 8, PNG_COLOR_TYPE_PALETTE, 15), with_palette(256, 2)}},
       PNG_COLOR_TYPE_RGB, 8},
  };
  for (const mixed_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> frames;
    // Each case reuses f0.png, f1.png and the strip's name, so nothing from an earlier case may be
    // needed later.
    for (std::size_t i = 0; i < c.frames.size(); ++i)
      frames.push_back(frame("f" + std::to_string(i) + ".png", c.frames[i].first, c.frames[i].second));
    const tool_result result = join(frames);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.err.find("vostrel: the strip is "), std::string::npos) << result.err;
    const auto header = strip_header();
    EXPECT_EQ(header[8], c.bit_depth);
    EXPECT_EQ(header[9], c.color_type);
    EXPECT_EQ(header[12], PNG_INTERLACE_NONE);
    // The header checks above cover the format alone; this compares the colours and alphas
    // themselves, at 16 bits, whatever format either side is stored in.
    EXPECT_TRUE(strip_holds(strip(), frames));
  }
}

TEST_F(converting, the_note_names_the_format_and_the_frames_converted) {
  const std::string rgb = frame("rgb.png", pattern(3, 2, 8, PNG_COLOR_TYPE_RGB, 1));
  const std::string deep = frame("deep.png", pattern(3, 2, 16, PNG_COLOR_TYPE_RGB, 2));
  // Frame 2 alone already has the strip's 16 bits, so the other four are converted. The note
  // gathers neighbouring numbers into ranges and leaves a gap at 2.
  const tool_result result = join({rgb, rgb, deep, rgb, rgb});
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "vostrel: the strip is RGB, 16 bits per sample; converted: frames 0-1, 3-4\n");
}

// The pixels differ but palette and alphas are equal, so there is nothing to convert. The option
// must then change no byte of the strip and print no note.
TEST_F(converting, frames_that_agree_make_the_same_strip_as_without_the_option) {
  const std::vector<std::string> frames{
      frame("a.png", pattern(7, 3, 4, PNG_COLOR_TYPE_PALETTE, 1), with_palette(16, 3, 2)),
      frame("b.png", pattern(7, 3, 4, PNG_COLOR_TYPE_PALETTE, 2), with_palette(16, 3, 2))};
  ASSERT_EQ(join(frames, false).status, 0);
  // Read now, because the next join replaces the file.
  const auto without = read_file(strip());
  const tool_result result = join(frames);
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(strip()), without);
}

// The frames also differ in depth and colour type, but only the size is a reason to refuse. Both
// dimensions differ, so both must be reported, and not just the first one found.
TEST_F(converting, frames_of_another_size_are_still_refused) {
  const std::string a = frame("a.png", pattern(4, 3, 8, PNG_COLOR_TYPE_RGB, 1));
  const std::string b = frame("b.png", pattern(5, 2, 16, PNG_COLOR_TYPE_GRAY, 2));
  const tool_result result = join({a, b});
  EXPECT_EQ(result.status, 1);
  // The output is compared whole, down to the two spaces after "height"; the fuller messages with
  // names and sizes go to the error stream.
  EXPECT_EQ(result.out, "opening file 0, \"" + a + "\"\nopening file 1, \"" + b +
                            "\"\nwidth is different\nheight  is different\n");
  // Nothing said of the rest, which --convert would join.
  EXPECT_EQ(result.err, "vostrel: \"" + b + "\" is 5 px wide, frame 0 is 4 px\nvostrel: \"" + b +
                            "\" is 2 px high, frame 0 is 3 px\n");
  EXPECT_FALSE(exists(strip()));
}

// Frame 0 is a palette image and the strip becomes 16-bit RGB, so each of its chunks meets one of
// three fates: kept as it is, rewritten for the new format, or dropped for want of a palette.
TEST_F(converting, frame_0s_colour_chunks_are_converted_to_the_strips_format_or_dropped) {
  png_options chunks;
  chunks.header_section = [](png_structp png, png_infop info) {
    auto palette = palette_of(4, 9);
    png_set_PLTE(png, info, palette.data(), 4);
    png_uint_16 histogram[4] = {10, 20, 30, 40};
    // The histogram is set after the palette because libpng refuses one while no palette is known.
    // It needs one count for each of the 4 entries.
    png_set_hIST(png, info, histogram);
    // In a palette image the background is an index, here 2. The other fields of the structure are
    // not used.
    png_color_16 background{2, 0, 0, 0, 0};
    png_set_bKGD(png, info, &background);
    png_color_8 bits{5, 6, 7, 0, 0};
    png_set_sBIT(png, info, &bits);
    png_set_gAMA_fixed(png, info, 45455);
    png_set_pHYs(png, info, 2835, 2835, PNG_RESOLUTION_METER);
  };
  const std::string f0 = frame("f0.png", pattern(3, 2, 2, PNG_COLOR_TYPE_PALETTE, 1), chunks);
  const std::string rgb = frame("rgb.png", pattern(3, 2, 16, PNG_COLOR_TYPE_RGB, 2));
  const tool_result result = join({f0, rgb});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(strip_holds(strip(), {f0, rgb}));
  EXPECT_NE(result.err.find("chunk \"hIST\" dropped: the strip has no palette"), std::string::npos)
      << result.err;
  const auto header_section = chunks_before_image_data(strip());
  // Kept as they were.
  expect_same_chunks(select(header_section, {"gAMA", "pHYs"}),
                     select(chunks_before_image_data(f0), {"gAMA", "pHYs"}));
  // The background, palette entry 2, as a 16-bit colour; the significant bits as they were.
  const png_color entry = palette_of(4, 9)[2];
  const auto background = chunks_of_type(header_section, "bKGD").at(0).data;
  EXPECT_EQ(background, (std::vector<unsigned char>{entry.red, entry.red, entry.green, entry.green,
                                                    entry.blue, entry.blue}));
  EXPECT_EQ(chunks_of_type(header_section, "sBIT").at(0).data,
            (std::vector<unsigned char>{5, 6, 7}));
  // The palette itself must go too: it held the colours of frame 0's indices, and is not kept as a
  // suggestion in the RGB strip.
  EXPECT_TRUE(select(header_section, {"PLTE", "hIST", "tRNS"}).empty());
}

// Frame 0's entries come first in the merged palette, so its index 1 stays 1 and its counts stay
// in place, while frame 1's indices 0, 1 and 2 must become 2, 1 and 0.
TEST_F(converting, merged_palettes_carry_frame_0s_histogram_and_background_through_the_new_indices) {
  png_options first;
  first.header_section = [](png_structp png, png_infop info) {
    auto palette = palette_of(2, 5);
    png_set_PLTE(png, info, palette.data(), 2);
    png_uint_16 histogram[2] = {7, 9};
    png_set_hIST(png, info, histogram);
    png_color_16 background{1, 0, 0, 0, 0};
    png_set_bKGD(png, info, &background);
  };
  // Frame 1's palette puts frame 0's two colours the other way round after a new one.
  png_options second;
  second.header_section = [](png_structp png, png_infop info) {
    auto mine = palette_of(2, 5);
    png_color palette[3] = {{1, 2, 3}, mine[1], mine[0]};
    png_set_PLTE(png, info, palette, 3);
  };
  const std::string f0 = frame("f0.png", pattern(4, 2, 1, PNG_COLOR_TYPE_PALETTE, 1), first);
  // Two bits allow indices 0 to 3 while this palette has three entries. Index 3 is read as black,
  // which is why the merged palette needs a fourth entry.
  const std::string f1 = frame("f1.png", pattern(4, 2, 2, PNG_COLOR_TYPE_PALETTE, 2), second);
  const tool_result result = join({f0, f1});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(strip_holds(strip(), {f0, f1}));
  const auto header_section = chunks_before_image_data(strip());
  const auto palette = chunks_of_type(header_section, "PLTE").at(0).data;
  const png_color a = palette_of(2, 5)[0], b = palette_of(2, 5)[1];
  // Frame 0's entries first, then frame 1's new one, then black: frame 1's
  // indices can reach past its palette.
  EXPECT_EQ(palette, (std::vector<unsigned char>{a.red, a.green, a.blue, b.red, b.green, b.blue,
                                                 1, 2, 3, 0, 0, 0}));
  // Four entries are just what 2 bits can number, so the strip needs no greater depth than frame 1
  // has.
  EXPECT_EQ(strip_header()[8], 2);
  // Counts are stored as two bytes, high byte first: 7 and 9 for frame 0's entries, then 0 for the
  // two it does not have.
  EXPECT_EQ(chunks_of_type(header_section, "hIST").at(0).data,
            (std::vector<unsigned char>{0, 7, 0, 9, 0, 0, 0, 0}));
  EXPECT_EQ(chunks_of_type(header_section, "bKGD").at(0).data, (std::vector<unsigned char>{1}));
}

// A colour held twice in frame 0's palette gets one entry in the merged one, so indices 0 and 2
// both become 0 and d moves from 3 to 2. The histogram has to follow the same mapping.
TEST_F(converting, a_palette_entry_frame_0_repeats_sums_its_counts_in_the_merged_histogram) {
  const png_color a{10, 20, 30}, b{40, 50, 60}, d{70, 80, 90};
  png_options first;
  first.header_section = [=](png_structp png, png_infop info) {
    png_color palette[4] = {a, b, a, d};
    png_set_PLTE(png, info, palette, 4);
    png_uint_16 histogram[4] = {7, 9, 4, 1};
    png_set_hIST(png, info, histogram);
  };
  const std::string f0 = frame("f0.png", pattern(4, 2, 2, PNG_COLOR_TYPE_PALETTE, 1), first);
  const std::string f1 =
      frame("f1.png", pattern(4, 2, 1, PNG_COLOR_TYPE_PALETTE, 2), with_palette(2, 3));
  const tool_result result = join({f0, f1});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(strip_holds(strip(), {f0, f1}));
  // Five entries of three bytes make 15. Frame 1 has 1-bit indices and two entries, so none of its
  // indices can miss the palette and no black is added.
  const auto header_section = chunks_before_image_data(strip());
  // a, b, d, then frame 1's two colours: entry 0 counts both of frame 0's a.
  ASSERT_EQ(chunks_of_type(header_section, "PLTE").at(0).data.size(), 15u);
  // Entry 0 counts 7 + 4 = 11, then come 9 for b and 1 for d. The colours that only frame 1 brings
  // count 0.
  EXPECT_EQ(chunks_of_type(header_section, "hIST").at(0).data,
            (std::vector<unsigned char>{0, 11, 0, 9, 0, 1, 0, 0, 0, 0}));
}

// A grey background is stored at the frame's depth and must be stretched to the strip's 8 bits: at
// 2 bits 1 becomes 1 * 255 / 3 = 85, at 4 bits 6 becomes 6 * 17 = 102. The largest value at any
// depth becomes 255.
TEST_F(converting, a_grey_frame_0s_background_is_scaled_from_its_own_depth) {
  struct {
    int bit_depth;
    png_uint_16 grey;
    unsigned char eight_bits;
  } cases[] = {{1, 1, 255}, {2, 1, 85}, {4, 15, 255}, {4, 6, 102}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bit_depth) + " bits, " + std::to_string(c.grey));
    png_options background;
    background.header_section = [=](png_structp png, png_infop info) {
      png_color_16 colour{0, 0, 0, 0, c.grey};
      png_set_bKGD(png, info, &colour);
    };
    const std::string grey =
        frame("grey.png", pattern(3, 2, c.bit_depth, PNG_COLOR_TYPE_GRAY, 1), background);
    const std::string rgb = frame("rgb.png", pattern(3, 2, 8, PNG_COLOR_TYPE_RGB, 2));
    const tool_result result = join({grey, rgb});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(strip_header()[8], 8);
    EXPECT_EQ(strip_header()[9], PNG_COLOR_TYPE_RGB);
    const unsigned char v = c.eight_bits;
    // The grey level goes into all three channels. Each takes two bytes even at 8 bits per sample,
    // so the high byte is 0.
    EXPECT_EQ(chunks_of_type(chunks_before_image_data(strip()), "bKGD").at(0).data,
              (std::vector<unsigned char>{0, v, 0, v, 0, v}));
  }
}

// A grey ICC profile does not fit an RGB image, so the same frame 0 is joined twice: with a colour
// frame, where the profile must go, and with a grey one, where it must stay.
TEST_F(converting, a_grey_profile_of_frame_0_is_dropped_with_a_note_in_a_colour_strip) {
  const std::vector<png_byte> profile = icc_profile("GRAY");
  png_options with_profile;
  with_profile.header_section = [&](png_structp png, png_infop info) {
    png_set_iCCP(png, info, "Grey display", PNG_COMPRESSION_TYPE_BASE, profile.data(),
                 png_uint_32(profile.size()));
  };
  const std::string grey =
      frame("grey.png", pattern(3, 2, 8, PNG_COLOR_TYPE_GRAY, 1), with_profile);
  const std::string rgb = frame("rgb.png", pattern(3, 2, 8, PNG_COLOR_TYPE_RGB, 2));
  // Makes sure that the frame really carries the profile; without this, its absence from the strip
  // would prove nothing.
  ASSERT_EQ(chunks_of_type(chunks_before_image_data(grey), "iCCP").size(), 1u);
  const tool_result result = join({grey, rgb});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.err.find("vostrel: frame 0, \"" + grey + "\": chunk \"iCCP\" dropped: " +
                            "its profile does not fit the colour type\n"),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(strip_holds(strip(), {grey, rgb}));
  EXPECT_TRUE(chunks_of_type(chunks_before_image_data(strip()), "iCCP").empty());
  // In a grey strip the profile stays.
  const std::string other = frame("other.png", pattern(3, 2, 4, PNG_COLOR_TYPE_GRAY, 3));
  // Frame 1 is grey at 4 bits, so this run still has something to convert, yet the strip stays
  // grey and the profile still fits.
  const tool_result kept = join({grey, other});
  ASSERT_EQ(kept.status, 0) << kept.out << kept.err;
  EXPECT_EQ(chunks_of_type(chunks_before_image_data(strip()), "iCCP").size(), 1u);
}

// In an RGB image PLTE is a mere suggestion for display and no pixel refers to it. A frame that
// has one and a frame that has none are therefore of the same format.
TEST_F(converting, a_colour_frames_suggested_palette_is_no_difference_and_stays) {
  png_options suggested;
  suggested.header_section = [](png_structp png, png_infop info) {
    auto palette = palette_of(3, 7);
    png_set_PLTE(png, info, palette.data(), 3);
    png_uint_16 histogram[3] = {1, 2, 3};
    png_set_hIST(png, info, histogram);
  };
  const std::string f0 = frame("f0.png", pattern(3, 2, 8, PNG_COLOR_TYPE_RGB, 1), suggested);
  const std::string rgb = frame("rgb.png", pattern(3, 2, 8, PNG_COLOR_TYPE_RGB, 2));
  const std::string rgba = frame("rgba.png", pattern(3, 2, 8, PNG_COLOR_TYPE_RGB_ALPHA, 3));
  // Frames that differ only in a suggested palette agree.
  ASSERT_EQ(join({f0, rgb}, false).status, 0);
  // Kept before the next join writes over the strip, to show that the option changes nothing for
  // frames that agree.
  const auto without = read_file(strip());
  const tool_result agreeing = join({f0, rgb});
  ASSERT_EQ(agreeing.status, 0);
  EXPECT_EQ(agreeing.err, "");
  EXPECT_EQ(read_file(strip()), without);
  // In a strip of another colour format the suggestion stays, histogram and all.
  const tool_result converted = join({f0, rgba});
  ASSERT_EQ(converted.status, 0) << converted.err;
  EXPECT_TRUE(strip_holds(strip(), {f0, rgba}));
  expect_same_chunks(select(chunks_before_image_data(strip()), {"PLTE", "hIST"}),
                     select(chunks_before_image_data(f0), {"PLTE", "hIST"}));
}

// Palette frames with palettes of their own, joined without --convert.
class own_palettes : public converting {
 protected:
  // Unlike join, this adds no --convert. Further options go in front of the command's arguments,
  // and how can feed the tool's standard input.
  tool_result join_plain(const std::vector<std::string>& frames,
                         const std::vector<std::string>& options = {},
                         const run_options& how = {}) {
    std::vector<std::string> args = options;
    for (auto& arg : strip_command("40", frames, strip())) args.push_back(arg);
    return run_tool(args, how);
  }
};

// Every strip pixel is its own frame's, as libpng expands both.
::testing::AssertionResult shows_every_frame_in_its_own_colours(
    const std::string& strip, const std::vector<std::string>& frames) {
  // The qualified name matters: the decode_rgba16 of this file would be found first, and it
  // returns a plain list of pixels, not the image that frames_side_by_side takes.
  std::vector<image> expanded;
  for (const std::string& f : frames) expanded.push_back(fixture::decode_rgba16(f));
  return frames_side_by_side(fixture::decode_rgba16(strip), expanded);
}

// Every (colour, alpha) entry of the frames' palettes once, in frame order: RGB triples.
std::vector<unsigned char> merged_palette(const std::vector<std::string>& frames) {
  // Entries are red, green, blue and alpha. The alpha is part of the key, so one colour with two
  // alphas gives two entries, and a linear search keeps them in the order first met.
  std::vector<std::array<int, 4>> entries;
  for (const std::string& f : frames) {
    const colour_record colours = colours_of(f);
    for (std::size_t i = 0; i < colours.palette.size(); ++i) {
      const png_color c = colours.palette[i];
      const std::array<int, 4> entry{c.red, c.green, c.blue,
                                     i < colours.alphas.size() ? colours.alphas[i] : 255};
      if (std::find(entries.begin(), entries.end(), entry) == entries.end())
        entries.push_back(entry);
    }
  }
  // The alphas only served to tell entries apart and are left out here, so the result compares
  // directly with PLTE data and its size divided by 3 is the number of entries. The same triple
  // may occur twice.
  std::vector<unsigned char> plte;
  for (const auto& e : entries) plte.insert(plte.end(), {png_byte(e[0]), png_byte(e[1]), png_byte(e[2])});
  return plte;
}

// Like with_palette, but with the alphas spelled out. The list may be shorter than the palette,
// whose remaining entries are then opaque.
png_options with_alphas(int entries, int seed, std::vector<png_byte> alphas) {
  png_options options;
  options.header_section = [=](png_structp png, png_infop info) {
    auto palette = palette_of(entries, seed);
    png_set_PLTE(png, info, palette.data(), entries);
    // A captured vector is const inside the callback, which the cast undoes for the call.
    png_set_tRNS(png, info, const_cast<png_bytep>(alphas.data()), int(alphas.size()), nullptr);
  };
  return options;
}

// The common end of the notes on joined palettes. It starts with a comma because the tests append
// it to a sentence that names the palette or the format.
const char keep_hint[] = ", every frame in its own colours (--keep-indices keeps the indices as stored)\n";

// Twelve palettes of 16 entries make 192 at most, which fits in one palette of 256. No option is
// given: joining in their own colours is what the tool does by default.
TEST_F(own_palettes, frames_each_in_its_own_sixteen_colours_join_in_one_palette_in_their_own_colours) {
  std::vector<std::string> frames;
  for (int i = 0; i < 12; ++i)
    frames.push_back(frame("walk_" + std::to_string(i) + ".png",
                           pattern(6, 5, 4, PNG_COLOR_TYPE_PALETTE, i + 1),
                           with_palette(16, 1 + 23 * i)));
  const tool_result result = join_plain(frames);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(shows_every_frame_in_its_own_colours(strip(), frames));
  const auto header_section = chunks_before_image_data(strip());
  const std::vector<unsigned char> palette = merged_palette(frames);
  EXPECT_EQ(chunks_of_type(header_section, "PLTE").at(0).data, palette);
  // The frames have 4-bit indices, but the merged palette has more than the 16 entries these can
  // reach.
  EXPECT_EQ(strip_header()[8], 8);  // bit depth
  EXPECT_EQ(strip_header()[9], PNG_COLOR_TYPE_PALETTE);
  EXPECT_EQ(result.err, "vostrel: frames 1-11 have another palette or transparency than frame 0: "
                        "joined in one palette of " + std::to_string(palette.size() / 3) +
                            " entries" + keep_hint);
}

TEST_F(own_palettes, large_and_interlaced_frames_read_again_join_in_their_own_colours) {
  // Frames past the size decoded at once, and interlaced ones.
  for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7}) {
    SCOPED_TRACE(interlace == PNG_INTERLACE_NONE ? "not interlaced" : "interlaced");
    std::vector<std::string> frames;
    for (int i = 0; i < 3; ++i) {
      // Frame i has i translucent entries: none in frame 0, one in frame 1, two in frame 2. Those
      // few are enough for the strip to need an alpha channel.
      png_options options = with_palette(256, 50 * i, i);
      options.interlace_type = interlace;
      image picture = pattern(240, 240, 8, PNG_COLOR_TYPE_PALETTE, i + 5);
      // Keeps the indices below 40, so the three frames draw at most 120 entries between them. The
      // strip is still expected as RGBA, so the size of the palettes decides and not the entries
      // in use.
      for (auto& index : picture.samples) index %= 40;
      frames.push_back(frame("f" + std::to_string(i) + ".png", picture, options));
    }
    const tool_result result = join_plain(frames);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(shows_every_frame_in_its_own_colours(strip(), frames));
    // Each file read once more, each named once.
    std::string lines;
    // The output is compared whole, so a second "opening file" line for a frame that is read again
    // would fail the test.
    for (int i = 0; i < 3; ++i)
      lines += "opening file " + std::to_string(i) + ", \"" + frames[i] + "\"\n";
    EXPECT_EQ(result.out, lines + "opening file \"" + strip() + "\"\n");
    EXPECT_EQ(strip_header()[9], PNG_COLOR_TYPE_RGB_ALPHA);
  }
}

// Two palettes of 256 entries with different colours do not fit in one, so the strip drops the
// palette. Whether it becomes RGB or RGBA depends on the alphas of the second one.
TEST_F(own_palettes, palettes_past_256_entries_join_in_the_smallest_colour_format) {
  struct {
    const char* name;
    png_options second;
    int color_type;
    const char* format;
  } cases[] = {
      {"opaque", with_palette(256, 2), PNG_COLOR_TYPE_RGB, "RGB"},
      {"with transparency", with_palette(256, 2, 3), PNG_COLOR_TYPE_RGB_ALPHA, "RGBA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f0 = frame("f0.png", pattern(16, 16, 8, PNG_COLOR_TYPE_PALETTE, 1), with_palette(256, 1));
    const std::string f1 = frame("f1.png", pattern(16, 16, 8, PNG_COLOR_TYPE_PALETTE, 2), c.second);
    // Frame 2 is frame 0's file again and shares its palette, so the note must name frame 1 alone.
    const tool_result result = join_plain({f0, f1, f0});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(shows_every_frame_in_its_own_colours(strip(), {f0, f1, f0}));
    EXPECT_EQ(strip_header()[8], 8);
    EXPECT_EQ(strip_header()[9], c.color_type);
    // Once the pixels hold their own colours and alphas, a leftover palette or alpha list would
    // have no use.
    EXPECT_TRUE(select(chunks_before_image_data(strip()), {"PLTE", "tRNS"}).empty());
    EXPECT_EQ(result.err, "vostrel: frame 1, \"" + f1 +
                              "\", has another palette or transparency than frame 0: joined as " +
                              c.format + ", 8 bits per sample" + keep_hint);
  }
}

// The colours are equal and the alphas differ: 255, 0, 255, 255 in frame 0 against 255, 128, 0,
// 255 in frame 1. Entries 0 and 3 are shared, and frame 1's indices 1 and 2 become 4 and 5.
TEST_F(own_palettes, transparency_that_alone_differs_joins_each_entry_with_its_alpha) {
  const image picture = pattern(5, 4, 2, PNG_COLOR_TYPE_PALETTE, 3);
  const std::string f0 = frame("f0.png", picture, with_alphas(4, 9, {255, 0}));
  const std::string f1 = frame("f1.png", picture, with_alphas(4, 9, {255, 128, 0}));
  const tool_result result = join_plain({f0, f1});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(shows_every_frame_in_its_own_colours(strip(), {f0, f1}));
  // Frame 0's four entries, then frame 1's entries 1 and 2 with their own alphas.
  const auto header_section = chunks_before_image_data(strip());
  EXPECT_EQ(chunks_of_type(header_section, "PLTE").at(0).data, merged_palette({f0, f1}));
  EXPECT_EQ(chunks_of_type(header_section, "PLTE").at(0).data.size(), 18u);
  // One alpha for each of the six merged entries. The last is not opaque, so the list cannot be
  // cut short.
  EXPECT_EQ(chunks_of_type(header_section, "tRNS").at(0).data,
            (std::vector<unsigned char>{255, 0, 255, 255, 128, 0}));
  EXPECT_EQ(result.err, "vostrel: frame 1, \"" + f1 +
                            "\", has another palette or transparency than frame 0: joined in one "
                            "palette of 6 entries" + keep_hint);
}

// With equal palettes there is nothing to merge, so the default run must write the very bytes that
// --keep-indices does, without a note and at the frames' own 4 bits.
TEST_F(own_palettes, frames_that_share_frame_0s_palette_are_joined_as_stored) {
  const std::string f0 = frame("f0.png", pattern(5, 4, 4, PNG_COLOR_TYPE_PALETTE, 1), with_palette(16, 7, 2));
  const std::string f1 = frame("f1.png", pattern(5, 4, 4, PNG_COLOR_TYPE_PALETTE, 2), with_palette(16, 7, 2));
  ASSERT_EQ(join_plain({f0, f1, f0}, {"--keep-indices"}).status, 0);
  const auto kept = read_file(strip());
  const tool_result result = join_plain({f0, f1, f0});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(strip()), kept);
  EXPECT_EQ(strip_header()[8], 4);
}

// The frames' colours must survive -O 2 in both ways of joining. Since that level may store the
// strip in another format, the strips are compared as expanded pixels and not as bytes.
TEST_F(own_palettes, the_joined_frames_reduce_at_o2_and_kept_indices_stay_as_stored) {
  const std::string f0 = frame("f0.png", pattern(8, 8, 4, PNG_COLOR_TYPE_PALETTE, 1), with_palette(16, 1));
  const std::string f1 = frame("f1.png", pattern(8, 8, 4, PNG_COLOR_TYPE_PALETTE, 2), with_palette(16, 2));
  const tool_result joined = join_plain({f0, f1}, {"-O", "2"});
  ASSERT_EQ(joined.status, 0) << joined.out << joined.err;
  EXPECT_TRUE(shows_every_frame_in_its_own_colours(strip(), {f0, f1}));
  // Kept indices: the pixels of the plain strip, frame 1 in frame 0's colours.
  ASSERT_EQ(join_plain({f0, f1}, {"--keep-indices"}).status, 0);
  // Decoded before the next run replaces the strip. It then serves as a single frame that the
  // reduced strip must equal.
  const image kept = fixture::decode_rgba16(strip());
  const tool_result reduced = join_plain({f0, f1}, {"--keep-indices", "-O", "2"});
  ASSERT_EQ(reduced.status, 0) << reduced.out << reduced.err;
  EXPECT_TRUE(frames_side_by_side(fixture::decode_rgba16(strip()), {kept}));
}

// Merging needs frame 0 a second time once a differing palette turns up, and standard input cannot
// be read again. The tool then falls back to joining the indices and names the input that
// prevented the rest.
TEST_F(own_palettes, a_frame_read_before_from_a_stream_keeps_the_indices_with_a_note_saying_why) {
  const std::string f0 = frame("f0.png", pattern(5, 4, 4, PNG_COLOR_TYPE_PALETTE, 1), with_palette(16, 1));
  const std::string f1 = frame("f1.png", pattern(5, 4, 4, PNG_COLOR_TYPE_PALETTE, 2), with_palette(16, 2));
  run_options how;
  how.stdin_data = read_file(f0);
  const tool_result result = join_plain({"/dev/stdin", f1}, {}, how);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  // decode_png compares the stored indices, not colours: frame 1's are unchanged but now shown
  // through frame 0's palette.
  EXPECT_TRUE(frames_side_by_side(decode_png(strip()), {decode_png(f0), decode_png(f1)}));
  EXPECT_EQ(result.err, "vostrel: frame 1, \"" + f1 +
                            "\", has another palette or transparency than frame 0: the strip "
                            "shows its indices in frame 0's colours, as \"/dev/stdin\" cannot be "
                            "read twice (--convert keeps every frame's own colours)\n");
  // Read only after the palette frames differ, a stream needs no second reading.
  how.stdin_data = read_file(f1);
  // Here frame 1 has shown the difference before the stream is opened, so one reading is enough.
  // The stream holds f1's bytes, hence f1 twice in the expected frames.
  const tool_result later = join_plain({f0, f1, "/dev/stdin"}, {}, how);
  ASSERT_EQ(later.status, 0) << later.out << later.err;
  EXPECT_TRUE(shows_every_frame_in_its_own_colours(strip(), {f0, f1, f1}));
}

// One frame is enough, since it is the two options that contradict each other. The message goes to
// standard output and no strip may be left behind.
TEST_F(own_palettes, keeping_indices_is_refused_where_the_run_converts) {
  const std::string f0 = frame("f0.png", pattern(5, 4, 4, PNG_COLOR_TYPE_PALETTE, 1));
  const tool_result result = join_plain({f0}, {"--keep-indices", "--convert"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "option \"--keep-indices\" keeps palette frames' indices as stored, and "
                        "this run converts every frame (--convert, or an animation among the "
                        "frames): leave one out\n");
  EXPECT_FALSE(exists(strip()));
}

class converting_suite : public converting, public ::testing::WithParamInterface<std::string> {};

// No format is asserted here, as it varies with the file; what counts is that each pixel comes
// through exactly beside an 8-bit RGBA image and beside a palette image.
TEST_P(converting_suite, every_format_of_the_suite_joins_exactly_beside_rgba_and_beside_a_palette) {
  const std::string frame = suite_file(GetParam());
  for (const char* other : {"basn6a08.png", "basn3p04.png"}) {
    SCOPED_TRACE(other);
    // The file under test stands at both ends, so it is tried as frame 0, from which the header
    // chunks come, and again after a frame of another format.
    const std::vector<std::string> frames{frame, suite_file(other), frame};
    const tool_result result = join(frames);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(strip_holds(strip(), frames));
  }
}

// Keeps the names that begin with basn or basi, the suite's basic formats without and with
// interlacing. Comparing rfind at position 0 with 0 tests for a prefix.
std::vector<std::string> basic_suite_files() {
  std::vector<std::string> names;
  for (auto& name : suite_files())
    if (name.rfind("basn", 0) == 0 || name.rfind("basi", 0) == 0) names.push_back(name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(basic, converting_suite, ::testing::ValuesIn(basic_suite_files()),
                         suite_test_name());

}  // namespace
