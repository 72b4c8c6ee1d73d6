// Where the frames' rows come from: the strip decoded whole, or read in a
// pass over its rows, a batch at a time, into batches taking turns or into
// their place in the whole image (the first frames written while the strip is
// decoded).
#pragma once

#include "split/frame_queue.h"
#include "split/split_job.h"

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vostrel {

// After the last row: the strip's trailer, taken for the last frame. False
// after the message.
bool read_split_trailer(split_job& job);
// The same, of a trailer read already.
void take_split_trailer(split_job& job);

class row_source {
 public:
  virtual ~row_source() = default;
  // Before the frames of the next pass start. False after the message.
  virtual bool begin_pass() { return true; }
  // Gives every strip row, in order, to the frames of `frames` that have none
  // yet; after the rows of the strip's last frame (`last`), the trailer is
  // read and taken for it. False after the message.
  virtual bool give_rows(frame_queue& frames, bool last) = 0;
};

// The strip decoded whole, with its trailer: a frame takes every row at once.
class decoded_rows final : public row_source {
 public:
  explicit decoded_rows(split_job& job) : job_(job) {}
  // Decodes the strip and reads its trailer. False after the message.
  bool decode(std::unique_ptr<png_byte[]>& image);
  // The image `pass_rows` decoded as it went.
  void use(png_const_bytep image) { image_ = image; }
  bool give_rows(frame_queue& frames, bool last) override;

 private:
  split_job& job_;
  png_const_bytep image_ = nullptr;
};

// One pass over the strip's rows for each group of frames, a batch of rows at
// a time: the next batch is read while the frames write the last.
class pass_rows final : public row_source {
 public:
  explicit pass_rows(split_job& job) : job_(job) {}
  // Batches in `buffers` places taking turns: two where the frames write their
  // rows on other threads after taking them. False after the message.
  bool prepare(int buffers);
  // Each row read into its place in `image`, the strip decoded whole; one
  // pass, after which the strip is closed.
  void into(png_bytep image);
  bool begin_pass() override;
  // The pass's frames, `members` from `first` on, start once its first batch
  // is read, as if before: what the read held is told after them.
  void start_frames(std::uint32_t first, std::uint32_t members) {
    first_ = first;
    members_ = members;
  }
  bool give_rows(frame_queue& frames, bool last) override;
  // libpng's warnings from reading the rows, printed as they come. Without,
  // only a failed read's lines are: the writers' lines come first.
  bool read_warnings = false;
  // Each frame takes the first batch as it starts (libpng's writers, whose
  // taking prints nothing): the first start while the others start.
  bool take_as_started = false;

 private:
  png_bytep place(png_uint_32 row) const;
  bool start(frame_queue& frames, png_uint_32 count);
  bool read(png_uint_32 row, png_uint_32 count, held_messages& held);

  split_job& job_;
  std::unique_ptr<png_byte[]> buffers_;
  int buffer_count_ = 0;
  png_uint_32 batch_ = 0;
  png_bytep image_ = nullptr;
  int passes_ = 0;
  std::uint32_t first_ = 0;
  std::uint32_t members_ = 0;
};

}  // namespace vostrel
