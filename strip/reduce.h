// Lossless format reduction: a strip whose pixels need fewer bits than the
// frames' format gives them is written in the smaller format, every pixel the
// same colour and alpha.
#pragma once

#include "png/pixel_format.h"
#include "strip/convert.h"

#include <png.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vostrel {

// What the pixels of every strip row hold, gathered row by row. The rows'
// format holds palette indices one to a byte where it is `unpacked`.
class pixel_survey {
 public:
  explicit pixel_survey(const pixel_format& format) : format_(format) {}
  void add_row(png_const_bytep row, std::size_t width);
  // Counts one pixel of the strip's format given as samples: a background
  // that must stay exact in the reduced format.
  void add_pixel(const std::uint16_t* samples);
  // Adds what `later` saw, of the rows after those this one saw: the colours
  // stay in the order first seen.
  void merge(const pixel_survey& later);

  // Every sample's two bytes are equal: 16 bits hold nothing 8 do not.
  bool fits_8_bits() const { return format_.bit_depth != 16 || wide_ok_; }
  bool all_grey() const { return all_grey_; }
  bool all_opaque() const { return all_opaque_; }
  // The grey values seen, at 8 bits or the grey's own depth below.
  const std::array<bool, 256>& grey_values() const { return grey_values_; }
  // The distinct colours (RGBA, 8 bits a sample), in the order first seen;
  // empty once more than 256.
  const std::vector<std::uint32_t>& colours() const { return colours_.colours(); }
  bool too_many_colours() const { return colours_.too_many(); }
  const std::array<bool, 256>& indices_used() const { return indices_used_; }
  // Alpha only none or full, and every transparent pixel of one colour, in
  // `key` (the colour samples; grey: the first).
  bool one_transparent_colour(std::uint16_t* key) const;
  // No opaque pixel has that colour: told by key_is_free over every row.
  void set_key_free() { key_free_ = true; }
  bool key_free() const { return key_free_; }

 private:
  void add_samples(const std::uint16_t* samples);
  void add_key(const std::uint16_t* samples);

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
};

// The reduced format and how a strip row turns into it.
struct reduction {
  bool reduces = false;
  // The strip's chunks are set from frame 0's as a conversion to this plan.
  conversion plan;
  pixel_format from;
  // Samples at `plan.format.bit_depth` below 8 and palette indices below 8
  // bits come one to a byte, for libpng to pack.
  bool one_byte_samples = false;
  // Palette to palette: the new index of every old one.
  std::array<png_byte, 256> index_table{};
  std::array<bool, 256> index_kept{};
  // Colour to palette: RGBA keys in palette order.
  std::vector<std::uint32_t> palette_keys;
  // Samples: each divided by this (the largest old value over the largest new).
  unsigned divisor = 1;
  // Alpha to a colour key: the transparent pixels' colour samples, as surveyed.
  std::uint16_t key[3] = {};
  std::size_t row_bytes = 0;  // of a reduced row
};

struct frame_set;

// Chooses the smallest format that holds the survey's pixels exactly and into
// which frame 0's format chunks convert exactly; `strip_plan` is the strip's
// own format (the frames', or --convert's). Nothing reduces when no smaller
// format holds them.
reduction plan_reduction(const frame_set& set, const conversion& strip_plan, const pixel_format& from,
                         const pixel_survey& survey, png_uint_32 width);

// Frame 0's background in the strip's own format, as samples of `from`, when
// it has one: the survey must hold it too.
bool background_samples(const frame_set& set, const conversion& strip_plan, const pixel_format& from,
                        std::uint16_t* samples);

// True when no opaque pixel of `count` rows `stride` bytes apart has the
// colour `key` (as one_transparent_colour gives it).
bool key_is_free(const pixel_format& format, png_const_bytep rows, std::size_t count,
                 std::size_t stride, std::size_t width, const std::uint16_t* key);

// Turns one strip row into the reduced format; false when a pixel does not
// fit it (the frame changed since the survey).
bool reduce_row(const reduction& how, png_const_bytep row, png_bytep out, std::size_t width);

}  // namespace vostrel
