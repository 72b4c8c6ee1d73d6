// Pixels packed below a byte, as PNG stores rows of 1, 2 and 4 bits.
#pragma once

#include <png.h>

#include <cstdint>

namespace vostrel {

// Copies `bit_count` bits of `row` from `bit_offset` on (most significant bit
// first, as PNG packs pixels) to the start of `bits`, and zeros the rest of its
// last byte: the inverse of the strip's append_bits.
void extract_bits(png_bytep bits, png_const_bytep row, std::uint64_t bit_offset,
                  std::uint64_t bit_count);

}  // namespace vostrel
