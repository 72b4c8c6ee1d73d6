// Broken, cut, damaged and lying frames: each run ends with a fixed message and
// status 1 (or, for damage libpng only warns about, a correct strip), leaves no
// strip and no temporary file, and touches no existing file.
#include "support/png_fixture.h"
#include "support/run_checks.h"
#include "support/run_tool.h"
#include "support/strip_checks.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

using namespace fixture;

namespace {

// The whole line must match one alternative, because regex_match takes no partial match: "libpng
// read error" passes, "libpng read error: x" does not. The alternative "height " keeps its own
// trailing space, so that message is matched with two spaces before "is different".
bool is_fixed_message(const std::string& line) {
  static const std::regex fixed(
      "fopen\\(\\) failed|fread\\(\\) failed for file \".*\"|not a PNG file|libpng read error|"
      "png_get_IHDR\\(\\) failed|png_create_(read|info)_struct\\(\\) failed|malloc\\(\\) failed|"
      "png_malloc\\(\\) failed|(width|height |bit depth|color type|interlace type|"
      "compression type|filter type) is different");
  return std::regex_match(line, fixed);
}

// The checks share one method: list the scratch folder once the input frames are written, run the
// tool, and list it again. Equal lists mean that no strip or temporary file was left and no input
// was removed.
class hostile_input : public scratch_test {
 protected:
  tool_result run(const std::vector<std::string>& frames) {
    return run_tool(strip_command("40", frames, strip()), hostile_input_limits());
  }
  std::string strip() const { return path("strip.png"); }

  // A run that must fail cleanly.
  void expect_refused(const std::vector<std::string>& frames) {
    // Taken after the callers wrote their frames, so these are in both lists. The list holds
    // names, so a test that cares about a file's contents has to read it as well.
    const auto before = listing();
    const tool_result result = run(frames);
    // Checked apart from the status, so that a run ended by a signal is not taken for a refusal.
    EXPECT_EQ(result.signal_number, 0);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_TRUE(is_fixed_message(last_line(result.out))) << result.out;
    EXPECT_EQ(listing(), before);
  }

  // A run that may succeed when libpng only warns: then the strip shows `expected`.
  void expect_refused_or_warned(const std::vector<std::string>& frames, const image& expected) {
    const auto before = listing();
    const tool_result result = run(frames);
    EXPECT_EQ(result.signal_number, 0);
    if (result.status == 0) {
      EXPECT_NE(result.err.find("libpng warning"), std::string::npos) << result.err;
      // The strip must show the expected picture once per frame. This suits both orders of a
      // damaged and a good frame, as the damage leaves the picture itself alone.
      EXPECT_TRUE(frames_side_by_side(decode_png(strip()),
                                      std::vector<image>(frames.size(), expected)));
      // The strip of a successful run has to go before the folder is listed again, or it would
      // count as a file left behind.
      unlink(strip().c_str());
    } else {
      EXPECT_EQ(result.status, 1) << result.out << result.err;
      EXPECT_TRUE(is_fixed_message(last_line(result.out))) << result.out;
    }
    EXPECT_EQ(listing(), before);
  }

  // Returns the full path, so that a call can stand where a frame's path is wanted; a second call
  // with the same name replaces the data.
  std::string write(const std::string& name, const std::vector<unsigned char>& data) {
    write_file(path(name), data);
    return path(name);
  }
};

// Small frames with chunks before, inside and after their image data.
std::string good_frame(const std::string& folder, const std::string& kind) {
  const std::string file = folder + "/" + kind + ".png";
  // Copied into the scratch folder, so the tests handle all three kinds of frame by the same
  // paths.
  if (kind == "suite") {
    write_file(file, read_file(suite_file("basn0g01.png")));
    return file;
  }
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
  // At 5 x 5 each of the seven Adam7 passes has pixels: pass 2 starts at column 4 and pass 3 at
  // row 4, so a smaller square would leave passes empty. Being a palette image, it also has a PLTE
  // chunk to damage.
  if (kind == "interlaced") {
    options.interlace_type = PNG_INTERLACE_ADAM7;
    write_png(file, pattern(5, 5, 4, PNG_COLOR_TYPE_PALETTE, 3), options);
  } else {
    write_png(file, pattern(3, 2, 8, PNG_COLOR_TYPE_RGB, 3), options);
  }
  return file;
}

TEST_F(hostile_input, every_broken_file_of_the_conformance_suite_is_refused) {
  const std::string good = good_frame(folder_, "suite");
  for (const std::string& name : suite_files()) {
    // In the PNG conformance suite a leading x in the name marks the files that are broken on
    // purpose.
    if (name[0] != 'x') continue;
    SCOPED_TRACE(name);
    const std::string broken = write(name, read_file(suite_file(name)));
    expect_refused({broken});
    // Here the broken file is frame 1, so the run has already met a good frame 0 when it must give
    // up.
    expect_refused({good, broken});
    unlink(broken.c_str());
  }
}

// The parameter is the kind of frame that good_frame() writes.
class damaged_frame : public hostile_input, public ::testing::WithParamInterface<std::string> {};

TEST_P(damaged_frame, every_cut_before_the_end_chunk_is_refused) {
  const std::string good = good_frame(folder_, GetParam());
  const auto data = read_file(good);
  // The end chunk takes 12 bytes: length, type, no data and CRC. For a file of 100 bytes the cuts
  // run from 0, an empty file, to 88, which lacks just the end chunk; cuts inside that chunk are
  // not tried. Adding 12 on the left avoids an unsigned wrap for a short file.
  for (std::size_t length = 0; length + 12 <= data.size(); ++length) {
    SCOPED_TRACE("cut at " + std::to_string(length));
    const std::string cut = write("cut.png", {data.begin(), data.begin() + length});
    expect_refused({cut});
    expect_refused({good, cut});
  }
}

TEST_P(damaged_frame, a_flipped_byte_is_refused_or_only_warned_about_in_an_ancillary_chunk) {
  const std::string good = good_frame(folder_, GetParam());
  const image picture = decode_png(good);
  const auto data = read_file(good);
  const auto offsets = chunk_offsets(data);
  for (std::size_t at = 0; at < data.size(); ++at)
    for (unsigned char mask : {0x01, 0x80}) {
      // Ends as the last chunk offset at or before the damaged byte. For the eight signature bytes
      // it stays 0, which is why the next test asks for at >= 8 before it reads a chunk type.
      std::size_t chunk_start = 0;
      for (std::size_t offset : offsets)
        if (offset <= at) chunk_start = offset;
      const bool ancillary = at >= 8 && (data[chunk_start + 4] & 0x20) != 0;
      SCOPED_TRACE("byte " + std::to_string(at) + " of chunk at " + std::to_string(chunk_start) +
                   " ^ " + std::to_string(mask));
      auto damaged = data;
      damaged[at] ^= mask;
      const std::string frame = write("damaged.png", damaged);
      if (ancillary) {
        expect_refused_or_warned({frame}, picture);
        // The damaged frame comes first here, since frame 0 is the one whose ancillary chunks the
        // strip takes over.
        expect_refused_or_warned({frame, good}, picture);
      } else {
        expect_refused({frame});
        expect_refused({good, frame});
      }
    }
}

TEST_P(damaged_frame, a_chunk_longer_than_the_file_is_refused_before_libpng_makes_room_for_it) {
  const std::string good = good_frame(folder_, GetParam());
  const auto data = read_file(good);
  for (std::size_t offset : chunk_offsets(data)) {
    // A data length equal to the file's size overruns the end from any chunk, as length, type and
    // CRC take room too. The second claim stays just below PNG's limit of 0x7fffffff, so it is a
    // valid length and has to be refused for the file's size.
    for (std::uint32_t length : {std::uint32_t(data.size()), std::uint32_t(0x7ffffff0)}) {
      SCOPED_TRACE("chunk at " + std::to_string(offset) + " claims " + std::to_string(length));
      auto damaged = data;
      put_be32(damaged, offset, length);
      const std::string frame = write("long.png", damaged);
      const auto before = listing();
      // No address-space limit here: the run must stay small by itself.
      const tool_result result = run_tool({"40", frame, strip()});
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(last_line(result.out), "libpng read error");
      EXPECT_NE(result.err.find("chunk is longer than the file"), std::string::npos) << result.err;
#ifndef VOSTREL_SANITIZED
      // 64 MiB, against the nearly 2 GiB that the larger claim would take if room were made for
      // it.
      EXPECT_LT(result.peak_memory_kb, 64 * 1024);
#endif
      EXPECT_EQ(listing(), before);
    }
  }
}

// "rgb" matches neither name that good_frame() tests for and so takes its last branch, the plain
// RGB frame.
INSTANTIATE_TEST_SUITE_P(frames, damaged_frame, ::testing::Values("rgb", "interlaced", "suite"));

TEST_F(hostile_input, a_frame_claiming_a_huge_size_with_tiny_image_data_is_refused) {
  write_png(path("tiny.png"), pattern(1, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, 1));
  const auto chunks = read_chunks(path("tiny.png"));
  // Even the smallest claim cannot be met: 1 x 1000000 grey pixels are 2000000 bytes with the
  // filter bytes, which deflate at 1032:1 cannot pack into fewer than about 1938 bytes, while the
  // real image data holds one pixel.
  struct {
    png_uint_32 width, height;
    int bit_depth, color_type, interlace;
  } claims[] = {
      {1000000, 1000000, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE},
      {1000000, 1000000, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_ADAM7},
      {20000, 20000, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7},
      {1000000, 1, 16, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE},
      {1, 1000000, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE},
  };
  for (const auto& claim : claims) {
    SCOPED_TRACE(std::to_string(claim.width) + "x" + std::to_string(claim.height));
    auto lying = chunks;
    // Chunk 0 is the image header: width at byte 0, height at 4, bit depth at 8, colour type at 9,
    // interlace method at 12. The image data stays that of the 1 x 1 picture.
    auto& header = lying.at(0).data;
    put_be32(header, 0, claim.width);
    put_be32(header, 4, claim.height);
    header[8] = png_byte(claim.bit_depth);
    header[9] = png_byte(claim.color_type);
    header[12] = png_byte(claim.interlace);
    const std::string frame = write("lying.png", assemble_png(lying));
    const auto before = listing();
    const tool_result result = run({frame, frame});
    // The whole output is compared: the run must stop at frame 0, without a line about opening the
    // second frame.
    EXPECT_EQ(result.out, "opening file 0, \"" + frame + "\"\nlibpng read error\n");
    EXPECT_NE(result.err.find("image data is too short"), std::string::npos) << result.err;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(listing(), before);
  }
}

TEST_F(hostile_input, the_most_compressible_real_frame_is_not_mistaken_for_a_lying_one) {
  // zlib at its best comes within a per cent of deflate's 1032:1 limit.
  image zeros{2000, 2000, 8, PNG_COLOR_TYPE_RGB_ALPHA, {}};
  zeros.samples.assign(std::size_t(2000) * 2000 * 4, 0);
  png_options options;
  options.header_section = [](png_structp png, png_infop) {
    png_set_compression_level(png, 9);
    png_set_filter(png, 0, PNG_FILTER_NONE);
  };
  write_png(path("zeros.png"), zeros, options);
  // Makes sure the frame is extreme enough to test the limit: at most 16000 bytes for 2000 rows of
  // 8001, so at least 1000:1. The limit itself would give about 15506 bytes.
  ASSERT_LT(read_file(path("zeros.png")).size(), std::size_t(2000) * 8000 / 1000);
  const tool_result result = run({path("zeros.png"), path("zeros.png")});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(frames_side_by_side(decode_png(strip()), {zeros, zeros}));
}

TEST_F(hostile_input, an_interrupted_run_leaves_no_strip_and_the_old_output_as_it_was) {
  // Noise does not compress, so writing the strip takes a while.
  write_png(path("noise.png"), pattern(1024, 1024, 8, PNG_COLOR_TYPE_RGB_ALPHA, 1));
  // Signals whose default action ends the process: each removes the temporary
  // file first, then ends the run as the signal would.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU}) {
    SCOPED_TRACE(strsignal(signal_number));
    // A file left by a failed round would pass for this round's.
    for (auto& name : listing())
      if (name.rfind(".strip.png.", 0) == 0) unlink(path(name).c_str());
    write_file(strip(), bytes("the old strip"));
    // The list includes the old strip but no temporary file, so it is also what must be there
    // after the signal.
    const auto before = listing();
    const int pid =
        spawn_tool(strip_command("40", std::vector<std::string>(24, path("noise.png")), strip()));
    // The signal must wait for the temporary file; sent earlier, it would end a run that had
    // nothing to remove yet.
    EXPECT_TRUE(await_output_file(pid, ".strip.png.")) << "the strip's file never appeared";
    kill(pid, signal_number);
    const tool_result result = wait_tool(pid);
    // The run must end by the signal itself, so that its parent sees an interrupted process and
    // not an ordinary exit status.
    EXPECT_EQ(result.signal_number, signal_number);
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(read_file(strip()), bytes("the old strip"));
  }
}

}  // namespace
