/*
 * Builds the rows of a strip or sheet from the rows of its frames. A layout is computed first and
 * fixes where each frame's bits fall. Before any rows are asked for, prepare_frames sets the
 * conversions and decodes interlaced frames whole. Calls to image_rows::next then pull batches
 * through band_reader, which reads frames into their own columns of a joined row, on one thread or
 * several. A strip's joined rows go straight to the caller, while a sheet's pass through a second
 * buffer and a list of which row to hand out next. The counts asked for must add up exactly to the
 * image height, because the batch that ends it also finishes the frames.
 */
#include "strip/row_assembly.h"

#include "frames/animation_source.h"
#include "os/messages.h"
#include "png/row_bits.h"
#include "strip/strip.h"

#include <cstring>

namespace vostrel {

int stored_pixel_bits(const conversion& plan) {
  // Remapped palette indices come one to a byte; the writer packs them.
  return plan.joined_format().pixel_bits();
}

strip_layout plan_strip(const conversion& plan, const sheet_grid& grid,
                        std::vector<int> cell_frames, std::vector<std::uint32_t> frame_cell) {
  strip_layout layout;
  layout.grid = grid;
  layout.cell_frames = std::move(cell_frames);
  layout.frame_cell = std::move(frame_cell);
  layout.width = grid.width();
  layout.height = grid.height();
  const std::uint64_t pixel_bits = std::uint64_t(stored_pixel_bits(plan));
  layout.frame_row_bits = std::uint64_t{grid.frame_width} * pixel_bits;
  // Frames 5 pixels wide at 2 bits take 10 bits a row, so the second one starts inside a byte and
  // the rows must be joined bit by bit. Three of them make 30 bits, rounded up to 4 joined bytes.
  layout.packed = layout.frame_row_bits % 8 != 0;
  const std::uint64_t row_bytes = (layout.width * pixel_bits + 7) / 8;
  const std::uint64_t joined_bytes = (layout.frame_row_bits * grid.columns + 7) / 8;
  // libpng adds a filter byte to every row it buffers.
  if (layout.width > PNG_UINT_31_MAX || layout.height > PNG_UINT_31_MAX ||
      row_bytes >= PNG_SIZE_MAX)
    return strip_layout{};
  layout.row_bytes = static_cast<std::size_t>(row_bytes);
  layout.joined_row_bytes = static_cast<std::size_t>(joined_bytes);
  return layout;
}

strip_layout plan_strip(const conversion& plan, const frame_set& set) {
  sheet_grid grid;
  std::uint64_t fitting = 0;
  plan_sheet_grid(sheet_request{}, set.reference_header.width, set.reference_header.height,
                  std::uint32_t(set.count), grid, fitting);
  std::vector<int> cells(std::size_t(set.count));
  std::vector<std::uint32_t> frame_cell(std::size_t(set.count));
  for (int i = 0; i < set.count; ++i) cells[std::size_t(i)] = i, frame_cell[std::size_t(i)] = std::uint32_t(i);
  return plan_strip(plan, grid, std::move(cells), std::move(frame_cell));
}

// Works in place on `width` bytes of each row; a larger `stride` steps over the other frames'
// columns. Each row must pass through once only, since a second pass would look up indices that
// are already the strip's.
void remap_indices(png_bytep rows, std::size_t stride, std::size_t width, png_uint_32 count,
                   const std::array<png_byte, 256>& remap) {
  for (png_uint_32 k = 0; k < count; ++k, rows += stride)
    for (std::size_t x = 0; x < width; ++x) rows[x] = remap[rows[x]];
}

namespace {

// Reads the next `count` rows of the frames of cells [first, end) into
// `joined_rows`, one row of them after the other; `scratch` holds `count`
// frame rows. In the last batch each frame then delivers its trailing
// chunks, in frame order, and is released at once, so that the next frame's
// decoder can reuse its memory.
bool join_rows(frame_set& set, const strip_layout& layout, const conversion& plan, int first,
               int end, png_uint_32 count, png_bytep joined_rows, png_bytep scratch, bool last) {
  const std::size_t stride = layout.joined_row_bytes;
  // The frames need not fill the last byte: 30 bits in 4 bytes leave 2 that no frame writes, and
  // these must not keep what an earlier batch left there.
  if (layout.packed) std::memset(joined_rows, 0, stride * count);
  std::size_t offset = 0;  // where the cell's frame begins in a joined row
  for (int cell = first; cell < end; ++cell) {
    const int i = layout.cell_frames[std::size_t(cell)];
    frame_input& frame = set.frames[i];
    if (!layout.packed) {
      if (!read_frame_rows(frame, joined_rows + offset, stride, count)) return false;
      if (plan.remapped)
        remap_indices(joined_rows + offset, stride, frame.row_bytes, count, plan.remap_of(i));
    } else {
      if (!read_frame_rows(frame, scratch, frame.row_bytes, count)) return false;
      // Bit positions count from the first cell of this call, not of the sheet: with 10-bit frame
      // rows the third cell starts at bit 20.
      for (png_uint_32 k = 0; k < count; ++k)
        append_bits(joined_rows + k * stride, layout.frame_row_bits * std::uint64_t(cell - first),
                    scratch + k * frame.row_bytes, layout.frame_row_bits);
    }
    offset += frame.row_bytes;
    if (last && !finish_frame(set, i)) return read_failed();
  }
  return true;
}

// Runs on a worker thread and touches only its own group's frames, columns and `held_ends`
// entries. It prints nothing and stops at its first failed frame, leaving the caller to report it.
void read_group(frame_group& group) {
  std::size_t offset = group.offset;
  const std::size_t stride = group.layout->joined_row_bytes;
  for (int cell = group.first; cell < group.end; ++cell) {
    const int i = group.layout->cell_frames[std::size_t(cell)];
    frame_input& frame = group.set->frames[i];
    const bool read = read_frame_rows_holding(frame, group.joined_rows + offset, stride,
                                              group.count, group.held);
    // Set before the failure is looked at, so that the failed frame's own lines can still be
    // printed.
    group.held_ends[cell] = group.held.length;
    if (!read) {
      group.failed = true;
      group.failed_cell = cell;
      break;
    }
    if (group.plan->remapped)
      remap_indices(group.joined_rows + offset, stride, frame.row_bytes, group.count,
                    group.plan->remap_of(i));
    offset += frame.row_bytes;
  }
}

}  // namespace

bool image_rows::allocate(png_uint_32 most) {
  const png_uint_32 height = set_.reference_header.height;
  // A batch never spans two cell rows, so more rows than a frame has would be wasted room.
  batch_ = std::min(most, height);
  bool made = true;
  if (layout_.packed) {
    scratch_.reset(new (std::nothrow) png_byte[set_.frames[0].row_bytes * batch_]);
    made = made && scratch_;
  }
  if (layout_.sheet()) {
    joined_.reset(new (std::nothrow) png_byte[layout_.joined_row_bytes * batch_]);
    laid_out_.reset(new (std::nothrow) png_byte[layout_.row_bytes * batch_]);
    made = made && joined_ && laid_out_;
  }
  if (made) return true;
  say_failure(failure_line::png_malloc_failed);
  return false;
}

// Called only when every row in `laid_` has been handed out, as it overwrites the buffers those
// entries point into.
bool image_rows::lay_out_next() {
  const sheet_grid& grid = layout_.grid;
  const png_uint_32 height = grid.frame_height;
  const std::uint32_t cells = grid.cells_in_row(cell_row_);
  const bool last_cell_row = cell_row_ + 1 == grid.rows;
  // The reader is moved on only at the top of a cell row; later batches continue with the same
  // cells.
  if (frame_row_ == 0) reader_.take_cells(int(cell_row_ * grid.columns), int(cell_row_ * grid.columns + cells));
  const png_uint_32 count = std::min(batch_, height - frame_row_);
  if (!reader_.read(count, joined_.get(), scratch_.get(), frame_row_ + count == height))
    return false;
  const int bits = int(layout_.frame_row_bits / grid.frame_width);
  laid_.clear();
  handed_ = 0;
  // With an extrusion of 2, a frame's first and last rows are each listed 3 times, so 10 frame
  // rows give 14 sheet rows. A frame one row high is both first and last, and its row is listed 5
  // times.
  for (png_uint_32 k = 0; k < count; ++k) {
    const png_uint_32 y = frame_row_ + k;
    const std::uint64_t times =
        1 + (y == 0 ? grid.extrude : 0) + (y + 1 == height ? grid.extrude : 0);
    shape_sheet_row(grid, bits, cells, joined_.get() + std::size_t{k} * layout_.joined_row_bytes,
                    laid_out_.get() + std::size_t{k} * layout_.row_bytes);
    laid_.insert(laid_.end(), std::size_t(times), std::int64_t{k});
  }
  frame_row_ += count;
  if (frame_row_ == height) {
    // Padding stands between cell rows, so none follows the last.
    if (!last_cell_row) laid_.insert(laid_.end(), grid.padding, std::int64_t{-1});
    frame_row_ = 0;
    ++cell_row_;
  }
  return true;
}

// In a strip `count` may not exceed the batch given to allocate when rows are packed, as scratch_
// holds no more.
bool image_rows::next(png_uint_32 count, png_bytep out) {
  if (!layout_.sheet()) {
    const png_uint_32 height = set_.reference_header.height;
    if (!reader_.read(count, out, scratch_.get(), done_ + count == height)) return false;
    done_ += count;
    return true;
  }
  const std::size_t row_bytes = layout_.row_bytes;
  for (png_uint_32 given = 0; given < count; ++given) {
    if (handed_ == laid_.size() && !lay_out_next()) return false;
    const std::int64_t from = laid_[handed_++];
    png_bytep row = out + std::size_t{given} * row_bytes;
    if (from < 0)
      std::memset(row, 0, row_bytes);
    else
      std::memcpy(row, laid_out_.get() + std::size_t(from) * row_bytes, row_bytes);
  }
  return true;
}

void band_reader::read_on_threads(png_uint_32 count, png_bytep joined_rows) {
  std::size_t offset = 0;
  const int cells = cells_end_ - cells_first_;
  for (int g = 0, first = cells_first_; g < group_count_; ++g) {
    frame_group& group = groups_[g];
    // Ends are computed from the total so that shares differ by at most one cell: 10 cells in 4
    // groups end at 2, 5, 7 and 10. With fewer cells than groups some groups are empty, which
    // read_group passes over.
    const int end = cells_first_ + int(std::int64_t{cells} * (g + 1) / group_count_);
    group.set = &set_;
    group.layout = &layout_;
    group.plan = &plan_;
    group.first = first;
    group.end = end;
    group.offset = offset;
    group.count = count;
    group.joined_rows = joined_rows;
    group.held.length = 0;
    group.held_ends = held_ends_.get();
    group.failed = false;
    // Each group's starting column is settled here, before any thread runs, so no group waits for
    // another.
    for (int cell = first; cell < end; ++cell)
      offset += set_.frames[layout_.cell_frames[std::size_t(cell)]].row_bytes;
    first = end;
  }
  // Only reading: the next band waits for the caller.
  run_on_threads(pool_, std::size_t(group_count_),
                 [this](std::size_t g) { read_group(groups_[g]); });
}

// Runs only for sets whose frame rows are whole bytes, since packed ones get a single group;
// join_rows therefore doesn't clear the row and wipe the columns beside the frame.
bool band_reader::finish_in_order(png_uint_32 row, png_bytep joined_rows, png_bytep scratch) {
  const std::size_t stride = layout_.joined_row_bytes;
  std::size_t offset = 0;
  for (int g = 0; g < group_count_; ++g) {
    const frame_group& group = groups_[g];
    std::size_t held_from = 0;
    for (int cell = group.first; cell < group.end; ++cell) {
      // As one thread prints them: the frame's lines from its other rows first.
      const std::size_t held_end = held_ends_[cell];
      one_frame_.length = held_end - held_from;
      std::memcpy(one_frame_.text, group.held.text + held_from, one_frame_.length);
      print_held(one_frame_, !set_.quiet);
      held_from = held_end;
      // Must return here: the group stopped at this cell, so the `held_ends` entries after it were
      // not set in this band.
      if (group.failed && cell == group.failed_cell) return read_failed();
      if (!join_rows(set_, layout_, plan_, cell, cell + 1, 1,
                     joined_rows + row * stride + offset, scratch, true))
        return false;
      offset += set_.frames[layout_.cell_frames[std::size_t(cell)]].row_bytes;
    }
  }
  return true;
}

bool band_reader::read(png_uint_32 count, png_bytep joined_rows, png_bytep scratch, bool last) {
  if (group_count_ == 1 || (last && count == 1))
    return join_rows(set_, layout_, plan_, cells_first_, cells_end_, count, joined_rows, scratch,
                     last);
  // The last batch: every frame's last row and trailer in turn, after its
  // other rows, which are read on the threads with the other frames'.
  const png_uint_32 on_threads = last ? count - 1 : count;
  // For a last batch of 8 rows the threads read rows 0 to 6, and row 7 is then read frame by
  // frame.
  read_on_threads(on_threads, joined_rows);
  if (last) return finish_in_order(on_threads, joined_rows, scratch);
  // Groups hold consecutive cells, so going through them in order gives the lines in cell order;
  // those of groups after a failed one are dropped.
  for (int g = 0; g < group_count_; ++g) {
    print_held(groups_[g].held, !set_.quiet);
    if (groups_[g].failed) return read_failed();
  }
  return true;
}

namespace {

bool is_interlaced(const frame_input& frame) {
  return frame.animation == nullptr &&
         png_get_interlace_type(frame.reader, frame.info) != PNG_INTERLACE_NONE;
}

}  // namespace

bool prepare_frames(frame_set& set, const conversion& plan) {
  // Conversions come first because libpng must know its transformations before it decodes rows,
  // and the loop below decodes interlaced frames whole. When converting, each frame is asked for
  // its own interlacing; otherwise the reference header answers for all.
  if (set.converting && !apply_conversion(set, plan)) return false;
  for (int i = 0; i < set.count; ++i) {
    const bool interlaced = set.converting
                                ? is_interlaced(set.frames[i])
                                : set.reference_header.interlace_type != PNG_INTERLACE_NONE;
    if (interlaced && !decode_interlaced_frame(set.frames[i])) return false;
  }
  return true;
}

}  // namespace vostrel
