// The named animations a run's inputs make: each folder's frames, each
// animation file's, and each run of single files given one by one.
#pragma once

#include "frames/frame_files.h"
#include "frames/frame_input.h"
#include "strip/sheet_description.h"

#include <vector>

namespace vostrel {

// The animations among the frames of `set`, listed as `list`, in frame
// order: a folder's by the folder's name, an animation file's by its name
// without extension, a run of single PNG files by the strip's name at
// `strip_path`; names made distinct with "#2", "#3", …. Where every frame
// forms one group, that one animation is named after the strip.
std::vector<sheet_animation> animation_groups(const frame_files& list, const frame_set& set,
                                              const char* strip_path);

}  // namespace vostrel
