// vostrel-split's command line: progress, --quiet, --info, help, version,
// wrong options, and strips on a stream.
#include "support/png_fixture.h"
#include "support/run_tool.h"
#include "support/split_tool.h"
#include "support/strip_checks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using namespace fixture;

namespace {

// ---------------------------------------------------------------------------
// The command line

const std::string usage_line =
    "vostrel-split 0.2.0\nusage: vostrel-split [options] <strip> <output prefix>\n";
// The runs with missing or extra operands print exactly this text. The help test checks only that
// its output begins with usage_line, because the option list follows there.
const std::string split_usage = usage_line + "example: vostrel-split strip.png out/ball-\n";

std::string example_strip() { return std::string(VOSTREL_TEST_DATA) + "/../../examples/strip.png"; }

TEST_F(split_tool, progress_names_the_strip_then_each_frame_before_it_is_made) {
  const std::string out = path("out/ball-");
  ASSERT_EQ(mkdir(path("out").c_str(), 0700), 0);
  const tool_result result = run_split({example_strip(), out});
  // The whole of standard output is compared, so a missing, extra or reordered line fails. Frames
  // count from 0 with two digits: i = 0 gives ball-00.png and i = 7 gives ball-07.png.
  std::string expected = "opening file \"" + example_strip() + "\"\n";
  for (int i = 0; i < 8; ++i)
    expected += "writing file " + std::to_string(i) + ", \"" + numbered(out, i, 2) + "\"\n";
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  // The example's frames come back as they were made.
  const std::string frames = std::string(VOSTREL_TEST_DATA) + "/../../examples/frames/ball-";
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(frames_side_by_side(decode_png(numbered(out, i, 2)), {decode_png(numbered(frames, i, 2))}));
}

TEST_F(split_tool, quiet_prints_nothing_and_writes_every_frame) {
  for (const char* quiet : {"-q", "--quiet"}) {
    // The second turn of the loop finds the eight frames of the first at the same paths, so -f is
    // needed. The example strip lies outside the test's folder, which is why listing() counts the
    // frames alone.
    const tool_result result = run_split({quiet, "-f", example_strip(), prefix()});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(listing().size(), 8u);
  }
}

TEST_F(split_tool, info_prints_the_tag_and_the_height_and_writes_nothing) {
  const tool_result result = run_split({"--info", example_strip()});
  EXPECT_EQ(result.out, "duration: 80\nframe width: 48\nframe height: 48\nframe count: 8\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(listing().empty());
}

TEST_F(split_tool, info_reads_no_image_data) {
  // The image data zeroed: a split fails on it, --info does not look at it.
  auto chunks = read_chunks(example_strip());
  // Only the contents change; the chunk's type and length stay. A zlib stream cannot begin with a
  // zero byte, since its low four bits must name method 8, so inflating this data fails at once.
  for (auto& c : chunks)
    if (c.type == "IDAT") std::fill(c.data.begin(), c.data.end(), 0);
  write_file(strip(), assemble_png(chunks));
  EXPECT_EQ(run_split({"--info", strip()}).out,
            "duration: 80\nframe width: 48\nframe height: 48\nframe count: 8\n");
  const tool_result split = run_split({"-q", strip(), prefix()});
  EXPECT_EQ(split.out, "libpng read error\n");
  EXPECT_EQ(split.status, 1);
}

TEST_F(split_tool, a_strip_on_a_stream_is_read_no_further_than_needed) {
  // The example strip on a stream that goes on with zeros: up to 1 GiB, more
  // than a run may hold.
  const auto strip_bytes = read_file(example_strip());
  const std::string stream = path("stream");
  ASSERT_EQ(mkfifo(stream.c_str(), 0600), 0);
  // Runs the tool on the FIFO while a thread feeds it. The thread has to start first: opening a
  // FIFO blocks until the other end is opened too, and run_split returns only with the finished
  // run's result.
  const auto run_on_stream = [&](const std::vector<std::string>& args, std::uint64_t& written) {
    written = 0;
    std::thread writer([&] {
      // The reader's end closed shows as a failed write, not as a signal.
      sigset_t pipe_signal;
      // Blocked for this thread alone. With the default action, SIGPIPE would end the whole test
      // process as soon as the tool closed its end; blocked, write returns -1 and the loop below
      // stops.
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      const int fd = open(stream.c_str(), O_WRONLY);
      if (fd < 0) return;
      std::vector<unsigned char> zeros(1 << 16, 0);
      ssize_t n = write(fd, strip_bytes.data(), strip_bytes.size());
      // Each turn adds what the previous write returned, so the strip's own bytes count as well,
      // and then offers the next 65536 zeros. The loop ends when the reader has gone or 1 GiB is
      // counted.
      for (; n > 0 && written < (std::uint64_t{1} << 30); n = write(fd, zeros.data(), zeros.size()))
        written += std::uint64_t(n);
      close(fd);
    });
    const tool_result result = run_split(args, hostile_input_limits());
    // The count is shared with the thread without a lock, so it may be read only after this join.
    writer.join();
    return result;
  };
  std::uint64_t written = 0;
  const tool_result info = run_on_stream({"--info", stream}, written);
  EXPECT_EQ(info.out, "duration: 80\nframe width: 48\nframe height: 48\nframe count: 8\n");
  EXPECT_EQ(info.status, 0);
  // 16 MiB is a 64th of the 1 GiB on offer. The bound leaves room for read-ahead and for what the
  // pipe itself buffers, yet fails if the tool drains the stream.
  EXPECT_LT(written, std::uint64_t{16} << 20);
#ifndef VOSTREL_SANITIZED
  EXPECT_LT(info.peak_memory_kb, 16 * 1024);
#endif
  // A split reads up to the end chunk.
  const tool_result split = run_on_stream({"-q", stream, prefix()}, written);
  ASSERT_EQ(split.status, 0) << split.out << split.err;
  EXPECT_LT(written, std::uint64_t{16} << 20);
  const std::string frames = std::string(VOSTREL_TEST_DATA) + "/../../examples/frames/ball-";
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(
        frames_side_by_side(decode_png(frame_names(8)[i]), {decode_png(numbered(frames, i, 2))}));

  // A chunk that claims more than the stream brings is refused when it ends.
  auto long_chunk = strip_bytes;
  const std::size_t text_at = chunk_offsets(long_chunk).at(1);
  // Overwrites the length field that opens the second chunk, the one after IHDR. 0x7ffffff0 is
  // 2147483632, just under the format's limit of 2147483647, so the length itself is legal and
  // only the end of the data at 60000 bytes contradicts it.
  put_be32(long_chunk, text_at, 0x7ffffff0);
  long_chunk.resize(60000);
  for (const char* option : {"--info", "-q"}) {
    SCOPED_TRACE(option);
    run_options options;
    options.stdin_data = long_chunk;
    std::vector<std::string> args{option, "/dev/stdin"};
    if (std::string(option) == "-q") args.push_back(path("long-"));
    const tool_result result = run_split(args, options);
    EXPECT_EQ(result.out, "libpng read error\n");
    EXPECT_NE(result.err.find("chunk is longer than the file"), std::string::npos) << result.err;
    EXPECT_EQ(result.status, 1);
  }
}

TEST_F(split_tool, help_and_version_print_and_exit_before_any_file_is_opened) {
  for (const char* help : {"-h", "--help"}) {
    const tool_result result = run_split({help, path("missing.png"), prefix()});
    // rfind limited to position 0 is a test for "starts with".
    EXPECT_EQ(result.out.rfind(usage_line, 0), 0u) << result.out;
    for (const char* option : {"-h, --help", "-V, --version", "-q, --quiet", "--info"})
      EXPECT_NE(result.out.find(option), std::string::npos) << option;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
  for (const char* version : {"-V", "--version"}) {
    const tool_result result = run_split({version});
    EXPECT_EQ(result.out, "vostrel-split 0.2.0\n");
    EXPECT_EQ(result.status, 0);
  }
  EXPECT_TRUE(listing().empty());
}

// As GNU tools do: output that cannot be written is a failure, with its reason.
TEST_F(split_tool, help_version_and_info_fail_when_standard_output_cannot_be_written) {
  run_options full;
  // Every write to /dev/full fails with ENOSPC, whose system text is the reason expected in the
  // message below.
  full.standard_output_file = "/dev/full";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-V"}, {"--info", example_strip()}}) {
    SCOPED_TRACE(args[0]);
    const tool_result result = run_split(args, full);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vostrel-split: write error: No space left on device\n");
  }
  EXPECT_TRUE(listing().empty());
}

TEST_F(split_tool, wrong_options_and_operands_print_their_line_and_open_nothing) {
  // A wrong number of operands gives the usage text, a wrong option only its own line. In the last
  // case --frames takes the next argument as its value, so "a.png" is reported as a bad number and
  // not counted as an operand.
  struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{}, split_usage},
      {{"strip.png"}, split_usage},
      {{"-q", "strip.png"}, split_usage},
      {{"--info"}, split_usage},
      {{"--info", "a.png", "b.png"}, split_usage},
      {{"a.png", "f-", "extra"}, split_usage},
      {{"-x", "a.png", "f-"}, "unknown option \"-x\"\n"},
      {{"--frames", "a.png", "f-"},
       "option \"--frames\" takes a whole number from 1 to 2147483647, not \"a.png\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
    const tool_result result = run_split(c.args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1);
  }
  EXPECT_TRUE(listing().empty());
}

}  // namespace
