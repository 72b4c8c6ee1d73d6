// Pixels packed below a byte, as PNG stores rows of 1, 2 and 4 bits: every
// reading and writing of packed values goes through here.
#pragma once

#include <png.h>

#include <cstddef>
#include <cstdint>

namespace vostrel {

// The `bits`-bit value (1, 2, 4 or 8 bits) at `bit_offset` of `row`, most
// significant bit first, as PNG packs pixels.
inline unsigned packed_value(png_const_bytep row, std::uint64_t bit_offset, int bits) {
  const unsigned shift = unsigned(8 - bits) - unsigned(bit_offset % 8);
  return (row[bit_offset / 8] >> shift) & ((1u << bits) - 1);
}

// Puts `value` there, in a row filled in order: a byte's first value clears
// the rest of the byte.
inline void put_packed_value(png_bytep row, std::uint64_t bit_offset, int bits, unsigned value) {
  const unsigned shift = unsigned(8 - bits) - unsigned(bit_offset % 8);
  if (bit_offset % 8 == 0) row[bit_offset / 8] = 0;
  row[bit_offset / 8] |= png_byte(value << shift);
}

// Appends `bit_count` bits from `bits` (most significant bit first, as PNG
// packs pixels) to `row` at `bit_offset`. The bits of `row` from `bit_offset`
// on must be zero; those after the appended ones are left zero.
void append_bits(png_bytep row, std::uint64_t bit_offset, png_const_bytep bits,
                 std::uint64_t bit_count);

// Copies `bit_count` bits of `row` from `bit_offset` on (most significant bit
// first, as PNG packs pixels) to the start of `bits`, and zeros the rest of its
// last byte: the inverse of append_bits.
void extract_bits(png_bytep bits, png_const_bytep row, std::uint64_t bit_offset,
                  std::uint64_t bit_count);

// Packs `count` values of `depth` bits (1, 2 or 4), given one to a byte, as
// PNG stores them.
void pack_values(png_const_bytep values, std::size_t count, int depth, png_bytep packed);

}  // namespace vostrel
