// PNG's five row filters (filter method 0) and libpng's rule for choosing
// among them: libpng filters only while it compresses, so the band encoder
// filters its rows itself.
#pragma once

#include <png.h>

#include <cstddef>

namespace vostrel {

// The filters libpng's writer chooses among for an image of this format and
// size (a PNG_FILTER_* mask): none for palette images and depths below 8,
// otherwise all five, less those that need a row above or a pixel to the left
// an image of one row or one pixel lacks.
unsigned libpng_filters(int color_type, int bit_depth, png_uint_32 width, png_uint_32 height);


// Filters `row` (`row_bytes` long) against `prior`, the raw row above (a row
// of zeros for the image's first row), into `out`: the filter type byte and
// `row_bytes` filtered bytes. Among `filters` it takes, as libpng does, the
// first of None, Sub, Up, Average, Paeth with the least sum of the filtered
// bytes read as signed magnitudes. `trial` holds row_bytes + 1 bytes.
void filter_row(unsigned filters, unsigned pixel_bytes, png_const_bytep row, png_const_bytep prior,
                std::size_t row_bytes, png_bytep out, png_bytep trial);

// The filter (PNG_FILTER_VALUE_*) whose bytes for `row` have the least order-0
// entropy: a better guess than the sum of magnitudes at which deflates
// smallest. `prior` as for filter_row; `scratch` holds row_bytes + 1 bytes.
int least_entropy_filter(unsigned pixel_bytes, png_const_bytep row, png_const_bytep prior,
                         std::size_t row_bytes, png_bytep scratch);

// filter_row with that filter alone.
void filter_row_by_entropy(unsigned pixel_bytes, png_const_bytep row, png_const_bytep prior,
                           std::size_t row_bytes, png_bytep out, png_bytep trial);

// The PNG_FILTER_* flag of a filter value.
unsigned filter_flag(int filter_value);

}  // namespace vostrel
