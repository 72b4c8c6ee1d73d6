// Where a sheet's frames stand: cells in rows, left to right and then top to
// bottom, each cell a frame with its outermost rows and columns repeated
// outward (extrusion), cells apart by padding. A sheet of one row without
// padding or extrusion is a strip.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vostrel {

// What the options ask for; zero where not given.
struct sheet_request {
  std::uint32_t columns = 0;   // --columns
  std::uint64_t max_size = 0;  // --max-size, a side in pixels
  std::uint32_t padding = 0;   // --padding
  std::uint32_t extrude = 0;   // --extrude
  bool asked() const { return columns != 0 || max_size != 0 || padding != 0 || extrude != 0; }
};

struct sheet_grid {
  std::uint32_t frame_width = 0, frame_height = 0;
  std::uint32_t cells = 0;  // cells that hold a frame; the last row's others are empty
  std::uint32_t columns = 0, rows = 0;
  std::uint32_t padding = 0, extrude = 0;

  // From one cell's frame pixels to the next one's.
  std::uint64_t step_x() const { return std::uint64_t{frame_width} + 2ull * extrude + padding; }
  std::uint64_t step_y() const { return std::uint64_t{frame_height} + 2ull * extrude + padding; }
  std::uint64_t width() const { return columns == 0 ? 0 : columns * step_x() - padding; }
  std::uint64_t height() const { return rows == 0 ? 0 : rows * step_y() - padding; }
  // The top left of a cell's own pixels, inside its extrusion.
  std::uint64_t frame_x(std::uint32_t cell) const { return (cell % columns) * step_x() + extrude; }
  std::uint64_t frame_y(std::uint32_t cell) const { return (cell / columns) * step_y() + extrude; }
  // One row of adjacent frames, which the format tag describes.
  bool is_strip() const { return rows <= 1 && padding == 0 && extrude == 0; }
  // Cells that hold frames in cell row `row`.
  std::uint32_t cells_in_row(std::uint32_t row) const;
};

// The grid for `cells` frames of `width` × `height` pixels: --columns cells
// a row (never more than there are frames), or the fewest rows whose width
// stays within --max-size, and as few columns as those rows need; without
// either, one row. False when the sheet would pass --max-size in width or
// height; `fitting` then holds how many frames of this size fit in a
// max-size square at this padding and extrusion.
bool plan_sheet_grid(const sheet_request& request, std::uint32_t width, std::uint32_t height,
                     std::uint32_t cells, sheet_grid& grid, std::uint64_t& fitting);

// What row `y` of the sheet shows: row `frame_row` of the frames of cell row
// `cell_row`, or padding between cell rows.
struct sheet_row {
  std::uint32_t cell_row = 0;
  bool padding = false;
  std::uint32_t frame_row = 0;
};
sheet_row sheet_row_at(const sheet_grid& grid, std::uint64_t y);

// The bytes of one sheet row of `pixel_bits` a pixel.
std::size_t sheet_row_bytes(const sheet_grid& grid, int pixel_bits);

// Lays out the frames of one cell row, joined side by side in `joined` (the
// row `cells` frames give, frame_width pixels each, as PNG packs them), as a
// row of the sheet in `out` (sheet_row_bytes): each frame extruded, zero bits
// in the padding and the empty cells.
void shape_sheet_row(const sheet_grid& grid, int pixel_bits, std::uint32_t cells,
                     const unsigned char* joined, unsigned char* out);

}  // namespace vostrel
