// The canvas an animation is composited on, as a viewer keeps it: RGBA, 8 or
// 16 bits a sample (16-bit samples big-endian, as libpng delivers them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vostrel {

// The largest canvas composited: about 8192 x 8192 pixels. Past it a file is
// refused before any memory is taken for it, whatever its header claims.
constexpr std::uint64_t canvas_pixel_limit = std::uint64_t{1} << 26;

struct canvas_region {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

struct canvas {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 8;
  std::vector<unsigned char> pixels;  // rows one after the other, no padding

  std::size_t pixel_bytes() const { return bit_depth == 16 ? 8 : 4; }
  std::size_t row_bytes() const { return pixel_bytes() * width; }
  unsigned char* at(std::uint32_t x, std::uint32_t y) {
    return pixels.data() + (std::size_t{y} * width + x) * pixel_bytes();
  }
  // Sizes the canvas, fully transparent. False when there is no memory.
  bool reset(std::uint32_t w, std::uint32_t h, int depth);
};

// `source` holds region.width x region.height pixels in the canvas's format.
void copy_region(canvas& target, const canvas_region& region, const unsigned char* source);
// Composites `source` over the canvas: the alpha OVER operation in integers,
// exact to the nearest value at 8 and 16 bits.
void blend_region(canvas& target, const canvas_region& region, const unsigned char* source);
void clear_region(canvas& target, const canvas_region& region);
// The region's pixels, for putting back with copy_region.
void save_region(canvas& target, const canvas_region& region, std::vector<unsigned char>& saved);

// Where a composited frame may differ from the frame before it (for frame 0,
// from the empty canvas): the frame's own region (for a GIF, the rectangle of
// the pixels it drew) and the region the frame before gave back, both on the
// canvas. Each is no larger than its frame, so what is kept of a frame grows
// with the file, not with the canvas.
struct canvas_changes {
  canvas_region regions[2];
  int count = 0;
  // Adds a region; one inside another is dropped.
  void add(const canvas_region& region);
};

// A composited frame handed on by a reader, with what changed and its delay
// in milliseconds. Returning false stops the reading (the receiver has said why).
using frame_receiver =
    std::function<bool(const canvas& frame, const canvas_changes& changed, double delay_ms)>;

// Called once the canvas is sized, before any frame is decoded: false stops
// the reading (the receiver has said why).
using canvas_check = std::function<bool(const canvas& sized)>;

// Why a file could not be read as an animation, in words for a message.
struct animation_fault {
  std::string text;
  // libpng's own reason, where it could not decode a frame's image data: for
  // a line that names the file.
  std::string libpng_text;
};

}  // namespace vostrel
