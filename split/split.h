// Cutting a strip back into its frames, and what its format tag says.
#pragma once

#include "os/worker_pool.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vostrel {

// Where a sheet's frames stand, when something else than a format tag says
// so: the rectangles of a side file, a grid of cells, or one row of frames.
struct sheet_cutting {
  const char* json_path = nullptr;  // --json: the side file's rectangles
  const char* cell = nullptr;       // --cell WxH, with padding, margin and count
  std::uint64_t padding = 0;
  std::uint64_t margin = 0;
  std::uint64_t count = 0;   // at most this many cells; 0: all that fit
  std::uint64_t frames = 0;  // --frames N: one row of N frames of the image's width / N
  bool given() const { return json_path != nullptr || cell != nullptr || frames != 0; }
};

struct split_request {
  const char* strip_path = nullptr;
  const char* output_prefix = nullptr;  // frame i goes to PREFIX + i + ".png"; none: no frames
  const char* animation_path = nullptr;  // the animated preview, if one is asked for
  int optimize = 1;                     // -O: how the frames are compressed
  bool force = false;                    // files at the frames' or the animation's paths replaced
  int threads = 1;                       // the run's threads; the bytes never depend on them
  worker_pool* pool = nullptr;           // the run's, of `threads` threads; none: one of its own
  sheet_cutting sheet = {};              // given: the frames stand where it says, tag or none
};

// How much a split may hold at once.
struct split_limits {
  // A strip whose raw image is no larger is decoded whole, and its frames are
  // written one after the other. A larger one is read in passes over its rows,
  // each writing a group of frames at once.
  std::uint64_t whole_image_bytes = std::uint64_t{16} << 20;
  // A group has at most this many frames, and their writers (a deflate state
  // and four rows each) stay within the budget, though a group has one frame
  // at least.
  int group_frames = 32;
  std::size_t group_writers_bytes = std::size_t{12} << 20;
  // Frames written while the strip is decoded whole, on more threads: as many
  // as their writers fit this budget, at most streamed_frames. Their rows stay
  // in the image, so the writers are all they add; more of them than a pass
  // has keep the threads busy while one thread decodes.
  int streamed_frames = 64;
  std::size_t streamed_writers_bytes = std::size_t{24} << 20;
  // Frames through the band encoder: a group has the frames whose bands in
  // flight, two each with their filtered rows and output, stay within this,
  // though one frame at least, and no more than group_frames.
  std::uint64_t group_bands_bytes = std::uint64_t{64} << 20;
};

// Writes every frame of the strip (and its animated preview) under a temporary
// name beside its path, and moves them into place once all are complete;
// refuses at once frames that the file system of their folder has too few free
// files or bytes for. Prints the progress lines and, on failure, one message;
// returns true once every frame is in place.
bool split_strip(const split_request& request, const split_limits& limits = {});

// Cuts the frames `request.sheet` places, reading the sheet's rows once in
// order: the frames whose rows a row holds are written together. A frame
// whose side file name is a frame file's name (split/sheet_cuts.h) goes to
// that name in the prefix's folder, any other to the prefix and its number.
// All or nothing as split_strip; a frame outside the image is refused first.
bool split_sheet(const split_request& request);

// Prints the strip's duration, frame width, frame height and frame count, one
// line each, reading nothing but its header section. False after the message.
bool print_strip_info(const char* strip_path);

// The name of frame `index` of `count`: the prefix, the index zero-padded to
// the digits of count - 1 (at least two), ".png".
std::string frame_path(const char* prefix, std::uint32_t index, std::uint32_t count);

}  // namespace vostrel
