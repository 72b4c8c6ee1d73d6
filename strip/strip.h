// Strip assembly: the frames side by side under a header derived from frame 0.
#pragma once

#include "frames/frame_input.h"

#include <png.h>

#include <cstdint>

namespace vostrel {

// Writes the strip of the loaded frames to `output_path`. Prints its progress
// line and, on failure, one message; returns true after a complete strip.
bool assemble_strip(const char* output_path, int duration, frame_set& set);

// Appends `bit_count` bits from `bits` (most significant bit first, as PNG
// packs pixels) to `row` at `bit_offset`. The bits of `row` from `bit_offset`
// on must be zero; those after the appended ones are left zero.
void append_bits(png_bytep row, std::uint64_t bit_offset, png_const_bytep bits,
                 std::uint64_t bit_count);

}  // namespace vostrel
