/*
 * Holds the pixel operations behind compositing. A frame is copied or blended into a region of the
 * canvas; a region can also be cleared, or saved and later put back by a copy. Nothing here clips,
 * so a region must lie on a canvas that reset has already sized. Source and saved rows are packed
 * at the region's width, whereas canvas rows are found through at().
 */
#include "animation/canvas.h"

#include <cstring>
#include <new>

namespace vostrel {

bool canvas::reset(std::uint32_t w, std::uint32_t h, int depth) {
  width = w;
  height = h;
  bit_depth = depth;
  try {
    // Zero bytes give alpha 0 at either depth. Widening w first keeps the product out of 32-bit
    // arithmetic.
    pixels.assign(std::size_t{w} * h * pixel_bytes(), 0);
  } catch (const std::bad_alloc&) {
    // Width and height already hold the new size here, so after false the canvas must not be drawn
    // on.
    pixels.clear();
    return false;
  }
  return true;
}

namespace {

// A GIF frame wholly off the logical screen leaves an empty region.
bool empty(const canvas_region& region) { return region.width == 0 || region.height == 0; }

}  // namespace

namespace {

// The sums are 64-bit because x + width may pass the 32-bit range. Shared edges count as inside,
// so a duplicate region is held too.
bool holds(const canvas_region& outer, const canvas_region& inner) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         std::uint64_t{inner.x} + inner.width <= std::uint64_t{outer.x} + outer.width &&
         std::uint64_t{inner.y} + inner.height <= std::uint64_t{outer.y} + outer.height;
}

}  // namespace

// There are two slots and count is not checked against them, so add at most two regions to a fresh
// object.
void canvas_changes::add(const canvas_region& region) {
  if (empty(region)) return;
  for (int i = 0; i < count; ++i) {
    if (holds(regions[i], region)) return;
    if (holds(region, regions[i])) {
      regions[i] = region;
      return;
    }
  }
  regions[count++] = region;
}

void copy_region(canvas& target, const canvas_region& region, const unsigned char* source) {
  if (empty(region)) return;
  const std::size_t bytes = region.width * target.pixel_bytes();
  for (std::uint32_t y = 0; y < region.height; ++y, source += bytes)
    std::memcpy(target.at(region.x, region.y + y), source, bytes);
}

void clear_region(canvas& target, const canvas_region& region) {
  if (empty(region)) return;
  const std::size_t bytes = region.width * target.pixel_bytes();
  for (std::uint32_t y = 0; y < region.height; ++y)
    std::memset(target.at(region.x, region.y + y), 0, bytes);
}

// An empty region leaves `saved` untouched, which suits copy_region: it returns before reading its
// source for the same region.
void save_region(canvas& target, const canvas_region& region, std::vector<unsigned char>& saved) {
  if (empty(region)) return;
  const std::size_t bytes = region.width * target.pixel_bytes();
  saved.resize(bytes * region.height);
  for (std::uint32_t y = 0; y < region.height; ++y)
    std::memcpy(saved.data() + y * bytes, target.at(region.x, region.y + y), bytes);
}

namespace {

// Samples of `Bits` bits; 16-bit ones big-endian in memory.
template <int Bits>
struct samples;

template <>
struct samples<8> {
  static constexpr std::uint64_t max = 255;
  static std::uint64_t get(const unsigned char* p, int i) { return p[i]; }
  static void set(unsigned char* p, int i, std::uint64_t v) { p[i] = static_cast<unsigned char>(v); }
};

template <>
struct samples<16> {
  static constexpr std::uint64_t max = 65535;
  static std::uint64_t get(const unsigned char* p, int i) {
    return std::uint64_t{p[2 * i]} << 8 | p[2 * i + 1];
  }
  static void set(unsigned char* p, int i, std::uint64_t v) {
    p[2 * i] = static_cast<unsigned char>(v >> 8);
    p[2 * i + 1] = static_cast<unsigned char>(v);
  }
};

// Foreground alpha af, background ab (both over `max`): the result's alpha is
// af + ab (1 - af), each colour the alpha-weighted mean, rounded.
template <int Bits>
void blend_pixel(unsigned char* dst, const unsigned char* src) {
  using s = samples<Bits>;
  const std::uint64_t af = s::get(src, 3);
  if (af == s::max) {
    for (int i = 0; i < 4; ++i) s::set(dst, i, s::get(src, i));
    return;
  }
  // Must come before the division below: with both alphas 0, weight would be 0.
  if (af == 0) return;
  const std::uint64_t ab = s::get(dst, 3);
  if (ab == 0) {
    for (int i = 0; i < 4; ++i) s::set(dst, i, s::get(src, i));
    return;
  }
  // At 8 bits, af 128 over ab 255 gives u 32640, v 32385 and weight 65025; colour 200 over 100
  // becomes 150, alpha 255. At 16 bits the products stay near 2^48, well within 64 bits.
  const std::uint64_t u = af * s::max;
  const std::uint64_t v = (s::max - af) * ab;
  const std::uint64_t weight = u + v;  // the result's alpha times max
  for (int i = 0; i < 3; ++i)
    s::set(dst, i, (s::get(src, i) * u + s::get(dst, i) * v + weight / 2) / weight);
  s::set(dst, 3, (weight + s::max / 2) / s::max);
}

template <int Bits>
void blend_rows(canvas& target, const canvas_region& region, const unsigned char* source) {
  const std::size_t pixel = target.pixel_bytes();
  for (std::uint32_t y = 0; y < region.height; ++y) {
    unsigned char* dst = target.at(region.x, region.y + y);
    for (std::uint32_t x = 0; x < region.width; ++x, dst += pixel, source += pixel)
      blend_pixel<Bits>(dst, source);
  }
}

}  // namespace

// Depth is tested once per region, not per pixel; as in pixel_bytes(), anything but 16 counts as
// 8.
void blend_region(canvas& target, const canvas_region& region, const unsigned char* source) {
  if (target.bit_depth == 16) blend_rows<16>(target, region, source);
  else blend_rows<8>(target, region, source);
}

}  // namespace vostrel
