// Frames that differ in bit depth, colour type, palette, transparency or
// interlacing, joined in one format that holds every frame's pixels exactly.
#pragma once

#include "frames/frame_input.h"
#include "png/pixel_format.h"

#include <png.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vostrel {

struct conversion {
  // False: the frames agree and are joined as they are stored.
  bool needed = false;
  // The strip's format.
  pixel_format format;
  // A palette strip: the frames' indices come one to a byte, each frame's
  // turned into the strip's by its table.
  bool remapped = false;
  // One table and transformation for each format among the frames: every
  // frame of an animation (its --timed copies too) shares one, a PNG frame
  // has its own. Frame 0's is the first.
  std::vector<std::array<png_byte, 256>> remaps;
  std::vector<frame_transform> transforms;
  std::vector<std::uint32_t> format_of;  // frame i's entry in both; none: its own
  std::vector<int> converted_frames;

  std::size_t format_index(int frame) const {
    return format_of.empty() ? std::size_t(frame) : format_of[std::size_t(frame)];
  }
  const std::array<png_byte, 256>& remap_of(int frame) const { return remaps[format_index(frame)]; }
  const frame_transform& transform_of(int frame) const {
    return transforms[format_index(frame)];
  }
  // The frames' rows as they come and are joined: the strip's format,
  // remapped indices one to a byte (without the palette, which the rows do
  // not need).
  pixel_format joined_format() const {
    pixel_format rows;
    rows.color_type = format.color_type;
    rows.bit_depth = format.bit_depth;
    rows.unpacked = remapped;
    return rows;
  }
  // Frame 0's own format: its reader reports the converted one.
  int frame0_color_type = 0;
  int frame0_bit_depth = 0;
  // A palette strip of colour frames: the entry of frame 0's background.
  int background_index = 0;
};

// The format for the frames of `set`: their own where they agree in header,
// palette and transparency; else one palette holding every palette's entries
// where that fits in 256; else the smallest grey or RGB format, with alpha
// and 16 bits where any frame needs them.
conversion plan_conversion(const frame_set& set);

// Sets the plan's transformations on every frame. False after the message.
bool apply_conversion(frame_set& set, const conversion& plan);

// One note on standard error: the strip's format and the frames converted.
void note_conversion(const conversion& plan);

// The strip's format as a note gives it after "joined": "in one palette of
// 20 entries", "as RGBA, 8 bits per sample".
std::string joined_format_text(const pixel_format& format);

// One note on standard error: the smaller format the strip's pixels fit.
void note_reduction(const pixel_format& format);

// Frame 0's background in the plan's format; false when it has none.
bool converted_background(const frame_input& frame0, const conversion& plan,
                          png_color_16& background);

// Frame 0's palette, transparency, histogram, background and significant
// bits in the strip's format, where they can be; notes for those dropped.
// Runs on the writer, after the header is set.
void set_converted_chunks(const frame_input& frame0, const conversion& plan, png_structp writer,
                          png_infop header_info, const char* origin);

}  // namespace vostrel
