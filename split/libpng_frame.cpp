#include "split/frame_sink.h"

#include "os/messages.h"
#include "split/frame_writer.h"

#include <atomic>
#include <cstdio>
#include <new>

namespace vostrel {

namespace {

// What a frame's writer holds besides its rows: deflate's window and hash
// chains at libpng's defaults, with libpng's own buffers.
constexpr std::uint64_t writer_state_bytes = 272 << 10;

class libpng_frame final : public frame_sink {
 public:
  explicit libpng_frame(split_job& job) : job_(job) {}
  // A task under way uses the frame's writer and the caller's rows.
  ~libpng_frame() override { wait(); }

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

  bool take_rows(png_const_bytep strip_rows, png_uint_32 count) override {
    strip_rows_ = strip_rows;
    count_ = count;
    held.length = 0;
    done_ = false;
    pending_ = true;
    // Too little to hand to another thread: written at once.
    if (std::uint64_t{count} * job_.frame_row_bytes < handed_out_bytes) write_rows(this);
    else job_.pool->post({write_rows, this});
    return true;
  }

  settled settle(bool) override {
    wait();
    return settled::told_now;
  }

  bool end(const trailer_content& trailer) override {
    if (!write_frame_end(writer_, output, trailer)) return false;
    writer_.release();
    return output.finish(false);
  }

 private:
  // The frame's part of the rows taken, on one of the run's threads.
  static void write_rows(void* data) {
    libpng_frame& frame = *static_cast<libpng_frame*>(data);
    const split_job& job = frame.job_;
    frame.write_failed =
        !write_frame_rows(frame.writer_, frame.output, frame.strip_rows_, job.strip.row_bytes,
                          frame.count_, cut_of(job, frame.index), frame.scratch_.get(),
                          &frame.held);
    frame.done_ = true;
  }

  void wait() {
    if (pending_) job_.pool->help_until([this] { return done_.load(); });
    pending_ = false;
  }

  split_job& job_;
  frame_writer writer_;
  std::unique_ptr<png_byte[]> scratch_;  // a frame row, when rows are cut bit by bit
  png_const_bytep strip_rows_ = nullptr;
  png_uint_32 count_ = 0;
  bool pending_ = false;
  std::atomic<bool> done_{false};
};

}  // namespace

std::unique_ptr<frame_sink> make_libpng_frame(split_job& job) {
  return std::unique_ptr<frame_sink>(new (std::nothrow) libpng_frame(job));
}

std::uint64_t libpng_frame_bytes(const split_job& job) {
  return writer_state_bytes + 4 * (job.frame_row_bytes + 1);
}

}  // namespace vostrel
