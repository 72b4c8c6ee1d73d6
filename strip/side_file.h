// The side file for sprite-sheet loaders: the strip's frames in one of the
// layouts that game engines' atlas and spritesheet loaders read, with the
// frames' order as an animation.
#pragma once

#include "frames/frame_input.h"
#include "strip/sheet_description.h"

#include <cstdio>
#include <string>
#include <vector>

namespace vostrel {

enum class side_file_layout {
  hash,      // "frames" is an object, each frame keyed by its name
  array,     // "frames" is an array, each frame naming itself in "filename"
  aseprite,  // "frames" is an object keyed by frame index, as sprite editors write it
};

// The layout a --json-format value names; false for any other text.
bool parse_side_file_layout(const char* text, side_file_layout& layout);

// The frames' names: each path's file name; where different paths share a
// file name, the paths (an absolute one relative to the current folder,
// unless all of them are absolute); bytes that are no UTF-8 replaced by
// U+FFFD; and where a name is still taken, "#<frame index>" appended, since
// loaders key frames by name.
std::vector<std::string> frame_names(const char* const* paths, int count);

// The text with U+FFFD for every byte that is no UTF-8, as the JSON library
// replaces them when it writes.
std::string valid_utf8(const std::string& text);

// The name of the animation the strip at `strip_path` holds: its file name
// without ".png".
std::string animation_name(const char* strip_path);

// The image as a loader that resolves it from the folder of `from_path` finds it.
std::string image_path(const char* image, const char* from_path);

// Writes the side file's text to `out` for `sheet`, the image written to
// `image`, the side file to `side_file_path`.
void write_side_file_text(std::FILE* out, const sheet_description& sheet, const char* image,
                          const char* side_file_path, side_file_layout layout);

// Whether the side file at `side_file_path` is one vostrel wrote for the
// image at `image`: its "meta" names the app and that image. Reads the end
// of the file only, where the meta stands.
bool side_file_describes(const char* side_file_path, const char* image);

}  // namespace vostrel
