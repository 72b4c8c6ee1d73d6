/*
 * Works out the row size and wording of a pixel format, and builds palettes from RGBA keys.
 * Distinct keys are gathered in order of first meeting, can be reordered with the translucent ones
 * in front, and are then written out as palette entries with a trimmed alpha list. A small hash
 * table tells whether a key was met and where it stands.
 */
#include "png/pixel_format.h"

#include "png/png_reading.h"

#include <algorithm>

namespace vostrel {

int channels_of(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
  }
}

// Rounds up to whole bytes: 3 pixels of 4 bits are 12 bits, and (12 + 7) / 8 gives 2.
std::size_t pixel_format::row_bytes_for(std::uint64_t width) const {
  return std::size_t((width * std::uint64_t(pixel_bits()) + 7) / 8);
}

std::string pixel_format::description() const {
  const std::string name =
      !is_palette() ? std::string(color_type_name(color_type))
                    : "a palette of " + std::to_string(palette.size()) +
                          (palette.size() == 1 ? " entry" : " entries");
  // Below 8 bits a grey pixel is its one sample, as a palette pixel is its index.
  const bool per_pixel = is_palette() || (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8);
  return name + ", " + std::to_string(bit_depth) + " bit" + (bit_depth > 1 ? "s" : "") + " per " +
         (per_pixel ? "pixel" : "sample");
}

std::uint32_t pixel_format::entry(std::size_t i) const {
  return rgba_key(palette[i], i < alphas.size() ? alphas[i] : png_byte(255));
}

// The product wraps at 32 bits and its top 10 bits remain, 0 to 1023, so the shift must change
// together with `slots`.
std::size_t colour_lookup::slot_of(std::uint32_t key) const {
  return std::size_t((key * 2654435761u) >> 22);
}

// Probing ends only at an empty slot, so the table must never fill; `value` must not be negative,
// which would mark the slot empty.
void colour_lookup::add(std::uint32_t key, int value) {
  std::size_t slot = slot_of(key);
  while (values_[slot] >= 0) slot = (slot + 1) % slots;
  keys_[slot] = key;
  values_[slot] = std::int16_t(value);
}

int colour_lookup::find(std::uint32_t key) const {
  for (std::size_t slot = slot_of(key); values_[slot] >= 0; slot = (slot + 1) % slots)
    if (keys_[slot] == key) return values_[slot];
  return -1;
}

bool colour_set::add(std::uint32_t key) {
  if (too_many_ || (any_ && key == last_)) return false;
  any_ = true;
  last_ = key;
  if (positions_.find(key) >= 0) return false;
  if (colours_.size() == 256) {
    too_many_ = true;
    colours_.clear();
    return true;
  }
  positions_.add(key, int(colours_.size()));
  colours_.push_back(key);
  return true;
}

void colour_set::merge(const colour_set& later) {
  // An overflowed `later` has an empty list, so only its flag can pass the overflow on.
  if (later.too_many_) {
    too_many_ = true;
    colours_.clear();
  }
  for (std::uint32_t key : later.colours_) add(key);
}

// Doubles through 1, 2, 4 and 8: 16 entries fit 4 bits, 17 need 8. The count must not exceed 256.
int palette_depth(std::size_t entries) {
  int depth = 1;
  while ((std::size_t{1} << depth) < entries) depth *= 2;
  return depth;
}

std::vector<std::uint32_t> translucent_first(const std::vector<std::uint32_t>& keys) {
  std::vector<std::uint32_t> sorted = keys;
  std::stable_partition(sorted.begin(), sorted.end(), translucent);
  return sorted;
}

void set_palette(pixel_format& format, const std::vector<std::uint32_t>& keys) {
  format.palette.clear();
  format.alphas.clear();
  std::size_t last_translucent = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::uint32_t key = keys[i];
    format.palette.push_back(
        png_color{png_byte(key >> 24), png_byte(key >> 16), png_byte(key >> 8)});
    format.alphas.push_back(png_byte(key));
    // With translucent keys at 0 and 2 of 5, three alphas are kept; with none, the list ends
    // empty.
    if (translucent(key)) last_translucent = i + 1;
  }
  format.alphas.resize(last_translucent);
}

}  // namespace vostrel
