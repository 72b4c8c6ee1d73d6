// A PNG pixel format, as its IHDR, PLTE and tRNS give it and as rows hold it:
// the one description every room uses for a format.
#pragma once

#include <png.h>

#include <cstddef>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vostrel {

// The samples of a pixel of `color_type`: a palette index counts one.
int channels_of(int color_type);

struct pixel_format {
  pixel_format() = default;
  pixel_format(int type, int depth, bool one_byte = false)
      : color_type(type), bit_depth(depth), unpacked(one_byte) {}

  int color_type = 0;
  int bit_depth = 0;
  // Samples (palette indices) of fewer than 8 bits stand one to a byte in the
  // rows, for libpng to pack as it writes; else they are packed as PNG stores them.
  bool unpacked = false;
  // A palette format's entries, and their alphas (past the end: opaque).
  std::vector<png_color> palette;
  std::vector<png_byte> alphas;
  // A grey or RGB format's transparent colour.
  bool keyed = false;
  png_color_16 key{};

  // Palette entry `i` as an RGBA key.
  std::uint32_t entry(std::size_t i) const;

  bool has_colour() const { return (color_type & PNG_COLOR_MASK_COLOR) != 0; }
  bool has_alpha() const { return (color_type & PNG_COLOR_MASK_ALPHA) != 0; }
  bool is_palette() const { return color_type == PNG_COLOR_TYPE_PALETTE; }
  int channels() const { return channels_of(color_type); }
  // Bits a sample (a palette index) takes in a row, and a pixel.
  int sample_bits() const { return unpacked && bit_depth < 8 ? 8 : bit_depth; }
  int pixel_bits() const { return channels() * sample_bits(); }
  // Bytes of a row of `width` pixels, the last one filled up.
  std::size_t row_bytes_for(std::uint64_t width) const;
  // "RGBA, 8 bits per sample", "a palette of 20 entries, 4 bits per pixel".
  std::string description() const;
};

// A colour and its alpha, 8 bits a sample, as one key: red in the highest
// byte, alpha in the lowest.
inline std::uint32_t rgba_key(png_byte red, png_byte green, png_byte blue, png_byte alpha) {
  return std::uint32_t{red} << 24 | std::uint32_t{green} << 16 | std::uint32_t{blue} << 8 | alpha;
}
inline std::uint32_t rgba_key(const png_color& colour, png_byte alpha) {
  return rgba_key(colour.red, colour.green, colour.blue, alpha);
}
inline bool translucent(std::uint32_t key) { return (key & 0xFF) != 255; }

// Values by RGBA key, for up to 256 keys (a palette's): open addressing over
// four times as many slots.
class colour_lookup {
 public:
  colour_lookup() { values_.fill(-1); }
  void add(std::uint32_t key, int value);  // a key not added before
  int find(std::uint32_t key) const;       // -1 for a key not added

 private:
  static constexpr std::size_t slots = 1024;
  std::size_t slot_of(std::uint32_t key) const;
  std::array<std::uint32_t, slots> keys_{};
  std::array<std::int16_t, slots> values_;  // -1: empty
};

// The distinct colours (RGBA keys) met, in the order first met, while there
// are 256 or fewer: the entries a palette of them would have.
class colour_set {
 public:
  // True for a colour not met before (the 257th too, which ends the count).
  bool add(std::uint32_t key);
  // Adds what `later` met, met after these.
  void merge(const colour_set& later);
  bool too_many() const { return too_many_; }
  // Empty once there are too many.
  const std::vector<std::uint32_t>& colours() const { return colours_; }
  // Where `key` stands among the colours; -1 where it is none of them.
  int position(std::uint32_t key) const { return positions_.find(key); }

 private:
  std::vector<std::uint32_t> colours_;
  colour_lookup positions_;
  bool too_many_ = false;
  bool any_ = false;
  std::uint32_t last_ = 0;  // runs of one colour are looked up once
};

// The depth of a palette of `entries`: 1, 2, 4 or 8 bits.
int palette_depth(std::size_t entries);

// `keys` with the translucent ones first, else in their order, so that the
// palette's tRNS is shortest.
std::vector<std::uint32_t> translucent_first(const std::vector<std::uint32_t>& keys);

// `format`'s palette of the colours `keys` in their order, its alphas up to
// the last translucent one.
void set_palette(pixel_format& format, const std::vector<std::uint32_t>& keys);

}  // namespace vostrel
