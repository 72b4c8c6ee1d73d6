// A run's frames in cells: one row of them, each frame in its own (a strip,
// which the format tag describes), or rows of cells in which frames alike
// share one (a sheet, which only its side file describes).
#pragma once

#include "frames/frame_input.h"
#include "strip/convert.h"
#include "strip/row_assembly.h"
#include "strip/sheet_description.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vostrel {

struct strip_request;

// Each frame's cell, and the first frame of each cell.
struct frame_cells {
  std::vector<std::uint32_t> cell_of;
  std::vector<int> cell_frames;
};

// Frames that show the same pixels share a cell: the same file given again
// (by any name), files of the same bytes, an animation frame repeated to keep
// its delay, or one that changes nothing. With `alike` false, every frame
// has a cell of its own.
frame_cells cells_of_frames(const frame_set& set, bool alike);

// The layout the request asks for: a strip, or a sheet of rows within
// --columns and --max-size. False after the message where the frames do not
// fit --max-size, where the image would be too large, or where a sheet would
// have no side file or stylesheet to describe it.
bool plan_layout(const strip_request& request, const frame_set& set, const conversion& joined,
                 strip_layout& layout, frame_cells& cells);

// What the side file and the stylesheet say of the image: its frames in
// order, named, each with its cell and duration, and the run's animations.
// A sheet lists an animation frame repeated to keep its delay once, as long
// as its repeats; a strip keeps every repeat.
sheet_description describe_layout(const strip_request& request, const frame_set& set,
                                  const strip_layout& layout, const frame_cells& cells);

}  // namespace vostrel
