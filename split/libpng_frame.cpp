#include "split/frame_sink.h"

#include "os/messages.h"
#include "split/frame_writer.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace vostrel {

namespace {

// What a frame's writer holds besides its rows: deflate's window and hash
// chains at libpng's defaults, with libpng's own buffers.
constexpr std::uint64_t writer_state_bytes = 272 << 10;

class libpng_frame final : public frame_sink {
 public:
  libpng_frame(split_job& job, bool rows_stay) : job_(job), rows_stay_(rows_stay) {}
  // A task under way uses the frame's writer and the caller's rows.
  ~libpng_frame() override {
    abandoned_ = true;
    wait_for(taken_);
  }

  bool start(std::uint32_t frame_index) override {
    index = frame_index;
    if (cut_of(job_, 0).packed) {
      scratch_.reset(new (std::nothrow) png_byte[job_.frame_row_bytes]);
      if (!scratch_) {
        say_failure(failure_line::malloc_failed);
        return false;
      }
    }
    progress("writing file %u, \"%s\"\n", unsigned(index), job_.frames.path(index).c_str());
    return output.open(job_.frames, index) && create_frame_writer(writer_, job_.strip.memory) &&
           write_frame_header(writer_, output, job_.strip, job_.strip.tag.frame_width,
                              job_.strip.header.height,
                              job_.header_texts, index == 0);
  }

  // Batches are written in the order taken, one thread at a time: the
  // caller reads on.
  bool take_rows(png_const_bytep strip_rows, png_uint_32 count) override {
    batch& b = batches_[taken_++ % batches_taken_most];
    b.rows = strip_rows;
    b.count = count;
    b.failed = false;
    b.lines.clear();
    if (unwritten_.fetch_add(1) == 0) write_on(this, true);
    return true;
  }

  settled settle(bool last) override {
    const std::uint64_t until = last ? taken_ : settled_ + 1;
    wait_for(until);
    held.length = 0;
    for (; settled_ < until; ++settled_) {
      const batch& b = batches_[settled_ % batches_taken_most];
      write_failed = write_failed || b.failed;
      // Each batch's lines fit on their own: those held before go out first,
      // as they would be told next, where both do not fit.
      if (b.lines.size() > sizeof held.text - held.length) {
        print_held(held);
        held.length = 0;
      }
      std::memcpy(held.text + held.length, b.lines.data(), b.lines.size());
      held.length += b.lines.size();
    }
    return settled::told_now;
  }

  bool end(const trailer_content& trailer) override {
    if (!write_frame_end(writer_, output, trailer)) return false;
    writer_.release();
    return output.finish(false);
  }

 private:
  struct batch {
    png_const_bytep rows = nullptr;
    png_uint_32 count = 0;
    bool failed = false;
    std::string lines;  // libpng's, held
  };

  // Writes the batches taken and not yet written, in order, on one thread at
  // a time; a batch too small to hand to another thread is written where it
  // is found. Each batch is a task of its own, whose end wakes a caller
  // waiting for it, unless the rows stay until the frame ends: then the
  // thread writes on while deflate's state is at hand. Once the frame
  // failed, or is no longer waited for, the rest are passed over. The caller
  // may let the frame go once the last is counted.
  static void write_on(void* data, bool hand_out) {
    libpng_frame& frame = *static_cast<libpng_frame*>(data);
    const split_job& job = frame.job_;
    for (;; hand_out = !frame.rows_stay_) {
      batch& b = frame.batches_[frame.written_ % batches_taken_most];
      if (hand_out && std::uint64_t{b.count} * job.frame_row_bytes >= handed_out_bytes) {
        job.pool->post({write_next, data});
        return;
      }
      if (!frame.failed_ && !frame.abandoned_) {
        frame.task_held_.length = 0;
        b.failed = frame.failed_ =
            !write_frame_rows(frame.writer_, frame.output, b.rows, job.strip.row_bytes, b.count,
                              cut_of(job, frame.index), frame.scratch_.get(), &frame.task_held_);
        b.lines.assign(frame.task_held_.text, frame.task_held_.length);
      }
      ++frame.written_;
      if (frame.unwritten_.fetch_sub(1) == 1) return;
    }
  }
  static void write_next(void* data) { write_on(data, false); }

  void wait_for(std::uint64_t batches) {
    const auto written = [this, batches] { return taken_ - unwritten_.load() >= batches; };
    if (!written()) job_.pool->help_until(written);
  }

  split_job& job_;
  const bool rows_stay_;
  frame_writer writer_;
  std::unique_ptr<png_byte[]> scratch_;  // a frame row, when rows are cut bit by bit
  batch batches_[batches_taken_most];
  std::uint64_t taken_ = 0;    // by the caller
  std::uint64_t settled_ = 0;  // by the caller
  std::atomic<std::uint64_t> unwritten_{0};  // of those taken; the one thing shared
  std::uint64_t written_ = 0;  // by the thread that has the frame
  std::atomic<bool> abandoned_{false};
  bool failed_ = false;
  held_messages task_held_;
};

}  // namespace

std::unique_ptr<frame_sink> make_libpng_frame(split_job& job, bool rows_stay) {
  return std::unique_ptr<frame_sink>(new (std::nothrow) libpng_frame(job, rows_stay));
}

std::uint64_t libpng_frame_bytes(const split_job& job) {
  return writer_state_bytes + 4 * (job.frame_row_bytes + 1);
}

}  // namespace vostrel
