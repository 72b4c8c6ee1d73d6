/*
 * Reduces an image's pixels to a few facts that decide which smaller formats could hold them. Each
 * row is unpacked pixel by pixel into samples, which clear flags that start out true, mark grey
 * values or palette indices as used, and add to the set of distinct colours. A cleared flag is
 * never set again, so surveys of separate runs of rows can be merged, and a survey can stop early
 * once its answers are fixed.
 */
#include "png/pixel_survey.h"

#include "png/row_bits.h"

#include <algorithm>
#include <cstring>

namespace vostrel {

void read_samples(const pixel_format& format, png_const_bytep row, std::size_t x,
                  std::uint16_t* samples) {
  const int depth = format.bit_depth;
  if (format.unpacked && depth < 8) {
    samples[0] = row[x];
    return;
  }
  if (depth < 8) {
    samples[0] = std::uint16_t(packed_value(row, std::uint64_t(x) * unsigned(depth), depth));
    return;
  }
  const int channels = format.channels();
  if (depth == 8) {
    for (int k = 0; k < channels; ++k) samples[k] = row[x * channels + k];
    return;
  }
  // PNG stores 16-bit samples high byte first: bytes 0x12, 0x34 give 0x1234.
  png_const_bytep p = row + x * channels * 2;
  for (int k = 0; k < channels; ++k) samples[k] = std::uint16_t(p[2 * k] << 8 | p[2 * k + 1]);
}

namespace {

// A sample of 8 or 16 bits at 8: the high byte (exact once fits_8_bits holds).
unsigned at_8_bits(std::uint16_t sample, int depth) { return depth == 16 ? sample >> 8 : sample; }

}  // namespace

// Grey is repeated as red, green and blue; alpha is the last sample, index 1 for grey with alpha
// and 3 for RGBA.
std::uint32_t colour_key(const pixel_format& format, const std::uint16_t* samples) {
  const int depth = format.bit_depth;
  const bool colour = format.has_colour();
  const unsigned red = at_8_bits(samples[0], depth);
  const unsigned green = colour ? at_8_bits(samples[1], depth) : red;
  const unsigned blue = colour ? at_8_bits(samples[2], depth) : red;
  const unsigned alpha =
      format.has_alpha() ? at_8_bits(samples[format.channels() - 1], depth) : 255;
  return rgba_key(png_byte(red), png_byte(green), png_byte(blue), png_byte(alpha));
}

void pixel_survey::add_samples(const std::uint16_t* samples) {
  const int depth = format_.bit_depth;
  if (format_.is_palette()) {
    indices_used_[samples[0]] = true;
    return;
  }
  // Up to 8 bits the key is the pixel: a colour met before tells nothing new.
  const std::uint32_t key = colour_key(format_, samples);
  // Taken before the colour is added: the 257th colour returns true and is still examined below.
  // After that the set no longer filters, and every pixel handed in is examined.
  const bool counted = depth <= 8 && !colours_.too_many();
  if (counted && !colours_.add(key)) return;
  const int channels = format_.channels();
  // Equal bytes mean an exact 8-bit value: 0xABAB is 0xAB * 257, while 0xABAC would lose its low
  // byte.
  if (depth == 16)
    for (int k = 0; k < channels; ++k)
      if ((samples[k] >> 8) != (samples[k] & 0xFF)) wide_ok_ = false;
  if (format_.has_colour() && (samples[0] != samples[1] || samples[1] != samples[2]))
    all_grey_ = false;
  const unsigned largest = (1u << depth) - 1;
  if (format_.has_alpha() && samples[channels - 1] != largest) {
    all_opaque_ = false;
    if (samples[channels - 1] != 0) binary_alpha_ = false;
    else add_key(samples);
  }
  grey_values_[depth < 8 ? samples[0] : at_8_bits(samples[0], depth)] = true;
  // At 16 bits pixels that differ in their low bytes share a key, so the colour is added only
  // after the full samples were checked, and never cuts the checks short.
  if (!counted) colours_.add(key);
}

// Skips the early stop of add_row, so the pixel counts even in a settled survey.
void pixel_survey::add_pixel(const std::uint16_t* samples) { add_samples(samples); }

void pixel_survey::add_key(const std::uint16_t* samples) {
  const int colours = format_.has_colour() ? 3 : 1;
  if (!key_seen_) {
    key_seen_ = true;
    std::copy(samples, samples + colours, key_);
  } else if (!std::equal(samples, samples + colours, key_)) {
    keys_agree_ = false;
  }
}

// Writes three samples whatever the format; for grey the last two are zero.
bool pixel_survey::one_transparent_colour(std::uint16_t* key) const {
  if (!binary_alpha_ || !key_seen_ || !keys_agree_) return false;
  std::copy(key_, key_ + 3, key);
  return true;
}

bool pixel_survey::greys_fit(int depth) const {
  const unsigned largest = (1u << std::min(format_.bit_depth, 8)) - 1;
  // The gap between values exact at `depth`: from 8 bits to 4 it is 255 / 15 = 17, so 34 fits and
  // 35 does not. A `depth` above the surveyed one would make it 0, and the remainder below
  // undefined.
  const unsigned step = largest / ((1u << depth) - 1);
  for (unsigned v = 0; v <= largest; ++v)
    if (grey_values_[v] && v % step != 0) return false;
  return true;
}

void pixel_survey::merge(const pixel_survey& later) {
  wide_ok_ = wide_ok_ && later.wide_ok_;
  all_grey_ = all_grey_ && later.all_grey_;
  all_opaque_ = all_opaque_ && later.all_opaque_;
  binary_alpha_ = binary_alpha_ && later.binary_alpha_;
  keys_agree_ = keys_agree_ && later.keys_agree_;
  // Comparing `later`'s first transparent colour with this one's is enough, since keys_agree_
  // already covers differences within either survey.
  if (later.key_seen_) add_key(later.key_);
  for (std::size_t i = 0; i < 256; ++i) {
    grey_values_[i] = grey_values_[i] || later.grey_values_[i];
    indices_used_[i] = indices_used_[i] || later.indices_used_[i];
  }
  colours_.merge(later.colours_);
}

void pixel_survey::stop_when_settled(bool key, bool colours) {
  stops_ = true;
  key_asked_ = key;
  colours_asked_ = colours;
}

// Only RGBA can settle: grey formats keep all_grey_ true, and those without alpha keep all_opaque_
// true. At 16 bits the colour count is not waited for; one sample that does not fit 8 bits
// decides.
bool pixel_survey::settled() const {
  if (format_.is_palette() || all_grey_ || all_opaque_) return false;
  if (key_asked_ && binary_alpha_ && keys_agree_) return false;
  return !colours_asked_ || (format_.bit_depth == 16 ? !wide_ok_ : colours_.too_many());
}

void pixel_survey::add_row(png_const_bytep row, std::size_t width) {
  const int bits = format_.pixel_bits();
  // Zero for pixels packed below a byte, which have no bytes of their own to compare.
  const std::size_t bytes = bits % 8 == 0 ? std::size_t(bits / 8) : 0;
  std::uint16_t samples[4];
  for (std::size_t x = 0; x < width; ++x) {
    if (stops_ && settled()) return;
    // A run of one pixel tells nothing new.
    if (bytes != 0 && x > 0 && std::memcmp(row + x * bytes, row + (x - 1) * bytes, bytes) == 0)
      continue;
    read_samples(format_, row, x, samples);
    add_samples(samples);
  }
}

}  // namespace vostrel
