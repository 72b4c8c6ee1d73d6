// vostrel-split under hostile strips (cut, flipped, lying) and signals.
#include "support/png_fixture.h"
#include "support/run_tool.h"
#include "support/split_tool.h"
#include "support/strip_checks.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace fixture;

namespace {

// ---------------------------------------------------------------------------
// Hostile strips: cut, flipped, lying. Each run ends with a fixed message and
// status 1 (or, where libpng only warns, correct frames) and leaves nothing.

bool is_fixed_message(const std::string& out) {
  // Built once and kept, as the cut and flip tests use it for a long series of runs. regex_match
  // takes the whole output, so a second line or half a message fails.
  static const std::regex fixed(
      "(fopen\\(\\) failed|fread\\(\\) failed for file \".*\"|not a PNG file|libpng read error|"
      "png_get_IHDR\\(\\) failed|png_create_(read|write|info)_struct\\(\\) failed|"
      "malloc\\(\\) failed|png_malloc\\(\\) failed|no format tag|format tag is incorrect|"
      "format tag does not match the strip)\n");
  return std::regex_match(out, fixed);
}

class hostile_strip : public split_tool, public ::testing::WithParamInterface<std::string> {
 protected:
  // A small strip with chunks before, inside and after its image data; its
  // frames' pictures in `pictures`.
  std::string good_strip(std::vector<image>& pictures) {
    const std::string kind = GetParam();
    // Written directly with its tag, not joined: 15 pixels at 5 a frame make 3 frames, and at 4
    // bits a pixel frame 1 starts at bit 20, inside a byte.
    if (kind == "interlaced") {
      const image whole = pattern(15, 5, 4, PNG_COLOR_TYPE_PALETTE, 3);
      png_options options = tagged("Quenstra 40 5 3", [](png_structp png, png_infop info) {
        png_set_gAMA_fixed(png, info, 45455);
      });
      options.interlace_type = PNG_INTERLACE_ADAM7;
      write_png(path("good.png"), whole, options);
      for (int i = 0; i < 3; ++i) pictures.push_back(frame_of(whole, i, 5));
      return path("good.png");
    }
    // "packed" frames are 5 pixels of 1 bit, so they start at bits 0, 5 and 10 of a strip's row.
    // Any other kind, here "rgb", falls through to frames of whole bytes.
    for (int i = 0; i < 3; ++i)
      pictures.push_back(kind == "packed" ? pattern(5, 2, 1, PNG_COLOR_TYPE_GRAY, i)
                                          : pattern(3, 2, 8, PNG_COLOR_TYPE_RGB, i));
    png_options options;
    options.header_section = [](png_structp png, png_infop info) {
      png_set_gAMA_fixed(png, info, 45455);
      add_text(png, info, "Title", "hostile");
    };
    options.trailer = [](png_structp png, png_infop info) {
      png_time time{2020, 1, 2, 3, 4, 5};
      png_set_tIME(png, info, &time);
      add_text(png, info, "Comment", "after the image");
    };
    const auto frames = write_frames(pictures, options);
    const tool_result result = run_tool(strip_command("40", frames, path("good.png")));
    // ASSERT macros need a void function, so a failed join throws to end the test.
    if (result.status != 0) throw std::runtime_error("no strip: " + result.out);
    for (const std::string& frame : frames) unlink(frame.c_str());
    return path("good.png");
  }

  tool_result run(const std::string& strip_path) {
    return run_split({"-q", strip_path, prefix()}, hostile_input_limits());
  }

  // A crash shows as a signal and a refusal as status 1, so the two are checked apart. Callers
  // write the damaged strip first, so a difference between the listings comes from the run.
  void expect_refused(const std::string& strip_path) {
    const auto before = listing();
    const tool_result result = run(strip_path);
    EXPECT_EQ(result.signal_number, 0);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_TRUE(is_fixed_message(result.out)) << result.out;
    EXPECT_EQ(listing(), before);
  }

  // Either outcome passes, but success needs a libpng warning and exact pixels. Metadata is not
  // compared, as the damaged chunk may be the one that carried it.
  void expect_refused_or_warned(const std::string& strip_path, const std::vector<image>& pictures) {
    const auto before = listing();
    const tool_result result = run(strip_path);
    EXPECT_EQ(result.signal_number, 0);
    if (result.status == 0) {
      EXPECT_NE(result.err.find("libpng warning"), std::string::npos) << result.err;
      const auto frames = frame_names(int(pictures.size()));
      for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(frames_side_by_side(decode_png(frames[i]), {pictures[i]})) << frames[i];
        // Removed so that the listing can equal the one taken before the run.
        unlink(frames[i].c_str());
      }
    } else {
      EXPECT_EQ(result.status, 1) << result.out << result.err;
      EXPECT_TRUE(is_fixed_message(result.out)) << result.out;
    }
    EXPECT_EQ(listing(), before);
  }
};

TEST_P(hostile_strip, every_cut_before_the_end_chunk_is_refused) {
  std::vector<image> pictures;
  const auto data = read_file(good_strip(pictures));
  // The end chunk is 12 bytes: length, type and CRC of 4 each and no data. The longest cut keeps
  // everything before it, so a 100-byte file is cut at 0 to 88. Adding 12 on the left avoids the
  // unsigned wrap that size() - 12 could give.
  for (std::size_t length = 0; length + 12 <= data.size(); ++length) {
    SCOPED_TRACE("cut at " + std::to_string(length));
    write_file(path("cut.png"), {data.begin(), data.begin() + length});
    expect_refused(path("cut.png"));
  }
}

TEST_P(hostile_strip, a_flipped_byte_is_refused_or_only_warned_about_in_an_ancillary_chunk) {
  std::vector<image> pictures;
  const auto data = read_file(good_strip(pictures));
  const auto offsets = chunk_offsets(data);
  for (std::size_t at = 0; at < data.size(); ++at)
    for (unsigned char mask : {0x01, 0x80}) {
      // The last offset not past the byte wins. The signature, bytes 0 to 7, belongs to no chunk
      // and leaves this at 0.
      std::size_t chunk_start = 0;
      for (std::size_t offset : offsets)
        if (offset <= at) chunk_start = offset;
      // A chunk's type follows its 4-byte length, and bit 0x20 of the type's first letter marks it
      // ancillary: 'g' of gAMA is 0x67, 'I' of IHDR is 0x49. The undamaged data decide, even when
      // the flip hits the type itself.
      const bool ancillary = at >= 8 && (data[chunk_start + 4] & 0x20) != 0;
      SCOPED_TRACE("byte " + std::to_string(at) + " ^ " + std::to_string(mask));
      auto damaged = data;
      damaged[at] ^= mask;
      write_file(path("damaged.png"), damaged);
      if (ancillary) expect_refused_or_warned(path("damaged.png"), pictures);
      else expect_refused(path("damaged.png"));
    }
}

TEST_P(hostile_strip, a_chunk_longer_than_the_file_is_refused_before_libpng_makes_room_for_it) {
  std::vector<image> pictures;
  const auto data = read_file(good_strip(pictures));
  for (std::size_t offset : chunk_offsets(data))
    for (std::uint32_t length : {std::uint32_t(data.size()), std::uint32_t(0x7ffffff0)}) {
      SCOPED_TRACE("chunk at " + std::to_string(offset) + " claims " + std::to_string(length));
      auto damaged = data;
      // The length comes first in a chunk and the chunk's CRC does not cover it, so no CRC needs
      // redoing. The file's own size is already too long for a chunk, as the signature alone takes
      // 8 bytes.
      put_be32(damaged, offset, length);
      write_file(path("long.png"), damaged);
      const auto before = listing();
      // No address-space limit: the run must stay small by itself.
      const tool_result result = run_split({"-q", path("long.png"), prefix()});
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "libpng read error\n");
      EXPECT_NE(result.err.find("chunk is longer than the file"), std::string::npos) << result.err;
#ifndef VOSTREL_SANITIZED
      // The figure is in KB, so the bound is 64 MiB, far below the nearly 2 GiB that 0x7ffffff0
      // claims.
      EXPECT_LT(result.peak_memory_kb, 64 * 1024);
#endif
      EXPECT_EQ(listing(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(strips, hostile_strip, ::testing::Values("rgb", "packed", "interlaced"));

TEST_F(split_tool, a_strip_claiming_a_huge_size_with_tiny_image_data_is_refused) {
  write_png(path("tiny.png"), pattern(2, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, 1), tagged("Quenstra 40 1 2"));
  const auto chunks = read_chunks(path("tiny.png"));
  // Huge in both directions, in width alone with interlacing, and in height alone. The sizes stay
  // below PNG's limit of 2^31 - 1, so the header itself is valid. The first claims 2000000000 x
  // 1000000 x 4 bytes, 8 PB, against 2 real pixels.
  struct {
    png_uint_32 width, height;
    int interlace;
  } claims[] = {
      {2000000000, 1000000, PNG_INTERLACE_NONE},
      {2000000000, 1, PNG_INTERLACE_ADAM7},
      {2, 1000000, PNG_INTERLACE_NONE},
  };
  for (const auto& claim : claims) {
    SCOPED_TRACE(std::to_string(claim.width) + "x" + std::to_string(claim.height));
    auto lying = chunks;
    auto& header = lying.at(0).data;
    // IHDR holds the width at byte 0, the height at 4 and the interlace method at 12. The tag
    // still says 2 frames of 1 pixel, so the wide claims contradict it too, yet the message
    // expected is the one about image data.
    put_be32(header, 0, claim.width);
    put_be32(header, 4, claim.height);
    header[12] = png_byte(claim.interlace);
    write_file(path("lying.png"), assemble_png(lying));
    const auto before = listing();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-q", path("lying.png"), prefix()}, {"--info", path("lying.png")}}) {
      const tool_result result = run_split(args);
      EXPECT_EQ(result.out, "libpng read error\n");
      EXPECT_NE(result.err.find("image data is too short"), std::string::npos) << result.err;
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(listing(), before);
    }
  }
}

TEST_F(split_tool, an_interrupted_split_leaves_no_frame_and_the_old_files_as_they_were) {
  // Noise does not compress, so writing the frames takes a while.
  write_png(strip(), pattern(8 * 256, 512, 8, PNG_COLOR_TYPE_RGB_ALPHA, 1),
            tagged("Quenstra 40 256 8"));
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    for (int i : {0, 5}) write_file(frame_names(8)[i], bytes("an old frame"));
    const auto before = listing();
    const int pid = spawn_split({"-f", strip(), prefix()});
    // Waiting for a ".f-" file makes the signal land after writing has begun.
    EXPECT_TRUE(await_output_file(pid, ".f-")) << "no frame's file ever appeared";
    kill(pid, signal_number);
    const tool_result result = wait_tool(pid);
    // The tool must end by the signal itself, not with an exit status, so that its caller sees it
    // was interrupted.
    EXPECT_EQ(result.signal_number, signal_number);
    EXPECT_EQ(listing(), before);
    for (int i : {0, 5}) EXPECT_EQ(read_file(frame_names(8)[i]), bytes("an old frame"));
  }
}

TEST_F(split_tool, a_split_killed_while_it_writes_leaves_no_frame) {
  // SIGKILL cannot be caught: only frames without a name until they are
  // placed leave nothing behind, those finished as well as those being written.
  write_png(strip(), pattern(8 * 256, 512, 8, PNG_COLOR_TYPE_RGB_ALPHA, 1),
            tagged("Quenstra 40 256 8"));
  write_file(frame_names(8)[5], bytes("an old frame"));
  const auto before = listing();
  const int pid = spawn_split({"-f", "-j", "1", strip(), prefix()});
  EXPECT_TRUE(await_output_file(pid, ".f-")) << "no frame's file ever appeared";
  // Frame 0 finished and waiting to be placed, the next one being written.
  auto frame_files = [&] {
    // Counts frame files however they are held: open ones without a name, then directory entries
    // that start with ".f-".
    int count = unnamed_files(pid);
    for (const std::string& name : listing()) count += name.rfind(".f-", 0) == 0;
    return count;
  };
  // At most 20000 waits of 1 ms, about 20 seconds at the least, before the kill is sent anyway.
  for (int wait = 0; wait < 20000 && frame_files() < 2; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  kill(pid, SIGKILL);
  EXPECT_EQ(wait_tool(pid).signal_number, SIGKILL);
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(read_file(frame_names(8)[5]), bytes("an old frame"));
}

TEST_F(split_tool, more_frames_than_the_hard_open_file_limit_are_split_on_any_threads) {
  // 70 frames of 9.6 KB each, handed to other threads, from a strip decoded
  // whole: each frame in flight holds its file open.
  const image whole = pattern(32 * 70, 100, 8, PNG_COLOR_TYPE_RGB, 2);
  write_png(strip(), whole, tagged("Quenstra 40 32 70"));
  run_options limited;
  // An ordinary process cannot raise its hard limit, so 70 files held open at once can never fit
  // in 64.
  limited.open_file_hard_limit = 64;
  for (const char* threads : {"1", "2", "8"}) {
    SCOPED_TRACE(threads);
    const tool_result result = run_split({"-q", "-f", "-j", threads, strip(), prefix()}, limited);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const std::vector<std::string> frames = frame_names(70);
    for (int i = 0; i < 70; ++i)
      ASSERT_TRUE(frames_side_by_side(decode_png(frames[i]), {frame_of(whole, i, 32)})) << i;
  }
}

}  // namespace
