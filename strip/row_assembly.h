// Row assembly: every frame's next rows side by side in strip rows, batch by
// batch, read on the run's threads where the frames allow it.
#pragma once

#include "frames/frame_input.h"
#include "os/failures.h"
#include "os/worker_pool.h"
#include "png/held_messages.h"
#include "png/png_reading.h"
#include "strip/convert.h"
#include "strip/sheet_layout.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

namespace vostrel {

// Where the frames stand and the byte lengths of a row; zero row bytes when
// the image cannot be written. A strip is one row of cells, each frame in
// its own; a sheet has rows of cells, a frame that repeats another in the
// other's cell.
struct strip_layout {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  sheet_grid grid;
  std::vector<int> cell_frames;  // the frame shown in each cell
  std::vector<std::uint32_t> frame_cell;  // the cell each frame is shown in
  std::uint64_t frame_row_bits = 0;
  std::size_t row_bytes = 0;
  // A row of one cell row's frames side by side, as they are joined before
  // a sheet lays them out in cells: the image's own row in a strip.
  std::size_t joined_row_bytes = 0;
  bool packed = false;  // frame rows end inside a byte: join them bit by bit

  // A sheet, which carries no tag: rows of cells, or one row in which frames
  // alike share a cell.
  bool sheet_of_cells = false;
  bool sheet() const { return sheet_of_cells || !grid.is_strip(); }
};

// The bits a pixel takes in the joined rows.
int stored_pixel_bits(const conversion& plan);

// The layout of `grid`'s cells, frame `cell_frames[k]` in cell k, in the
// pixels of `plan`.
strip_layout plan_strip(const conversion& plan, const sheet_grid& grid,
                        std::vector<int> cell_frames, std::vector<std::uint32_t> frame_cell);
// A strip of every frame of `set`, each in its own cell.
strip_layout plan_strip(const conversion& plan, const frame_set& set);

// Turns a frame's palette indices, one to a byte, into the strip's.
void remap_indices(png_bytep rows, std::size_t stride, std::size_t width, png_uint_32 count,
                   const std::array<png_byte, 256>& remap);

// One thread's share of a band: the frames of cells [first, end) read into
// their columns.
struct frame_group {
  frame_set* set = nullptr;
  const strip_layout* layout = nullptr;
  const conversion* plan = nullptr;
  int first = 0, end = 0;
  std::size_t offset = 0;  // where frame `first` begins in a strip row
  png_uint_32 count = 0;
  png_bytep joined_rows = nullptr;
  held_messages held;
  // Where each frame's lines end in `held`, by cell: in the last batch they
  // come out frame by frame, each before that frame's last row and trailer.
  std::size_t* held_ends = nullptr;
  bool failed = false;
  int failed_cell = 0;
};

// The frames' readers of a band on the run's threads at once, each group of
// frames in its own columns; libpng's lines come out afterwards in frame
// order, up to the first failure, as one thread would have printed them.
// Frames whose rows share bytes, frames that reopen their files and
// animations' frames are read on one thread; so is the last row of every
// frame, which ends with its trailer in turn.
class band_reader {
 public:
  band_reader(worker_pool& pool, frame_set& set, const strip_layout& layout,
              const conversion& plan)
      : pool_(pool), set_(set), layout_(layout), plan_(plan),
        cells_end_(int(layout.cell_frames.size())) {
    // Frames that give their file back between batches reopen it, which may
    // fail with a message of its own, and an animation's frames share its
    // decoder: those sets are read in frame order.
    bool in_order = layout.packed;
    // Frames decoded whole already are only copied: no work worth a thread.
    int decoding = 0;
    for (int i = 0; i < set.count; ++i) {
      in_order = in_order || set.frames[i].transient || set.frames[i].animation != nullptr;
      decoding += set.frames[i].image ? 0 : 1;
    }
    // Several groups a thread, so that threads freed mid-band find some; one
    // thread reads the frames in order, their lines printed as they come.
    const int wanted =
        in_order || pool.threads() == 1 ? 1 : std::min(4 * pool.threads(), decoding);
    if (wanted > 1) {
      groups_.reset(new (std::nothrow) frame_group[std::size_t(wanted)]);
      held_ends_.reset(new (std::nothrow) std::size_t[layout.cell_frames.size()]);
    }
    group_count_ = groups_ && held_ends_ ? wanted : 1;
  }

  // The next batches are of the frames of cells [first, end): one cell row.
  void take_cells(int first, int end) {
    cells_first_ = first;
    cells_end_ = end;
  }
  bool read(png_uint_32 count, png_bytep joined_rows, png_bytep scratch, bool last);

 private:
  // `count` rows of every frame on the threads; the frames' lines are held.
  void read_on_threads(png_uint_32 count, png_bytep joined_rows);
  // After the last batch's other rows: frame by frame, its held lines, then
  // its last row, `row` of `joined_rows`, and its trailer.
  bool finish_in_order(png_uint_32 row, png_bytep joined_rows, png_bytep scratch);

  worker_pool& pool_;
  frame_set& set_;
  const strip_layout& layout_;
  const conversion& plan_;
  std::unique_ptr<frame_group[]> groups_;
  std::unique_ptr<std::size_t[]> held_ends_;
  held_messages one_frame_;  // one frame's held lines, to print
  int group_count_ = 1;
  int cells_first_ = 0, cells_end_ = 0;
};

// The image's rows in order, as many at a time as asked: a strip's straight
// from its frames, a sheet's a cell row at a time, its frames' rows laid
// out in cells, the first and last rows repeated in the extrusion, then
// padding. In a cell row's last batch each of its frames hands over its
// trailing chunks after its last row.
class image_rows {
 public:
  image_rows(band_reader& reader, const frame_set& set, const strip_layout& layout)
      : reader_(reader), set_(set), layout_(layout) {}
  // Room for batches of up to `most` rows. False after the message.
  bool allocate(png_uint_32 most);
  // The next `count` rows to `out`, each layout.row_bytes. False after the message.
  bool next(png_uint_32 count, png_bytep out);

 private:
  // Joins the current cell row's next frame rows and lays them out as rows
  // of the sheet in laid_out_.
  bool lay_out_next();

  band_reader& reader_;
  const frame_set& set_;
  const strip_layout& layout_;
  png_uint_32 batch_ = 0;
  std::unique_ptr<png_byte[]> scratch_;  // a batch of one frame's packed rows
  png_uint_32 done_ = 0;                 // a strip's rows so far
  // A sheet's: the cell row being read, the frame row to read next, the
  // frame rows laid out, the sheet rows they make (each the laid out row it
  // repeats, or -1 for padding: the extrusion and the padding take no room of
  // their own) and how many of those were handed out.
  std::unique_ptr<png_byte[]> joined_, laid_out_;
  std::uint32_t cell_row_ = 0;
  png_uint_32 frame_row_ = 0;
  std::vector<std::int64_t> laid_;
  std::size_t handed_ = 0;
};

// Joins every row with `reader`, batch by batch, into `whole` (every row,
// each at its place) or else a batch's room of its own, and hands each batch
// to `use` (rows, count), which returns false after a message to stop.
template <class Use>
bool join_batches(band_reader& reader, const frame_set& set, const strip_layout& layout,
                  png_bytep whole, const Use& use) {
  const std::size_t row_bytes = layout.row_bytes;
  const std::uint64_t height = layout.height;
  const png_uint_32 batch = rows_per_batch(row_bytes, png_uint_32(height));
  std::unique_ptr<png_byte[]> batch_rows;
  if (whole == nullptr) batch_rows.reset(new (std::nothrow) png_byte[row_bytes * batch]);
  image_rows rows(reader, set, layout);
  if (whole == nullptr && !batch_rows) {
    say_failure(failure_line::png_malloc_failed);
    return false;
  }
  if (!rows.allocate(batch)) return false;
  for (std::uint64_t done = 0; done < height;) {
    const png_uint_32 count = png_uint_32(std::min<std::uint64_t>(batch, height - done));
    png_bytep place = whole != nullptr ? whole + done * row_bytes : batch_rows.get();
    if (!rows.next(count, place) || !use(place, count)) return false;
    done += count;
  }
  return true;
}

// Sets the conversion on every frame and decodes interlaced frames whole:
// their rows only exist after all passes.
bool prepare_frames(frame_set& set, const conversion& plan);

}  // namespace vostrel
