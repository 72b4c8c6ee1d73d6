// Reading a GIF with giflib, record by record, its frames composited as
// browsers show them.
#pragma once

#include "animation/canvas.h"

#include <cstddef>
#include <cstdio>

namespace vostrel {

// True when a file's first `size` bytes start with a GIF signature.
bool has_gif_signature(const unsigned char* start, std::size_t size);

// Reads the GIF in `file` from its start and hands every composited frame, of
// the canvas's size, to `receive` in order, after `sized` has accepted the
// canvas. False as read_apng's.
bool read_gif(std::FILE* file, const canvas_check& sized, const frame_receiver& receive,
              animation_fault& fault);

}  // namespace vostrel
