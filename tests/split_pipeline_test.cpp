// The pieces a split writes its frames with: the queue of frames in flight
// and the pass over the strip's rows, with frames that only log what they get.
#include "os/messages.h"
#include "png/png_reading.h"
#include "split/frame_queue.h"
#include "split/row_source.h"
#include "split/split_job.h"
#include "support/png_fixture.h"
#include "support/run_tool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace fixture;
using vostrel::frame_sink;

// What each frame is to do, and what it was given.
struct frame_script {
  frame_sink::settled outcome = frame_sink::settled::told_now;
  bool fails = false;          // its write fails, its lines held
  bool fails_at_end = false;   // only once its last rows are waited for
  bool tells_batches = false;  // holds a line for each batch settled
  std::vector<unsigned char> rows;  // the strip rows it took, copied once waited for
  std::vector<png_uint_32> takes;   // the rows of each take
};

class logged_frame final : public frame_sink {
 public:
  logged_frame(std::vector<std::string>& log, std::vector<frame_script>& scripts,
               std::size_t row_bytes)
      : log_(log), scripts_(scripts), row_bytes_(row_bytes) {}

  bool start(std::uint32_t frame_index) override {
    index = frame_index;
    log_.push_back("start " + std::to_string(index));
    return true;
  }
  // The rows are copied only when settled, the first taken first: they must
  // stay in place until then.
  bool take_rows(png_const_bytep strip_rows, png_uint_32 count) override {
    log_.push_back("take " + std::to_string(index));
    pending_.push_back({strip_rows, count});
    script().takes.push_back(count);
    return true;
  }
  settled settle(bool last) override {
    log_.push_back((last ? "last settle " : "settle ") + std::to_string(index));
    if (!last && script().tells_batches) hold_batch_line();
    while (!pending_.empty()) {
      const auto [rows, count] = pending_.front();
      script().rows.insert(script().rows.end(), rows, rows + count * row_bytes_);
      pending_.erase(pending_.begin());
      if (!last) break;
    }
    write_failed = script().fails || (last && script().fails_at_end);
    return last && script().outcome == settled::later ? settled::told_now : script().outcome;
  }
  bool end(const vostrel::trailer_content& trailer) override {
    log_.push_back("end " + std::to_string(index) +
                   (trailer.text_count > 0 ? " with the trailer" : ""));
    return true;
  }

 private:
  frame_script& script() { return scripts_[index]; }
  // A warning naming the frame and the batch settled, as a write would hold it.
  void hold_batch_line() {
    const std::string line = "frame " + std::to_string(index) + " batch " +
                             std::to_string(script().takes.size() - pending_.size());
    held.text[0] = 'W';
    std::memcpy(held.text + 1, line.c_str(), line.size() + 1);
    held.length = line.size() + 2;
  }
  std::vector<std::string>& log_;
  std::vector<frame_script>& scripts_;
  std::size_t row_bytes_;
  std::vector<std::pair<png_const_bytep, png_uint_32>> pending_;
};

class frame_pipeline : public scratch_test {
 protected:
  void SetUp() override {
    scratch_test::SetUp();
    vostrel::set_run_messages("vostrel-split", false);
  }
  vostrel::frame_queue queue(std::uint32_t count) {
    job_.count = count;
    scripts_.resize(count);
    return vostrel::frame_queue(job_, [this] {
      return std::unique_ptr<frame_sink>(new logged_frame(log_, scripts_, job_.strip.row_bytes));
    });
  }
  vostrel::split_job job_;
  std::vector<std::string> log_;
  std::vector<frame_script> scripts_;
};

TEST_F(frame_pipeline, frames_start_and_end_in_order_and_the_last_takes_the_trailer) {
  png_text text{};
  job_.trailer.texts = &text;
  job_.trailer.text_count = 1;
  vostrel::frame_queue frames = queue(3);
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(frames.start(i));
  EXPECT_EQ(frames.size(), 3u);
  ASSERT_TRUE(frames.end_first());
  ASSERT_TRUE(frames.end_all());
  EXPECT_EQ(frames.size(), 0u);
  const std::vector<std::string> expected{"start 0",       "start 1", "start 2",
                                          "last settle 0", "end 0",   "last settle 1",
                                          "end 1",         "last settle 2", "end 2 with the trailer"};
  EXPECT_EQ(log_, expected);
}

TEST_F(frame_pipeline, only_frames_started_since_the_rows_were_given_take_rows) {
  job_.strip.row_bytes = 2;
  vostrel::frame_queue frames = queue(3);
  const png_byte first[2] = {1, 2}, second[4] = {3, 4, 5, 6};
  ASSERT_TRUE(frames.start(0));
  ASSERT_TRUE(frames.take_rows(first, 1));
  ASSERT_TRUE(frames.settle());
  frames.rows_given();
  ASSERT_TRUE(frames.start(1));
  ASSERT_TRUE(frames.start(2));
  ASSERT_TRUE(frames.take_rows(second, 2));
  ASSERT_TRUE(frames.settle());
  EXPECT_EQ(scripts_[0].rows, (std::vector<unsigned char>{1, 2}));
  EXPECT_EQ(scripts_[1].rows, (std::vector<unsigned char>{3, 4, 5, 6}));
  EXPECT_EQ(scripts_[2].rows, scripts_[1].rows);
}

// Frames 1 and 2 fail: frame 1's failure is told once, frame 2 is not waited
// for to tell it; a failure the frame tells at its end is told there only.
TEST_F(frame_pipeline, the_first_failure_in_frame_order_is_told_once_when_it_is_due) {
  {
    vostrel::frame_queue frames = queue(3);
    scripts_[1].fails = scripts_[2].fails = true;
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(frames.start(i));
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(frames.settle());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "libpng write error\n");
    EXPECT_EQ(log_.back(), "settle 1");
  }
  log_.clear();
  scripts_.assign(2, frame_script{});
  vostrel::frame_queue frames = queue(2);
  scripts_[0].outcome = frame_sink::settled::later;
  scripts_[0].fails = true;
  for (std::uint32_t i = 0; i < 2; ++i) ASSERT_TRUE(frames.start(i));
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(frames.settle());
  EXPECT_FALSE(frames.end_first());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "libpng write error\n");
  const std::vector<std::string> expected{"start 0", "start 1", "settle 0", "settle 1",
                                          "last settle 0"};
  EXPECT_EQ(log_, expected);
}

TEST_F(frame_pipeline, a_failure_found_at_the_frames_end_is_told_before_it_ends) {
  vostrel::frame_queue frames = queue(2);
  scripts_[1].fails_at_end = true;
  for (std::uint32_t i = 0; i < 2; ++i) ASSERT_TRUE(frames.start(i));
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(frames.settle());
  EXPECT_TRUE(frames.end_first());
  EXPECT_FALSE(frames.end_first());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "libpng write error\n");
  EXPECT_EQ(log_.back(), "last settle 1");
}

// Two frames of 40000 x 70 grey noise, more than five batches of rows.
constexpr png_uint_32 tall_height = 70;
image write_tall_strip(const std::string& strip) {
  const image picture = pattern(2 * 40000, tall_height, 8, PNG_COLOR_TYPE_GRAY, 3);
  png_options options;
  options.header_section = [](png_structp png, png_infop info) {
    add_text(png, info, "format", "Quenstra 40 40000 2");
  };
  options.trailer = [](png_structp png, png_infop info) {
    add_text(png, info, "Comment", "after the image");
  };
  write_png(strip, picture, options);
  return picture;
}

// A strip of several batches of rows, read in two passes: every frame of a
// pass takes every row in order, batch by batch, each batch still in place
// when the frames are waited for; the last pass takes the trailer.
TEST_F(frame_pipeline, a_pass_gives_every_row_in_batches_that_stay_until_the_frames_are_waited_for) {
  const png_uint_32 height = tall_height;
  const std::string strip = path("strip.png");
  const image picture = write_tall_strip(strip);
  ASSERT_TRUE(vostrel::open_strip(job_.strip, strip.c_str()));
  vostrel::frame_queue frames = queue(3);
  const std::size_t row_bytes = job_.strip.row_bytes;
  const png_uint_32 batch = vostrel::rows_per_batch(row_bytes, height);
  ASSERT_LT(2 * batch, height);

  vostrel::pass_rows rows(job_);
  ASSERT_TRUE(rows.prepare(2));
  ASSERT_TRUE(rows.begin_pass());
  ASSERT_TRUE(frames.start(0));
  ASSERT_TRUE(frames.start(1));
  ASSERT_TRUE(rows.give_rows(frames, false));
  EXPECT_EQ(job_.trailer.text_count, 0);
  ASSERT_TRUE(frames.end_all());
  ASSERT_TRUE(rows.begin_pass());
  ASSERT_TRUE(frames.start(2));
  ASSERT_TRUE(rows.give_rows(frames, true));
  EXPECT_EQ(job_.trailer.text_count, 1);

  std::vector<unsigned char> expected;
  for (std::uint16_t sample : picture.samples) expected.push_back(static_cast<unsigned char>(sample));
  for (const frame_script& frame : scripts_) {
    EXPECT_TRUE(frame.rows == expected);
    png_uint_32 given = 0;
    for (png_uint_32 take : frame.takes) {
      EXPECT_LE(take, batch);
      given += take;
    }
    EXPECT_EQ(given, height);
    EXPECT_GT(frame.takes.size(), 2u);
  }
}

// With four buffers the frames take three batches ahead of the one settled,
// each frame taking the first as it starts, and are told batch by batch in
// frame order; a read that fails is told after every batch before it.
class batches_ahead : public frame_pipeline, public ::testing::WithParamInterface<bool> {};

TEST_P(batches_ahead, are_taken_as_buffers_allow_and_told_batch_by_batch_before_a_read_failure) {
  const bool truncated = GetParam();
  const std::string strip = path("strip.png");
  write_tall_strip(strip);
  if (truncated) {
    std::vector<unsigned char> data = read_file(strip);
    data.resize(data.size() * 19 / 20);  // in the last batch
    write_file(path("short.png"), data);
  }
  ASSERT_TRUE(vostrel::open_strip(job_.strip, path(truncated ? "short.png" : "strip.png").c_str()));
  vostrel::frame_queue frames = queue(2);
  scripts_[0].tells_batches = scripts_[1].tells_batches = true;
  vostrel::pass_rows rows(job_);
  rows.take_as_started = true;
  ASSERT_TRUE(rows.prepare(4));
  ASSERT_TRUE(rows.begin_pass());
  rows.start_frames(0, 2);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(rows.give_rows(frames, true), !truncated);
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  const std::size_t batches = scripts_[0].takes.size();
  ASSERT_GT(batches, 4u);
  const png_uint_32 batch = vostrel::rows_per_batch(job_.strip.row_bytes, tall_height);
  EXPECT_EQ(batches < (tall_height + batch - 1) / batch, truncated);
  std::vector<std::string> expected{"start 0", "take 0", "start 1", "take 1"};
  for (std::size_t k = 1; k < batches; ++k) {
    if (k >= 4) expected.insert(expected.end(), {"settle 0", "settle 1"});
    expected.insert(expected.end(), {"take 0", "take 1"});
  }
  for (std::size_t k = 0; k < std::min<std::size_t>(batches, 4); ++k)
    expected.insert(expected.end(), {"settle 0", "settle 1"});
  EXPECT_EQ(log_, expected);
  std::size_t at = 0;
  for (std::size_t k = 0; k < batches; ++k)
    for (int frame = 0; frame < 2; ++frame) {
      const std::string line = "frame " + std::to_string(frame) + " batch " + std::to_string(k);
      const std::size_t found = err.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << " in order in " << err;
      at = found + line.size();
    }
  EXPECT_EQ(out, truncated ? "libpng read error\n" : "");
  if (truncated) {
    EXPECT_NE(err.find("short.png", at), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(strips, batches_ahead, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "cut_short" : "whole"; });

}  // namespace
