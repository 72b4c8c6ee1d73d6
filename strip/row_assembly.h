// Row assembly: every frame's next rows side by side in strip rows, batch by
// batch, read on the run's threads where the frames allow it.
#pragma once

#include "frames/frame_input.h"
#include "os/failures.h"
#include "os/worker_pool.h"
#include "png/held_messages.h"
#include "png/png_reading.h"
#include "strip/convert.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

namespace vostrel {

// The byte lengths of a strip row; zero when the strip cannot be written.
struct strip_layout {
  std::uint64_t width = 0;
  std::uint64_t frame_row_bits = 0;
  std::size_t row_bytes = 0;
  bool packed = false;  // frame rows end inside a byte: join them bit by bit
};

// The bits a pixel takes in the joined rows.
int stored_pixel_bits(const conversion& plan);

strip_layout plan_strip(const conversion& plan, int frame_count, png_uint_32 width);

// Turns a frame's palette indices, one to a byte, into the strip's.
void remap_indices(png_bytep rows, std::size_t stride, std::size_t width, png_uint_32 count,
                   const std::array<png_byte, 256>& remap);

// One thread's share of a band: frames [first, end) read into their columns.
struct frame_group {
  frame_set* set = nullptr;
  const strip_layout* layout = nullptr;
  const conversion* plan = nullptr;
  int first = 0, end = 0;
  std::size_t offset = 0;  // where frame `first` begins in a strip row
  png_uint_32 count = 0;
  png_bytep joined_rows = nullptr;
  held_messages held;
  bool failed = false;
};

// The frames' readers of a band on the run's threads at once, each group of
// frames in its own columns; libpng's lines come out afterwards in frame
// order, up to the first failure, as one thread would have printed them.
// Frames whose rows share bytes, frames that reopen their files, animations'
// frames, and the last band, where every frame ends with its trailer in turn,
// are read on one thread.
class band_reader {
 public:
  band_reader(worker_pool& pool, frame_set& set, const strip_layout& layout,
              const conversion& plan)
      : pool_(pool), set_(set), layout_(layout), plan_(plan) {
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
    const int wanted = in_order ? 1 : std::min(pool.threads(), decoding);
    if (wanted > 1) groups_.reset(new (std::nothrow) frame_group[std::size_t(wanted)]);
    group_count_ = groups_ ? wanted : 1;
  }

  bool read(png_uint_32 count, png_bytep joined_rows, png_bytep scratch, bool last);

 private:
  worker_pool& pool_;
  frame_set& set_;
  const strip_layout& layout_;
  const conversion& plan_;
  std::unique_ptr<frame_group[]> groups_;
  int group_count_ = 1;
};

// Joins every strip row with `reader`, batch by batch, into `whole` (every
// row, each at its place) or else a batch's room of its own, and hands each
// batch to `use` (rows, count), which returns false after a message to
// stop. In the last batch each frame hands over its trailing chunks after
// its last row.
template <class Use>
bool join_batches(band_reader& reader, const frame_set& set, const strip_layout& layout,
                  png_bytep whole, const Use& use) {
  const std::size_t row_bytes = layout.row_bytes;
  const png_uint_32 height = set.reference_header.height;
  const png_uint_32 batch = rows_per_batch(row_bytes, height);
  std::unique_ptr<png_byte[]> batch_rows;
  if (whole == nullptr) batch_rows.reset(new (std::nothrow) png_byte[row_bytes * batch]);
  // Packed rows go through a batch of frame rows before their bits are joined.
  std::unique_ptr<png_byte[]> scratch;
  if (layout.packed) scratch.reset(new (std::nothrow) png_byte[set.frames[0].row_bytes * batch]);
  if ((whole == nullptr && !batch_rows) || (layout.packed && !scratch)) {
    say_failure(failure_line::png_malloc_failed);
    return false;
  }
  for (png_uint_32 done = 0; done < height;) {
    const png_uint_32 count = std::min(batch, height - done);
    png_bytep rows = whole != nullptr ? whole + std::size_t{done} * row_bytes : batch_rows.get();
    if (!reader.read(count, rows, scratch.get(), done + count == height) || !use(rows, count))
      return false;
    done += count;
  }
  return true;
}

// Sets the conversion on every frame and decodes interlaced frames whole:
// their rows only exist after all passes.
bool prepare_frames(frame_set& set, const conversion& plan);

}  // namespace vostrel
