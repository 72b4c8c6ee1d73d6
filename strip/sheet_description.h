// What a strip or sheet holds, as its side file and stylesheet describe it:
// the grid, every frame by name with its cell and duration, and the named
// animations, each a run of those frames. Several frames may share a cell.
#pragma once

#include "strip/sheet_layout.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vostrel {

struct sheet_animation {
  std::string name;
  std::uint32_t first = 0;  // frames [first, first + count) of the description
  std::uint32_t count = 0;
};

struct sheet_description {
  sheet_grid grid;
  std::vector<std::string> frame_names;  // in the side file's order
  std::vector<std::uint32_t> frame_cells;
  std::vector<int> durations;  // in milliseconds
  std::vector<sheet_animation> animations;
};

}  // namespace vostrel
