#include "strip/convert.h"

#include "os/messages.h"
#include "frames/animation_source.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>

namespace vostrel {

namespace {

// What a frame holds, as far as the format goes.
struct frame_kind : pixel_format {
  bool interlaced = false;
  // An animation's indices never reach past its palette.
  bool from_animation = false;

  int palette_entries() const { return int(palette.size()); }
  int alpha_entries() const { return int(alphas.size()); }
};

// An animation's frames are of the format that holds them all.
frame_kind kind_of_animation(const animation_source& source) {
  frame_kind kind;
  static_cast<pixel_format&>(kind) = source.format;
  kind.from_animation = true;
  return kind;
}

// What a PNG's header section says.
frame_kind kind_of_header(png_structp reader, png_infop info) {
  frame_kind kind;
  kind.color_type = png_get_color_type(reader, info);
  kind.bit_depth = png_get_bit_depth(reader, info);
  kind.interlaced = png_get_interlace_type(reader, info) != PNG_INTERLACE_NONE;
  png_colorp palette = nullptr;
  int entries = 0;
  if (png_get_PLTE(reader, info, &palette, &entries) != 0)
    kind.palette.assign(palette, palette + entries);
  png_bytep alphas = nullptr;
  int count = 0;
  png_color_16p colour = nullptr;
  if (png_get_tRNS(reader, info, &alphas, &count, &colour) != 0) {
    if (kind.color_type == PNG_COLOR_TYPE_PALETTE) {
      kind.alphas.assign(alphas, alphas + count);
    } else if (colour != nullptr) {
      kind.keyed = true;
      kind.key = *colour;
    }
  }
  return kind;
}

frame_kind kind_of(const frame_input& frame) {
  if (frame.animation != nullptr) return kind_of_animation(*frame.animation);
  return kind_of_header(frame.reader, frame.info);
}

bool same_colour_key(const frame_kind& a, const frame_kind& b) {
  if (a.keyed != b.keyed) return false;
  return !a.keyed || (a.key.red == b.key.red && a.key.green == b.key.green &&
                      a.key.blue == b.key.blue && a.key.gray == b.key.gray);
}

// memcmp may not see a null pointer, even for no bytes.
bool same_bytes(const void* a, const void* b, std::size_t length) {
  return length == 0 || std::memcmp(a, b, length) == 0;
}

// The palette counts only in palette frames: elsewhere it is a suggestion.
bool same_palette(const frame_kind& a, const frame_kind& b) {
  if (a.color_type != PNG_COLOR_TYPE_PALETTE) return true;
  return a.palette.size() == b.palette.size() &&
         same_bytes(a.palette.data(), b.palette.data(), sizeof(png_color) * a.palette.size());
}

bool same_format(const frame_kind& a, const frame_kind& b) {
  return a.color_type == b.color_type && a.bit_depth == b.bit_depth &&
         a.interlaced == b.interlaced && same_palette(a, b) &&
         a.alphas == b.alphas && same_colour_key(a, b);
}

// One palette of every (colour, alpha) entry the frames' palettes hold, frame
// 0's first. libpng shows an index past a frame's palette as opaque black, so
// black joins where a frame's indices can reach past its palette, and an
// animation's `background` (a key, when given) where there is room. False
// when more than 256 entries would be needed.
bool merge_palettes(const std::vector<frame_kind>& kinds, const std::uint32_t* background,
                    conversion& plan) {
  std::map<std::uint32_t, int> index_of;
  std::vector<std::uint32_t> entries;
  const auto add = [&](const png_color& colour, png_byte alpha) {
    const std::uint32_t key = rgba_key(colour, alpha);
    const auto found = index_of.emplace(key, int(entries.size()));
    if (found.second) entries.push_back(key);
    return found.first->second;
  };
  plan.remaps.assign(kinds.size(), {});
  for (std::size_t f = 0; f < kinds.size(); ++f) {
    const frame_kind& kind = kinds[f];
    const int reachable = kind.from_animation ? kind.palette_entries() : 1 << kind.bit_depth;
    const int held = std::min(kind.palette_entries(), reachable);
    for (int i = 0; i < held; ++i)
      plan.remaps[f][i] = png_byte(add(kind.palette[i], i < kind.alpha_entries() ? kind.alphas[i] : 255));
    if (held < reachable) {
      const png_byte black = png_byte(add(png_color{0, 0, 0}, 255));
      for (int i = held; i < reachable; ++i) plan.remaps[f][i] = black;
    }
    if (entries.size() > 256) return false;
  }
  if (background != nullptr && entries.size() < 256)
    add(png_color{png_byte(*background >> 24), png_byte(*background >> 16),
                  png_byte(*background >> 8)},
        png_byte(*background));
  const int depth = palette_depth(entries.size());
  plan.format.color_type = PNG_COLOR_TYPE_PALETTE;
  plan.format.bit_depth = depth;
  set_palette(plan.format, entries);
  plan.remapped = true;
  for (std::size_t f = 0; f < kinds.size(); ++f) {
    plan.transforms[f].unpack = true;
    bool identity = kinds[f].bit_depth == depth;
    const int reachable =
        kinds[f].from_animation ? kinds[f].palette_entries() : 1 << kinds[f].bit_depth;
    for (int i = 0; identity && i < reachable; ++i)
      identity = plan.remaps[f][i] == i;
    if (!identity) plan.converted_frames.push_back(int(f));
  }
  return true;
}

// The smallest grey or RGB format that holds every frame exactly.
void widen(const std::vector<frame_kind>& kinds, conversion& plan) {
  bool colour = false, alpha = false, sixteen = false;
  int grey_depth = 0;
  bool one_grey_depth = true;
  for (const frame_kind& kind : kinds) {
    colour |= (kind.color_type & PNG_COLOR_MASK_COLOR) != 0;
    alpha |= (kind.color_type & PNG_COLOR_MASK_ALPHA) != 0 || kind.keyed ||
             kind.alpha_entries() > 0;
    sixteen |= kind.bit_depth == 16;
    if (kind.color_type == PNG_COLOR_TYPE_GRAY) {
      if (grey_depth != 0 && grey_depth != kind.bit_depth) one_grey_depth = false;
      grey_depth = kind.bit_depth;
    }
  }
  pixel_format& format = plan.format;
  format.color_type = (colour ? PNG_COLOR_MASK_COLOR : 0) | (alpha ? PNG_COLOR_MASK_ALPHA : 0);
  format.bit_depth = sixteen ? 16 : 8;
  if (!colour && !alpha && one_grey_depth && grey_depth < 8) format.bit_depth = grey_depth;

  for (std::size_t f = 0; f < kinds.size(); ++f) {
    const frame_kind& kind = kinds[f];
    frame_transform& t = plan.transforms[f];
    const bool palette = kind.color_type == PNG_COLOR_TYPE_PALETTE;
    t.palette_to_rgb = palette;
    t.grey_to_8_bits = !palette && kind.bit_depth < format.bit_depth && kind.bit_depth < 8;
    t.transparency_to_alpha = alpha && (kind.keyed || kind.alpha_entries() > 0);
    t.add_alpha = alpha && !t.transparency_to_alpha && (kind.color_type & PNG_COLOR_MASK_ALPHA) == 0;
    t.grey_to_rgb = colour && (kind.color_type & PNG_COLOR_MASK_COLOR) == 0;
    t.to_16_bits = format.bit_depth == 16 && kind.bit_depth < 16;
    if (kind.color_type != format.color_type || kind.bit_depth != format.bit_depth)
      plan.converted_frames.push_back(int(f));
  }
}

// A sample of `from_depth` bits at `to_depth` bits, exactly: each depth's
// largest value is a multiple of every smaller one's.
png_uint_16 scale_sample(unsigned value, int from_depth, int to_depth) {
  // 1 at 1 bit becomes 255 at 8 bits, 5 at 4 bits becomes 85, and 128 at 8 bits becomes 32896 at
  // 16. The largest product, 65535 * 65535, still fits in 32 unsigned bits.
  return png_uint_16(value * ((1u << to_depth) - 1) / ((1u << from_depth) - 1));
}

// Entry `i` of a palette frame as a (colour, alpha) key; an index past the
// palette shows as opaque black.
std::uint32_t stored_entry(const frame_kind& kind, int i) {
  const png_color colour = i < kind.palette_entries() ? kind.palette[i] : png_color{0, 0, 0};
  return rgba_key(colour, i < kind.alpha_entries() ? kind.alphas[i] : 255);
}

// The entry of `key` in the strip's palette; -1 where it has none.
int palette_entry(const pixel_format& format, std::uint32_t key) {
  for (std::size_t i = 0; i < format.palette.size(); ++i)
    if (format.entry(i) == key) return int(i);
  return -1;
}

// Frame 0's palette entry `i` in the strip's palette: where its indices are
// remapped. An animation's pixels are composited colours, its palette its
// own choice: there the entry of the same colour and alpha; -1 where none.
int strip_entry(const frame_input& frame0, const frame_kind& kind, const conversion& plan, int i) {
  if (frame0.animation == nullptr) return plan.remaps[0][i];
  return palette_entry(plan.format, stored_entry(kind, i));
}

// Frame 0's stored background as an 8-bit (colour, alpha) key, `kind` its
// stored format; false when it has none.
bool background_entry(const frame_input& frame0, const frame_kind& kind, std::uint32_t& key) {
  png_color_16p background;
  if (!frame0.source->stood_before_image_data("bKGD") ||
      png_get_bKGD(frame0.reader, frame0.info, &background) == 0)
    return false;
  if (kind.color_type == PNG_COLOR_TYPE_PALETTE) {
    key = stored_entry(kind, background->index);
    return true;
  }
  const bool grey = (kind.color_type & PNG_COLOR_MASK_COLOR) == 0;
  const auto eight = [&](png_uint_16 value) {
    return png_byte(scale_sample(value, kind.bit_depth, 8));
  };
  key = grey ? rgba_key(png_color{eight(background->gray), eight(background->gray),
                                   eight(background->gray)},
                         255)
             : rgba_key(png_color{eight(background->red), eight(background->green),
                                   eight(background->blue)},
                         255);
  return true;
}

// Frame 0's background in the plan's format, `kind` giving frame 0's own.
bool background_in(const frame_input& frame0, const frame_kind& kind, const conversion& plan,
                   png_color_16& converted) {
  png_color_16p background;
  if (png_get_bKGD(frame0.reader, frame0.info, &background) == 0) return false;
  const pixel_format& format = plan.format;
  converted = png_color_16{};
  if (format.color_type == PNG_COLOR_TYPE_PALETTE && frame0.animation != nullptr) {
    std::uint32_t key = 0;
    const int index = background_entry(frame0, kind, key) ? palette_entry(format, key) : -1;
    if (index < 0) return false;
    converted.index = png_byte(index);
  } else if (format.color_type == PNG_COLOR_TYPE_PALETTE) {
    converted.index = kind.color_type == PNG_COLOR_TYPE_PALETTE
                          ? plan.remaps[0][background->index]
                          : png_byte(plan.background_index);
  } else if (kind.color_type == PNG_COLOR_TYPE_PALETTE) {
    const png_color colour = background->index < kind.palette_entries()
                                 ? kind.palette[background->index]
                                 : png_color{0, 0, 0};
    converted.red = scale_sample(colour.red, 8, format.bit_depth);
    converted.green = scale_sample(colour.green, 8, format.bit_depth);
    converted.blue = scale_sample(colour.blue, 8, format.bit_depth);
  } else if ((kind.color_type & PNG_COLOR_MASK_COLOR) == 0) {
    const png_uint_16 grey = scale_sample(background->gray, kind.bit_depth, format.bit_depth);
    converted.gray = converted.red = converted.green = converted.blue = grey;
  } else {
    converted.red = scale_sample(background->red, kind.bit_depth, format.bit_depth);
    converted.green = scale_sample(background->green, kind.bit_depth, format.bit_depth);
    converted.blue = scale_sample(background->blue, kind.bit_depth, format.bit_depth);
  }
  // A grey strip of colour frames: their background is grey too.
  if ((format.color_type & PNG_COLOR_MASK_COLOR) == 0 &&
      (kind.color_type & PNG_COLOR_MASK_COLOR) != 0)
    converted.gray = converted.red;
  return true;
}

void convert_background(const frame_input& frame0, const frame_kind& kind, const conversion& plan,
                        png_structp writer, png_infop header_info, const char* origin) {
  png_color_16 converted;
  if (background_in(frame0, kind, plan, converted))
    png_set_bKGD(writer, header_info, &converted);
  else
    note("%s: chunk \"bKGD\" dropped: the strip's palette has no room for its colour", origin);
}

// Significant bits say how precise frame 0's samples were; they cannot speak
// for an alpha channel frame 0 did not have.
void convert_significant_bits(const frame_input& frame0, const frame_kind& kind,
                              const conversion& plan, png_structp writer, png_infop header_info,
                              const char* origin) {
  png_color_8p bits;
  if (png_get_sBIT(frame0.reader, frame0.info, &bits) == 0) return;
  const int strip_type = plan.format.color_type;
  // The stored type decides, so a frame whose transparency came from tRNS counts as having no
  // alpha channel.
  if ((strip_type & PNG_COLOR_MASK_ALPHA) != 0 && (kind.color_type & PNG_COLOR_MASK_ALPHA) == 0) {
    note("%s: chunk \"sBIT\" dropped: it cannot speak for the strip's alpha channel", origin);
    return;
  }
  // A grey frame's count is copied to red, green and blue for a colour strip; a colour frame's red
  // count serves as grey in a grey strip. Palette frames count as colour here.
  png_color_8 converted = *bits;
  if ((kind.color_type & PNG_COLOR_MASK_COLOR) == 0)
    converted.red = converted.green = converted.blue = bits->gray;
  else if ((strip_type & PNG_COLOR_MASK_COLOR) == 0)
    converted.gray = bits->red;
  png_set_sBIT(writer, header_info, &converted);
}

void convert_histogram(const frame_input& frame0, const frame_kind& kind, const conversion& plan,
                       png_structp writer, png_infop header_info, const char* origin) {
  png_uint_16p histogram;
  if (png_get_hIST(frame0.reader, frame0.info, &histogram) == 0) return;
  if (plan.format.color_type != PNG_COLOR_TYPE_PALETTE) {
    note("%s: chunk \"hIST\" dropped: the strip has no palette", origin);
    return;
  }
  png_uint_16 converted[PNG_MAX_PALETTE_LENGTH] = {};
  // Counts follow their colours; a colour the strip's palette lacks is in no pixel.
  for (int i = 0; i < kind.palette_entries(); ++i) {
    const int index = strip_entry(frame0, kind, plan, i);
    if (index >= 0) converted[index] = png_uint_16(std::min(65535, converted[index] + histogram[i]));
  }
  png_set_hIST(writer, header_info, converted);
}

// The formats among the frames, each once: an animation's frames share the
// format of all of them.
std::vector<frame_kind> formats_of(const frame_set& set, conversion& plan) {
  std::vector<frame_kind> kinds;
  std::map<const animation_source*, std::uint32_t> animations;
  plan.format_of.reserve(std::size_t(set.count));
  for (int i = 0; i < set.count; ++i) {
    const frame_input& frame = set.frames[i];
    const std::uint32_t next = std::uint32_t(kinds.size());
    const std::uint32_t index =
        frame.animation != nullptr ? animations.emplace(frame.animation, next).first->second : next;
    if (index == next) kinds.push_back(kind_of(frame));
    plan.format_of.push_back(index);
  }
  return kinds;
}

// The frames of the formats converted_frames names, in frame order.
void converted_frames_of_formats(conversion& plan) {
  std::vector<bool> converted(plan.transforms.size(), false);
  for (int f : plan.converted_frames) converted[std::size_t(f)] = true;
  plan.converted_frames.clear();
  for (std::size_t i = 0; i < plan.format_of.size(); ++i)
    if (converted[plan.format_of[i]]) plan.converted_frames.push_back(int(i));
}

}  // namespace

conversion plan_conversion(const frame_set& set) {
  conversion plan;
  const std::vector<frame_kind> kinds = formats_of(set, plan);
  plan.transforms.assign(kinds.size(), {});
  plan.frame0_color_type = kinds[0].color_type;
  plan.frame0_bit_depth = kinds[0].bit_depth;
  plan.format.color_type = kinds[0].color_type;
  plan.format.bit_depth = kinds[0].bit_depth;
  plan.needed = !set.animations.empty() || !std::all_of(kinds.begin(), kinds.end(),
                             [&](const frame_kind& kind) { return same_format(kind, kinds[0]); });
  if (!plan.needed) return plan;
  // Grey or RGB frames of one format and one transparent colour keep both.
  const bool one_key = kinds[0].keyed &&
                       std::all_of(kinds.begin(), kinds.end(), [&](const frame_kind& kind) {
                         return same_format(kind, kinds[0]);
                       });
  if (one_key) {
    plan.format.keyed = true;
    plan.format.key = kinds[0].key;
    return plan;
  }
  const bool all_palettes =
      std::all_of(kinds.begin(), kinds.end(),
                  [](const frame_kind& kind) { return kind.color_type == PNG_COLOR_TYPE_PALETTE; });
  if (all_palettes) {
    conversion merged = plan;
    const frame_input& frame0 = set.frames[0];
    std::uint32_t background = 0;
    const bool animation_background =
        frame0.animation != nullptr &&
        background_entry(frame0, kind_of_header(frame0.reader, frame0.info), background);
    if (merge_palettes(kinds, animation_background ? &background : nullptr, merged)) {
      converted_frames_of_formats(merged);
      return merged;
    }
  }
  widen(kinds, plan);
  converted_frames_of_formats(plan);
  return plan;
}

bool apply_conversion(frame_set& set, const conversion& plan) {
  for (int i = 0; i < set.count; ++i) {
    if (set.frames[i].animation != nullptr)
      set_animation_delivery(set.frames[i], plan.joined_format());
    else if (!transform_frame(set.frames[i], plan.transform_of(i))) return false;
  }
  return true;
}

std::string joined_format_text(const pixel_format& format) {
  const std::size_t entries = format.palette.size();
  if (format.color_type == PNG_COLOR_TYPE_PALETTE)
    return "in one palette of " + std::to_string(entries) + (entries == 1 ? " entry" : " entries");
  return "as " + format.description();
}

void note_conversion(const conversion& plan) {
  if (!plan.needed) return;
  const std::vector<int>& frames = plan.converted_frames;
  const std::string converted =
      frames.empty() ? "no frame's pixels changed format"
                     : "converted: " + frame_list(frames);
  inform("the strip is %s; %s", plan.format.description().c_str(), converted.c_str());
}

void note_reduction(const pixel_format& format) {
  inform("the strip is %s: its pixels need no more", format.description().c_str());
}

namespace {

// Frame 0 as it was stored, whose chunks speak of that format: a frame's
// reader reports the converted format; an animation's read its header alone.
frame_kind frame0_kind(const frame_input& frame0, const conversion& plan) {
  frame_kind kind = kind_of_header(frame0.reader, frame0.info);
  if (frame0.animation != nullptr) return kind;
  kind.color_type = plan.frame0_color_type;
  kind.bit_depth = plan.frame0_bit_depth;
  return kind;
}

}  // namespace

bool converted_background(const frame_input& frame0, const conversion& plan,
                          png_color_16& background) {
  // The position is tested first, so a bKGD that did not stand before the image data gives false
  // and leaves `background` alone.
  return frame0.source->stood_before_image_data("bKGD") &&
         background_in(frame0, frame0_kind(frame0, plan), plan, background);
}

void set_converted_chunks(const frame_input& frame0, const conversion& plan, png_structp writer,
                          png_infop header_info, const char* origin) {
  const frame_kind kind = frame0_kind(frame0, plan);
  const pixel_format& format = plan.format;
  if (format.color_type == PNG_COLOR_TYPE_PALETTE) {
    png_set_PLTE(writer, header_info, const_cast<png_colorp>(format.palette.data()),
                 int(format.palette.size()));
    if (!format.alphas.empty())
      png_set_tRNS(writer, header_info, const_cast<png_bytep>(format.alphas.data()),
                   int(format.alphas.size()), nullptr);
  }
  if (format.keyed)
    png_set_tRNS(writer, header_info, nullptr, 0, const_cast<png_color_16p>(&format.key));
  const auto stood = [&](const char* type) { return frame0.source->stood_before_image_data(type); };
  // A colour frame's palette is a suggestion, and stays so in a colour strip
  // (a palette strip's palette is its own).
  const bool suggested_palette = kind.color_type != PNG_COLOR_TYPE_PALETTE &&
                                 (format.color_type & PNG_COLOR_MASK_COLOR) != 0 &&
                                 format.color_type != PNG_COLOR_TYPE_PALETTE && stood("PLTE");
  // Taken from frame 0's header: an animation's kind holds no palette but its own format's.
  png_colorp suggestion = nullptr;
  int suggested_entries = 0;
  if (suggested_palette &&
      png_get_PLTE(frame0.reader, frame0.info, &suggestion, &suggested_entries) != 0 &&
      suggested_entries > 0) {
    png_set_PLTE(writer, header_info, suggestion, suggested_entries);
    png_uint_16p histogram;
    if (stood("hIST") && png_get_hIST(frame0.reader, frame0.info, &histogram))
      png_set_hIST(writer, header_info, histogram);
  } else if (stood("hIST")) {
    convert_histogram(frame0, kind, plan, writer, header_info, origin);
  }
  if (stood("bKGD")) convert_background(frame0, kind, plan, writer, header_info, origin);
  if (stood("sBIT"))
    convert_significant_bits(frame0, kind, plan, writer, header_info, origin);
}

}  // namespace vostrel
