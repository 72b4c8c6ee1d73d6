// Lossless format reduction: a strip whose pixels need fewer bits than the
// frames' format gives them is written in the smaller format, every pixel the
// same colour and alpha.
#pragma once

#include "png/pixel_format.h"
#include "png/pixel_survey.h"
#include "strip/convert.h"

#include <png.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vostrel {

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
