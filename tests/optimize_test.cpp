// -O: the levels on the command line, and at -O 2 the smaller formats a
// strip's pixels fit, every pixel the same colour and alpha.
#include "encoder/band_encoder.h"
#include "encoder/row_filter.h"
#include "support/png_fixture.h"
#include "support/run_tool.h"
#include "support/strip_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <set>

#include <sys/stat.h>

using namespace fixture;

namespace {

// The chunks whose meaning depends on the format, and the image data.
const std::set<std::string> format_kinds = {"IHDR", "PLTE", "tRNS", "bKGD",
                                            "sBIT", "hIST", "IDAT"};

// The chunks that stay keep their order and their repeats, so a chunk that moves, doubles or goes
// missing still shows in expect_same_chunks_in_order.
std::vector<chunk> without(const std::vector<chunk>& chunks, const std::set<std::string>& kinds) {
  std::vector<chunk> kept;
  for (auto& c : chunks)
    if (!kinds.count(c.type)) kept.push_back(c);
  return kept;
}

void expect_same_chunks_in_order(const std::vector<chunk>& actual,
                                 const std::vector<chunk>& expected) {
  // Differing counts end the comparison here: the loop below indexes both lists by the length of
  // the first.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].type, expected[i].type);
    EXPECT_EQ(actual[i].data, expected[i].data) << actual[i].type;
  }
}

// The format a strip's header gives.
struct header_format {
  int color_type;
  int bit_depth;
};
// Reads the raw IHDR bytes, so the result does not depend on how libpng would present the format.
// With no IHDR, at(0) throws and the test fails.
header_format format_of(const std::string& path) {
  const auto header = chunks_of_type(chunks_before_image_data(path), "IHDR").at(0).data;
  // Width and height take bytes 0 to 7 of IHDR, the bit depth is byte 8 and the colour type byte
  // 9; header_format names the colour type first, hence the swapped order.
  return {header[9], header[8]};
}

// What the format chunks say, whatever the format: the background as 16-bit
// RGB, the significant bits of the colour channels, and the histogram's count
// of each palette colour.
struct format_meaning {
  // Empty when the file has no bKGD, else red, green and blue, so a lost background differs from a
  // black one.
  std::vector<unsigned> background;
  std::vector<int> significant_bits;
  // Keyed by red, green, blue and alpha packed into 32 bits, not by palette index: a reduction may
  // renumber the entries as long as each colour keeps its count.
  std::map<std::uint32_t, unsigned> histogram;
  bool operator==(const format_meaning& o) const {
    return background == o.background && significant_bits == o.significant_bits &&
           histogram == o.histogram;
  }
};

// Lets gtest print both sides when a comparison fails. Two histograms of equal size print alike
// even if their colours or counts differ.
std::ostream& operator<<(std::ostream& out, const format_meaning& m) {
  out << "background";
  for (unsigned v : m.background) out << " " << v;
  out << ", significant bits";
  for (int v : m.significant_bits) out << " " << v;
  return out << ", " << m.histogram.size() << " histogram colours";
}

// Turns the format chunks of a file into a form two formats share. join_both leaves these chunks
// out of its byte comparison and compares this instead, so that a grey strip and an RGB strip with
// the same background come out equal.
format_meaning meaning_of(const std::string& path) {
  format_meaning meaning;
  read_header_section(path, [&](png_structp png, png_infop info) {
    const int type = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    // Without a PLTE chunk these stay null and 0; the background then takes a branch that reads no
    // palette, and the histogram loop has no entries to visit.
    png_colorp palette = nullptr;
    int entries = 0;
    png_get_PLTE(png, info, &palette, &entries);
    png_bytep alphas = nullptr;
    int alpha_count = 0;
    png_get_tRNS(png, info, &alphas, &alpha_count, nullptr);
    // Scales a sample to 16 bits exactly: 5 of 4 bits gives 5 * 65535 / 15 = 21845, 40 of 8 bits
    // gives 10280. The largest product, 65535 * 65535, still fits 32 unsigned bits.
    const auto wide = [depth](unsigned v) { return v * 65535u / ((1u << depth) - 1); };
    png_color_16p background;
    if (png_get_bKGD(png, info, &background)) {
      if (type == PNG_COLOR_TYPE_PALETTE) {
        // Palette colours have 8 bits a channel whatever the depth of the indexes, so they are
        // scaled by 257 and not by wide, which goes by the index depth.
        const png_color c = palette[background->index];
        meaning.background = {c.red * 257u, c.green * 257u, c.blue * 257u};
      } else if ((type & PNG_COLOR_MASK_COLOR) == 0) {
        // Grey is written as three equal channels, the value the same background has in an RGB
        // strip.
        meaning.background = {wide(background->gray), wide(background->gray), wide(background->gray)};
      } else {
        meaning.background = {wide(background->red), wide(background->green), wide(background->blue)};
      }
    }
    png_color_8p bits;
    if (png_get_sBIT(png, info, &bits)) {
      // Grey's count stands for all three colours. The count for alpha is left out, as a reduction
      // may drop an opaque alpha channel.
      if ((type & PNG_COLOR_MASK_COLOR) == 0) meaning.significant_bits = {bits->gray, bits->gray, bits->gray};
      else meaning.significant_bits = {bits->red, bits->green, bits->blue};
    }
    png_uint_16p histogram;
    if (png_get_hIST(png, info, &histogram))
      for (int i = 0; i < entries; ++i) {
        // Entries past the end of tRNS are opaque, so they get alpha 255; two entries of one
        // colour but different alpha keep separate keys.
        const std::uint32_t key = std::uint32_t(palette[i].red) << 24 | palette[i].green << 16 |
                                  palette[i].blue << 8 | (i < alpha_count ? alphas[i] : 255);
        // Unused entries are skipped, since a reduced palette may lack them, and counts of entries
        // with the same colour are added up, since a reduction may merge them.
        if (histogram[i] != 0) meaning.histogram[key] += histogram[i];
      }
  });
  return meaning;
}

// Holds the comparison the suites below share: join_both leaves its two strips in the scratch
// folder, where a test can go on to look at the reduced one or split both.
class optimize_levels : public scratch_test {
 protected:
  // Joins `frames` at -O 1 and -O 2; the second must show the same pixels
  // with the same chunks but those that depend on the format.
  void join_both(const std::vector<std::string>& frames, const std::vector<std::string>& extra = {}) {
    // Both runs get `extra` ahead of the strip's own arguments. The plain run names no level and
    // so takes the default, which another test below holds equal to -O 1.
    std::vector<std::string> plain = extra, optimized = extra;
    optimized.insert(optimized.begin(), {"-O", "2"});
    // The same name in two folders, so that the progress lines agree too.
    mkdir(path("plain").c_str(), 0700);
    // The results of both mkdir calls go unchecked: when a test calls join_both in a loop, the
    // folders exist from the second round on and the strips in them are replaced.
    mkdir(path("optimized").c_str(), 0700);
    const auto plain_args = strip_command("7", frames, path("plain/strip.png"));
    const auto optimized_args = strip_command("7", frames, path("optimized/strip.png"));
    plain.insert(plain.end(), plain_args.begin(), plain_args.end());
    optimized.insert(optimized.end(), optimized_args.begin(), optimized_args.end());
    const tool_result plain_run = run_tool(plain);
    ASSERT_EQ(plain_run.status, 0) << plain_run.out << plain_run.err;
    const tool_result optimized_run = run_tool(optimized);
    ASSERT_EQ(optimized_run.status, 0) << optimized_run.out << optimized_run.err;
    // Cuts the folder's path out of the output, so "<scratch>/plain/strip.png" and
    // "<scratch>/optimized/strip.png" both become "/strip.png". The search starts over after each
    // cut and ends because each cut shortens the text.
    const auto relative = [this](std::string out, const char* folder) {
      const std::string name = path(folder);
      for (std::size_t at; (at = out.find(name)) != std::string::npos;) out.replace(at, name.size(), "");
      return out;
    };
    EXPECT_EQ(relative(optimized_run.out, "optimized"), relative(plain_run.out, "plain"));

    // Both strips are brought to 16-bit RGBA first; their own samples could not be compared when
    // one is, say, a 4-bit palette and the other RGB.
    const image plain_pixels = decode_rgba16(path("plain/strip.png"));
    const image optimized_pixels = decode_rgba16(path("optimized/strip.png"));
    EXPECT_EQ(optimized_pixels.width, plain_pixels.width);
    EXPECT_EQ(optimized_pixels.height, plain_pixels.height);
    // Compared inside EXPECT_TRUE so that a failure prints this short message and not two vectors
    // of samples.
    EXPECT_TRUE(optimized_pixels.samples == plain_pixels.samples) << "the pixels differ";
    EXPECT_EQ(meaning_of(path("optimized/strip.png")), meaning_of(path("plain/strip.png")));
    // The other chunks ahead of the image data must match byte for byte and in order; the format's
    // own chunks were compared by meaning just above.
    expect_same_chunks_in_order(without(chunks_before_image_data(path("optimized/strip.png")), format_kinds),
                                without(chunks_before_image_data(path("plain/strip.png")), format_kinds));
    // Nothing is filtered out here: what follows the image data does not depend on the strip's
    // format.
    expect_same_chunks_in_order(chunks_after_image_data(path("optimized/strip.png")),
                                chunks_after_image_data(path("plain/strip.png")));
  }
};

class optimized_suite : public optimize_levels, public ::testing::WithParamInterface<std::string> {};

TEST_P(optimized_suite, shows_the_pixels_and_chunks_of_the_plain_strip) {
  const std::string frame = suite_file(GetParam());
  // The frame is joined with itself, which gives a strip of two frames from any file of the suite;
  // the split below then writes frame-00 and frame-01.
  join_both({frame, frame});
  // Split at -O 2, the reduced strip's frames show the plain frames' pixels.
  ASSERT_EQ(run_split({"-q", path("plain/strip.png"), path("plain/frame-")}).status, 0);
  const tool_result split = run_split({"-q", "-O", "2", path("optimized/strip.png"), path("optimized/frame-")});
  ASSERT_EQ(split.status, 0) << split.out << split.err;
  for (const char* name : {"frame-00.png", "frame-01.png"})
    EXPECT_TRUE(decode_rgba16(path(std::string("optimized/") + name)).samples ==
                decode_rgba16(path(std::string("plain/") + name)).samples)
        << name;
}

INSTANTIATE_TEST_SUITE_P(all, optimized_suite, ::testing::ValuesIn(readable_suite_files()),
                         suite_test_name());

// A frame of `width` x 2 pixels, each given by `pixel`(x, y, samples).
image frame_of(int color_type, int bit_depth, png_uint_32 width,
               const std::function<void(png_uint_32, png_uint_32, std::uint16_t*)>& pixel) {
  image picture;
  picture.width = width;
  picture.height = 2;
  picture.color_type = color_type;
  picture.bit_depth = bit_depth;
  // Asked for after the colour type is set, since the number of channels follows from it; the size
  // of `samples` and the pixel offsets below rest on this number.
  const int channels = picture.channels();
  picture.samples.resize(std::size_t(width) * 2 * channels);
  for (png_uint_32 y = 0; y < 2; ++y)
    for (png_uint_32 x = 0; x < width; ++x) pixel(x, y, &picture.samples[(y * width + x) * channels]);
  return picture;
}

// One input and the format its strip must have at -O 2. The frame alone would allow some format;
// `options` adds the chunks that may forbid it.
struct reduction_case {
  const char* name;
  image frame;
  png_options options;
  header_format expected;
};

// Every (colour, alpha) pair in `count` distinct ones, 8 bits a sample.
void distinct_colour(png_uint_32 i, std::uint16_t* s, bool with_alpha) {
  // Blue is i itself below 256, so the first 256 colours all differ; red and green step otherwise,
  // which keeps the colours from being grey.
  s[0] = std::uint16_t(i * 7 % 256);
  s[1] = std::uint16_t(i / 2 * 3 % 256);
  s[2] = std::uint16_t(i % 256);
  if (with_alpha) s[3] = 255;
}

// Red i and green 255 - i are never equal, so no entry is grey and a palette frame cannot turn
// into a greyscale one. Red alone makes up to 256 entries distinct; blue wraps past 85.
std::vector<png_color> grey_ramp(int count) {
  std::vector<png_color> palette;
  for (int i = 0; i < count; ++i)
    palette.push_back(png_color{png_byte(i), png_byte(255 - i), png_byte(i * 3)});
  return palette;
}

// A palette frame of 8 bits using the first `used` of its 256 entries.
image palette_frame(int used) {
  // x + y runs from 0 to 32, so each of the first `used` entries appears as long as `used` is at
  // most 33.
  return frame_of(PNG_COLOR_TYPE_PALETTE, 8, 32, [used](png_uint_32 x, png_uint_32 y, std::uint16_t* s) {
    s[0] = std::uint16_t((x + y) % used);
  });
}

// A negative `translucent_at` writes no tRNS chunk. The lambda keeps copies of both numbers, as it
// runs later, when write_png builds the file's header.
png_options with_palette(int entries, int translucent_at = -1) {
  png_options options;
  options.header_section = [entries, translucent_at](png_structp png, png_infop info) {
    std::vector<png_color> palette = grey_ramp(entries);
    png_set_PLTE(png, info, palette.data(), entries);
    if (translucent_at >= 0) {
      // tRNS lists alphas from entry 0 on, so reaching entry 15 takes 16 bytes: fifteen of 255,
      // then 100.
      std::vector<png_byte> alphas(translucent_at + 1, 255);
      alphas[translucent_at] = 100;
      png_set_tRNS(png, info, alphas.data(), int(alphas.size()), nullptr);
    }
  };
  return options;
}

using chunk_setter = std::function<void(png_structp, png_infop)>;

png_options with_chunks(const chunk_setter& set) {
  png_options options;
  options.header_section = set;
  return options;
}

// An RGB profile may not stand in a greyscale PNG, so a strip that carries it must stay RGB even
// if every pixel is grey.
void profile(png_structp png, png_infop info) {
  const std::vector<png_byte> bytes = rgb_profile();
  png_set_iCCP(png, info, "Studio display", PNG_COMPRESSION_TYPE_BASE, bytes.data(),
               png_uint_32(bytes.size()));
}

// Fills the RGB fields and leaves the grey and index fields 0, so it suits RGB and RGBA frames.
// The values are on the scale of the frame's own bit depth.
chunk_setter background(png_uint_16 red, png_uint_16 green, png_uint_16 blue) {
  return [=](png_structp png, png_infop info) {
    png_color_16 colour{};
    colour.red = red;
    colour.green = green;
    colour.blue = blue;
    png_set_bKGD(png, info, &colour);
  };
}

// Sets the three colours and leaves grey and alpha at 0, which fits the RGB frames without alpha
// it is used with.
chunk_setter significant_bits(png_byte bits) {
  return [=](png_structp png, png_infop info) {
    png_color_8 significant{};
    significant.red = significant.green = significant.blue = bits;
    png_set_sBIT(png, info, &significant);
  };
}

// Four entries of a palette of 8 are used; the histogram counts the eighth too.
png_options with_histogram() {
  png_options options = with_palette(8);
  // A copy, because header_section itself is replaced on the next line and the new function has to
  // call the old one.
  const auto set_palette = options.header_section;
  options.header_section = [set_palette](png_structp png, png_infop info) {
    // The palette must come first: libpng takes a histogram only once it knows the number of
    // palette entries.
    set_palette(png, info);
    // One count for each of the 8 entries. The pixels use entries 0 to 3, which would fit 2 bits,
    // but entry 7 has a count as well: five entries must stay, and that takes 4 bits.
    png_uint_16 counts[8] = {10, 10, 10, 10, 0, 0, 0, 4};
    png_set_hIST(png, info, counts);
  };
  return options;
}

// Sixteen opaque colours in runs.
image few_colours() {
  // 64 columns in runs of 4 give colours 0 to 15, which would fit a 4-bit palette. The background
  // (7, 8, 9) is none of them, so with it there are 17 and the palette needs 8 bits.
  return frame_of(PNG_COLOR_TYPE_RGB_ALPHA, 8, 64, [](png_uint_32 x, png_uint_32, std::uint16_t* s) {
    distinct_colour(x / 4, s, true);
  });
}

// RGB whose every seventh pixel is the colour key (10, 20, 30); no other pixel
// has that colour.
image keyed_rgb(png_uint_32 width) {
  return frame_of(PNG_COLOR_TYPE_RGB, 8, width, [](png_uint_32 x, png_uint_32 y, std::uint16_t* s) {
    const bool key = x % 7 == 0;
    s[0] = std::uint16_t(key ? 10 : x % 256);
    s[1] = std::uint16_t(key ? 20 : (x * 3 + y) % 256);
    s[2] = std::uint16_t(key ? 30 : 200 + y);
  });
}

void rgb_key(png_structp png, png_infop info) {
  png_color_16 key{0, 10, 20, 30, 0};
  png_set_tRNS(png, info, nullptr, 0, &key);
}

std::vector<reduction_case> reduction_cases() {
  const auto rgb16 = [](std::uint16_t odd) {
    return frame_of(PNG_COLOR_TYPE_RGB, 16, 300, [odd](png_uint_32 x, png_uint_32 y, std::uint16_t* s) {
      for (int k = 0; k < 3; ++k) s[k] = std::uint16_t(((x * 3 + y + k * 50) % 256) * 257);
      if (x == 7 && y == 1) s[1] = odd;
    });
  };
  const auto grey_rgb = [](bool one_colour) {
    return frame_of(PNG_COLOR_TYPE_RGB, 8, 300, [one_colour](png_uint_32 x, png_uint_32, std::uint16_t* s) {
      s[0] = s[1] = s[2] = std::uint16_t(x % 256);
      if (one_colour && x == 299) s[2] = 3;
    });
  };
  // Grey in RGB, 16 bits, more values than a palette holds.
  const auto grey_rgb16 = [] {
    return frame_of(PNG_COLOR_TYPE_RGB, 16, 300, [](png_uint_32 x, png_uint_32 y, std::uint16_t* s) {
      s[0] = s[1] = s[2] = std::uint16_t(x * 211 + y);
    });
  };
  const auto rgba = [](std::uint16_t alpha) {
    return frame_of(PNG_COLOR_TYPE_RGB_ALPHA, 8, 300, [alpha](png_uint_32 x, png_uint_32 y, std::uint16_t* s) {
      s[0] = std::uint16_t(x % 256);
      s[1] = std::uint16_t((x + y) % 256);
      s[2] = std::uint16_t(x * 5 % 256);
      s[3] = x == 150 && y == 0 ? alpha : 255;
    });
  };
  // More colours than a palette holds, a run of transparent pixels of one
  // colour (1, 2, 3) that no opaque pixel has, and `odd` pixel (150, 1): a
  // transparent one of another colour, or an opaque one of that colour.
  enum odd_pixel { no_odd_pixel, other_transparent_colour, opaque_key_colour };
  const auto keyed_rgba = [](odd_pixel odd) {
    return frame_of(PNG_COLOR_TYPE_RGB_ALPHA, 8, 300, [odd](png_uint_32 x, png_uint_32 y, std::uint16_t* s) {
      s[0] = std::uint16_t(x % 256);
      s[1] = std::uint16_t((x + y) % 256);
      s[2] = std::uint16_t(x * 5 % 256);
      s[3] = 255;
      const bool odd_here = odd != no_odd_pixel && x == 150 && y == 1;
      if ((x >= 100 && x < 120) || (odd_here && odd == other_transparent_colour)) {
        s[0] = 1, s[1] = 2, s[2] = 3, s[3] = 0;
        if (odd_here) s[2] = 4;
      } else if (odd_here) {
        s[0] = 1, s[1] = 2, s[2] = 3;
      }
    });
  };
  // Grey and alpha, opaque values 10 to 209, transparent ones of value 3.
  const auto keyed_grey = [] {
    return frame_of(PNG_COLOR_TYPE_GRAY_ALPHA, 8, 300, [](png_uint_32 x, png_uint_32, std::uint16_t* s) {
      const bool transparent = x % 7 == 0;
      s[0] = std::uint16_t(transparent ? 3 : 10 + x % 200);
      s[1] = transparent ? 0 : 255;
    });
  };
  // Grey and alpha of 16 bits in four levels, transparent ones of the second.
  const auto keyed_grey16 = [] {
    return frame_of(PNG_COLOR_TYPE_GRAY_ALPHA, 16, 50, [](png_uint_32 x, png_uint_32 y, std::uint16_t* s) {
      const bool transparent = (x + y) % 7 == 0;
      s[0] = std::uint16_t(transparent ? 0x5555 : (x / 5 % 3 == 0 ? 0 : x / 5 % 3 == 1 ? 0xAAAA : 0xFFFF));
      s[1] = transparent ? 0 : 65535;
    });
  };
  // 256 colours, opaque; `extra` adds a partly transparent copy of one.
  const auto colours = [](bool extra) {
    return frame_of(PNG_COLOR_TYPE_RGB_ALPHA, 8, 129, [extra](png_uint_32 x, png_uint_32 y, std::uint16_t* s) {
      distinct_colour(std::min<png_uint_32>(y * 129 + x, 255), s, true);
      if (extra && x == 128 && y == 1) s[3] = 128;
    });
  };
  return {
      {"sixteen_bits_of_multiples_of_257_become_8", rgb16(257 * 9), {}, {PNG_COLOR_TYPE_RGB, 8}},
      {"one_sample_no_multiple_of_257_keeps_16", rgb16(0x1234), {}, {PNG_COLOR_TYPE_RGB, 16}},
      {"sixteen_palette_colours_take_4_bits", palette_frame(16), with_palette(256), {PNG_COLOR_TYPE_PALETTE, 4}},
      {"four_palette_colours_take_2_bits", palette_frame(4), with_palette(256), {PNG_COLOR_TYPE_PALETTE, 2}},
      {"two_palette_colours_take_1_bit", palette_frame(2), with_palette(256), {PNG_COLOR_TYPE_PALETTE, 1}},
      {"seventeen_palette_colours_keep_8_bits", palette_frame(17), with_palette(17), {PNG_COLOR_TYPE_PALETTE, 8}},
      {"translucent_entry_moves_first", palette_frame(16), with_palette(16, 15), {PNG_COLOR_TYPE_PALETTE, 4}},
      {"grey_rgb_becomes_grey", grey_rgb(false), {}, {PNG_COLOR_TYPE_GRAY, 8}},
      {"one_coloured_pixel_keeps_rgb", grey_rgb(true), {}, {PNG_COLOR_TYPE_RGB, 8}},
      {"opaque_rgba_loses_alpha", rgba(255), {}, {PNG_COLOR_TYPE_RGB, 8}},
      {"one_translucent_pixel_keeps_alpha", rgba(254), {}, {PNG_COLOR_TYPE_RGB_ALPHA, 8}},
      {"256_colours_become_a_palette", colours(false), {}, {PNG_COLOR_TYPE_PALETTE, 8}},
      {"a_translucent_257th_keeps_rgba", colours(true), {}, {PNG_COLOR_TYPE_RGB_ALPHA, 8}},
      {"transparent_pixels_of_one_free_colour_become_a_colour_key", keyed_rgba(no_odd_pixel), {}, {PNG_COLOR_TYPE_RGB, 8}},
      {"a_transparent_pixel_of_another_colour_keeps_alpha", keyed_rgba(other_transparent_colour), {}, {PNG_COLOR_TYPE_RGB_ALPHA, 8}},
      {"an_opaque_pixel_of_the_transparent_colour_keeps_alpha", keyed_rgba(opaque_key_colour), {}, {PNG_COLOR_TYPE_RGB_ALPHA, 8}},
      {"transparent_grey_of_one_free_value_becomes_a_grey_key", keyed_grey(), {}, {PNG_COLOR_TYPE_GRAY, 8}},
      {"transparent_grey_of_16_bits_in_four_levels_takes_2_bits_and_a_key", keyed_grey16(), {}, {PNG_COLOR_TYPE_GRAY, 2}},
      // Format chunks convert exactly, or keep the format.
      {"grey_rgb_of_16_bits_becomes_grey", grey_rgb16(), {}, {PNG_COLOR_TYPE_GRAY, 16}},
      {"rgb_profile_keeps_grey_pixels_rgb", grey_rgb16(), with_chunks(profile), {PNG_COLOR_TYPE_RGB, 16}},
      {"background_joins_the_palette", few_colours(), with_chunks(background(7, 8, 9)), {PNG_COLOR_TYPE_PALETTE, 8}},
      {"grey_background_of_grey_pixels", grey_rgb(false), with_chunks(background(40, 40, 40)), {PNG_COLOR_TYPE_GRAY, 8}},
      {"coloured_background_keeps_rgb", grey_rgb(false), with_chunks(background(40, 41, 40)), {PNG_COLOR_TYPE_RGB, 8}},
      {"significant_bits_of_8_let_16_become_8", rgb16(257 * 9), with_chunks(significant_bits(8)), {PNG_COLOR_TYPE_RGB, 8}},
      {"significant_bits_of_12_keep_16", rgb16(257 * 9), with_chunks(significant_bits(12)), {PNG_COLOR_TYPE_RGB, 16}},
      {"counted_histogram_entries_stay", palette_frame(4), with_histogram(), {PNG_COLOR_TYPE_PALETTE, 4}},
      // A colour key keeps its format, even where a palette would hold the colours.
      {"colour_key_keeps_rgb_of_many_colours", keyed_rgb(300), with_chunks(rgb_key), {PNG_COLOR_TYPE_RGB, 8}},
      {"colour_key_keeps_rgb_of_few_colours", keyed_rgb(100), with_chunks(rgb_key), {PNG_COLOR_TYPE_RGB, 8}},
  };
}

// gtest calls this to print the parameter; without it a failure would dump the bytes of the whole
// case.
void PrintTo(const reduction_case& c, std::ostream* out) { *out << c.name; }

class reductions : public optimize_levels, public ::testing::WithParamInterface<reduction_case> {};

TEST_P(reductions, take_the_smallest_exact_format) {
  const reduction_case& c = GetParam();
  write_png(path("frame.png"), c.frame, c.options);
  join_both({path("frame.png"), path("frame.png")});
  const header_format format = format_of(path("optimized/strip.png"));
  EXPECT_EQ(format.color_type, c.expected.color_type);
  EXPECT_EQ(format.bit_depth, c.expected.bit_depth);
  // Grey or RGB without alpha holds transparent pixels in a colour key.
  if ((format.color_type & (PNG_COLOR_MASK_ALPHA | PNG_COLOR_MASK_PALETTE)) == 0) {
    const image plain = decode_rgba16(path("plain/strip.png"));
    bool transparent = false;
    for (std::size_t i = 3; i < plain.samples.size(); i += 4) transparent |= plain.samples[i] != 65535;
    EXPECT_EQ(chunks_of_type(chunks_before_image_data(path("optimized/strip.png")), "tRNS").size(),
              transparent ? 1u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(cases, reductions, ::testing::ValuesIn(reduction_cases()),
                         [](const ::testing::TestParamInfo<reduction_case>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(optimize_levels, a_colour_key_and_its_transparent_pixels_stay_in_the_strip_and_the_frames) {
  write_png(path("frame.png"), keyed_rgb(300), with_chunks(rgb_key));
  join_both({path("frame.png"), path("frame.png")});
  const std::vector<unsigned char> key = {0, 10, 0, 20, 0, 30};
  const auto transparency = chunks_of_type(chunks_before_image_data(path("optimized/strip.png")), "tRNS");
  ASSERT_EQ(transparency.size(), 1u);
  EXPECT_EQ(transparency[0].data, key);
  const image shown = decode_rgba16(path("optimized/strip.png"));
  for (png_uint_32 x = 0; x < shown.width; ++x)
    EXPECT_EQ(shown.sample(x, 1, 3), x % 300 % 7 == 0 ? 0 : 65535) << x;

  // Split at -O 2, each frame keeps the key and its pixels.
  const tool_result split =
      run_split({"-q", "-O", "2", path("optimized/strip.png"), path("optimized/f-")});
  ASSERT_EQ(split.status, 0) << split.out << split.err;
  for (const char* name : {"optimized/f-00.png", "optimized/f-01.png"}) {
    SCOPED_TRACE(name);
    const auto frame_key = chunks_of_type(chunks_before_image_data(path(name)), "tRNS");
    ASSERT_EQ(frame_key.size(), 1u);
    EXPECT_EQ(frame_key[0].data, key);
    EXPECT_TRUE(decode_rgba16(path(name)).samples == decode_rgba16(path("frame.png")).samples);
  }
}

TEST_F(optimize_levels, palette_puts_translucent_entries_first) {
  write_png(path("frame.png"), palette_frame(16), with_palette(16, 15));
  join_both({path("frame.png")});
  const auto transparency = chunks_of_type(chunks_before_image_data(path("optimized/strip.png")), "tRNS");
  ASSERT_EQ(transparency.size(), 1u);
  // Left in its place as entry 15, the alpha of 100 would need a tRNS of 16 bytes. Moved to entry
  // 0 it needs one, as the opaque entries after it can be left out.
  EXPECT_EQ(transparency[0].data, std::vector<unsigned char>{100});
}

}  // namespace

namespace {

// Reductions of strips of more than one band: the reduced rows, packed where
// their samples take less than a byte, go through the band encoder's search
// band by band.
struct banded_reduction_case {
  const char* name;
  int color_type;
  int bit_depth;
  // Chosen per case so that a row of the reduced strip takes 558 to 561 bytes whatever the format;
  // a new case needs a width that keeps to this, or the strip may fit one band.
  png_uint_32 frame_width;
  // The distinct values of a sample the frames take, and how a value is
  // written in the frames' format.
  unsigned values;
  // A plain function pointer, so the lambdas in the table below cannot capture anything. It writes
  // as many samples as the case's colour type has channels.
  void (*samples)(unsigned value, std::uint16_t* out);
  header_format expected;
};

void PrintTo(const banded_reduction_case& c, std::ostream* out) { *out << c.name; }

// Three frames of this many rows make a strip of two bands once reduced; of
// an odd width, packed rows end inside a byte.
constexpr png_uint_32 banded_frame_rows = 1900;
// Split numbers its files with two digits, and the test below builds those names as "frame-0" and
// one digit, which holds for up to ten frames.
constexpr int banded_frames = 3;

// Flat rows, gradients and noise, each frame its own, in values below `count`;
// in groups of rows and wide patches, since short patches repeated make
// zlib's level 9 slow.
unsigned mixed_value(int frame, png_uint_32 x, png_uint_32 y, unsigned count) {
  // Mixes position and frame number with wrapping 32-bit arithmetic, so the noise differs between
  // frames but is the same on every run.
  std::uint32_t hash = (x * 2654435761u) ^ (y * 2246822519u) ^ (std::uint32_t(frame) * 3266489917u);
  hash ^= hash >> 15;
  hash *= 2246822519u;
  hash ^= hash >> 13;
  // Blocks of 16 rows and 512 columns take turns: flat, gradient, noise. In frames narrower than
  // 512 a row has one kind throughout; at 745 columns it changes once, at column 512.
  switch ((y / 16 + x / 512) % 3) {
    case 0: return unsigned(frame + 1) % count;
    case 1: return (x + y / 3 + unsigned(frame)) % count;
    default: return hash % count;
  }
}

image banded_frame(const banded_reduction_case& c, int frame) {
  image picture{c.frame_width, banded_frame_rows, c.bit_depth, c.color_type, {}};
  const int channels = picture.channels();
  picture.samples.resize(std::size_t(c.frame_width) * banded_frame_rows * channels);
  // Taken after the resize, which may move the samples; the loops then step it by one pixel at a
  // time, row by row.
  std::uint16_t* out = picture.samples.data();
  for (png_uint_32 y = 0; y < banded_frame_rows; ++y)
    for (png_uint_32 x = 0; x < c.frame_width; ++x, out += channels)
      c.samples(mixed_value(frame, x, y, c.values), out);
  return picture;
}

// Raw rows of the strip in a format.
std::uint64_t strip_row_bytes(const banded_reduction_case& c, const header_format& f) {
  const std::uint64_t bits = std::uint64_t(channels_of(f.color_type)) * unsigned(f.bit_depth);
  // Rounded up to whole bytes, as a packed row ends on a byte: 373 * 3 pixels of 4 bits are 4476
  // bits, 559.5 bytes, so 560.
  return (std::uint64_t{c.frame_width} * banded_frames * bits + 7) / 8;
}

// The factors make the smaller format exact. 17 takes a 4-bit level to 8 bits (15 * 17 = 255) and
// 5 a 2-bit level to 4 bits (3 * 5 = 15). The palette's 13 spreads the indexes from 0 to 195, so
// they must be renumbered before they fit 4 bits.
const banded_reduction_case banded_reduction_cases[] = {
    {"sixteen_palette_colours_take_4_bits", PNG_COLOR_TYPE_PALETTE, 8, 373, 16,
     [](unsigned v, std::uint16_t* s) { s[0] = std::uint16_t(v * 13); }, {PNG_COLOR_TYPE_PALETTE, 4}},
    {"grey_of_sixteen_levels_takes_4_bits", PNG_COLOR_TYPE_GRAY, 8, 373, 16,
     [](unsigned v, std::uint16_t* s) { s[0] = std::uint16_t(v * 17); }, {PNG_COLOR_TYPE_GRAY, 4}},
    {"grey_of_four_levels_in_4_bits_takes_2", PNG_COLOR_TYPE_GRAY, 4, 745, 4,
     [](unsigned v, std::uint16_t* s) { s[0] = std::uint16_t(v * 5); }, {PNG_COLOR_TYPE_GRAY, 2}},
    {"opaque_rgba_of_multiples_of_257_takes_rgb_of_8_bits", PNG_COLOR_TYPE_RGB_ALPHA, 16, 62, 4096,
     [](unsigned v, std::uint16_t* s) {
       // v has 12 bits: red holds the low 8 and green the high 8, so the 4096 values give 4096
       // colours, too many for a palette. The factor 257 makes each sample fit 8 bits.
       s[0] = std::uint16_t(v % 256 * 257);
       s[1] = std::uint16_t(v / 16 * 257);
       s[2] = std::uint16_t(v * 7 % 256 * 257);
       s[3] = 65535;
     },
     {PNG_COLOR_TYPE_RGB, 8}},
    {"grey_rgb_becomes_grey", PNG_COLOR_TYPE_RGB, 8, 187, 256,
     [](unsigned v, std::uint16_t* s) { s[0] = s[1] = s[2] = std::uint16_t(v); }, {PNG_COLOR_TYPE_GRAY, 8}},
    // More raw rows than a strip held in memory: the frames are read twice.
    {"opaque_grey_rgba_of_four_levels_takes_2_bits_read_twice", PNG_COLOR_TYPE_RGB_ALPHA, 16, 745, 4,
     [](unsigned v, std::uint16_t* s) {
       // 0x5555 is a third of 65535, so the values 0 to 3 land on the four levels 2-bit grey has.
       // In RGBA of 16 bits the strip is 745 * 3 * 8 * 1900 bytes, nearly 34 million, though the
       // reduced rows are small.
       s[0] = s[1] = s[2] = std::uint16_t(v * 0x5555);
       s[3] = 65535;
     },
     {PNG_COLOR_TYPE_GRAY, 2}},
};

class banded_reductions : public optimize_levels,
                          public ::testing::WithParamInterface<banded_reduction_case> {};

TEST_P(banded_reductions, show_the_plain_strips_pixels_the_same_bytes_on_any_thread_count_and_split_to_the_frames) {
  const banded_reduction_case& c = GetParam();
  std::vector<image> pictures;
  for (int i = 0; i < banded_frames; ++i) pictures.push_back(banded_frame(c, i));
  // The palette frames use indexes up to 195, so they need a palette that reaches that far; the
  // other colour types carry none.
  const std::vector<std::string> frames =
      write_frames(folder_, pictures, c.color_type == PNG_COLOR_TYPE_PALETTE ? with_palette(256) : png_options{});
  // One thread here: the strip this leaves in "optimized" is what the run on eight threads is held
  // against.
  join_both(frames, {"-q", "-j", "1"});
  const std::string strip = path("optimized/strip.png");
  const header_format reduced = format_of(strip);
  EXPECT_EQ(reduced.color_type, c.expected.color_type);
  EXPECT_EQ(reduced.bit_depth, c.expected.bit_depth);
  // The reduced rows fill more than one band.
  EXPECT_GT(strip_row_bytes(c, reduced) * banded_frame_rows, vostrel::band_bytes);

  std::vector<std::string> eight_threads = {"-q", "-O", "2", "-j", "8"};
  for (auto& arg : strip_command("7", frames, path("eight.png"))) eight_threads.push_back(arg);
  const tool_result eight = run_tool(eight_threads);
  ASSERT_EQ(eight.status, 0) << eight.out << eight.err;
  // Whole files are compared, not pixels: the filters and the compressed data must not depend on
  // how the bands were shared out among threads.
  EXPECT_TRUE(read_file(path("eight.png")) == read_file(strip)) << "other bytes on 8 threads";

  const tool_result split = run_split({"-q", "-O", "2", strip, path("frame-")});
  ASSERT_EQ(split.status, 0) << split.out << split.err;
  for (int i = 0; i < banded_frames; ++i) {
    SCOPED_TRACE(i);
    const std::string frame = path("frame-0" + std::to_string(i) + ".png");
    // Split hands the strip's reduced format on to the frames; it does not bring back the format
    // of the frames that were joined, though the pixels below must equal theirs.
    EXPECT_EQ(format_of(frame).color_type, c.expected.color_type);
    EXPECT_EQ(format_of(frame).bit_depth, c.expected.bit_depth);
    EXPECT_TRUE(decode_rgba16(frame).samples == decode_rgba16(frames[std::size_t(i)]).samples);
  }
}

INSTANTIATE_TEST_SUITE_P(cases, banded_reductions, ::testing::ValuesIn(banded_reduction_cases),
                         [](const ::testing::TestParamInfo<banded_reduction_case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

namespace {

// Frames --convert joins in one format, reduced further where their pixels allow.
TEST_F(optimize_levels, reduce_what_convert_joins) {
  // The two files of a pair differ in colour type, bit depth or transparency, so the plain run has
  // to convert as well, and its strip is what the reduced one is measured by.
  const std::vector<std::vector<std::string>> pairs = {
      {"basn0g04.png", "basn3p04.png"}, {"basn3p02.png", "basn3p04.png"},
      {"basn0g16.png", "basn2c08.png"}, {"basn4a08.png", "basn0g01.png"},
      {"tbbn3p08.png", "basn3p08.png"}, {"basn6a16.png", "tbrn2c08.png"},
  };
  for (auto& pair : pairs) {
    SCOPED_TRACE(pair[0] + " " + pair[1]);
    // Without -q, so join_both also compares the progress lines both runs print.
    join_both({suite_file(pair[0]), suite_file(pair[1])}, {"--convert"});
  }
}

}  // namespace

namespace {

class optimize_option : public scratch_test {};

// A bad level is refused before any file is opened, by both tools; a file at
// the output path stays as it was.
TEST_F(optimize_option, a_bad_level_fails_before_any_file_is_touched) {
  write_png(path("a.png"), pattern(5, 4, 8, PNG_COLOR_TYPE_RGB, 1));
  write_file(path("strip.png"), bytes("kept"));
  struct {
    std::vector<std::string> option;
    const char* line;
  } cases[] = {
      {{"-O", "4"}, "optimize level \"4\" is incorrect: it is 0, 1, 2 or 3\n"},
      {{"-O", "x"}, "optimize level \"x\" is incorrect: it is 0, 1, 2 or 3\n"},
      {{"-O", "-1"}, "optimize level \"-1\" is incorrect: it is 0, 1, 2 or 3\n"},
      {{"-O", "11"}, "optimize level \"11\" is incorrect: it is 0, 1, 2 or 3\n"},
      {{"--optimize="}, "optimize level \"\" is incorrect: it is 0, 1, 2 or 3\n"},
      {{"-O9"}, "optimize level \"9\" is incorrect: it is 0, 1, 2 or 3\n"},
      // Only -O takes its value in the same argument.
      {{"-output"}, "unknown option \"-output\"\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> join = c.option, split = c.option;
    for (auto& arg : strip_command("40", {path("a.png")}, path("strip.png"))) join.push_back(arg);
    split.insert(split.end(), {path("strip.png"), path("frame-")});
    for (const tool_result& result : {run_tool(join), run_split(split)}) {
      EXPECT_EQ(result.out, c.line);
      EXPECT_EQ(result.status, 1);
    }
  }
  EXPECT_EQ(read_file(path("strip.png")), bytes("kept"));
  EXPECT_EQ(listing(), (std::vector<std::string>{"a.png", "strip.png"}));
  const tool_result missing = run_tool({"-O"});
  EXPECT_EQ(missing.out, "option \"-O\" needs a level\n");
  EXPECT_EQ(missing.status, 1);
}

// -O 1 is the default, byte for byte; every spelling of a level is taken.
TEST_F(optimize_option, level_1_is_the_default_and_every_spelling_works) {
  const std::string a = path("a.png"), b = path("b.png");
  write_png(a, pattern(40, 30, 8, PNG_COLOR_TYPE_RGB_ALPHA, 1));
  write_png(b, pattern(40, 30, 8, PNG_COLOR_TYPE_RGB_ALPHA, 2));
  ASSERT_EQ(run_tool(strip_command("40", {a, b}, path("default.png"))).status, 0);
  for (const auto& option : std::vector<std::vector<std::string>>{
           {"-O", "1"}, {"-O1"}, {"--optimize", "1"}, {"--optimize=1"}}) {
    std::vector<std::string> args = option;
    for (auto& arg : strip_command("40", {a, b}, path("level.png"))) args.push_back(arg);
    ASSERT_EQ(run_tool(args).status, 0);
    // level.png is written anew for each spelling, and comparing whole files also shows that the
    // level was not taken for a file name or ignored in favour of another.
    EXPECT_EQ(read_file(path("level.png")), read_file(path("default.png"))) << option[0];
  }
  for (const char* level : {"0", "2"}) {
    SCOPED_TRACE(level);
    std::vector<std::string> args = {"-O", level};
    for (auto& arg : strip_command("40", {a, b}, path("level.png"))) args.push_back(arg);
    ASSERT_EQ(run_tool(args).status, 0);
    EXPECT_TRUE(decode_rgba16(path("level.png")).samples == decode_rgba16(path("default.png")).samples);
    // Shows that the level has an effect at all: with equal bytes, the pixel check above would
    // pass even if -O did nothing.
    EXPECT_NE(read_file(path("level.png")), read_file(path("default.png")));
  }
}

// Each level's frames hold the strip's pixels; only their image data differs.
TEST_F(optimize_option, split_writes_the_same_frames_at_every_level) {
  std::vector<std::string> frames;
  for (int i = 0; i < 3; ++i) {
    frames.push_back(path("in-" + std::to_string(i) + ".png"));
    // The index seeds the pattern, so the frames differ and a split that mixed up their order
    // would be noticed.
    write_png(frames.back(), pattern(24, 20, 8, PNG_COLOR_TYPE_RGB_ALPHA, i));
  }
  ASSERT_EQ(run_tool(strip_command("40", frames, path("strip.png"))).status, 0);
  for (const char* level : {"0", "1", "2"}) {
    SCOPED_TRACE(level);
    // Each level writes under a prefix of its own, so the three sets of frames stand side by side
    // for the comparisons after the loop.
    const std::string prefix = path(std::string("level") + level + "-");
    const tool_result result = run_split({"-q", "-O", level, path("strip.png"), prefix});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    for (int i = 0; i < 3; ++i) {
      const std::string frame = prefix + "0" + std::to_string(i) + ".png";
      EXPECT_TRUE(decode_png(frame).samples == decode_png(frames[i]).samples) << frame;
    }
  }
  for (const char* level : {"0", "2"})
    for (int i = 0; i < 3; ++i) {
      const std::string name = "-0" + std::to_string(i) + ".png";
      // IHDR is among the chunks compared, so this also holds split to the strip's format at level
      // 2: it searches for better compression but does not reduce.
      expect_same_chunks_in_order(without(read_chunks(path(std::string("level") + level + name)), {"IDAT"}),
                                  without(read_chunks(path("level1" + name)), {"IDAT"}));
    }
  // Levels 0 and 2 compress otherwise than 1.
  EXPECT_NE(read_file(path("level0-00.png")), read_file(path("level1-00.png")));
  EXPECT_NE(read_file(path("level2-00.png")), read_file(path("level1-00.png")));
}

}  // namespace

namespace {

// The per-row estimate takes the filter that leaves the least to code: up
// for a row that repeats the one above, sub for a ramp, whatever stands
// above; filtering by it writes that filter's bytes.
TEST(least_entropy_filter, takes_the_filter_that_leaves_least) {
  // `scratch` and `out` have one byte more than the row, for the filter type that goes ahead of
  // the filtered bytes.
  std::vector<png_byte> ramp(64), noise(64), zeros(64), scratch(65), out(65);
  for (int i = 0; i < 64; ++i) {
    ramp[i] = png_byte(i * 3);
    noise[i] = png_byte((i * 2654435761u) >> 24);
  }
  // The row stands above itself, so up leaves 64 zeros, while sub would leave the differences of
  // noise.
  EXPECT_EQ(vostrel::least_entropy_filter(1, noise.data(), noise.data(), 64, scratch.data()),
            PNG_FILTER_VALUE_UP);
  // Sub leaves a 0 and then 3s. Over zeros Paeth predicts the left byte too and leaves the same
  // bytes, so this also expects the tie to go to sub.
  EXPECT_EQ(vostrel::least_entropy_filter(1, ramp.data(), zeros.data(), 64, scratch.data()),
            PNG_FILTER_VALUE_SUB);
  // With noise above, the filters that look up carry it into the row, and sub, which looks left,
  // is unaffected.
  EXPECT_EQ(vostrel::least_entropy_filter(1, ramp.data(), noise.data(), 64, scratch.data()),
            PNG_FILTER_VALUE_SUB);
  vostrel::filter_row_by_entropy(1, ramp.data(), noise.data(), 64, out.data(), scratch.data());
  EXPECT_EQ(out[0], PNG_FILTER_VALUE_SUB);
  // The first byte has no left neighbour, so sub leaves it as it is; from the second on each is 3
  // more than the one before.
  EXPECT_EQ(out[1], ramp[0]);
  for (int i = 1; i < 64; ++i) EXPECT_EQ(out[1 + i], 3) << i;
}

}  // namespace

namespace {

// A frame that cannot be read twice (a pipe) keeps the strip's format; the
// search still runs.
TEST_F(optimize_option, frames_from_a_pipe_keep_their_format) {
  // Grey in RGB, so that the strip would reduce if both frames could be read again; the run from
  // files shows that it does.
  const image grey = frame_of(PNG_COLOR_TYPE_RGB, 8, 40, [](png_uint_32 x, png_uint_32, std::uint16_t* s) {
    s[0] = s[1] = s[2] = std::uint16_t(x * 6);
  });
  write_png(path("a.png"), grey);
  std::vector<std::string> from_files = {"-O", "2"}, from_pipe = {"-O", "2"};
  for (auto& arg : strip_command("40", {path("a.png"), path("a.png")}, path("files.png"))) from_files.push_back(arg);
  // One frame from stdin is enough to hold the format of the whole strip, though the other is an
  // ordinary file.
  for (auto& arg : strip_command("40", {path("a.png"), "/dev/stdin"}, path("pipe.png"))) from_pipe.push_back(arg);
  ASSERT_EQ(run_tool(from_files).status, 0);
  run_options streamed;
  // The pipe delivers the same bytes as a.png, so the two strips must show the same pixels and may
  // differ in format alone.
  streamed.stdin_data = read_file(path("a.png"));
  const tool_result piped = run_tool(from_pipe, streamed);
  ASSERT_EQ(piped.status, 0) << piped.out << piped.err;
  EXPECT_EQ(format_of(path("files.png")).color_type, PNG_COLOR_TYPE_GRAY);
  EXPECT_EQ(format_of(path("pipe.png")).color_type, PNG_COLOR_TYPE_RGB);
  EXPECT_TRUE(decode_rgba16(path("pipe.png")).samples == decode_rgba16(path("files.png")).samples);
}

}  // namespace

namespace {

// Past the limit on open files, frames are opened again between batches as
// the search reads them: the strip is the one made without the limit.
TEST_F(optimize_option, frames_past_the_open_file_limit_make_the_same_strip) {
  // Noise, so that the file is large enough to stay open after loading;
  // grey in RGB, so that it reduces.
  image noise;
  noise.width = noise.height = 160;
  std::uint32_t state = 1;
  for (png_uint_32 i = 0; i < noise.width * noise.height; ++i) {
    // A fixed seed and wrapping arithmetic give the same noise on every run. The top 8 bits are
    // used because the low bits of such a generator repeat after short periods.
    state = state * 1103515245u + 12345u;
    // Three equal samples for each pixel: grey, stored as RGB.
    noise.samples.insert(noise.samples.end(), 3, std::uint16_t(state >> 24));
  }
  write_png(path("a.png"), noise);
  // One path 80 times counts as 80 frames, twice the limit of 40 files set below, so they cannot
  // all be open at once.
  const std::vector<std::string> frames(80, path("a.png"));
  std::vector<std::string> args = {"-q", "-O", "2"};
  for (auto& arg : strip_command("40", frames, path("strip.png"))) args.push_back(arg);
  ASSERT_EQ(run_tool(args).status, 0);
  const auto unlimited = read_file(path("strip.png"));
  // The reduction to grey shows that the search did read every frame's pixels, so the limited run
  // has to reopen frames to reach the same result.
  EXPECT_EQ(format_of(path("strip.png")).color_type, PNG_COLOR_TYPE_GRAY);
  run_options limited;
  limited.open_file_hard_limit = 40;
  const tool_result result = run_tool(args, limited);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  // Equal bytes mean that the limit changed neither the chosen format nor the compression, nor
  // which frame's rows went where.
  EXPECT_EQ(read_file(path("strip.png")), unlimited);
}

}  // namespace

namespace {

// A strip with a preview keeps its format at -O 2 (the preview is made from
// the rows as joined); the preview is the one the plain run writes.
TEST_F(optimize_option, a_preview_beside_the_strip_is_the_plain_runs) {
  const std::string frame = suite_file("basn3p04.png");
  for (const char* level : {"1", "2"}) {
    const std::string name = std::string("level") + level;
    std::vector<std::string> args = {"-q", "-O", level, "--animation", path(name + "-preview.png")};
    for (auto& arg : strip_command("40", {frame, frame, frame}, path(name + ".png"))) args.push_back(arg);
    const tool_result result = run_tool(args);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
  }
  // The preview is of the plain run's frames, encoded at the run's level:
  // what vostrel-split at that level makes of the plain strip.
  ASSERT_EQ(run_split({"-q", "-O", "2", "--animation", path("split-preview.png"), path("level1.png")})
                .status,
            0);
  EXPECT_EQ(read_file(path("level2-preview.png")), read_file(path("split-preview.png")));
  EXPECT_TRUE(decode_rgba16(path("level2.png")).samples == decode_rgba16(path("level1.png")).samples);
  EXPECT_EQ(format_of(path("level2.png")).bit_depth, format_of(path("level1.png")).bit_depth);
}

}  // namespace

namespace {

// Rows where -O 2's search once lost to libpng's own way: -O 2 is never
// larger than -O 1, shows the same pixels, and writes the same bytes on one
// thread and on four.
struct no_larger_case {
  const char* name;
  int frames;
  png_uint_32 width, height;
  int color_type;
  // The samples of pixel (x, y) of frame `f`, from a noise value.
  void (*pixel)(int f, png_uint_32 x, png_uint_32 y, std::uint32_t noise, std::uint16_t* s);
};

std::uint32_t noise_at(int f, png_uint_32 x, png_uint_32 y) {
  std::uint32_t hash = (x * 2654435761u) ^ (y * 2246822519u) ^ (std::uint32_t(f + 1) * 3266489917u);
  hash ^= hash >> 15;
  hash *= 2246822519u;
  return hash ^ hash >> 13;
}

const no_larger_case no_larger_cases[] = {
    // Three bands whose rows repeat every two rows: each band but the first
    // deflates smallest in the filtering the band before went out in, whose
    // bytes prime it; probed alone, every filtering costs its first two rows
    // and up won.
    {"rows_repeating_every_two_rows", 2, 1024, 400, PNG_COLOR_TYPE_RGB,
     [](int f, png_uint_32 x, png_uint_32 y, std::uint32_t, std::uint16_t* s) {
       for (int k = 0; k < 3; ++k) s[k] = std::uint16_t(noise_at(f, x * 3 + k, y % 2) >> 24);
     }},
    // Ramps with a little noise on every sample and a checkered alpha: at
    // level 9 the default strategy's short matches cost more than they
    // save; the strategy for filtered rows, or runs alone, win.
    {"noisy_rgba", 2, 128, 128, PNG_COLOR_TYPE_RGB_ALPHA,
     [](int f, png_uint_32 x, png_uint_32 y, std::uint32_t n, std::uint16_t* s) {
       const int base[4] = {int(40 + 150 * x / 128), int(60 + 120 * y / 128), 140,
                            (x / 16 + y / 16 + unsigned(f)) % 2 ? 250 : 200};
       for (int k = 0; k < 4; ++k) s[k] = std::uint16_t(base[k] + int((n >> (8 * k)) % 5) - 2);
     }},
};

class no_larger_than_level_1 : public optimize_levels,
                               public ::testing::WithParamInterface<no_larger_case> {};

TEST_P(no_larger_than_level_1, level_2_is_no_larger_than_level_1_the_same_pixels_on_any_thread_count) {
  const no_larger_case& c = GetParam();
  std::vector<image> pictures;
  for (int f = 0; f < c.frames; ++f) {
    image picture{c.width, c.height, 8, c.color_type, {}};
    const int channels = picture.channels();
    picture.samples.resize(std::size_t(c.width) * c.height * channels);
    for (png_uint_32 y = 0; y < c.height; ++y)
      for (png_uint_32 x = 0; x < c.width; ++x)
        c.pixel(f, x, y, noise_at(f, x, y),
                &picture.samples[(std::size_t(y) * c.width + x) * channels]);
    pictures.push_back(picture);
  }
  const std::vector<std::string> frames = write_frames(folder_, pictures);
  join_both(frames, {"-q", "-j", "1"});
  const std::string plain = path("plain/strip.png"), optimized = path("optimized/strip.png");
  EXPECT_LE(read_file(optimized).size(), read_file(plain).size());
  std::vector<std::string> four_threads = {"-q", "-O", "2", "-j", "4"};
  for (auto& arg : strip_command("7", frames, path("four.png"))) four_threads.push_back(arg);
  const tool_result four = run_tool(four_threads);
  ASSERT_EQ(four.status, 0) << four.out << four.err;
  EXPECT_TRUE(read_file(path("four.png")) == read_file(optimized)) << "other bytes on 4 threads";
}

INSTANTIATE_TEST_SUITE_P(cases, no_larger_than_level_1, ::testing::ValuesIn(no_larger_cases),
                         [](const ::testing::TestParamInfo<no_larger_case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
