// Frame input: opening each frame, header agreement, rows, trailing chunks.
#pragma once

#include "png/held_messages.h"
#include "png/png_handle.h"
#include "png/png_memory.h"
#include "png/png_reading.h"
#include "png/png_source.h"
#include "frames/frame_store.h"

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace vostrel {

using frame_header = image_header;

struct animation_source;

// One frame. Owns its file and its libpng reader; the destructor releases
// both, on every path. Frame 0's reader, which lives as long as the set, has
// a `trailer_info`: every frame's chunks after its image data, in frame
// order (texts, and the first time stamp: libpng warns about later ones).
struct frame_input : png_reader {
  const char* path = nullptr;
  // The file, while rows or chunks remain to be read from it; frame 0 keeps
  // the record of its chunks for the strip's metadata.
  std::unique_ptr<png_source> source;
  // The frame decoded whole: small frames when they are loaded (a reader
  // holds more than their pixels), interlaced ones before the strip is
  // written (their rows only exist after all seven passes).
  std::unique_ptr<png_byte[]> image;
  std::size_t row_bytes = 0;
  png_uint_32 next_row = 0;
  // Decoding at load failed: reported where reading the rows would have.
  bool load_failed = false;
  // Past the run's bound on open files: the file is closed between reads and
  // opened again for each, its reader's state kept.
  bool transient = false;
  // Of a second reading: libpng's warnings on its reader go unsaid.
  bool quiet = false;
  bool trailer_read = false;
  // The set's trailer holds this frame's texts up to this entry.
  int trailer_texts_end = 0;
  // The number of palette entries, and whether palette or transparency
  // differ from frame 0's.
  int palette_entries = 0;
  bool other_palette = false;
  // A frame composited from an animation: its pixels come from the set's
  // store, handed out in the format the animation delivers.
  animation_source* animation = nullptr;
  std::uint32_t animation_frame = 0;

  frame_input() = default;
  frame_input(const frame_input&) = delete;
  frame_input& operator=(const frame_input&) = delete;
};

// The frames of a run and what they share.
struct frame_set {
  chunk_memory memory;
  std::deque<frame_input> frames;
  int count = 0;
  bool converting = false;
  // A second reading of the frames: no progress lines, no libpng warnings,
  // and the files the first reading holds open are not its own to use.
  bool quiet = false;
  long files_held_elsewhere = 0;
  // Palette frames joined as converting joins them because their palettes or
  // transparency differ: their headers still agree in all seven values.
  bool palettes_joined = false;
  // Palette frames that differ keep their indices: asked for, or because this
  // frame, read once already, cannot be read again (null when asked for).
  bool indices_kept = false;
  const char* read_once = nullptr;
  // Frames whose progress line the set's first reading printed.
  int progress_said = 0;
  frame_header reference_header;  // frame 0's
  // Frames that keep their file open from loading to their last row: fewer
  // than the descriptors the run may use for its frames.
  long open_file_budget = 0;
  long files_open = 0;
  // The animations among the sources, and their composited frames.
  std::vector<std::unique_ptr<animation_source>> animations;
  frame_store store;
  std::vector<unsigned char> store_scratch;

  frame_set() = default;
  frame_set(const frame_set&) = delete;
  frame_set& operator=(const frame_set&) = delete;
};

struct frame_loading {
  bool converting = false;
  // The duration in milliseconds; 0 for `auto`, the animations' own.
  int duration = 0;
  // Each animation frame repeated to keep its delay at the duration.
  bool timed = false;
  // Palette frames whose palette or transparency differs from frame 0's keep
  // their indices as stored, shown in frame 0's colours.
  bool keep_indices = false;
  // Composited frames past the memory budget go to a file beside it.
  const char* output_path = nullptr;
  // The frames' statuses as found when they were listed, or null.
  const file_status* statuses = nullptr;
};

// Loads the frames of the `count` files named by `paths` in order, each file
// after its progress line; an animated file (APNG, GIF) gives all its frames.
// The first failure prints its message and ends the loading; past a frame
// whose header disagrees with frame 0's, only the later frames' headers are
// read, so that one line a value names every differing frame. Later frames
// must agree with frame 0's header: in all seven values, or, when
// converting (as every run with an animation does), in width and height, and
// then every frame stays open at the start of its image data, so that
// libpng's transformations can be set once all frames are known. However
// many frames stay open, no more files than the soft limit allows are open
// at once. Palette frames whose palette or transparency differs from frame
// 0's are loaded as converting loads them (the files read so far are read
// again), unless `how` keeps their indices or a file read so far cannot be
// read twice.
bool load_frames(frame_set& set, char* const* paths, int count, const frame_loading& how);

// libpng's own transformations that turn a frame's rows into another format.
struct frame_transform {
  bool palette_to_rgb = false;
  bool grey_to_8_bits = false;  // 1, 2 and 4 bits scaled exactly
  bool transparency_to_alpha = false;
  bool add_alpha = false;       // opaque
  bool grey_to_rgb = false;
  bool to_16_bits = false;      // each sample times 257
  bool unpack = false;          // palette indices one to a byte
};

// Sets `transform` and the interlace handling on a frame still standing at
// its image data; its rows then come in the new format. False, after the
// message, when libpng refused.
bool transform_frame(frame_input& frame, const frame_transform& transform);

// Decodes an interlaced frame whole so that its rows can be handed out in order.
// Returns false after printing a message.
bool decode_interlaced_frame(frame_input& frame);

// Reads the frame's next `count` raw rows (row_bytes bytes each) to `place`,
// `place` + `stride` and so on. False, after its message, when libpng failed.
bool read_frame_rows(frame_input& frame, png_bytep place, std::size_t stride, png_uint_32 count);

// As read_frame_rows, but prints nothing: libpng's error and warnings go to
// `held`, the caller says "libpng read error" when it returns false. Not for
// a frame that gives its file back between batches (transient): reopening
// it may fail with a message of its own.
bool read_frame_rows_holding(frame_input& frame, png_bytep place, std::size_t stride,
                             png_uint_32 count, held_messages& held);

// After its last row: reads the frame's trailing chunks into the set's
// record, then releases its file and decoder (frame 0 keeps its reader, the
// source of the strip's metadata).
bool finish_frame(frame_set& set, int index);

}  // namespace vostrel
