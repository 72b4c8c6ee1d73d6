// The frame files a run's operands name: a file stands for itself, a folder for
// the PNG files in it, in number order.
#pragma once

#include "png/png_source.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vostrel {

// Number order: names compared in runs, a run of digits by its value (walk_2
// before walk_10), anything else byte by byte; names equal so (walk_02 and
// walk_2) in byte order.
bool number_order_less(const std::string& a, const std::string& b);

struct frame_files {
  std::vector<std::string> paths;  // every frame, in order
  std::vector<file_status> statuses;  // each frame's, as listing it found it
  // Where each run of files given one by one starts and ends in `paths`.
  std::vector<std::pair<std::size_t, std::size_t>> given_runs;
  // The folders listed, as given, and where each one's files stand in `paths`.
  std::vector<std::string> folders;
  std::vector<std::pair<std::size_t, std::size_t>> folder_runs;
  // The first frame that is the file at the output path (by any name), or -1;
  // a folder's frames never are.
  long output_frame = -1;
};

// Lists the frames of `count` operands. A folder stands for its regular files
// and links to them whose names end in ".png" in any case, hidden names
// skipped, not its subfolders, and not the file at `output_path` nor at
// `animation_path` (null when there is none), so that a strip or a preview
// written into its frames' folder is no frame the next time. False after the
// message on standard error for a folder that cannot be read or holds no such
// file.
bool list_frames(char* const* operands, int count, const char* output_path,
                 const char* animation_path, frame_files& list);

// Where files given one by one stand in plain name order, as a shell's pattern
// gives them, but not in number order, one note on standard error names the
// first pair out of number order and the ways to join them in number order.
void note_name_order(const frame_files& list);

}  // namespace vostrel
