// Where a sheet's frames stand, for cutting it: the rectangles its side file
// gives (vostrel's, or a packer's in the same JSON), or a uniform grid of
// cells.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vostrel {

struct frame_cut {
  std::uint64_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::string name;  // the side file's name for the frame; empty for a cell
};

// The frames of the side file at `path`, hash or array layout, in the file's
// order. False after a message that names the file: it cannot be read, is
// no JSON, holds no "frames", or a frame has no whole rectangle, is rotated
// or is trimmed (the first such frame named).
bool read_side_file_cuts(const char* path, std::vector<frame_cut>& cuts);

// A uniform grid: cells of width × height, `margin` pixels around the grid
// and `padding` between cells, row by row; at most `count` cells (0: as many
// as the image holds).
struct cell_grid {
  std::uint32_t width = 0, height = 0;
  std::uint32_t padding = 0, margin = 0;
  std::uint64_t count = 0;
};

// "WxH", both whole numbers from 1; false for anything else.
bool parse_cell_size(const char* text, cell_grid& grid);

// The cells of `grid` in an image of `image_width` × `image_height`.
std::vector<frame_cut> cells_of(const cell_grid& grid, std::uint64_t image_width,
                                std::uint64_t image_height);

// The first cut that does not lie inside the image, or -1.
long first_cut_outside(const std::vector<frame_cut>& cuts, std::uint64_t image_width,
                       std::uint64_t image_height);

// Whether `name` can name a frame file as it stands: a PNG file name (ending
// in ".png" in any case) without folders, control bytes or a leading dot.
bool names_a_frame_file(const std::string& name);

}  // namespace vostrel
