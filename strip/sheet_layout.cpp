#include "strip/sheet_layout.h"

#include "png/row_bits.h"

#include <cstring>

namespace vostrel {

namespace {

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// How many steps of `step` fit in `side`, the padding after the last one left out.
std::uint64_t steps_within(std::uint64_t side, std::uint64_t step, std::uint32_t padding) {
  return (side + padding) / step;
}

}  // namespace

std::uint32_t sheet_grid::cells_in_row(std::uint32_t row) const {
  const std::uint64_t first = std::uint64_t{row} * columns;
  if (first >= cells) return 0;
  return cells - first < columns ? std::uint32_t(cells - first) : columns;
}

bool plan_sheet_grid(const sheet_request& request, std::uint32_t width, std::uint32_t height,
                     std::uint32_t cells, sheet_grid& grid, std::uint64_t& fitting) {
  grid = sheet_grid{};
  grid.frame_width = width;
  grid.frame_height = height;
  grid.cells = cells;
  grid.padding = request.padding;
  grid.extrude = request.extrude;
  fitting = 0;
  if (cells == 0) return true;
  const std::uint64_t across =
      request.max_size == 0 ? 0 : steps_within(request.max_size, grid.step_x(), grid.padding);
  std::uint64_t columns = cells;
  if (request.columns != 0) {
    columns = request.columns < cells ? request.columns : cells;
  } else if (request.max_size != 0 && across != 0) {
    columns = ceil_div(cells, ceil_div(cells, across));
  }
  grid.columns = std::uint32_t(columns);
  grid.rows = std::uint32_t(ceil_div(cells, columns));
  if (request.max_size == 0) return true;
  if (grid.width() <= request.max_size && grid.height() <= request.max_size) return true;
  fitting = across * steps_within(request.max_size, grid.step_y(), grid.padding);
  return false;
}

sheet_row sheet_row_at(const sheet_grid& grid, std::uint64_t y) {
  sheet_row row;
  const std::uint64_t step = grid.step_y();
  row.cell_row = std::uint32_t(y / step);
  const std::uint64_t within = y % step;
  const std::uint64_t framed = std::uint64_t{grid.frame_height} + 2ull * grid.extrude;
  if (within >= framed) {
    row.padding = true;
    return row;
  }
  // The extrusion repeats the frame's first row above it and its last below.
  const std::uint64_t inside = within < grid.extrude ? 0 : within - grid.extrude;
  row.frame_row = std::uint32_t(inside < grid.frame_height ? inside : grid.frame_height - 1);
  return row;
}

std::size_t sheet_row_bytes(const sheet_grid& grid, int pixel_bits) {
  return std::size_t((grid.width() * unsigned(pixel_bits) + 7) / 8);
}

namespace {

// Copies `count` pixels from pixel `from` of `in` to pixel `to` of `out`, in
// a row laid out from left to right whose bits from `to` on are zero.
void copy_pixels(const unsigned char* in, std::uint64_t from, unsigned char* out, std::uint64_t to,
                 std::uint64_t count, int bits) {
  if (bits % 8 == 0) {
    const std::size_t bytes = std::size_t(bits / 8);
    std::memcpy(out + to * bytes, in + from * bytes, std::size_t(count) * bytes);
    return;
  }
  for (std::uint64_t k = 0; k < count; ++k)
    put_packed_value(out, (to + k) * unsigned(bits), bits,
                     packed_value(in, (from + k) * unsigned(bits), bits));
}

}  // namespace

void shape_sheet_row(const sheet_grid& grid, int pixel_bits, std::uint32_t cells,
                     const unsigned char* joined, unsigned char* out) {
  std::memset(out, 0, sheet_row_bytes(grid, pixel_bits));
  const std::uint64_t w = grid.frame_width, e = grid.extrude;
  for (std::uint32_t k = 0; k < cells; ++k) {
    const std::uint64_t from = k * w, to = k * grid.step_x();
    // Left to right: the left extrusion, the frame, the right extrusion.
    for (std::uint64_t i = 0; i < e; ++i) copy_pixels(joined, from, out, to + i, 1, pixel_bits);
    copy_pixels(joined, from, out, to + e, w, pixel_bits);
    for (std::uint64_t i = 0; i < e; ++i)
      copy_pixels(joined, from + w - 1, out, to + e + w + i, 1, pixel_bits);
  }
}

}  // namespace vostrel
