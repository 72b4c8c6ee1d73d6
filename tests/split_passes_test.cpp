// vostrel-split on strips too large to decode whole: passes over the rows,
// a group of frames each.
#include "support/png_fixture.h"
#include "support/run_tool.h"
#include "support/split_tool.h"
#include "support/strip_checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using namespace fixture;

namespace {

// ---------------------------------------------------------------------------
// Strips too large to decode whole: passes over the rows, a group of frames each

TEST_F(split_tool, passes_of_any_group_size_write_the_frames_the_whole_strip_gives) {
  for (const format& f : {format{PNG_COLOR_TYPE_GRAY, 2}, format{PNG_COLOR_TYPE_RGB, 16},
                          format{PNG_COLOR_TYPE_PALETTE, 8}})
    for (int group : {1, 2, 3, 7}) {
      SCOPED_TRACE(format_name(f) + ", groups of " + std::to_string(group));
      std::vector<image> pictures;
      for (int i = 0; i < 7; ++i) pictures.push_back(pattern(3, 5, f.bit_depth, f.color_type, i));
      png_options options;
      options.header_section = [](png_structp png, png_infop info) {
        png_set_gAMA_fixed(png, info, 45455);
        add_text(png, info, "Title", "in passes");
      };
      options.trailer = trailing_texts;
      join(write_frames(pictures, options));
      ASSERT_EQ(run_split({"-q", "-f", strip(), path("whole-")}).status, 0);
      std::string out;
      ASSERT_TRUE(split_here(strip(), prefix(), in_passes(group), out)) << out;
      EXPECT_EQ(out, "");
      // The same files as the strip decoded whole gives.
      for (int i = 0; i < 7; ++i)
        EXPECT_EQ(read_file(frame_names(7)[i]), read_file(frame_names(7, path("whole-"))[i]))
            << "frame " << i;
      expect_frames_of_strip(frame_names(7));
    }
}

TEST_F(split_tool, a_warning_libpng_gives_in_every_pass_is_printed_once) {
  write_png(strip(), pattern(12, 3, 8, PNG_COLOR_TYPE_RGB, 1), tagged("Quenstra 40 4 3"));
  auto chunks = read_chunks(strip());
  chunks.insert(chunks.begin() + 1, {"tEXt", text_payload("Title", "damaged")});
  auto data = assemble_png(chunks);
  data[chunk_offsets(data).at(1) + 8 + 5] ^= 1;  // in the text: its checksum fails
  write_file(strip(), data);
  std::string out, err;
  ASSERT_TRUE(split_here(strip(), prefix(), in_passes(1), out, &err)) << out;
  EXPECT_EQ(err, "libpng warning: tEXt: CRC error\n");
  // And once again in the next run.
  ASSERT_TRUE(split_here(strip(), prefix(), in_passes(1), out, &err)) << out;
  EXPECT_EQ(err, "libpng warning: tEXt: CRC error\n");
}

TEST_F(split_tool, a_failure_in_the_last_pass_leaves_the_frames_of_earlier_passes_out) {
  std::vector<image> pictures(3, pattern(4, 3, 8, PNG_COLOR_TYPE_RGB, 1));
  join(write_frames(pictures));
  // Without its end chunk: only the last pass, reading the trailer, finds out.
  const auto data = read_file(strip());
  write_file(strip(), {data.begin(), data.end() - 12});
  for (int i = 0; i < 3; ++i) write_file(frame_names(3)[i], bytes(frame_contents[i]));
  const auto before = listing();
  std::string out;
  EXPECT_FALSE(split_here(strip(), prefix(), in_passes(2), out));
  EXPECT_EQ(out, "libpng read error\n");
  EXPECT_EQ(listing(), before);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(frame_names(3)[i]), bytes(frame_contents[i]));
}

TEST_F(split_tool, a_strip_rewritten_in_place_with_another_tag_between_passes_is_refused) {
  // Noise, so that the file is too large to be copied: each pass reads the disk.
  write_png(strip(), pattern(2 * 128, 128, 8, PNG_COLOR_TYPE_RGB, 1), tagged("Quenstra 40 128 2"));
  auto chunks = read_chunks(strip());
  // Its note, on standard error, is written in the first pass.
  chunks.insert(chunks.begin() + 1, {"unSF", bytes("not safe")});
  write_file(strip(), assemble_png(chunks));
  const auto tag = std::find_if(chunks.begin(), chunks.end(), keyed_format);
  ASSERT_NE(tag, chunks.end());
  *tag = {"tEXt", text_payload("format", "Quenstra 41 128 2")};
  const auto rewritten = assemble_png(chunks);
  ASSERT_GT(rewritten.size(), std::size_t{64 << 10});

  // Standard error is a full pipe: the first pass waits on its note until the
  // strip has been rewritten, the same header and image data under another tag.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  const std::vector<char> filler(4096, 'x');
  std::size_t filled = 0;
  for (ssize_t n; (n = write(ends[1], filler.data(), filler.size())) > 0;) filled += std::size_t(n);
  ASSERT_EQ(fcntl(ends[1], F_SETFL, 0), 0);
  std::fflush(stderr);
  const int saved_stderr = dup(2);
  dup2(ends[1], 2);
  std::thread rewriter([&] {
    await_output_file(0, ".f-");
    write_file(strip(), rewritten);
    std::vector<char> drained(filled);
    for (std::size_t got = 0; got < filled;) {
      const ssize_t n = read(ends[0], drained.data(), filled - got);
      if (n <= 0) break;
      got += std::size_t(n);
    }
  });
  vostrel::set_run_messages("vostrel-split", false);
  ::testing::internal::CaptureStdout();
  const bool split = vostrel::split_strip({strip().c_str(), prefix().c_str()}, in_passes(1));
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  rewriter.join();
  dup2(saved_stderr, 2);
  close(saved_stderr);
  close(ends[1]);
  std::string err;
  char buffer[256];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) err.append(buffer, std::size_t(n));
  close(ends[0]);

  EXPECT_FALSE(split);
  EXPECT_EQ(out, "strip changed while it was read\n");
  EXPECT_NE(err.find("chunk \"unSF\" dropped"), std::string::npos) << err;
  EXPECT_EQ(listing(), std::vector<std::string>{"strip.png"});
}

// Eight frames of 256 x `height` RGBA, flat but for frame 2, noise that
// deflate cannot shrink: rows of frame 2 fill its file batch by batch.
std::vector<image> flat_frames_and_noise(png_uint_32 height) {
  std::vector<image> pictures;
  for (int i = 0; i < 8; ++i) {
    image picture{256, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, {}};
    picture.samples.assign(std::size_t(256) * height * 4, std::uint16_t(i * 30));
    pictures.push_back(i == 2 ? pattern(256, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, 2) : picture);
  }
  return pictures;
}

// The frames take batches ahead of their writes, read into the whole image
// or into buffers taking turns: on any number of threads the same bytes, and
// a write that fails halfway through frame 2 (its file limited to 1 MiB) is
// told as on two threads, with nothing written. One thread writes a strip
// decoded whole frame after frame once it is decoded, so it starts fewer
// frames before the failure; a pass starts all of them on any.
TEST_F(split_tool, frames_written_batches_ahead_give_the_same_bytes_and_failure_on_any_thread_count) {
  struct {
    const char* name;
    png_uint_32 height;  // 8 x 256 x 4 bytes a row: over 2048 rows, more than 16 MiB
    bool told_as_on_one_thread;
  } cases[] = {{"decoded whole", 1500, false}, {"in passes", 2100, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    join(write_frames(flat_frames_and_noise(c.height)));
    same_bytes_as_the_first_run same_bytes;
    tool_result first_failure;
    for (const char* threads : {"2", "1", "8"}) {
      SCOPED_TRACE(std::string("-j ") + threads);
      const tool_result result = run_split({"-q", "-f", "-j", threads, strip(), prefix()});
      ASSERT_EQ(result.status, 0) << result.out << result.err;
      same_bytes.expect(frame_names(8));
      for (const std::string& frame : frame_names(8)) unlink(frame.c_str());
      const auto before = listing();
      run_options limited;
      limited.file_size_limit = 1 << 20;
      const tool_result failed = run_split({"-j", threads, strip(), prefix()}, limited);
      EXPECT_EQ(failed.status, 1);
      EXPECT_EQ(last_line(failed.out), "libpng write error") << failed.out;
      EXPECT_NE(failed.err.find(frame_names(8)[2]), std::string::npos) << failed.err;
      EXPECT_NE(failed.err.find("File too large"), std::string::npos) << failed.err;
      EXPECT_EQ(listing(), before);
      if (threads[0] == '2') first_failure = failed;
      if (threads[0] == '1' && !c.told_as_on_one_thread) continue;
      EXPECT_EQ(failed.out, first_failure.out);
      EXPECT_EQ(failed.err, first_failure.err);
    }
  }
}

TEST_F(split_tool, a_tall_strip_is_split_in_passes_within_bounded_memory) {
  // 33 frames of 128 x 8000 grey: 32 MiB of raw rows, more than a whole decode
  // could hold under the bound; two passes, of 32 frames and of one.
  const int count = 33;
  const png_uint_32 width = 128, height = 8000;
  auto sample = [](int frame, png_uint_32 x, png_uint_32 y) {
    return std::uint16_t((frame * 7 + y + x % 3) & 0xff);
  };
  std::vector<std::string> frames;
  for (int i = 0; i < count; ++i) {
    image picture{width, height, 8, PNG_COLOR_TYPE_GRAY, {}};
    picture.samples.resize(std::size_t(width) * height);
    for (png_uint_32 y = 0; y < height; ++y)
      for (png_uint_32 x = 0; x < width; ++x) picture.samples[y * width + x] = sample(i, x, y);
    frames.push_back(path("in-" + std::to_string(i) + ".png"));
    write_png(frames.back(), picture);
  }
  join(frames);
  for (const std::string& frame : frames) unlink(frame.c_str());
  run_options options;
  options.open_file_soft_limit = 16;
  const tool_result result = run_split({"-q", strip(), prefix()}, options);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
#ifndef VOSTREL_SANITIZED
  EXPECT_LT(result.peak_memory_kb, 24 * 1024);
#endif
  const auto names = frame_names(count);
  for (int i = 0; i < count; ++i) {
    const image frame = decode_png(names[i]);
    ASSERT_EQ(frame.width, width);
    ASSERT_EQ(frame.height, height);
    for (png_uint_32 y = 0; y < height; y += 97)
      for (png_uint_32 x = 0; x < width; ++x)
        ASSERT_EQ(frame.sample(x, y, 0), sample(i, x, y)) << "frame " << i << " at " << x << "," << y;
  }
}

}  // namespace
