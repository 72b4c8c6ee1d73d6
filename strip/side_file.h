// The side file for sprite-sheet loaders: the strip's frames in the "JSON
// array" layout that game engines' atlas and spritesheet loaders read.
#pragma once

#include "frames/frame_input.h"

#include <string>

namespace vostrel {

// The side file's text for the strip of `set` written to `strip_path`.
// Frames are named by their paths as given; a path given again gets
// "#<frame index>" appended, since loaders key frames by name.
std::string side_file_text(const frame_set& set, const char* strip_path, int duration);

}  // namespace vostrel
