// What the pixels of an image hold, gathered row by row, for choosing the
// smallest format that holds them exactly: of a strip's rows, and of an
// animation's composited frames.
#pragma once

#include "png/pixel_format.h"

#include <png.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vostrel {

// The samples of pixel `x` of a row of `format` (a palette index is one).
void read_samples(const pixel_format& format, png_const_bytep row, std::size_t x,
                  std::uint16_t* samples);

// A pixel of `format` as an RGBA key, 8 bits a sample (16-bit samples by
// their high byte): what a palette entry holds.
std::uint32_t colour_key(const pixel_format& format, const std::uint16_t* samples);

class pixel_survey {
 public:
  // Rows of `format`; palette indices one to a byte where it is unpacked.
  explicit pixel_survey(const pixel_format& format) : format_(format) {}
  void add_row(png_const_bytep row, std::size_t width);
  // Counts one pixel given as samples: a background that must stay exact.
  void add_pixel(const std::uint16_t* samples);
  // Adds what `later` saw, of the rows after those this one saw: the colours
  // stay in the order first seen.
  void merge(const pixel_survey& later);
  // Rows added once the colour, the alpha, and where asked the colour key
  // and (at 8 bits) the colours, are as varied as they get, are not looked
  // at: nothing else is asked of this survey.
  void stop_when_settled(bool key, bool colours);

  // Every sample's two bytes are equal: 16 bits hold nothing 8 do not.
  bool fits_8_bits() const { return format_.bit_depth != 16 || wide_ok_; }
  bool all_grey() const { return all_grey_; }
  bool all_opaque() const { return all_opaque_; }
  // Every grey value seen (the first sample, at 8 bits or the format's own
  // depth below) is exact at `depth` bits, a smaller depth.
  bool greys_fit(int depth) const;
  // The distinct colours (RGBA, 8 bits a sample), in the order first seen;
  // empty once more than 256.
  const std::vector<std::uint32_t>& colours() const { return colours_.colours(); }
  bool too_many_colours() const { return colours_.too_many(); }
  const std::array<bool, 256>& indices_used() const { return indices_used_; }
  // Alpha only none or full, and every transparent pixel of one colour, in
  // `key` (the colour samples; grey: the first).
  bool one_transparent_colour(std::uint16_t* key) const;
  bool any_transparent() const { return key_seen_; }
  bool only_binary_alpha() const { return binary_alpha_; }
  // No opaque pixel has that colour: told by key_is_free over every row.
  void set_key_free() { key_free_ = true; }
  bool key_free() const { return key_free_; }

 private:
  void add_samples(const std::uint16_t* samples);
  void add_key(const std::uint16_t* samples);
  bool settled() const;

  pixel_format format_;
  bool wide_ok_ = true;
  bool all_grey_ = true;
  bool all_opaque_ = true;
  bool binary_alpha_ = true;
  bool key_seen_ = false;
  bool keys_agree_ = true;
  std::uint16_t key_[3] = {};
  bool key_free_ = false;
  std::array<bool, 256> grey_values_{};
  std::array<bool, 256> indices_used_{};
  colour_set colours_;
  bool stops_ = false;
  bool key_asked_ = true;
  bool colours_asked_ = true;
};

}  // namespace vostrel
