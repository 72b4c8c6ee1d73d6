// Animated files (APNG, GIF) as frame sources: each stands for all its frames,
// composited, held in the run's frame store, and handed out as pixel rows in
// the strip's format.
#pragma once

#include "frames/frame_input.h"
#include "png/pixel_format.h"

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vostrel {

enum class source_kind { png, apng, gif };

// What a file's content says it is; a file that cannot be read is left to the
// PNG reader, which says why.
source_kind sniff_source(const char* path);
// The same for a file opened with png_source::open_any, looked at in place:
// the reader that decodes a PNG goes on from the bytes already read.
source_kind sniff_source(png_source& source);

// A rectangle of a composited frame, kept in the store: where the frame may
// differ from the frame before it.
struct animation_patch {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  std::uint64_t offset = 0;  // its rows, one after the other, in the store
};

// One animated file: what each frame changes, kept in the store, their
// delays, and the smallest format that holds all of them exactly. A frame is
// the canvas before it (the empty canvas for frame 0) with its patches put on:
// the store grows with what the frames change, not with the canvas.
struct animation_source {
  std::string path;
  std::uint32_t width = 0, height = 0;
  int canvas_depth = 8;  // of the composited RGBA pixels stored
  std::vector<animation_patch> patches;
  std::vector<std::uint32_t> patches_end;  // frame k's patches end here
  std::vector<double> delays_ms;

  // The frames' format, as a PNG would hold it; a grey or RGB file's colour
  // key is kept where it holds the transparency.
  pixel_format format{PNG_COLOR_TYPE_RGB_ALPHA, 8};
  // The format the frames' rows are handed out in.
  pixel_format delivered;
  // The file's own format held every frame: its header chunks speak for them.
  bool own_format = false;
  bool from_gif = false;  // a GIF file: every pixel opaque or fully transparent
  colour_lookup index_of;  // RGBA to palette index

  frame_store* store = nullptr;
  std::vector<unsigned char> scratch;  // rows read back from the store's file
  // The canvas rows handed out last: rows [shown_row, shown_row + shown_rows)
  // of frame shown_frame (-1: the empty canvas). Frames are read in order, so
  // each batch of rows puts on every frame's patches once.
  std::vector<unsigned char> shown;
  std::int64_t shown_frame = -1;
  std::uint32_t shown_row = 0, shown_rows = 0;

  std::size_t frame_count() const { return patches_end.size(); }
  std::size_t pixel_bytes() const { return canvas_depth == 16 ? 8 : 4; }
  std::size_t canvas_row_bytes() const { return std::size_t{width} * pixel_bytes(); }
};

// The colour key of a composited 8-bit RGBA pixel.
inline std::uint32_t pixel_key(const unsigned char* p) { return rgba_key(p[0], p[1], p[2], p[3]); }

// Reads the animation at `path` (the input in place `input`), stores its
// frames and adds them to the set, each `repeats` times as `how` asks. Frame
// 0 of the set also gets a reader of the file's header chunks. False after
// the message.
bool load_animation(frame_set& set, const char* path, source_kind kind,
                    const frame_loading& how);

// The rows an animation frame hands out: the strip's format, its palette
// indices one to a byte where `rows` is unpacked (the palette is not needed).
void set_animation_delivery(frame_input& frame, const pixel_format& rows);
bool read_animation_rows(frame_input& frame, png_bytep place, std::size_t stride,
                         png_uint_32 count);

// The colours a GIF of the strip would need, where the frames alone tell:
// every frame from an animation whose colours the loading counted (a palette
// of the colours seen, or a GIF file's more than 256).
struct known_colours {
  bool known = false;
  std::uint64_t count = 0;  // the colours, transparent counting as one
  bool more = false;        // more than 256, not all counted
  bool transparent = false;
  bool partly_transparent = false;
};
known_colours colours_of_animations(const frame_set& set);

// `auto` and the notes on delays, once every frame is loaded. False after the
// message.
bool settle_duration(const frame_set& set, const frame_loading& how, int& duration);

// Below this, a common divisor of delays is more likely rounding than pace,
// and would multiply the frames many times over.
constexpr int minimum_timed_auto_ms = 10;

// `--timed auto`, before the frames are loaded: the greatest common divisor
// of the animations' delays (in whole milliseconds, delays of 0 aside), read
// from the animations among the `count` files, so that every frame keeps its
// pace. False after the message: no animation, or a divisor under
// minimum_timed_auto_ms.
bool timed_auto_duration(char* const* paths, int count, int& duration);

}  // namespace vostrel
