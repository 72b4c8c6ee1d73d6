// A strip's frames as a GIF, where a GIF holds them exactly: one colour table
// of at most 256 entries, at most one of them fully transparent, nothing
// partly transparent, at most 8 bits a sample.
#pragma once

#include "animation/frame_changes.h"
#include "animation/strip_image.h"
#include "os/output_files.h"

#include <png.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace vostrel {

// One colour table for the strip's pixels, which are indexed into it a frame
// rectangle at a time as the GIF is written: no indexed copy of the strip.
struct gif_frames {
  std::vector<png_color> colours;
  int transparent = -1;  // the entry of fully transparent pixels, if any
  std::unordered_map<std::uint32_t, png_byte> entries;  // by the opaque colour's key
  const strip_image* image = nullptr;  // the strip's pixels, held or supplied
};

// What a GIF refuses that the header shows: samples of 16 bits, frames wider
// or taller than a GIF's 65535 pixels. False after the message, which names
// `strip_name` and the way out.
bool gif_header_fits(int bit_depth, png_uint_32 frame_width, png_uint_32 height,
                     const char* strip_name);

// Whether one colour table holds `count` colours (more than 256 where `more`
// says so), transparent counting as one, and none partly transparent. False
// after the message naming the first cause, as index_for_gif finds it.
bool gif_colours_fit(std::uint64_t count, bool more, bool transparent, bool partly_transparent,
                     const char* strip_name);

// Fits every pixel into one colour table, its entries in the order the
// colours are first met row by row. `image` must outlive `frames`. False after
// the message naming the first cause a GIF cannot hold the strip exactly: a
// partly transparent pixel, or more than 256 colours (with their count).
bool index_for_gif(const strip_image& image, const char* strip_name, gif_frames& frames);

// A GIF counts delays in hundredths of a second: the duration rounded to
// them, at least 1, with a note where that changes it or where browsers would
// show it slower. `path` names the GIF in the note.
int gif_delay(std::uint32_t duration_ms, const char* path);

// Each frame's rectangle and what becomes of it after it is shown.
struct gif_frame_plan {
  frame_region region;
  int disposal = 1;  // 1 leaves the frame in place, 2 clears its rectangle
};

// Frame 0 whole, then for each later frame the smallest rectangle that makes
// the canvas that frame. GIF draws transparent pixels as holes, so where a
// pixel turns transparent, the frame before clears its rectangle (disposal 2,
// as browsers do it: to transparent), grown to take that pixel in.
// False after the message, where the frames could not be rebuilt.
bool plan_gif_frames(const gif_frames& frames, std::vector<gif_frame_plan>& plans);

// Writes the GIF, looping forever, every frame shown for `delay` hundredths.
// At -O `level` 2 and up, a later frame's pixels that the canvas before it
// already shows may be written as a transparent entry where one is free (the
// strip's own, else one no pixel the frame draws takes, in a full table
// doubled where that pays), whichever way makes the frame smallest; at 0
// and 1 every pixel with its colour. False after the message.
bool write_gif(const gif_frames& frames, int delay, pending_output& output,
               int level = 1);

}  // namespace vostrel
