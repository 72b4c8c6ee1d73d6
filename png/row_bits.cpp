/*
 * Moves runs of bits in and out of rows whose samples fill each byte from the high bit down. Runs
 * start on a byte boundary outside the row and at any bit within it; an offset of whole bytes is
 * copied directly, any other is shifted across neighbouring bytes.
 */
#include "png/row_bits.h"

#include <cstring>

namespace vostrel {

void append_bits(png_bytep row, std::uint64_t bit_offset, png_const_bytep bits,
                 std::uint64_t bit_count) {
  png_bytep out = row + bit_offset / 8;
  const unsigned shift = bit_offset % 8;
  const std::size_t whole = bit_count / 8;
  const unsigned rest = bit_count % 8;
  // For a rest of 3 the mask's low byte is 0xE0. The cleared tail lets a following append OR its
  // bits in.
  const png_byte last = rest != 0 ? png_byte(bits[whole] & (0xFF00u >> rest)) : 0;
  if (shift == 0) {
    std::memcpy(out, bits, whole);
    if (rest != 0) out[whole] = last;
    return;
  }
  for (std::size_t k = 0; k < whole; ++k) {
    // The free bits of the first byte must be zero; later bytes are overwritten, so a row is
    // filled from left to right.
    out[k] |= png_byte(bits[k] >> shift);
    out[k + 1] = png_byte(bits[k] << (8 - shift));
  }
  if (rest != 0) {
    out[whole] |= png_byte(last >> shift);
    if (rest + shift > 8) out[whole + 1] = png_byte(last << (8 - shift));
  }
}

void pack_values(png_const_bytep values, std::size_t count, int depth, png_bytep packed) {
  const unsigned per_byte = 8 / unsigned(depth);
  std::memset(packed, 0, (count * unsigned(depth) + 7) / 8);
  // At depth 2, value 5 goes to byte 1, shifted left by 4. A value too large for the depth would
  // spill into its neighbour's bits.
  for (std::size_t x = 0; x < count; ++x)
    packed[x / per_byte] |= png_byte(values[x] << (8 - unsigned(depth) * (x % per_byte + 1)));
}

void extract_bits(png_bytep bits, png_const_bytep row, std::uint64_t bit_offset,
                  std::uint64_t bit_count) {
  png_const_bytep in = row + bit_offset / 8;
  const unsigned shift = bit_offset % 8;
  const std::size_t whole = bit_count / 8;
  const unsigned rest = bit_count % 8;
  const png_byte rest_mask = png_byte(0xFF00u >> rest);
  if (shift == 0) {
    std::memcpy(bits, in, whole);
    if (rest != 0) bits[whole] = png_byte(in[whole] & rest_mask);
    return;
  }
  for (std::size_t k = 0; k < whole; ++k)
    bits[k] = png_byte(in[k] << shift | in[k + 1] >> (8 - shift));
  if (rest == 0) return;
  // The last bits may stand in one byte of the row or span two.
  png_byte last = png_byte(in[whole] << shift);
  // With shift 5 and rest 2 the bits end within one byte, and the next, perhaps past the row, is
  // not read.
  if (rest + shift > 8) last = png_byte(last | in[whole + 1] >> (8 - shift));
  bits[whole] = png_byte(last & rest_mask);
}

}  // namespace vostrel
