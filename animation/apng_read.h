// Reading an animated PNG: its chunks walked and checked here, each frame's
// image data decoded by libpng, the frames composited as a viewer shows them.
#pragma once

#include "animation/apng_chunks.h"
#include "animation/canvas.h"
#include "png/pixel_format.h"

#include <png.h>

#include <cstdio>
#include <functional>
#include <vector>

namespace vostrel {

// The file's own pixel format, from its IHDR, PLTE and tRNS, and its size.
// Keyed, once the file is read, where its tRNS is a colour key libpng uses.
struct apng_format : pixel_format {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int interlace_type = 0;
  bool key_chunk = false;          // a tRNS in a grey or RGB image
  std::vector<png_byte> key_bytes;  // one 16-bit value for grey, three for RGB
  animation_control control;
};

// True when a file is a PNG with an acTL chunk before its image data.
// `read_at` gives the file's 8 bytes at an offset, false past its end: only
// the signature and the chunk headers are read.
bool has_animation_control(const std::function<bool(std::uint64_t, unsigned char*)>& read_at);

// Reads the APNG in `file` from its start and hands every composited frame to
// `receive`, in order, after `sized` has accepted the canvas (once the header
// is read). False when the file is broken (`fault` says how) or when `sized`
// or `receive` stopped the reading (`fault` is then empty).
bool read_apng(std::FILE* file, apng_format& format, const canvas_check& sized,
               const frame_receiver& receive, animation_fault& fault);

}  // namespace vostrel
