// -O 2 reads the frames before it writes (to choose the format, and small
// strips to hold their rows): the lines that reading gives still come where
// the plain run prints them, after the notes, on every thread count.
#include "support/png_fixture.h"
#include "support/run_tool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>

using namespace fixture;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of `text` that `reference` holds too, in their order: what -O 2
// says besides (the format it chose) left out.
std::vector<std::string> shared_lines(const std::string& text, const std::string& reference) {
  const std::vector<std::string> ref = lines_of(reference);
  const std::set<std::string> known(ref.begin(), ref.end());
  std::vector<std::string> kept;
  for (const std::string& line : lines_of(text))
    if (known.count(line) != 0) kept.push_back(line);
  return kept;
}

struct message_case {
  const char* name;
  png_uint_32 width, height;
  int frames;
};

// Frames too large to be decoded while they are opened, a strip wider than
// phones load (a note); small enough to be held in memory at -O 2, and too
// large to be.
const message_case message_cases[] = {
    {"held", 256, 64, 20},
    {"read_twice", 1024, 1100, 8},
};

class optimize_messages : public scratch_test,
                          public ::testing::WithParamInterface<message_case> {};

TEST_P(optimize_messages, a_frames_warning_comes_after_the_notes_as_in_the_plain_run) {
  const message_case& c = GetParam();
  // One colour everywhere: the search has little to compress, the frames are
  // read whole all the same.
  image flat;
  flat.width = c.width;
  flat.height = c.height;
  flat.bit_depth = 8;
  flat.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
  flat.samples.assign(std::size_t(c.width) * c.height * 4, 200);
  png_options comment;
  comment.trailer = [](png_structp png, png_infop info) { add_text(png, info, "Comment", "late"); };
  std::vector<std::string> paths;
  for (int i = 0; i < c.frames; ++i) {
    paths.push_back(path("frame-" + std::to_string(i) + ".png"));
    write_png(paths.back(), flat, i == 1 ? comment : png_options{});
  }
  // Frame 1's text after its image data has a wrong CRC: libpng warns as the
  // frame's end is read.
  std::vector<unsigned char> damaged = read_file(paths[1]);
  std::size_t text_at = 0;
  for (std::size_t at : chunk_offsets(damaged))
    if (std::memcmp(&damaged[at + 4], "tEXt", 4) == 0) text_at = at;
  ASSERT_NE(text_at, 0u);
  const std::size_t length = get_be32(damaged, text_at);
  damaged[text_at + 8 + length] ^= 0x01;
  write_file(paths[1], damaged);

  const auto run_at = [&](const char* level, int threads) {
    std::vector<std::string> args{"-q", "-O", level, "-j", std::to_string(threads)};
    for (auto& arg : strip_command("40", paths, path("strip-" + std::string(level) + ".png")))
      args.push_back(arg);
    run_options options;
    options.cpu_seconds_limit = 120;
    return run_tool(args, options);
  };
  const tool_result plain = run_at("1", 1);
  ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
  const std::vector<std::string> expected = lines_of(plain.err);
  ASSERT_EQ(expected.size(), 2u) << plain.err;
  EXPECT_EQ(expected.back(), "libpng warning: tEXt: CRC error");
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const tool_result searched = run_at("2", threads);
    ASSERT_EQ(searched.status, 0) << searched.out << searched.err;
    EXPECT_EQ(shared_lines(searched.err, plain.err), expected) << searched.err;
  }
}

INSTANTIATE_TEST_SUITE_P(sizes, optimize_messages, ::testing::ValuesIn(message_cases),
                         [](const ::testing::TestParamInfo<message_case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
