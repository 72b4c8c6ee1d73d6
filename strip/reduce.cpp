/*
 * Chooses the cheapest format that still holds the surveyed pixels exactly, and rewrites rows into
 * it. plan_reduction collects the chunks of frame 0 that a new format must respect, then leaves
 * the choice to reduce_palette for indexed strips and to reduce_samples for the others. Both
 * return a reduction whose `reduces` stays unset when nothing is gained. reduce_row applies the
 * finished plan to one row and returns false at a pixel the plan cannot hold, so the survey must
 * have seen the same pixels. background_samples and key_is_free work before the plan, supplying
 * the survey with the background's colour and the answer on a colour key.
 */
#include "strip/reduce.h"

#include "png/metadata.h"
#include "png/row_bits.h"
#include "frames/frame_input.h"

#include <algorithm>
#include <cstring>

namespace vostrel {

namespace {

bool has_colour(int color_type) { return (color_type & PNG_COLOR_MASK_COLOR) != 0; }
bool has_alpha(int color_type) { return (color_type & PNG_COLOR_MASK_ALPHA) != 0; }

// 16-bit samples whose bytes agree, so that their 8-bit key says all.
bool fits_8_bits(const pixel_format& format, const std::uint16_t* samples) {
  // Depths up to 8 pass at once. Of 16-bit samples, 0x4A4A passes, since 0x4A * 257 gives it back,
  // and 0x4A00 does not.
  if (format.bit_depth != 16) return true;
  for (int k = 0; k < channels_of(format.color_type); ++k)
    if ((samples[k] >> 8) != (samples[k] & 0xFF)) return false;
  return true;
}

// What frame 0 brings that a format must keep exactly.
struct frame0_chunks {
  int color_type = 0;  // frame 0's own
  int bit_depth = 0;
  bool suggested_palette = false;  // a PLTE in a frame without a palette
  // The pointers here and below lead into frame 0's info struct, which owns the data; they hold as
  // long as that struct does.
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
  // After a conversion the reference header need not describe frame 0 as it was stored, so its own
  // type and depth come from the plan.
  chunks.color_type =
      strip_plan.needed ? strip_plan.frame0_color_type : set.reference_header.color_type;
  chunks.bit_depth = strip_plan.needed ? strip_plan.frame0_bit_depth : set.reference_header.bit_depth;
  const bool palette_frame = chunks.color_type == PNG_COLOR_TYPE_PALETTE;
  if (stood("PLTE") &&
      png_get_PLTE(reader, info, &chunks.palette, &chunks.palette_entries) != 0) {
    chunks.suggested_palette = !palette_frame;
  } else {
    // A count of 0 keeps the loops over the palette away from a null pointer.
    chunks.palette_entries = 0;
  }
  // For a frame without a palette, libpng answers with a key colour instead of a list of alphas.
  // The colour itself is not used here, just the fact that there is one.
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
  // Each row is rounded up to whole bytes and has one filter byte in front. Ten 1-bit grey pixels
  // take 2 + 1 bytes, so three such rows cost 9.
  const std::uint64_t bits = width * std::uint64_t(channels_of(color_type) * bit_depth);
  return height * ((bits + 7) / 8 + 1);
}

// libpng writes significant bits no larger than the depth; frame 0's must fit
// the new one, and a grey strip of colour frames needs them equal.
bool significant_bits_fit(const frame0_chunks& chunks, int color_type, int bit_depth) {
  const png_color_8p bits = chunks.significant_bits;
  if (bits == nullptr) return true;
  // In a palette strip the significant bits describe the palette's 8-bit colours, whatever the
  // depth of the indices.
  const int depth = color_type == PNG_COLOR_TYPE_PALETTE ? 8 : bit_depth;
  const bool frame_colour = has_colour(chunks.color_type);
  // Grey frames are judged by `gray`, colour frames by the three colour fields. Bits of 5, 6 and 5
  // pass for 8-bit RGB but not for grey, which has room for a single number.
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
  // What counts is whether the answer changes: a profile that fits the strip's present type but
  // not the candidate, or the other way round, rules the candidate out.
  if (chunks.profile != nullptr &&
      profile_fits(chunks.profile, chunks.profile_length, color_type) !=
          profile_fits(chunks.profile, chunks.profile_length, strip_color_type))
    return false;
  return significant_bits_fit(chunks, color_type, bit_depth);
}


// The strip's palette before reduction: --convert's merged one, or frame 0's
// padded with black to the longest, as the plain strip has it.
std::vector<std::uint32_t> strip_palette(const frame_set& set, const conversion& strip_plan,
                                         const frame0_chunks& chunks) {
  std::vector<std::uint32_t> keys;
  if (strip_plan.needed) {
    const pixel_format& format = strip_plan.format;
    for (std::size_t i = 0; i < format.palette.size(); ++i) keys.push_back(format.entry(i));
    return keys;
  }
  // With 4 entries and 2 alphas in frame 0 and 6 entries in another frame, keys 0 and 1 take their
  // stored alphas, 2 and 3 are opaque, and 4 and 5 are opaque black.
  int longest = 0;
  for (int i = 0; i < set.count; ++i) longest = std::max(longest, set.frames[i].palette_entries);
  for (int i = 0; i < longest; ++i)
    keys.push_back(i < chunks.palette_entries
                       ? rgba_key(chunks.palette[i], i < chunks.alpha_entries ? chunks.alphas[i] : 255)
                       : rgba_key(png_color{0, 0, 0}, 255));
  return keys;
}

// Frame 0's palette index `i` in the strip before reduction.
int strip_index(const conversion& strip_plan, int i) {
  // remaps[0] is frame 0's table from its own indices to those of the merged palette.
  return strip_plan.remapped ? strip_plan.remaps[0][i] : i;
}

// A palette strip: only the entries some pixel, the background or a counted
// histogram entry uses, each (colour, alpha) once, translucent ones first.
reduction reduce_palette(const frame_set& set, const conversion& strip_plan, const pixel_format& from,
                         const pixel_survey& survey, const frame0_chunks& chunks) {
  reduction how;
  // Returning `how` early, here and below, means that the strip keeps its format.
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
    // Equal keys share one new entry: if old entries 2 and 5 are both opaque red, their pixels end
    // up with the same index.
    if (std::find(keys.begin(), keys.end(), old_keys[i]) == keys.end()) keys.push_back(old_keys[i]);
  }
  keys = translucent_first(keys);
  if (keys.empty()) return how;
  pixel_format format;
  format.color_type = PNG_COLOR_TYPE_PALETTE;
  format.bit_depth = palette_depth(keys.size());
  set_palette(format, keys);
  // The length a tRNS chunk needs for the old order, up to the last translucent entry. With
  // entries 0 and 9 translucent that is 10 alphas, while putting the translucent ones first brings
  // it down to 2.
  std::size_t old_alphas = 0;
  for (std::size_t i = 0; i < old_keys.size(); ++i)
    if (translucent(old_keys[i])) old_alphas = i + 1;
  const bool smaller = format.bit_depth < from.bit_depth || keys.size() < old_keys.size() ||
                       format.alphas.size() < old_alphas;
  if (!smaller) return how;
  // Entries are matched by colour, not by use, so an unused entry whose colour survives elsewhere
  // is kept too. An entry whose colour is gone gets index 0 and no index_kept mark, which makes
  // reduce_row refuse a pixel that has it.
  for (std::size_t i = 0; i < old_keys.size(); ++i) {
    const auto found = std::find(keys.begin(), keys.end(), old_keys[i]);
    how.index_table[i] = found == keys.end() ? 0 : png_byte(found - keys.begin());
    how.index_kept[i] = found != keys.end();
  }
  how.plan.format = format;
  // Frame 0's indices, for its background and histogram.
  how.plan.remaps.assign(1, {});
  for (int i = 0; i < 256; ++i) {
    // Two steps in one table: frame 0's index to the strip's old index, then to the new one.
    // Indices beyond the old palette go to 0.
    const int index = strip_index(strip_plan, i);
    how.plan.remaps[0][i] = index < int(old_keys.size()) ? how.index_table[index] : 0;
  }
  how.reduces = true;
  return how;
}

// The smallest depth below `depth` (the survey's own, or 8 for 16 bits that
// fit 8) at which every grey value seen is exact.
int smallest_grey_depth(const pixel_survey& survey, int depth) {
  // Tries 1, 2 and 4 as far as they lie below `depth`. Greys of 0, 85, 170 and 255 at depth 8 fail
  // at 1 bit and fit at 2, whose steps are 85 apart.
  for (int smaller = 1; smaller < depth; smaller *= 2)
    if (survey.greys_fit(smaller)) return smaller;
  return depth;
}

// A strip of samples: fewer channels, fewer bits, or a palette.
reduction reduce_samples(const frame_set& set, const conversion& strip_plan, const pixel_format& from,
                         const pixel_survey& survey, const frame0_chunks& chunks,
                         png_uint_32 width) {
  reduction how;
  // A colour key would have to be converted too: such strips keep their format.
  if (chunks.colour_key) return how;
  const std::uint64_t height = set.reference_header.height;
  const int depth = from.bit_depth == 16 && survey.fits_8_bits() ? 8 : from.bit_depth;
  const bool alpha = has_alpha(from.color_type) && !survey.all_opaque();
  std::vector<candidate> candidates;
  // A format enters the contest only if frame 0's chunks survive in it. `extra` is the size of the
  // chunks it would add, so that palettes and keys are weighed with their cost.
  const auto consider = [&](int color_type, int bit_depth, std::uint64_t extra, bool keyed = false) {
    if (chunks_convert(chunks, from.color_type, color_type, bit_depth))
      candidates.push_back(
          {color_type, bit_depth, raw_bytes(color_type, bit_depth, width, height) + extra, keyed});
  };
  const int alpha_mask = alpha ? PNG_COLOR_MASK_ALPHA : 0;
  // Alpha of none or full, the transparent pixels of one colour no opaque
  // one has: that colour as the key (a tRNS chunk of 6 bytes at most).
  std::uint16_t key[3] = {};
  // `key` is filled by the last call alone, so its contents count only where `keyed` is true.
  const bool keyed = alpha && survey.key_free() && survey.one_transparent_colour(key);
  // A PNG chunk has 12 bytes around its data: length, type and checksum, 4 each.
  const std::uint64_t key_chunk = 12 + 6;
  if (!has_colour(from.color_type) || survey.all_grey()) {
    consider(PNG_COLOR_TYPE_GRAY | alpha_mask, depth, 0);
    // PNG has grey with alpha at 8 and 16 bits only, so going below 8 needs the alpha gone, either
    // because the pixels are opaque or because a key replaces it.
    if ((!alpha || keyed) && depth <= 8)
      consider(PNG_COLOR_TYPE_GRAY, smallest_grey_depth(survey, depth),
               keyed ? key_chunk : 0, keyed);
    if (keyed && depth == 16) consider(PNG_COLOR_TYPE_GRAY, depth, key_chunk, true);
  }
  if (has_colour(from.color_type)) consider(PNG_COLOR_TYPE_RGB | alpha_mask, depth, 0);
  if (has_colour(from.color_type) && keyed) consider(PNG_COLOR_TYPE_RGB, depth, key_chunk, true);
  // Palette entries have 8-bit channels, so 16-bit samples qualify only after `depth` has come
  // down to 8.
  if (depth == 8 && !survey.too_many_colours()) {
    const std::size_t entries = survey.colours().size();
    std::size_t alphas = 0;
    for (std::uint32_t key : survey.colours()) alphas += translucent(key);
    // PLTE takes 12 + 3 bytes a colour, and tRNS, if needed, 12 + 1 for each translucent one. Five
    // colours with two translucent add 27 + 14 = 41 bytes to the rows.
    consider(PNG_COLOR_TYPE_PALETTE, palette_depth(entries), 12 + 3 * entries + (alphas ? 12 + alphas : 0));
  }
  const std::uint64_t own = raw_bytes(from.color_type, from.bit_depth, width, height);
  // Among equals min_element takes the first, so ties go by the order of the calls above: grey,
  // then RGB, then palette.
  const auto best = std::min_element(candidates.begin(), candidates.end(),
                                     [](const candidate& a, const candidate& b) { return a.bytes < b.bytes; });
  // Equal size is no gain: the strip changes format only if it gets strictly smaller.
  if (best == candidates.end() || best->bytes >= own) return how;

  pixel_format& format = how.plan.format;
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
        // An index equal to the number of keys means the colour was not found. If the histogram
        // counts such an entry, the whole reduction is given up.
        const int index = index_of(rgba_key(chunks.palette[i],
                                             i < chunks.alpha_entries ? chunks.alphas[i] : 255));
        // Unused entries count nothing in a histogram; their colours may be gone.
        if (index < int(how.palette_keys.size())) how.plan.remaps[0][i] = png_byte(index);
        else if (chunks.histogram != nullptr && chunks.histogram[i] != 0) return reduction{};
      }
    std::uint16_t background[4];
    // The search adds the background to the survey as a pixel, so its colour is among the keys and
    // index_of finds it.
    if (background_samples(set, strip_plan, from, background))
      how.plan.background_index = index_of(colour_key(from, background));
  } else {
    // The ratio of the two full scales: 255 / 3 = 85 from 8 to 2 bits, 65535 / 255 = 257 from 16
    // to 8, and 1 where the depth stays.
    how.divisor = ((1u << from.bit_depth) - 1) / ((1u << format.bit_depth) - 1);
  }
  if (best->keyed) {
    // The key is kept in two scales: how.key at the old depth, for reduce_row to compare with the
    // samples it reads, and format.key at the new one, for the file. A 16-bit 0x4A4A becomes 0x4A
    // there.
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

bool background_samples(const frame_set& set, const conversion& strip_plan, const pixel_format& from,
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
  // The order of the samples is the one pixels are read in, with alpha last. Up to four are
  // written, so the caller's array must have room for them; for a palette just the first is set.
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

reduction plan_reduction(const frame_set& set, const conversion& strip_plan, const pixel_format& from,
                         const pixel_survey& survey, png_uint_32 width) {
  const frame0_chunks chunks = frame0_format_chunks(set, strip_plan);
  reduction how = from.color_type == PNG_COLOR_TYPE_PALETTE
                      ? reduce_palette(set, strip_plan, from, survey, chunks)
                      : reduce_samples(set, strip_plan, from, survey, chunks, width);
  // The fields below are left unfilled without a gain, so callers must look at `reduces` before
  // using the rest.
  if (!how.reduces) return how;
  how.from = from;
  conversion& plan = how.plan;
  plan.needed = true;
  plan.remapped = plan.format.color_type == PNG_COLOR_TYPE_PALETTE;
  plan.frame0_color_type = chunks.color_type;
  plan.frame0_bit_depth = chunks.bit_depth;
  const pixel_format& format = plan.format;
  // A 4-bit strip 1000 pixels wide then has rows of 1000 bytes, for libpng to pack, while 16-bit
  // RGB takes 6000.
  how.one_byte_samples = format.bit_depth < 8;
  // Below 8 bits, one sample a byte.
  how.row_bytes =
      std::size_t(width) * std::size_t(format.bit_depth < 8 ? 1 : format.pixel_bits() / 8);
  return how;
}

namespace {

// The pixel's colour samples are the key's.
bool has_key_colour(const pixel_format& format, const std::uint16_t* samples, const std::uint16_t* key) {
  const int colours = has_colour(format.color_type) ? 3 : 1;
  return std::equal(samples, samples + colours, key);
}

}  // namespace

bool key_is_free(const pixel_format& format, png_const_bytep rows, std::size_t count,
                 std::size_t stride, std::size_t width, const std::uint16_t* key) {
  const unsigned opaque = (1u << format.bit_depth) - 1;
  // Alpha is taken to be the last channel, so `format` must have one, and `key` must be at its
  // depth.
  const int alpha = channels_of(format.color_type) - 1;
  std::uint16_t samples[4];
  for (std::size_t k = 0; k < count; ++k)
    for (std::size_t x = 0; x < width; ++x) {
      read_samples(format, rows + k * stride, x, samples);
      if (samples[alpha] == opaque && has_key_colour(format, samples, key)) return false;
    }
  return true;
}

// On false, `out` may already hold part of the row and must not be used.
bool reduce_row(const reduction& how, png_const_bytep row, png_bytep out, std::size_t width) {
  const pixel_format& from = how.from;
  const pixel_format& to = how.plan.format;
  std::uint16_t samples[4];
  if (from.color_type == PNG_COLOR_TYPE_PALETTE) {
    for (std::size_t x = 0; x < width; ++x) {
      read_samples(from, row, x, samples);
      // An index that lost its entry cannot be shown, so the row fails instead of falling back to
      // entry 0.
      if (!how.index_kept[samples[0]]) return false;
      out[x] = how.index_table[samples[0]];
    }
    return true;
  }
  if (to.color_type == PNG_COLOR_TYPE_PALETTE) {
    colour_lookup slots;
    for (std::size_t i = 0; i < how.palette_keys.size(); ++i)
      slots.add(how.palette_keys[i], int(i));
    for (std::size_t x = 0; x < width; ++x) {
      read_samples(from, row, x, samples);
      const int index = slots.find(colour_key(from, samples));
      // The key has 8 bits a channel, so a 16-bit sample with differing bytes could match an entry
      // that is merely near it; fits_8_bits turns it down.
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
    read_samples(from, row, x, samples);
    // The grey output takes the first sample alone, which is exact only if all three agree.
    if (grey && has_colour(from.color_type) && (samples[0] != samples[1] || samples[1] != samples[2]))
      return false;
    if (!alpha && has_alpha(from.color_type)) {
      // Transparent pixels of the key's colour, opaque ones of others.
      const bool transparent = samples[from_channels - 1] != opaque;
      // Partial alpha has no place in a strip without an alpha channel, and full transparency
      // needs a key to stand for it.
      if (transparent && !(to.keyed && samples[from_channels - 1] == 0)) return false;
      // Both ways must hold: a transparent pixel of another colour would turn opaque, and an
      // opaque one of the key's colour would vanish.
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
      // Division must leave nothing over. From 8 to 4 bits the divisor is 17: 136 becomes 8 and
      // passes, while 137 also gives 8 but 8 * 17 is 136, so the row fails.
      const unsigned value = kept[k] / divisor;
      if (value * divisor != kept[k]) return false;
      // PNG stores 16-bit samples with the high byte first.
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
