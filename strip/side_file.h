// The side file for sprite-sheet loaders: the strip's frames in one of the
// layouts that game engines' atlas and spritesheet loaders read, with the
// frames' order as an animation.
#pragma once

#include "frames/frame_input.h"

#include <cstdio>
#include <string>
#include <vector>

namespace vostrel {

enum class side_file_layout {
  hash,   // "frames" is an object, each frame keyed by its name
  array,  // "frames" is an array, each frame naming itself in "filename"
};

// The layout a --json-format value names; false for any other text.
bool parse_side_file_layout(const char* text, side_file_layout& layout);

// The frames' names: each path's file name; where different paths share a
// file name, the paths (an absolute one relative to the current folder,
// unless all of them are absolute); bytes that are no UTF-8 replaced by
// U+FFFD; and where a name is still taken, "#<frame index>" appended, since
// loaders key frames by name.
std::vector<std::string> frame_names(const char* const* paths, int count);

// Writes the side file's text to `out` for the strip of `set` written to
// `strip_path`, the side file being written to `side_file_path`.
void write_side_file_text(std::FILE* out, const frame_set& set, const char* strip_path,
                          const char* side_file_path, int duration, side_file_layout layout);

}  // namespace vostrel
