/*
 * Finds the rectangle in which two neighbouring frames of a strip differ. Frames lie side by side
 * in each image row, so both are read from the same row. Whole-byte pixels and packed ones are
 * searched separately, but both searches feed an extent row by row, which then becomes a region.
 * The index must be at least 1, as the frame before it is read.
 */
#include "animation/frame_changes.h"

#include "png/row_bits.h"

#include <algorithm>
#include <cstring>

namespace vostrel {

namespace {

// The extent of the differences found so far, in pixels.
struct extent {
  png_uint_32 left = 0, right = 0, top = 0, bottom = 0;  // inclusive
  bool found = false;

  // Rows must come in rising y: top is fixed by the first call and bottom is simply the latest
  // row.
  void add_row(png_uint_32 y, png_uint_32 first, png_uint_32 last) {
    if (!found) {
      *this = {first, last, y, y, true};
      return;
    }
    left = std::min(left, first);
    right = std::max(right, last);
    bottom = y;
  }
  // The bounds are inclusive, hence the + 1: columns 3 to 5 are 3 wide.
  frame_region region() const {
    if (!found) return {};
    return {left, top, right - left + 1, bottom - top + 1};
  }
};

// Pixels of whole bytes: rows compared with memcmp, then only the columns
// outside the extent so far are searched for their first and last difference.
frame_region changed_bytes(const strip_image& image, png_uint_32 index) {
  const std::size_t pixel_bytes = std::size_t(image.pixel_bits) / 8;
  const std::size_t frame_bytes = std::size_t{image.frame_width} * pixel_bytes;
  extent changes;
  for (png_uint_32 y = 0; y < image.height; ++y) {
    const png_const_bytep before = image.row(y) + (index - 1) * frame_bytes;
    const png_const_bytep now = before + frame_bytes;
    if (std::memcmp(before, now, frame_bytes) == 0) continue;
    // Before any extent exists the whole row is searched, and the memcmp above guarantees a
    // difference to stop at.
    const std::size_t search_left = changes.found ? changes.left * pixel_bytes : frame_bytes;
    std::size_t first = 0;
    while (first < search_left && before[first] == now[first]) ++first;
    const std::size_t search_right = changes.found ? (changes.right + 1) * pixel_bytes : 0;
    // The test on `last` stops the unsigned index from wrapping below 0 when search_right is 0.
    std::size_t last = frame_bytes - 1;
    while (last >= search_right && last > 0 && before[last] == now[last]) --last;
    // A search that meets no difference outside the extent falls back to the old bound. With
    // 3-byte pixels and columns 4 to 6 known, bytes 0 to 11 are searched; a difference at byte 7
    // moves the left bound to pixel 2.
    const png_uint_32 first_pixel =
        first < search_left ? png_uint_32(first / pixel_bytes) : changes.left;
    const png_uint_32 last_pixel =
        last >= search_right ? png_uint_32(last / pixel_bytes) : changes.right;
    changes.add_row(y, first_pixel, last_pixel);
  }
  return changes.region();
}

// Pixels of 1, 2 or 4 bits, one at a time.
frame_region changed_bits(const strip_image& image, png_uint_32 index) {
  extent changes;
  const int bits = image.pixel_bits;
  for (png_uint_32 y = 0; y < image.height; ++y) {
    const png_const_bytep row = image.row(y);
    bool found = false;
    png_uint_32 first = 0, last = 0;
    for (png_uint_32 x = 0; x < image.frame_width; ++x) {
      if (packed_value(row, image.bit_offset(index - 1, x), bits) ==
          packed_value(row, image.bit_offset(index, x), bits))
        continue;
      if (!found) first = x;
      found = true;
      last = x;
    }
    if (found) changes.add_row(y, first, last);
  }
  return changes.region();
}

}  // namespace

frame_region changed_region(const strip_image& image, png_uint_32 index) {
  return image.pixel_bits % 8 == 0 ? changed_bytes(image, index) : changed_bits(image, index);
}

frame_region united(const frame_region& a, const frame_region& b) {
  // An empty region's x and y of 0 would otherwise stretch the result to the origin.
  if (a.empty()) return b;
  if (b.empty()) return a;
  const png_uint_32 x = std::min(a.x, b.x), y = std::min(a.y, b.y);
  // Right and bottom are exclusive here: x 2 width 3 with x 7 width 1 gives right 8, so width 6.
  const png_uint_32 right = std::max(a.x + a.width, b.x + b.width);
  const png_uint_32 bottom = std::max(a.y + a.height, b.y + b.height);
  return {x, y, right - x, bottom - y};
}

frame_region stored_region(const frame_region& changed) {
  return changed.empty() ? frame_region{0, 0, 1, 1} : changed;
}

}  // namespace vostrel
