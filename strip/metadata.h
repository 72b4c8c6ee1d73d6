// Carrying frame 0's ancillary information and header-section text into the strip.
#pragma once

#include "frames/frame_input.h"

#include <png.h>

namespace vostrel {

// Copies frame 0's ancillary chunks into `header_info` and returns its
// header-section text entries through `entries` and `n_text`. Runs on the
// writer; libpng errors jump to the writer's recovery point.
void carry_over(const frame_input& frame0, png_structp strip_writer, png_infop header_info,
                png_textp& entries, int& n_text);

// Says on standard error which palette frames bring a palette or transparency
// other than frame 0's: the strip keeps their indices and frame 0's colours.
void note_palette_differences(const frame_input* frame_inputs, int frame_count);

}  // namespace vostrel
