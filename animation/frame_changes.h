// Where one frame of a strip differs from the frame before it: an animation
// stores only that rectangle of each later frame.
#pragma once

#include "animation/strip_image.h"

#include <png.h>

namespace vostrel {

struct frame_region {
  png_uint_32 x = 0;
  png_uint_32 y = 0;
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  bool empty() const { return width == 0 || height == 0; }
};

// The smallest rectangle outside which frame `index` (from 1) equals frame
// `index` - 1, pixel for pixel; empty where the two are equal.
frame_region changed_region(const strip_image& image, png_uint_32 index);

// The smallest rectangle holding both; an empty one holds nothing.
frame_region united(const frame_region& a, const frame_region& b);

// A frame that changes nothing is still stored, as one pixel: its place in
// the timing stays.
frame_region stored_region(const frame_region& changed);

}  // namespace vostrel
