#include "strip/reduce.h"

#include "png/metadata.h"
#include "png/png_reading.h"
#include "frames/frame_input.h"

#include <algorithm>
#include <cstring>

namespace vostrel {

namespace {

int channels_of(int color_type) { return png_channels(color_type); }

bool has_colour(int color_type) { return (color_type & PNG_COLOR_MASK_COLOR) != 0; }
bool has_alpha(int color_type) { return (color_type & PNG_COLOR_MASK_ALPHA) != 0; }

// Bytes a pixel takes in a row of `format`, or 0 where pixels share bytes.
std::size_t pixel_bytes(const row_format& format) {
  if (format.color_type == PNG_COLOR_TYPE_PALETTE && format.one_byte_indices) return 1;
  if (format.bit_depth < 8) return 0;
  return std::size_t(channels_of(format.color_type)) * std::size_t(format.bit_depth / 8);
}

// The samples of pixel `x` of a row of `format`.
void read_pixel(const row_format& format, png_const_bytep row, std::size_t x,
                std::uint16_t* samples) {
  if (format.color_type == PNG_COLOR_TYPE_PALETTE && format.one_byte_indices) {
    samples[0] = row[x];
    return;
  }
  const int depth = format.bit_depth;
  if (depth < 8) {
    const std::size_t bit = x * std::size_t(depth);
    samples[0] = std::uint16_t((row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1));
    return;
  }
  const int channels = channels_of(format.color_type);
  if (depth == 8) {
    for (int k = 0; k < channels; ++k) samples[k] = row[x * channels + k];
    return;
  }
  png_const_bytep p = row + x * channels * 2;
  for (int k = 0; k < channels; ++k) samples[k] = std::uint16_t(p[2 * k] << 8 | p[2 * k + 1]);
}

// A sample of 8 or 16 bits at 8: the high byte (exact once fits_8_bits holds).
unsigned at_8_bits(std::uint16_t sample, int depth) { return depth == 16 ? sample >> 8 : sample; }

// The pixel as an RGBA key, 8 bits a sample: what a palette entry holds.
std::uint32_t colour_key(const row_format& format, const std::uint16_t* samples) {
  const int depth = format.bit_depth;
  const int channels = channels_of(format.color_type);
  const bool colour = has_colour(format.color_type);
  const unsigned red = at_8_bits(samples[0], depth);
  const unsigned green = colour ? at_8_bits(samples[1], depth) : red;
  const unsigned blue = colour ? at_8_bits(samples[2], depth) : red;
  const unsigned alpha =
      has_alpha(format.color_type) ? at_8_bits(samples[channels - 1], depth) : 255;
  return std::uint32_t(red) << 24 | std::uint32_t(green) << 16 | std::uint32_t(blue) << 8 | alpha;
}

std::size_t slot_of(std::uint32_t key) { return (key * 2654435761u) >> 22; }

// Open addressing over 1024 slots: at most 257 keys are ever held.
struct key_slots {
  std::array<std::uint32_t, 1024> keys{};
  std::array<std::int16_t, 1024> values{};  // -1: empty

  key_slots() { values.fill(-1); }
  // The value of `key`, or -1 with its empty slot in `slot`.
  int find(std::uint32_t key, std::size_t& slot) const {
    for (slot = slot_of(key);; slot = (slot + 1) % keys.size()) {
      if (values[slot] < 0) return -1;
      if (keys[slot] == key) return values[slot];
    }
  }
};

// 16-bit samples whose bytes agree, so that their 8-bit key says all.
bool fits_8_bits(const row_format& format, const std::uint16_t* samples) {
  if (format.bit_depth != 16) return true;
  for (int k = 0; k < channels_of(format.color_type); ++k)
    if ((samples[k] >> 8) != (samples[k] & 0xFF)) return false;
  return true;
}

}  // namespace

void pixel_survey::add_colour(std::uint32_t key) {
  if (too_many_ || (any_colour_ && key == last_colour_)) return;
  any_colour_ = true;
  last_colour_ = key;
  // The slots hold first-seen positions; rebuilt from the list, they need no
  // second table.
  std::size_t slot = slot_of(key);
  for (;; slot = (slot + 1) % colour_slots_.size()) {
    const std::uint32_t held = colour_slots_[slot];
    if (held == 0) break;
    if (colours_[held - 1] == key) return;
  }
  if (colours_.size() == 256) {
    too_many_ = true;
    colours_.clear();
    return;
  }
  colours_.push_back(key);
  colour_slots_[slot] = std::uint32_t(colours_.size());
}

void pixel_survey::add_samples(const std::uint16_t* samples) {
  const int type = format_.color_type, depth = format_.bit_depth;
  if (type == PNG_COLOR_TYPE_PALETTE) {
    indices_used_[samples[0]] = true;
    return;
  }
  const int channels = channels_of(type);
  if (depth == 16)
    for (int k = 0; k < channels; ++k)
      if ((samples[k] >> 8) != (samples[k] & 0xFF)) wide_ok_ = false;
  if (has_colour(type) && (samples[0] != samples[1] || samples[1] != samples[2])) all_grey_ = false;
  const unsigned largest = (1u << depth) - 1;
  if (has_alpha(type) && samples[channels - 1] != largest) {
    all_opaque_ = false;
    if (samples[channels - 1] != 0) binary_alpha_ = false;
    else add_key(samples);
  }
  grey_values_[depth < 8 ? samples[0] : at_8_bits(samples[0], depth)] = true;
  add_colour(colour_key(format_, samples));
}

void pixel_survey::add_pixel(const std::uint16_t* samples) { add_samples(samples); }

void pixel_survey::add_key(const std::uint16_t* samples) {
  const int colours = has_colour(format_.color_type) ? 3 : 1;
  if (!key_seen_) {
    key_seen_ = true;
    std::copy(samples, samples + colours, key_);
  } else if (!std::equal(samples, samples + colours, key_)) {
    keys_agree_ = false;
  }
}

bool pixel_survey::one_transparent_colour(std::uint16_t* key) const {
  if (!binary_alpha_ || !key_seen_ || !keys_agree_) return false;
  std::copy(key_, key_ + 3, key);
  return true;
}

void pixel_survey::merge(const pixel_survey& later) {
  wide_ok_ = wide_ok_ && later.wide_ok_;
  all_grey_ = all_grey_ && later.all_grey_;
  all_opaque_ = all_opaque_ && later.all_opaque_;
  binary_alpha_ = binary_alpha_ && later.binary_alpha_;
  keys_agree_ = keys_agree_ && later.keys_agree_;
  if (later.key_seen_) add_key(later.key_);
  for (std::size_t i = 0; i < 256; ++i) {
    grey_values_[i] = grey_values_[i] || later.grey_values_[i];
    indices_used_[i] = indices_used_[i] || later.indices_used_[i];
  }
  if (later.too_many_) {
    too_many_ = true;
    colours_.clear();
  }
  for (std::uint32_t key : later.colours_) add_colour(key);
}

void pixel_survey::add_row(png_const_bytep row, std::size_t width) {
  const std::size_t bytes = pixel_bytes(format_);
  std::uint16_t samples[4];
  for (std::size_t x = 0; x < width; ++x) {
    // A run of one pixel tells nothing new.
    if (bytes != 0 && x > 0 && std::memcmp(row + x * bytes, row + (x - 1) * bytes, bytes) == 0)
      continue;
    read_pixel(format_, row, x, samples);
    add_samples(samples);
  }
}

namespace {

// What frame 0 brings that a format must keep exactly.
struct frame0_chunks {
  int color_type = 0;  // frame 0's own
  int bit_depth = 0;
  bool suggested_palette = false;  // a PLTE in a frame without a palette
  png_colorp palette = nullptr;    // a palette frame's
  int palette_entries = 0;
  png_bytep alphas = nullptr;
  int alpha_entries = 0;
  png_uint_16p histogram = nullptr;
  png_color_8p significant_bits = nullptr;
  png_bytep profile = nullptr;
  png_uint_32 profile_length = 0;
  bool colour_key = false;  // a tRNS in a frame without a palette
};

frame0_chunks frame0_format_chunks(const frame_set& set, const conversion& strip_plan) {
  const frame_input& frame0 = set.frames[0];
  const auto stood = [&](const char* type) { return frame0.source->stood_before_image_data(type); };
  png_structp reader = frame0.reader;
  png_infop info = frame0.info;
  frame0_chunks chunks;
  chunks.color_type =
      strip_plan.needed ? strip_plan.frame0_color_type : set.reference_header.color_type;
  chunks.bit_depth = strip_plan.needed ? strip_plan.frame0_bit_depth : set.reference_header.bit_depth;
  const bool palette_frame = chunks.color_type == PNG_COLOR_TYPE_PALETTE;
  if (stood("PLTE") &&
      png_get_PLTE(reader, info, &chunks.palette, &chunks.palette_entries) != 0) {
    chunks.suggested_palette = !palette_frame;
  } else {
    chunks.palette_entries = 0;
  }
  png_color_16p key = nullptr;
  if (stood("tRNS") &&
      png_get_tRNS(reader, info, &chunks.alphas, &chunks.alpha_entries, &key) != 0) {
    // --convert turns a colour key into alpha.
    chunks.colour_key = !palette_frame && !strip_plan.needed;
  } else {
    chunks.alpha_entries = 0;
  }
  if (!stood("hIST") || png_get_hIST(reader, info, &chunks.histogram) == 0)
    chunks.histogram = nullptr;
  if (!stood("sBIT") || png_get_sBIT(reader, info, &chunks.significant_bits) == 0)
    chunks.significant_bits = nullptr;
  png_charp name;
  int compression;
  if (!stood("iCCP") || png_get_iCCP(reader, info, &name, &compression, &chunks.profile,
                                     &chunks.profile_length) == 0)
    chunks.profile = nullptr;
  return chunks;
}

// A candidate format and what it costs, raw.
struct candidate {
  int color_type = 0;
  int bit_depth = 0;
  std::uint64_t bytes = 0;
  bool keyed = false;  // alpha as a colour key
};

std::uint64_t raw_bytes(int color_type, int bit_depth, std::uint64_t width, std::uint64_t height) {
  const std::uint64_t bits = width * std::uint64_t(channels_of(color_type) * bit_depth);
  return height * ((bits + 7) / 8 + 1);
}

// libpng writes significant bits no larger than the depth; frame 0's must fit
// the new one, and a grey strip of colour frames needs them equal.
bool significant_bits_fit(const frame0_chunks& chunks, int color_type, int bit_depth) {
  const png_color_8p bits = chunks.significant_bits;
  if (bits == nullptr) return true;
  const int depth = color_type == PNG_COLOR_TYPE_PALETTE ? 8 : bit_depth;
  const bool frame_colour = has_colour(chunks.color_type);
  if (has_colour(color_type) || !frame_colour) {
    if (!frame_colour) return bits->gray <= depth;
    if (bits->red > depth || bits->green > depth || bits->blue > depth) return false;
  } else if (bits->red != bits->green || bits->green != bits->blue || bits->red > depth) {
    return false;
  }
  return !has_alpha(color_type) || bits->alpha <= depth;
}

// True when frame 0's format chunks convert exactly into `color_type`, as the
// plain strip would carry them.
bool chunks_convert(const frame0_chunks& chunks, int strip_color_type, int color_type,
                    int bit_depth) {
  const bool palette = color_type == PNG_COLOR_TYPE_PALETTE;
  // A suggested palette stays only in an RGB strip; a histogram leaves no palette.
  if (chunks.suggested_palette && (palette || !has_colour(color_type))) return false;
  if (chunks.histogram != nullptr && !palette && !chunks.suggested_palette) return false;
  if (chunks.profile != nullptr &&
      profile_fits(chunks.profile, chunks.profile_length, color_type) !=
          profile_fits(chunks.profile, chunks.profile_length, strip_color_type))
    return false;
  return significant_bits_fit(chunks, color_type, bit_depth);
}

int palette_depth(std::size_t entries) {
  int depth = 1;
  while ((std::size_t{1} << depth) < entries) depth *= 2;
  return depth;
}

// Palette entries with a translucent alpha first, so that tRNS is shortest;
// otherwise in the order given.
std::vector<std::uint32_t> translucent_first(const std::vector<std::uint32_t>& keys) {
  std::vector<std::uint32_t> sorted = keys;
  std::stable_partition(sorted.begin(), sorted.end(),
                        [](std::uint32_t key) { return (key & 0xFF) != 255; });
  return sorted;
}

void set_palette(strip_format& format, const std::vector<std::uint32_t>& keys) {
  format.palette.clear();
  format.alphas.clear();
  for (std::uint32_t key : keys) {
    format.palette.push_back(png_color{png_byte(key >> 24), png_byte(key >> 16), png_byte(key >> 8)});
    if ((key & 0xFF) != 255) format.alphas.push_back(png_byte(key));
  }
}

std::uint32_t entry_key(png_color colour, png_byte alpha) {
  return std::uint32_t(colour.red) << 24 | std::uint32_t(colour.green) << 16 |
         std::uint32_t(colour.blue) << 8 | alpha;
}

// The strip's palette before reduction: --convert's merged one, or frame 0's
// padded with black to the longest, as the plain strip has it.
std::vector<std::uint32_t> strip_palette(const frame_set& set, const conversion& strip_plan,
                                         const frame0_chunks& chunks) {
  std::vector<std::uint32_t> keys;
  if (strip_plan.needed) {
    const strip_format& format = strip_plan.format;
    for (std::size_t i = 0; i < format.palette.size(); ++i)
      keys.push_back(entry_key(format.palette[i], i < format.alphas.size() ? format.alphas[i] : 255));
    return keys;
  }
  int longest = 0;
  for (int i = 0; i < set.count; ++i) longest = std::max(longest, set.frames[i].palette_entries);
  for (int i = 0; i < longest; ++i)
    keys.push_back(i < chunks.palette_entries
                       ? entry_key(chunks.palette[i], i < chunks.alpha_entries ? chunks.alphas[i] : 255)
                       : entry_key(png_color{0, 0, 0}, 255));
  return keys;
}

// Frame 0's palette index `i` in the strip before reduction.
int strip_index(const conversion& strip_plan, int i) {
  return strip_plan.remapped ? strip_plan.remaps[0][i] : i;
}

// A palette strip: only the entries some pixel, the background or a counted
// histogram entry uses, each (colour, alpha) once, translucent ones first.
reduction reduce_palette(const frame_set& set, const conversion& strip_plan, const row_format& from,
                         const pixel_survey& survey, const frame0_chunks& chunks) {
  reduction how;
  const std::vector<std::uint32_t> old_keys = strip_palette(set, strip_plan, chunks);
  std::array<bool, 256> used = survey.indices_used();
  if (chunks.histogram != nullptr)
    for (int i = 0; i < chunks.palette_entries; ++i)
      if (chunks.histogram[i] != 0) used[strip_index(strip_plan, i)] = true;
  std::vector<std::uint32_t> keys;
  for (std::size_t i = 0; i < used.size(); ++i) {
    if (!used[i]) continue;
    // An index past the palette shows as libpng makes it up: keep it so.
    if (i >= old_keys.size()) return how;
    if (std::find(keys.begin(), keys.end(), old_keys[i]) == keys.end()) keys.push_back(old_keys[i]);
  }
  keys = translucent_first(keys);
  if (keys.empty()) return how;
  strip_format format;
  format.color_type = PNG_COLOR_TYPE_PALETTE;
  format.bit_depth = palette_depth(keys.size());
  set_palette(format, keys);
  std::size_t old_alphas = 0;
  for (std::size_t i = 0; i < old_keys.size(); ++i)
    if ((old_keys[i] & 0xFF) != 255) old_alphas = i + 1;
  const bool smaller = format.bit_depth < from.bit_depth || keys.size() < old_keys.size() ||
                       format.alphas.size() < old_alphas;
  if (!smaller) return how;
  for (std::size_t i = 0; i < old_keys.size(); ++i) {
    const auto found = std::find(keys.begin(), keys.end(), old_keys[i]);
    how.index_table[i] = found == keys.end() ? 0 : png_byte(found - keys.begin());
    how.index_kept[i] = found != keys.end();
  }
  how.plan.format = format;
  // Frame 0's indices, for its background and histogram.
  how.plan.remaps.assign(1, {});
  for (int i = 0; i < 256; ++i) {
    const int index = strip_index(strip_plan, i);
    how.plan.remaps[0][i] = index < int(old_keys.size()) ? how.index_table[index] : 0;
  }
  how.reduces = true;
  return how;
}

// The smallest depth below `depth` at which every grey value seen is exact.
int smallest_grey_depth(const std::array<bool, 256>& values, int depth) {
  const unsigned largest = (1u << depth) - 1;
  for (int smaller = 1; smaller < depth; smaller *= 2) {
    const unsigned step = largest / ((1u << smaller) - 1);
    bool exact = true;
    for (unsigned v = 0; v <= largest && exact; ++v) exact = !values[v] || v % step == 0;
    if (exact) return smaller;
  }
  return depth;
}

// A strip of samples: fewer channels, fewer bits, or a palette.
reduction reduce_samples(const frame_set& set, const conversion& strip_plan, const row_format& from,
                         const pixel_survey& survey, const frame0_chunks& chunks,
                         png_uint_32 width) {
  reduction how;
  // A colour key would have to be converted too: such strips keep their format.
  if (chunks.colour_key) return how;
  const std::uint64_t height = set.reference_header.height;
  const int depth = from.bit_depth == 16 && survey.fits_8_bits() ? 8 : from.bit_depth;
  const bool alpha = has_alpha(from.color_type) && !survey.all_opaque();
  std::vector<candidate> candidates;
  const auto consider = [&](int color_type, int bit_depth, std::uint64_t extra, bool keyed = false) {
    if (chunks_convert(chunks, from.color_type, color_type, bit_depth))
      candidates.push_back(
          {color_type, bit_depth, raw_bytes(color_type, bit_depth, width, height) + extra, keyed});
  };
  const int alpha_mask = alpha ? PNG_COLOR_MASK_ALPHA : 0;
  // Alpha of none or full, the transparent pixels of one colour no opaque
  // one has: that colour as the key (a tRNS chunk of 6 bytes at most).
  std::uint16_t key[3] = {};
  const bool keyed = alpha && survey.key_free() && survey.one_transparent_colour(key);
  const std::uint64_t key_chunk = 12 + 6;
  if (!has_colour(from.color_type) || survey.all_grey()) {
    consider(PNG_COLOR_TYPE_GRAY | alpha_mask, depth, 0);
    if ((!alpha || keyed) && depth <= 8)
      consider(PNG_COLOR_TYPE_GRAY, smallest_grey_depth(survey.grey_values(), depth),
               keyed ? key_chunk : 0, keyed);
    if (keyed && depth == 16) consider(PNG_COLOR_TYPE_GRAY, depth, key_chunk, true);
  }
  if (has_colour(from.color_type)) consider(PNG_COLOR_TYPE_RGB | alpha_mask, depth, 0);
  if (has_colour(from.color_type) && keyed) consider(PNG_COLOR_TYPE_RGB, depth, key_chunk, true);
  if (depth == 8 && !survey.too_many_colours()) {
    const std::size_t entries = survey.colours().size();
    std::size_t alphas = 0;
    for (std::uint32_t key : survey.colours()) alphas += (key & 0xFF) != 255;
    consider(PNG_COLOR_TYPE_PALETTE, palette_depth(entries), 12 + 3 * entries + (alphas ? 12 + alphas : 0));
  }
  const std::uint64_t own = raw_bytes(from.color_type, from.bit_depth, width, height);
  const auto best = std::min_element(candidates.begin(), candidates.end(),
                                     [](const candidate& a, const candidate& b) { return a.bytes < b.bytes; });
  if (best == candidates.end() || best->bytes >= own) return how;

  strip_format& format = how.plan.format;
  format.color_type = best->color_type;
  format.bit_depth = best->bit_depth;
  if (format.color_type == PNG_COLOR_TYPE_PALETTE) {
    how.palette_keys = translucent_first(survey.colours());
    set_palette(format, how.palette_keys);
    const auto index_of = [&](std::uint32_t key) {
      return int(std::find(how.palette_keys.begin(), how.palette_keys.end(), key) -
                 how.palette_keys.begin());
    };
    how.plan.remaps.assign(1, {});
    if (chunks.color_type == PNG_COLOR_TYPE_PALETTE)
      for (int i = 0; i < chunks.palette_entries; ++i) {
        const int index = index_of(entry_key(chunks.palette[i],
                                             i < chunks.alpha_entries ? chunks.alphas[i] : 255));
        // Unused entries count nothing in a histogram; their colours may be gone.
        if (index < int(how.palette_keys.size())) how.plan.remaps[0][i] = png_byte(index);
        else if (chunks.histogram != nullptr && chunks.histogram[i] != 0) return reduction{};
      }
    std::uint16_t background[4];
    if (background_samples(set, strip_plan, from, background))
      how.plan.background_index = index_of(colour_key(from, background));
  } else {
    how.divisor = ((1u << from.bit_depth) - 1) / ((1u << format.bit_depth) - 1);
  }
  if (best->keyed) {
    std::copy(key, key + 3, how.key);
    format.keyed = true;
    format.key.gray = png_uint_16(key[0] / how.divisor);
    format.key.red = png_uint_16(key[0] / how.divisor);
    format.key.green = png_uint_16(key[1] / how.divisor);
    format.key.blue = png_uint_16(key[2] / how.divisor);
  }
  how.reduces = true;
  return how;
}

}  // namespace

bool background_samples(const frame_set& set, const conversion& strip_plan, const row_format& from,
                        std::uint16_t* samples) {
  const frame_input& frame0 = set.frames[0];
  png_color_16 background;
  if (strip_plan.needed) {
    if (!converted_background(frame0, strip_plan, background)) return false;
  } else {
    png_color_16p stored;
    if (!frame0.source->stood_before_image_data("bKGD") ||
        png_get_bKGD(frame0.reader, frame0.info, &stored) == 0)
      return false;
    background = *stored;
  }
  const int type = from.color_type;
  const std::uint16_t opaque = std::uint16_t((1u << from.bit_depth) - 1);
  if (type == PNG_COLOR_TYPE_PALETTE) {
    samples[0] = background.index;
  } else if (!has_colour(type)) {
    samples[0] = background.gray;
    samples[1] = opaque;
  } else {
    samples[0] = background.red;
    samples[1] = background.green;
    samples[2] = background.blue;
    samples[3] = opaque;
  }
  return true;
}

reduction plan_reduction(const frame_set& set, const conversion& strip_plan, const row_format& from,
                         const pixel_survey& survey, png_uint_32 width) {
  const frame0_chunks chunks = frame0_format_chunks(set, strip_plan);
  reduction how = from.color_type == PNG_COLOR_TYPE_PALETTE
                      ? reduce_palette(set, strip_plan, from, survey, chunks)
                      : reduce_samples(set, strip_plan, from, survey, chunks, width);
  if (!how.reduces) return how;
  how.from = from;
  conversion& plan = how.plan;
  plan.needed = true;
  plan.remapped = plan.format.color_type == PNG_COLOR_TYPE_PALETTE;
  plan.frame0_color_type = chunks.color_type;
  plan.frame0_bit_depth = chunks.bit_depth;
  const strip_format& format = plan.format;
  how.one_byte_samples = format.bit_depth < 8;
  const std::size_t bytes = format.bit_depth < 8
                                ? 1
                                : std::size_t(channels_of(format.color_type)) *
                                      std::size_t(format.bit_depth / 8);
  how.row_bytes = std::size_t(width) * bytes;
  return how;
}

namespace {

// The pixel's colour samples are the key's.
bool has_key_colour(const row_format& format, const std::uint16_t* samples, const std::uint16_t* key) {
  const int colours = has_colour(format.color_type) ? 3 : 1;
  return std::equal(samples, samples + colours, key);
}

}  // namespace

bool key_is_free(const row_format& format, png_const_bytep rows, std::size_t count,
                 std::size_t stride, std::size_t width, const std::uint16_t* key) {
  const unsigned opaque = (1u << format.bit_depth) - 1;
  const int alpha = channels_of(format.color_type) - 1;
  std::uint16_t samples[4];
  for (std::size_t k = 0; k < count; ++k)
    for (std::size_t x = 0; x < width; ++x) {
      read_pixel(format, rows + k * stride, x, samples);
      if (samples[alpha] == opaque && has_key_colour(format, samples, key)) return false;
    }
  return true;
}

bool reduce_row(const reduction& how, png_const_bytep row, png_bytep out, std::size_t width) {
  const row_format& from = how.from;
  const strip_format& to = how.plan.format;
  std::uint16_t samples[4];
  if (from.color_type == PNG_COLOR_TYPE_PALETTE) {
    for (std::size_t x = 0; x < width; ++x) {
      read_pixel(from, row, x, samples);
      if (!how.index_kept[samples[0]]) return false;
      out[x] = how.index_table[samples[0]];
    }
    return true;
  }
  if (to.color_type == PNG_COLOR_TYPE_PALETTE) {
    key_slots slots;
    for (std::size_t i = 0; i < how.palette_keys.size(); ++i) {
      std::size_t slot;
      slots.find(how.palette_keys[i], slot);
      slots.keys[slot] = how.palette_keys[i];
      slots.values[slot] = std::int16_t(i);
    }
    for (std::size_t x = 0; x < width; ++x) {
      read_pixel(from, row, x, samples);
      std::size_t slot;
      const int index = slots.find(colour_key(from, samples), slot);
      if (index < 0 || !fits_8_bits(from, samples)) return false;
      out[x] = png_byte(index);
    }
    return true;
  }
  const int from_channels = channels_of(from.color_type);
  const bool grey = !has_colour(to.color_type);
  const bool alpha = has_alpha(to.color_type);
  const unsigned divisor = how.divisor;
  const unsigned opaque = (1u << from.bit_depth) - 1;
  for (std::size_t x = 0; x < width; ++x) {
    read_pixel(from, row, x, samples);
    if (grey && has_colour(from.color_type) && (samples[0] != samples[1] || samples[1] != samples[2]))
      return false;
    if (!alpha && has_alpha(from.color_type)) {
      // Transparent pixels of the key's colour, opaque ones of others.
      const bool transparent = samples[from_channels - 1] != opaque;
      if (transparent && !(to.keyed && samples[from_channels - 1] == 0)) return false;
      if (to.keyed && transparent != has_key_colour(from, samples, how.key)) return false;
    }
    std::uint16_t kept[4];
    int count = 0;
    if (grey) {
      kept[count++] = samples[0];
    } else {
      for (int k = 0; k < 3; ++k) kept[count++] = samples[k];
    }
    if (alpha) kept[count++] = samples[from_channels - 1];
    for (int k = 0; k < count; ++k) {
      const unsigned value = kept[k] / divisor;
      if (value * divisor != kept[k]) return false;
      if (to.bit_depth == 16) {
        *out++ = png_byte(value >> 8);
        *out++ = png_byte(value);
      } else {
        *out++ = png_byte(value);
      }
    }
  }
  return true;
}

}  // namespace vostrel
