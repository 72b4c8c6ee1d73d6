/*
 * Turns raw image rows into filtered PNG rows, a type byte followed by the filtered bytes, and
 * picks the filter for each row by one of two measures. One measure is the least sum of signed
 * magnitudes, found by running the candidates in a fixed order; the other is the least order-0
 * entropy, which settles on one filter and then hands its flag to the first path. Both share one
 * table of filter functions. Nothing is kept between calls, so the caller supplies the raw row
 * above and the work buffers each time.
 */
#include "encoder/row_filter.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vostrel {

namespace {

// Distance from zero modulo 256: 255 counts as 1, and 128 is the largest at 128.
inline unsigned magnitude(png_byte v) { return v < 128 ? v : 256u - v; }

// Each filter writes the filtered bytes of `row` to `out` (past its type
// byte). Loops without a stop, so that the compiler can do many bytes at once.
void sub(unsigned bpp, const png_byte* __restrict row, const png_byte* __restrict, std::size_t n,
         png_byte* __restrict out) {
  // The first pixel has no left neighbour, so its bytes are handled apart; the minimum keeps a row
  // shorter than one pixel within bounds.
  const std::size_t head = bpp < n ? bpp : n;
  for (std::size_t i = 0; i < head; ++i) out[i] = row[i];
  for (std::size_t i = head; i < n; ++i) out[i] = png_byte(row[i] - row[i - bpp]);
}

void up(unsigned, const png_byte* __restrict row, const png_byte* __restrict prior, std::size_t n,
        png_byte* __restrict out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = png_byte(row[i] - prior[i]);
}

void average(unsigned bpp, const png_byte* __restrict row, const png_byte* __restrict prior,
             std::size_t n, png_byte* __restrict out) {
  const std::size_t head = bpp < n ? bpp : n;
  for (std::size_t i = 0; i < head; ++i) out[i] = png_byte(row[i] - (prior[i] >> 1));
  // The sum is taken in unsigned, since two bytes can reach 510 and the ninth bit must survive the
  // shift.
  for (std::size_t i = head; i < n; ++i)
    out[i] = png_byte(row[i] - ((unsigned(prior[i]) + row[i - bpp]) >> 1));
}

void paeth(unsigned bpp, const png_byte* __restrict row, const png_byte* __restrict prior,
           std::size_t n, png_byte* __restrict out) {
  const std::size_t head = bpp < n ? bpp : n;
  // With left and upper left both taken as zero, the Paeth predictor comes down to the byte above.
  for (std::size_t i = 0; i < head; ++i) out[i] = png_byte(row[i] - prior[i]);
  // The predictor without branches, in 16-bit lanes.
  for (std::size_t i = head; i < n; ++i) {
    const std::int16_t a = row[i - bpp], b = prior[i], c = prior[i - bpp];
    // With the estimate a + b - c, the distance to a is |b - c|, to b |a - c| and to c |a + b -
    // 2c|. None exceeds 510, so 16 bits suffice.
    const std::int16_t p = std::int16_t(b - c), q = std::int16_t(a - c);
    const std::int16_t pa = std::int16_t(p < 0 ? -p : p), pb = std::int16_t(q < 0 ? -q : q);
    const std::int16_t r = std::int16_t(p + q), pc = std::int16_t(r < 0 ? -r : r);
    const std::int16_t b_or_c = pb <= pc ? b : c;
    // Ties go to a, then b, then c. For a = 10, b = 20, c = 12 the distances are 8, 2 and 6, so b
    // is predicted.
    const std::int16_t predicted = (pa <= pb) & (pa <= pc) ? a : b_or_c;
    out[i] = png_byte(row[i] - predicted);
  }
}

// The sum of the bytes read as signed magnitudes: libpng's measure of a filter.
std::size_t magnitude_sum(const png_byte* __restrict bytes, std::size_t n) {
  std::size_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += magnitude(bytes[i]);
  return sum;
}

// Pairs a filter's mask bit with the type byte stored in the row. None has no entry, as the raw
// bytes serve for it.
struct filter_kind {
  unsigned flag;
  png_byte type;
  void (*apply)(unsigned, const png_byte* __restrict, const png_byte* __restrict, std::size_t,
                png_byte* __restrict);
};

// In libpng's order of trial: on equal sums the earlier one stays.
const filter_kind trial_order[] = {
    {PNG_FILTER_SUB, PNG_FILTER_VALUE_SUB, sub},
    {PNG_FILTER_UP, PNG_FILTER_VALUE_UP, up},
    {PNG_FILTER_AVG, PNG_FILTER_VALUE_AVG, average},
    {PNG_FILTER_PAETH, PNG_FILTER_VALUE_PAETH, paeth},
};

}  // namespace

unsigned libpng_filters(int color_type, int bit_depth, png_uint_32 width, png_uint_32 height) {
  if (color_type == PNG_COLOR_TYPE_PALETTE || bit_depth < 8) return PNG_FILTER_NONE;
  unsigned filters = PNG_ALL_FILTERS;
  // A single row keeps None and Sub, a single column None and Up, and a 1 by 1 image None alone.
  if (height == 1) filters &= ~unsigned(PNG_FILTER_UP | PNG_FILTER_AVG | PNG_FILTER_PAETH);
  if (width == 1) filters &= ~unsigned(PNG_FILTER_SUB | PNG_FILTER_AVG | PNG_FILTER_PAETH);
  return filters == 0 ? PNG_FILTER_NONE : filters;
}

void filter_row(unsigned filters, unsigned pixel_bytes, png_const_bytep row, png_const_bytep prior,
                std::size_t row_bytes, png_bytep out, png_bytep trial) {
  out[0] = PNG_FILTER_VALUE_NONE;
  std::memcpy(out + 1, row, row_bytes);
  if (filters == PNG_FILTER_NONE) return;
  png_bytep best = out, other = trial;
  bool have_best = false;
  std::size_t best_sum = SIZE_MAX;
  if (filters & PNG_FILTER_NONE) {
    best_sum = magnitude_sum(row, row_bytes);
    have_best = true;
  }
  for (const filter_kind& kind : trial_order) {
    if ((filters & kind.flag) == 0) continue;
    // Until a candidate is held, the output buffer itself is the target, so a lone filter needs no
    // copy; afterwards the held row must not be overwritten.
    png_bytep target = have_best ? other : best;
    target[0] = kind.type;
    kind.apply(pixel_bytes, row, prior, row_bytes, target + 1);
    const std::size_t sum = magnitude_sum(target + 1, row_bytes);
    if (!have_best || sum < best_sum) {
      best_sum = sum;
      // The beaten row's buffer becomes the work space for the next filter.
      if (have_best) std::swap(best, other);
      have_best = true;
    }
  }
  // After an odd number of swaps the winner lies in the trial buffer.
  if (best != out) std::memcpy(out, best, row_bytes + 1);
}

namespace {

// Bits the bytes take at their own order-0 entropy.
double entropy_bits(png_const_bytep bytes, std::size_t count) {
  std::size_t histogram[256] = {};
  for (std::size_t i = 0; i < count; ++i) ++histogram[bytes[i]];
  double bits = 0;
  for (std::size_t n : histogram)
    if (n != 0) bits -= double(n) * std::log2(double(n));
  // Total is N log2 N less the sum of n log2 n: four bytes of two values, each twice, give 8 - 4 =
  // 4 bits.
  return bits + double(count) * std::log2(double(count));
}

}  // namespace

unsigned filter_flag(int filter_value) {
  // Indexed by the type byte's value, 0 to 4, with no range check, so the order must match those
  // values.
  static const unsigned flags[] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG,
                                   PNG_FILTER_PAETH};
  return flags[filter_value];
}

int least_entropy_filter(unsigned pixel_bytes, png_const_bytep row, png_const_bytep prior,
                         std::size_t row_bytes, png_bytep scratch) {
  int best = PNG_FILTER_VALUE_NONE;
  double best_bits = entropy_bits(row, row_bytes);
  for (const filter_kind& kind : trial_order) {
    kind.apply(pixel_bytes, row, prior, row_bytes, scratch);
    const double bits = entropy_bits(scratch, row_bytes);
    // The strict comparison leaves ties with the earlier filter, None first of all.
    if (bits < best_bits) {
      best = kind.type;
      best_bits = bits;
    }
  }
  return best;
}

void filter_row_by_entropy(unsigned pixel_bytes, png_const_bytep row, png_const_bytep prior,
                           std::size_t row_bytes, png_bytep out, png_bytep trial) {
  // The trial buffer can serve as scratch here because only the filter's number is kept; the row
  // is filtered again below.
  const int value = least_entropy_filter(pixel_bytes, row, prior, row_bytes, trial);
  filter_row(filter_flag(value), pixel_bytes, row, prior, row_bytes, out, trial);
}

}  // namespace vostrel
