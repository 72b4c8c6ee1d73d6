// Reading a GIF with giflib, record by record, its frames composited as
// browsers show them.
#pragma once

#include "animation/canvas.h"

#include <cstdio>

namespace vostrel {

// True when `file` starts with a GIF signature. Leaves the file at its start.
bool has_gif_signature(std::FILE* file);

// Reads the GIF in `file` from its start and hands every composited frame, the
// logical screen's size, to `receive` in order. False as read_apng's.
bool read_gif(std::FILE* file, const frame_receiver& receive, animation_fault& fault);

}  // namespace vostrel
