/*
 * Checks how PNG pixels are measured, read, counted and indexed, on rows built in memory. A
 * pixel_format gives the bits and bytes of a row and is held against libpng's own figures;
 * read_samples and colour_key turn a pixel into samples and then into a 32-bit RGBA key. A
 * colour_set gathers such keys in the order first met, and a pixel_survey adds what the pixels
 * have in common, such as being grey or opaque. Both can be merged, and the merge tests cut one
 * input at every point and expect the result of a single pass, so the earlier part must be the one
 * merged into.
 */
#include "png/pixel_format.h"
#include "png/pixel_survey.h"
#include "png/row_bits.h"

#include <gtest/gtest.h>

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Worked out by hand, as a check that rests neither on the tested code nor on libpng. pixel_bits
// is channels times bit_depth, and a row is rounded up to whole bytes: three pixels of 4-bit grey
// are 12 bits, so 2 bytes.
struct format_case {
  int color_type;
  int bit_depth;
  int channels;
  int pixel_bits;
  std::size_t row_bytes_of_3;  // a row of three pixels, packed
};

// Every colour type at every depth PNG allows it.
const format_case every_format[] = {
    {PNG_COLOR_TYPE_GRAY, 1, 1, 1, 1},        {PNG_COLOR_TYPE_GRAY, 2, 1, 2, 1},
    {PNG_COLOR_TYPE_GRAY, 4, 1, 4, 2},        {PNG_COLOR_TYPE_GRAY, 8, 1, 8, 3},
    {PNG_COLOR_TYPE_GRAY, 16, 1, 16, 6},      {PNG_COLOR_TYPE_PALETTE, 1, 1, 1, 1},
    {PNG_COLOR_TYPE_PALETTE, 2, 1, 2, 1},     {PNG_COLOR_TYPE_PALETTE, 4, 1, 4, 2},
    {PNG_COLOR_TYPE_PALETTE, 8, 1, 8, 3},     {PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2, 16, 6},
    {PNG_COLOR_TYPE_GRAY_ALPHA, 16, 2, 32, 12}, {PNG_COLOR_TYPE_RGB, 8, 3, 24, 9},
    {PNG_COLOR_TYPE_RGB, 16, 3, 48, 18},      {PNG_COLOR_TYPE_RGB_ALPHA, 8, 4, 32, 12},
    {PNG_COLOR_TYPE_RGB_ALPHA, 16, 4, 64, 24},
};

// What libpng's own header makes of the format: its channels and row bytes.
void libpng_view(int color_type, int bit_depth, png_uint_32 width, int& channels,
                 std::size_t& row_bytes) {
  // Setting the header is enough for libpng to work out channels and row bytes, so nothing is
  // written. The results leave through references because gtest's ASSERT macros need a function
  // that returns void.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  ASSERT_NE(png, nullptr);
  png_infop info = png_create_info_struct(png);
  ASSERT_NE(info, nullptr);
  png_set_IHDR(png, info, width, 1, bit_depth, color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  channels = png_get_channels(png, info);
  row_bytes = png_get_rowbytes(png, info);
  png_destroy_write_struct(&png, &info);
}

TEST(pixel_format, channels_pixel_bits_and_row_bytes_agree_with_libpng_for_every_type_and_depth) {
  for (const format_case& c : every_format) {
    SCOPED_TRACE("colour type " + std::to_string(c.color_type) + ", " +
                 std::to_string(c.bit_depth) + " bits");
    const vostrel::pixel_format format(c.color_type, c.bit_depth);
    EXPECT_EQ(vostrel::channels_of(c.color_type), c.channels);
    EXPECT_EQ(format.channels(), c.channels);
    EXPECT_EQ(format.sample_bits(), c.bit_depth);
    EXPECT_EQ(format.pixel_bits(), c.pixel_bits);
    EXPECT_EQ(format.row_bytes_for(3), c.row_bytes_of_3);
    // Widths around a byte's edge show the rounding: at 1 bit a pixel, 7 and 8 pixels take one
    // byte, 9 take two, and 1001 take 126.
    for (png_uint_32 width : {1u, 3u, 7u, 8u, 9u, 1001u}) {
      SCOPED_TRACE("width " + std::to_string(width));
      // A failed ASSERT leaves libpng_view but not this test. The zeros then remain and match no
      // real format, so the comparison below fails too.
      int channels = 0;
      std::size_t row_bytes = 0;
      libpng_view(c.color_type, c.bit_depth, width, channels, row_bytes);
      EXPECT_EQ(format.channels(), channels);
      EXPECT_EQ(format.row_bytes_for(width), row_bytes);
    }
  }
}

TEST(pixel_format, unpacked_samples_below_8_bits_take_a_byte_and_others_are_as_packed) {
  for (const format_case& c : every_format) {
    SCOPED_TRACE("colour type " + std::to_string(c.color_type) + ", " +
                 std::to_string(c.bit_depth) + " bits");
    // The third argument asks for unpacked samples, one to a byte where the depth is below 8. The
    // palette and grey formats of 1, 2 and 4 bits are the ones it changes.
    const vostrel::pixel_format unpacked(c.color_type, c.bit_depth, true);
    const int sample_bits = c.bit_depth < 8 ? 8 : c.bit_depth;
    EXPECT_EQ(unpacked.sample_bits(), sample_bits);
    EXPECT_EQ(unpacked.pixel_bits(), c.channels * sample_bits);
    // Unpacked samples fill whole bytes, so this division has no remainder: five pixels take 5
    // bytes for 1-bit grey and 5 * 4 * 16 / 8 = 40 for 16-bit RGBA.
    EXPECT_EQ(unpacked.row_bytes_for(5), std::size_t(5 * c.channels * sample_bits / 8));
  }
}

TEST(pixel_format, row_bytes_of_a_wide_row_do_not_overflow_the_bit_count) {
  const vostrel::pixel_format rgba16(PNG_COLOR_TYPE_RGB_ALPHA, 16);
  // 2^31 pixels of 64 bits are 2^37 bits, too many for 32-bit arithmetic, though the width alone
  // would fit. The row is 2^34 bytes.
  const std::uint64_t width = std::uint64_t{1} << 31;
  EXPECT_EQ(std::uint64_t(rgba16.row_bytes_for(width)), width * 8);
}

TEST(pixel_format, description_names_type_entries_and_bits_per_sample_or_pixel) {
  struct description_case {
    int color_type;
    int bit_depth;
    std::size_t entries;
    const char* text;
  };
  // Grey at 8 bits is counted per sample, below that per pixel, and so are the palettes. One entry
  // and one bit take the singular.
  const description_case cases[] = {
      {PNG_COLOR_TYPE_RGB_ALPHA, 8, 0, "RGBA, 8 bits per sample"},
      {PNG_COLOR_TYPE_RGB, 16, 0, "RGB, 16 bits per sample"},
      {PNG_COLOR_TYPE_GRAY_ALPHA, 8, 0, "grey with alpha, 8 bits per sample"},
      {PNG_COLOR_TYPE_GRAY, 8, 0, "grey, 8 bits per sample"},
      {PNG_COLOR_TYPE_GRAY, 1, 0, "grey, 1 bit per pixel"},
      {PNG_COLOR_TYPE_GRAY, 4, 0, "grey, 4 bits per pixel"},
      {PNG_COLOR_TYPE_PALETTE, 1, 1, "a palette of 1 entry, 1 bit per pixel"},
      {PNG_COLOR_TYPE_PALETTE, 4, 20, "a palette of 20 entries, 4 bits per pixel"},
  };
  for (const description_case& c : cases) {
    vostrel::pixel_format format(c.color_type, c.bit_depth);
    // The wording depends on how many entries there are, not on their colours, so one colour
    // serves for all.
    format.palette.assign(c.entries, png_color{1, 2, 3});
    EXPECT_EQ(format.description(), c.text);
  }
}

TEST(pixel_format, a_palette_entry_is_its_colour_and_alpha_opaque_past_the_alphas) {
  vostrel::pixel_format format(PNG_COLOR_TYPE_PALETTE, 2);
  format.palette = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
  // Two alphas for three entries, as PNG allows: the last entry has none and must come out opaque.
  format.alphas = {0, 128};
  // A key holds red, green, blue and alpha from the highest byte down: 10, 20, 30 and alpha 0 give
  // 0A 14 1E 00.
  EXPECT_EQ(format.entry(0), 0x0A141E00u);
  EXPECT_EQ(format.entry(1), 0x28323C80u);
  EXPECT_EQ(format.entry(2), 0x46505AFFu);
  EXPECT_EQ(vostrel::rgba_key(png_color{70, 80, 90}, 255), 0x46505AFFu);
  EXPECT_FALSE(vostrel::translucent(0x46505AFFu));
  // One step below 255 is enough to count as translucent.
  EXPECT_TRUE(vostrel::translucent(0x46505AFEu));
}

// Distinct keys (an odd multiplier is one to one), as many as a full palette
// and more: a quarter of the lookup's slots, where some must collide.
std::vector<std::uint32_t> distinct_keys(std::size_t count) {
  std::vector<std::uint32_t> keys;
  // The product wraps at 32 bits, and k = 0 makes the first key 0. A table that took a zero key
  // for an empty slot would lose that colour.
  for (std::uint32_t k = 0; keys.size() < count; ++k) keys.push_back(k * 0x9E3779B1u);
  return keys;
}

TEST(colour_lookup, finds_every_value_added_and_none_for_another_key) {
  vostrel::colour_lookup lookup;
  const std::vector<std::uint32_t> keys = distinct_keys(256);
  // The values run down from 255 while the keys are added upwards, so a lookup that returned the
  // place of a key instead of its value would fail.
  for (std::size_t i = 0; i < keys.size(); ++i) lookup.add(keys[i], int(255 - i));
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(lookup.find(keys[i]), int(255 - i));
  EXPECT_EQ(lookup.find(0x01020304u), -1);
  // Key 0 is a real colour, black with alpha 0, yet an empty lookup must not claim to hold it.
  EXPECT_EQ(vostrel::colour_lookup().find(0), -1);
}

TEST(colour_set, keeps_colours_in_the_order_first_met_each_once) {
  vostrel::colour_set set;
  const std::uint32_t met[] = {0x30, 0x10, 0x10, 0x20, 0x30, 0x10, 0x40};
  std::vector<bool> added;
  // add() tells whether the colour was new, so a repeat gives false, whether it follows at once or
  // after other colours.
  for (std::uint32_t key : met) added.push_back(set.add(key));
  EXPECT_EQ(added, (std::vector<bool>{true, true, false, true, false, false, true}));
  EXPECT_EQ(set.colours(), (std::vector<std::uint32_t>{0x30, 0x10, 0x20, 0x40}));
  EXPECT_EQ(set.position(0x20), 2);
  EXPECT_EQ(set.position(0x50), -1);
  EXPECT_FALSE(set.too_many());
}

TEST(colour_set, the_257th_colour_is_new_and_ends_the_count) {
  vostrel::colour_set set;
  const std::vector<std::uint32_t> keys = distinct_keys(257);
  for (std::size_t i = 0; i < 256; ++i) ASSERT_TRUE(set.add(keys[i]));
  EXPECT_FALSE(set.too_many());
  EXPECT_EQ(set.colours().size(), 256u);
  // A full set still knows its own colours: meeting one of the 256 again must not push it over the
  // limit.
  EXPECT_FALSE(set.add(keys[3]));
  // The colour that breaks the limit still counts as new, but the list is emptied with it. From
  // then on add() gives false even for a colour never met.
  EXPECT_TRUE(set.add(keys[256]));
  EXPECT_TRUE(set.too_many());
  EXPECT_TRUE(set.colours().empty());
  EXPECT_FALSE(set.add(0x12345678u));
}

TEST(colour_set, a_merge_adds_the_later_colours_after_these_as_one_set_would_meet_them) {
  const std::vector<std::uint32_t> rows = {5, 7, 5, 9, 7, 3, 9, 11, 5};
  // The end is included: a cut at 0 leaves the first set empty and a cut at 9 the later one, and a
  // merge has to cope with both.
  for (std::size_t cut = 0; cut <= rows.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    vostrel::colour_set whole, first, later;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      whole.add(rows[i]);
      (i < cut ? first : later).add(rows[i]);
    }
    first.merge(later);
    EXPECT_EQ(first.colours(), whole.colours());
    // The order is written out as well, since a fault shared by the whole and the merged set would
    // pass the comparison above.
    EXPECT_EQ(first.colours(), (std::vector<std::uint32_t>{5, 7, 9, 3, 11}));
    // Merging must renew the positions along with the list, because a colour from the later set
    // usually gets another index than it had there.
    for (std::uint32_t key : whole.colours()) EXPECT_EQ(first.position(key), whole.position(key));
  }
}

TEST(colour_set, a_merge_with_too_many_on_either_side_or_together_is_too_many) {
  const std::vector<std::uint32_t> keys = distinct_keys(300);
  vostrel::colour_set many, few, half, other_half;
  for (std::uint32_t key : keys) many.add(key);
  few.add(keys[0]);
  // 150 colours on each side are within the limit of 256, but together they are 300, so the merge
  // itself has to notice the excess.
  for (std::size_t i = 0; i < 150; ++i) half.add(keys[i]);
  for (std::size_t i = 150; i < 300; ++i) other_half.add(keys[i]);
  // Copies, because a merge changes its left side while few and many are still needed as right
  // sides.
  vostrel::colour_set a = few, b = many;
  a.merge(many);
  b.merge(few);
  half.merge(other_half);
  for (const vostrel::colour_set* set : {&a, &b, &half}) {
    EXPECT_TRUE(set->too_many());
    EXPECT_TRUE(set->colours().empty());
  }
}

TEST(palette_depth, is_the_least_of_1_2_4_and_8_bits_that_indexes_every_entry) {
  // A depth of n bits indexes 2^n entries, so 4 entries fit 2 bits and a fifth needs 4, there
  // being no depth of 3. An empty palette still gets 1 bit.
  const std::pair<std::size_t, int> cases[] = {{0, 1}, {1, 1},  {2, 1},  {3, 2},   {4, 2},
                                               {5, 4}, {16, 4}, {17, 8}, {200, 8}, {256, 8}};
  for (const auto& c : cases) EXPECT_EQ(vostrel::palette_depth(c.first), c.second) << c.first;
}

TEST(palette_order, translucent_entries_come_first_each_side_in_the_order_given) {
  // The alpha is the lowest byte, so 80, 00 and FE are the translucent ones. They move forward
  // without changing places among themselves, which keeps the list of alphas as short as it can
  // be.
  const std::vector<std::uint32_t> keys = {0x010101FF, 0x02020280, 0x030303FF, 0x04040400,
                                           0x050505FF, 0x060606FE};
  EXPECT_EQ(vostrel::translucent_first(keys),
            (std::vector<std::uint32_t>{0x02020280, 0x04040400, 0x060606FE, 0x010101FF,
                                        0x030303FF, 0x050505FF}));
}

TEST(palette_order, a_palette_keeps_the_keys_order_and_its_alphas_end_at_the_last_translucent) {
  vostrel::pixel_format format(PNG_COLOR_TYPE_PALETTE, 4);
  // Leftovers of an earlier palette, longer than the new one: set_palette has to replace both
  // lists, not add to them.
  format.palette.assign(9, png_color{});
  format.alphas.assign(9, 7);
  vostrel::set_palette(format, {0x0A0B0CFF, 0x01020380, 0x040506FF, 0x070809FF});
  ASSERT_EQ(format.palette.size(), 4u);
  EXPECT_EQ(format.entry(0), 0x0A0B0CFFu);
  EXPECT_EQ(format.entry(1), 0x01020380u);
  EXPECT_EQ(format.entry(3), 0x070809FFu);
  // Alphas are matched by position, so the opaque entry 0 needs its 255 to keep 0x80 at entry 1.
  // The two opaque entries after it need none.
  EXPECT_EQ(format.alphas, (std::vector<png_byte>{255, 0x80}));
  vostrel::set_palette(format, {0x0A0B0CFF, 0x040506FF});
  EXPECT_TRUE(format.alphas.empty());
}

TEST(packed_values, are_read_and_written_most_significant_bit_first_at_every_depth) {
  for (int bits : {1, 2, 4, 8}) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    // An odd count leaves the last byte partly filled at 1, 2 and 4 bits: 37 single bits take five
    // bytes, of which the last uses 5 bits.
    const unsigned count = 37;
    std::vector<unsigned> values;
    for (unsigned n = 0; n < count; ++n) values.push_back((n * 7 + 3) % (1u << bits));
    // Garbage first: each byte's first value clears it.
    std::vector<png_byte> row((count * unsigned(bits) + 7) / 8, 0xA5);
    // The values go in from left to right. As the first value of a byte clears the rest of it,
    // writing backwards would wipe out values already there.
    for (unsigned n = 0; n < count; ++n)
      vostrel::put_packed_value(row.data(), std::uint64_t{n} * unsigned(bits), bits, values[n]);
    for (unsigned n = 0; n < count; ++n) {
      unsigned expected = 0;  // bit by bit
      // The bits are gathered here without packed_value, so that a reader and a writer sharing the
      // same wrong order cannot confirm each other.
      for (int b = 0; b < bits; ++b) {
        const unsigned at = n * unsigned(bits) + unsigned(b);
        // Bit 0 is the highest of its byte: bit 10 lies in byte 1 and is shifted down by 7 - 2 =
        // 5.
        expected = expected << 1 | ((row[at / 8] >> (7 - at % 8)) & 1u);
      }
      EXPECT_EQ(expected, values[n]) << "value " << n;
      EXPECT_EQ(vostrel::packed_value(row.data(), std::uint64_t{n} * unsigned(bits), bits),
                values[n]);
    }
    const unsigned used = count * unsigned(bits) % 8;
    if (used != 0) {
      // With 5 bits used the mask is 0x07. The garbage byte A5 has ones among those three bits, so
      // zeros there show that it was cleared.
      EXPECT_EQ(row.back() & (0xFFu >> used), 0u) << "the last byte's rest";
    }
  }
}

TEST(read_samples, reads_packed_unpacked_8_and_16_bit_pixels) {
  std::uint16_t samples[4] = {};
  const png_byte packed[] = {0xE4};  // 2-bit values 3, 2, 1, 0
  vostrel::read_samples(vostrel::pixel_format(PNG_COLOR_TYPE_GRAY, 2), packed, 1, samples);
  EXPECT_EQ(samples[0], 2);
  const png_byte unpacked[] = {3, 2, 1};
  const vostrel::pixel_format one_a_byte(PNG_COLOR_TYPE_PALETTE, 2, true);
  vostrel::read_samples(one_a_byte, unpacked, 2, samples);
  EXPECT_EQ(samples[0], 1);
  // Pixel 1 begins after the four bytes of pixel 0, and each sample has its high byte first, as
  // PNG stores it.
  const png_byte wide[] = {0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
  vostrel::read_samples(vostrel::pixel_format(PNG_COLOR_TYPE_GRAY_ALPHA, 16), wide, 1, samples);
  EXPECT_EQ(samples[0], 0x1234);
  EXPECT_EQ(samples[1], 0x5678);
  const std::uint16_t rgba16[] = {0x1234, 0x5678, 0x9ABC, 0xFFFF};
  // A key has one byte a channel, so the 16-bit sample 0x1234 is left with 0x12.
  EXPECT_EQ(vostrel::colour_key(vostrel::pixel_format(PNG_COLOR_TYPE_RGB_ALPHA, 16), rgba16),
            0x12569AFFu);
  const std::uint16_t grey[] = {7};
  // A grey value goes into the key as it is, not stretched to 8 bits: the 4-bit 7 gives 07 three
  // times, with an opaque alpha.
  EXPECT_EQ(vostrel::colour_key(vostrel::pixel_format(PNG_COLOR_TYPE_GRAY, 4), grey), 0x070707FFu);
}

// RGBA rows, 8 bits a sample.
std::vector<png_byte> rgba_row(const std::vector<std::uint32_t>& pixels) {
  std::vector<png_byte> row;
  for (std::uint32_t p : pixels)
    for (int shift : {24, 16, 8, 0}) row.push_back(png_byte(p >> shift));
  return row;
}

TEST(pixel_survey, tells_colour_alpha_transparent_colour_and_colours_in_order) {
  vostrel::pixel_survey survey(vostrel::pixel_format(PNG_COLOR_TYPE_RGB_ALPHA, 8));
  // The coloured pixel is fully transparent, and it still counts against grey. Alphas of 00 and FF
  // alone keep the alpha binary.
  const auto row = rgba_row({0x404040FF, 0x404040FF, 0x10203000, 0x808080FF, 0x10203000});
  survey.add_row(row.data(), 5);
  EXPECT_FALSE(survey.all_grey());
  EXPECT_FALSE(survey.all_opaque());
  EXPECT_TRUE(survey.only_binary_alpha());
  std::uint16_t key[3] = {};
  ASSERT_TRUE(survey.one_transparent_colour(key));
  EXPECT_EQ(std::vector<std::uint16_t>(key, key + 3),
            (std::vector<std::uint16_t>{0x10, 0x20, 0x30}));
  EXPECT_EQ(survey.colours(), (std::vector<std::uint32_t>{0x404040FF, 0x10203000, 0x808080FF}));
  const auto other = rgba_row({0x40404000});  // a second transparent colour
  survey.add_row(other.data(), 1);
  EXPECT_FALSE(survey.one_transparent_colour(key));
  EXPECT_TRUE(survey.any_transparent());
}

TEST(pixel_survey, merged_in_row_order_is_the_survey_of_all_the_rows) {
  // Rows 1 and 2 each bring a transparent colour, 030303 and 050505. Cut between them, either half
  // has exactly one, and the merge must see that together they are two.
  const std::vector<std::vector<std::uint32_t>> rows = {
      {0x010101FF, 0x020202FF}, {0x03030300, 0x010101FF}, {0x04040480, 0x05050500}, {0x020202FF}};
  const auto same = [](const vostrel::pixel_survey& a, const vostrel::pixel_survey& b) {
    // Set to zero so that they can be compared even where no single transparent colour is found.
    std::uint16_t ka[3] = {}, kb[3] = {};
    const bool one_a = a.one_transparent_colour(ka), one_b = b.one_transparent_colour(kb);
    EXPECT_EQ(a.colours(), b.colours());
    EXPECT_EQ(a.all_grey(), b.all_grey());
    EXPECT_EQ(a.all_opaque(), b.all_opaque());
    EXPECT_EQ(a.only_binary_alpha(), b.only_binary_alpha());
    EXPECT_EQ(one_a, one_b);
    EXPECT_EQ(std::vector<std::uint16_t>(ka, ka + 3), std::vector<std::uint16_t>(kb, kb + 3));
    for (int depth : {1, 2, 4}) EXPECT_EQ(a.greys_fit(depth), b.greys_fit(depth));
  };
  const vostrel::pixel_format format(PNG_COLOR_TYPE_RGB_ALPHA, 8);
  for (std::size_t cut = 0; cut <= rows.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    vostrel::pixel_survey whole(format), first(format), later(format);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto row = rgba_row(rows[i]);
      whole.add_row(row.data(), rows[i].size());
      (i < cut ? first : later).add_row(row.data(), rows[i].size());
    }
    first.merge(later);
    same(first, whole);
  }
}

TEST(pixel_survey, grey_values_fit_the_depths_whose_steps_divide_them) {
  vostrel::pixel_survey survey(vostrel::pixel_format(PNG_COLOR_TYPE_GRAY, 8));
  // Grey of 2 bits has steps of 255 / 3 = 85, grey of 4 bits steps of 17, and 85 is 5 * 17. One
  // bit has 0 and 255 alone, which 85 and 170 rule out.
  const png_byte row[] = {0, 85, 255, 170};
  survey.add_row(row, 4);
  EXPECT_FALSE(survey.greys_fit(1));
  EXPECT_TRUE(survey.greys_fit(2));
  EXPECT_TRUE(survey.greys_fit(4));
  const png_byte more[] = {17};
  // 17 is a step of 4 bits but no multiple of 85, so one more pixel takes the 2-bit depth away.
  survey.add_row(more, 1);
  EXPECT_FALSE(survey.greys_fit(2));
  EXPECT_TRUE(survey.greys_fit(4));
  vostrel::pixel_survey small(vostrel::pixel_format(PNG_COLOR_TYPE_GRAY, 4));
  // Here the highest value is 15, so the steps are those of 15 and not of 255: 5 fits 2 bits,
  // while 1 bit would need 0 or 15.
  const png_byte packed[] = {0x0F, 0x50};  // 0, 15, 5, 0
  small.add_row(packed, 4);
  EXPECT_TRUE(small.greys_fit(2));  // steps of 5
  EXPECT_FALSE(small.greys_fit(1));
}

TEST(pixel_survey, once_settled_it_looks_at_no_more_rows_only_where_told_to) {
  const auto settling = rgba_row({0x10203080});  // coloured and partly transparent
  const auto later = rgba_row({0x01010100});
  for (bool stops : {false, true}) {
    SCOPED_TRACE(stops ? "stopping" : "not stopping");
    vostrel::pixel_survey survey(vostrel::pixel_format(PNG_COLOR_TYPE_RGB_ALPHA, 8));
    // With both questions declined, the first pixel settles the rest: it is coloured, not opaque,
    // and its alpha is not binary.
    if (stops) survey.stop_when_settled(false, false);
    survey.add_row(settling.data(), 1);
    survey.add_row(later.data(), 1);
    // The second row alone has a fully transparent pixel, so this answer tells whether that row
    // was looked at.
    EXPECT_EQ(survey.any_transparent(), !stops);
  }
  // Asked about the colours, it goes on while they can be counted.
  vostrel::pixel_survey counting(vostrel::pixel_format(PNG_COLOR_TYPE_RGB_ALPHA, 8));
  counting.stop_when_settled(false, true);
  counting.add_row(settling.data(), 1);
  counting.add_row(later.data(), 1);
  EXPECT_EQ(counting.colours(), (std::vector<std::uint32_t>{0x10203080, 0x01010100}));
}

}  // namespace
