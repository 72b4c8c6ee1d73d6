// Sheets: frames in rows of cells, each extruded and apart by padding,
// lossless at every depth and colour type, frames alike in one cell, the side
// file's rectangles, and the runs refused before anything is written.
#include "support/png_fixture.h"
#include "support/run_tool.h"
#include "support/strip_checks.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

using namespace fixture;

namespace {

struct grid_case {
  std::vector<std::string> options;
  png_uint_32 columns, padding, extrude;
};

// The sheet the frames make: frame `cells[k]` in cell k, its edges repeated
// `extrude` outward, zero samples in the padding and the empty cells.
image laid_out(const std::vector<image>& frames, const std::vector<int>& cells,
               png_uint_32 columns, png_uint_32 padding, png_uint_32 extrude) {
  const image& first = frames.front();
  const png_uint_32 w = first.width, h = first.height;
  const png_uint_32 step_x = w + 2 * extrude + padding, step_y = h + 2 * extrude + padding;
  const png_uint_32 rows = png_uint_32((cells.size() + columns - 1) / columns);
  image sheet;
  sheet.width = columns * step_x - padding;
  sheet.height = rows * step_y - padding;
  sheet.bit_depth = first.bit_depth;
  sheet.color_type = first.color_type;
  const int channels = first.channels();
  sheet.samples.assign(std::size_t(sheet.width) * sheet.height * channels, 0);
  for (std::size_t k = 0; k < cells.size(); ++k) {
    const image& frame = frames[std::size_t(cells[k])];
    const png_uint_32 left = png_uint_32(k % columns) * step_x, top = png_uint_32(k / columns) * step_y;
    for (png_uint_32 y = 0; y < h + 2 * extrude; ++y)
      for (png_uint_32 x = 0; x < w + 2 * extrude; ++x) {
        const png_uint_32 fx = std::min(w - 1, x < extrude ? 0 : x - extrude);
        const png_uint_32 fy = std::min(h - 1, y < extrude ? 0 : y - extrude);
        for (int c = 0; c < channels; ++c)
          sheet.samples[(std::size_t(top + y) * sheet.width + left + x) * channels + c] =
              frame.sample(fx, fy, c);
      }
  }
  return sheet;
}

::testing::AssertionResult same_image(const image& actual, const image& expected) {
  if (actual.width != expected.width || actual.height != expected.height ||
      actual.bit_depth != expected.bit_depth || actual.color_type != expected.color_type)
    return ::testing::AssertionFailure()
           << "sheet is " << actual.width << "x" << actual.height << " depth " << actual.bit_depth
           << " type " << actual.color_type << ", not " << expected.width << "x" << expected.height;
  for (png_uint_32 y = 0; y < actual.height; ++y)
    for (png_uint_32 x = 0; x < actual.width; ++x)
      if (actual.pixel(x, y) != expected.pixel(x, y))
        return ::testing::AssertionFailure() << "pixel " << x << "," << y << " differs";
  return ::testing::AssertionSuccess();
}

class sheet_join : public scratch_test {
 protected:
  std::vector<std::string> frames(const std::vector<image>& pictures) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      paths.push_back(path("f" + std::to_string(i) + ".png"));
      write_png(paths.back(), pictures[i]);
    }
    return paths;
  }
  tool_result join(std::vector<std::string> leading, const std::vector<std::string>& paths) {
    for (const std::string& arg : strip_command("40", paths, sheet())) leading.push_back(arg);
    return run_tool(leading);
  }
  nlohmann::json side_file() const {
    std::ifstream in(json());
    return nlohmann::json::parse(in);
  }
  // `picture` as a PNG of its own, to be decoded as the sheet is.
  std::string write_expected(const image& picture) {
    write_png(path("expected.png"), picture);
    return path("expected.png");
  }
  // Frames of other bytes, each a text of its own (none shares a cell), of
  // `picture`'s pixels.
  std::vector<std::string> distinct_frames(const image& picture, int count) {
    write_png(path("picture.png"), picture);
    std::vector<chunk> chunks = read_chunks(path("picture.png"));
    chunks.insert(chunks.begin() + 1, chunk{"tEXt", {}});
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
      chunks[1].data = text_payload("n", std::to_string(i));
      paths.push_back(path("t" + std::to_string(i) + ".png"));
      write_file(paths.back(), assemble_png(chunks));
    }
    return paths;
  }
  std::string sheet() const { return path("sheet.png"); }
  std::string json() const { return path("sheet.json"); }
};

const grid_case grids[] = {
    {{"--columns", "2", "--padding", "1", "--extrude", "1"}, 2, 1, 1},
    {{"--columns", "3", "--extrude", "2"}, 3, 0, 2},
    {{"--columns", "4", "--padding", "3"}, 4, 3, 0},
    {{"--columns", "1"}, 1, 0, 0},
};

TEST_F(sheet_join, every_format_lays_its_frames_out_in_cells_pixel_for_pixel) {
  for (const format& f : every_format)
    for (const grid_case& grid : grids)
      for (const char* level : {"0", "1", "2"}) {
        SCOPED_TRACE(format_name(f) + " " + testing::PrintToString(grid.options) + " -O " + level);
        std::vector<image> pictures;
        // Five frames of odd width: the last row has empty cells.
        for (int i = 0; i < 5; ++i) pictures.push_back(pattern(5, 3, f.bit_depth, f.color_type, 7 * i + 1));
        std::vector<std::string> leading = grid.options;
        leading.insert(leading.end(), {"-O", level, "--json", json()});
        const tool_result result = join(leading, frames(pictures));
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        const image expected =
            laid_out(pictures, {0, 1, 2, 3, 4}, grid.columns, grid.padding, grid.extrude);
        // -O 2 may write a smaller format: the same pixels, as 16-bit RGBA.
        if (std::string(level) == "2")
          EXPECT_TRUE(same_image(decode_rgba16(sheet()), decode_png(write_expected(expected), true)));
        else
          EXPECT_TRUE(same_image(decode_png(sheet()), expected));
        // No tag: the side file describes the cells, each frame's own pixels.
        EXPECT_TRUE(header_texts(sheet()).empty());
        const nlohmann::json document = side_file();
        for (int i = 0; i < 5; ++i) {
          const nlohmann::json& rect = document.at("frames").at("f" + std::to_string(i) + ".png").at("frame");
          const png_uint_32 step_x = 5 + 2 * grid.extrude + grid.padding;
          const png_uint_32 step_y = 3 + 2 * grid.extrude + grid.padding;
          EXPECT_EQ(rect.at("x"), (i % grid.columns) * step_x + grid.extrude) << i;
          EXPECT_EQ(rect.at("y"), (i / grid.columns) * step_y + grid.extrude) << i;
          EXPECT_EQ(rect.at("w"), 5);
          EXPECT_EQ(rect.at("h"), 3);
        }
        EXPECT_EQ(document.at("meta").at("size").at("w"), expected.width);
        EXPECT_EQ(document.at("meta").at("size").at("h"), expected.height);
      }
}

TEST_F(sheet_join, max_size_takes_the_fewest_rows_within_it_and_refuses_what_cannot_fit) {
  std::vector<image> pictures;
  for (int i = 0; i < 7; ++i) pictures.push_back(pattern(4, 2, 8, PNG_COLOR_TYPE_RGB_ALPHA, i));
  const std::vector<std::string> paths = frames(pictures);
  // 7 frames of 4 within 13: three fit a row; three rows of three.
  ASSERT_EQ(join({"--max-size", "13", "--json", json()}, paths).status, 0);
  EXPECT_TRUE(same_image(decode_png(sheet()), laid_out(pictures, {0, 1, 2, 3, 4, 5, 6}, 3, 0, 0)));
  // Within 7 pixels a side, one column of three rows: 3 of 7 fit.
  write_file(sheet(), bytes("old sheet"));
  const std::vector<unsigned char> side_before = read_file(json());
  const tool_result refused = join({"--max-size", "7", "--json", json()}, paths);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "vostrel: 7 frames of 4 x 2 pixels do not fit within --max-size 7: 3 of them fit\n");
  EXPECT_EQ(read_file(sheet()), bytes("old sheet"));
  EXPECT_EQ(read_file(json()), side_before);
}

TEST_F(sheet_join, one_row_without_padding_or_extrusion_is_the_strip_with_its_tag) {
  std::vector<image> pictures;
  for (int i = 0; i < 3; ++i) pictures.push_back(pattern(4, 2, 8, PNG_COLOR_TYPE_RGB, i));
  std::vector<std::string> paths = frames(pictures);
  paths.push_back(paths[0]);  // a repeat: a strip keeps it
  ASSERT_EQ(join({}, paths).status, 0);
  const std::vector<unsigned char> plain = read_file(sheet());
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--columns", "4"}, {"--columns", "9"}, {"--max-size", "16"}}) {
    SCOPED_TRACE(testing::PrintToString(options));
    ASSERT_EQ(join(options, paths).status, 0);
    EXPECT_EQ(read_file(sheet()), plain);
  }
}

TEST_F(sheet_join, a_sheet_needs_a_side_file_or_a_stylesheet_to_describe_it) {
  std::vector<image> pictures;
  for (int i = 0; i < 3; ++i) pictures.push_back(pattern(4, 2, 8, PNG_COLOR_TYPE_RGB, i));
  const std::vector<std::string> paths = frames(pictures);
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--columns", "2"}, {"--padding", "1"}, {"--extrude", "1"}}) {
    SCOPED_TRACE(testing::PrintToString(options));
    const tool_result result = join(options, paths);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "vostrel: a sheet of rows carries no format tag: give --json to describe its frames\n");
    EXPECT_FALSE(exists(sheet()));
  }
  std::vector<std::string> with_css{"--columns", "2", "--css", path("s.css")};
  EXPECT_EQ(join(with_css, paths).status, 0);
  // The stylesheet names the sheet it was written for: the same run again
  // replaces it, another stylesheet does not.
  const std::vector<unsigned char> css = read_file(path("s.css"));
  const tool_result again = join(with_css, paths);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read_file(path("s.css")), css);
  write_file(path("s.css"), bytes("/* vostrel: \"other.png\" */\n"));
  EXPECT_EQ(join(with_css, paths).status, 1);
}

// A ping-pong (the same file again), a held frame (the same bytes in another
// file) and an animation's repeats take one cell under several names.
TEST_F(sheet_join, frames_alike_share_one_cell_under_their_own_names) {
  std::vector<image> pictures;
  for (int i = 0; i < 3; ++i) pictures.push_back(pattern(4, 2, 8, PNG_COLOR_TYPE_RGB_ALPHA, i));
  std::vector<std::string> paths = frames(pictures);
  write_file(path("held.png"), read_file(paths[2]));
  const std::vector<std::string> given{paths[0], paths[1], paths[2], path("held.png"), paths[1],
                                       paths[0]};
  ASSERT_EQ(join({"--columns", "2", "--extrude", "1", "--json", json()}, given).status, 0);
  EXPECT_TRUE(same_image(decode_png(sheet()), laid_out(pictures, {0, 1, 2}, 2, 0, 1)));
  const nlohmann::json document = side_file();
  const nlohmann::json& listed = document.at("frames");
  ASSERT_EQ(listed.size(), 6u);
  const auto x_of = [&](const std::string& name) { return listed.at(name).at("frame").at("x"); };
  const auto y_of = [&](const std::string& name) { return listed.at(name).at("frame").at("y"); };
  EXPECT_EQ(x_of("f2.png"), x_of("held.png"));
  EXPECT_EQ(y_of("f2.png"), y_of("held.png"));
  EXPECT_EQ(x_of("f1.png"), x_of("f1.png#4"));
  EXPECT_EQ(x_of("f0.png"), x_of("f0.png#5"));
  EXPECT_EQ(y_of("f0.png"), 1);
  EXPECT_EQ(y_of("f2.png"), 5);
  EXPECT_EQ(document.at("animations").at("sheet").size(), 6u);

  // Three cells in one row are still a sheet: a tag would count six frames.
  ASSERT_EQ(join({"--columns", "3", "--json", json()}, given).status, 0);
  EXPECT_TRUE(same_image(decode_png(sheet()), laid_out(pictures, {0, 1, 2}, 3, 0, 0)));
  EXPECT_TRUE(header_texts(sheet()).empty());
}

TEST_F(sheet_join, a_sheet_is_the_same_at_every_thread_count_and_in_bands) {
  std::vector<image> pictures;
  // Rows of 12 cells of 256 RGBA pixels: several bands.
  for (int i = 0; i < 24; ++i) pictures.push_back(pattern(256, 64, 8, PNG_COLOR_TYPE_RGB_ALPHA, i));
  const std::vector<std::string> paths = frames(pictures);
  for (const char* level : {"1", "2"}) {
    std::vector<unsigned char> first;
    for (const char* jobs : {"1", "3", "8"}) {
      SCOPED_TRACE(std::string("-O ") + level + " -j " + jobs);
      ASSERT_EQ(join({"-j", jobs, "-O", level, "--columns", "12", "--padding", "2", "--extrude",
                      "1", "--json", json()},
                     paths)
                    .status,
                0);
      if (first.empty()) {
        first = read_file(sheet());
        std::vector<int> cells(24);
        for (int i = 0; i < 24; ++i) cells[std::size_t(i)] = i;
        EXPECT_TRUE(same_image(decode_rgba16(sheet()),
                               decode_png(write_expected(laid_out(pictures, cells, 12, 2, 1)), true)));
      }
      EXPECT_EQ(read_file(sheet()), first);
    }
  }
}

// Padding and extrusion rows take no memory of their own: eight one-pixel
// frames 1024 pixels apart, extruded 1024, make rows of 94 KB, 3,073 of which
// would not fit in 256 MiB; the sheet streams the same bytes within it.
TEST_F(sheet_join, wide_padding_and_extrusion_stream_without_holding_their_rows) {
  std::vector<image> pictures;
  for (int i = 0; i < 8; ++i) pictures.push_back(pattern(1, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, i));
  const std::vector<std::string> paths = frames(pictures);
  std::vector<std::string> command{"-q", "-j", "1", "-O", "0", "--padding", "1024", "--extrude",
                                   "1024", "--json", json()};
  for (const std::string& arg : strip_command("40", paths, sheet())) command.push_back(arg);
  ASSERT_EQ(run_tool(command).status, 0);
  const std::vector<unsigned char> unlimited = read_file(sheet());
  run_options limited;
  limited.address_space_limit = 256L << 20;
  const tool_result result = run_tool(command, limited);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(sheet()), unlimited);
  const nlohmann::json size = side_file().at("meta").at("size");
  EXPECT_EQ(size.at("w"), 8 * 3073 - 1024);
  EXPECT_EQ(size.at("h"), 2049);
}

// An animation file given again (by another name too) shows the same
// frames: they share the cells of its first reading.
TEST_F(sheet_join, an_animation_given_again_shares_its_cells) {
  std::vector<image> pictures;
  for (int i = 0; i < 3; ++i) pictures.push_back(pattern(4, 2, 8, PNG_COLOR_TYPE_RGB, i));
  const std::vector<std::string> paths = frames(pictures);
  const std::string gif = path("run.gif");
  ASSERT_EQ(run_tool({"-q", "--animation", gif, "40", paths[0], paths[1], paths[2], path("made.png")})
                .status,
            0);
  ASSERT_EQ(symlink("run.gif", path("again.gif").c_str()), 0);
  ASSERT_EQ(join({"--columns", "3", "--json", json()}, {gif}).status, 0);
  const image alone = decode_png(sheet());
  ASSERT_EQ(join({"--columns", "3", "--json", json()}, {gif, path("again.gif")}).status, 0);
  EXPECT_TRUE(same_image(decode_png(sheet()), alone));
  const nlohmann::json listed = side_file().at("frames");
  ASSERT_EQ(listed.size(), 6u);
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(listed.at("again.gif#" + std::to_string(k)).at("frame"),
              listed.at("run.gif#" + std::to_string(k)).at("frame"))
        << k;
}

// 2148 frames of a million pixels pass PNG's 2^31 - 1: one a row in height,
// refused as the sheet it is, not as a wide strip; side by side, as a
// sheet's preview takes them. Refused before anything is written.
TEST_F(sheet_join, sheets_and_previews_past_pngs_size_are_refused_before_anything_is_written) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 4096)
    GTEST_SKIP() << "needs 4096 open files";
  const std::string preview = path("preview.png");
  const struct {
    png_uint_32 width, height;
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {1, 999999, {"--columns", "1"},
       "a sheet of 1 x 2147997852 pixels is more than a PNG holds (2147483647 pixels a side)"},
      {999999, 1, {"--columns", "2", "--animation", preview},
       "the animation \"" + preview + "\" is made from the frames side by side: 2148 frames of "
       "999999 pixels are wider than a PNG holds (2147483647 pixels)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::vector<std::string> paths =
        distinct_frames(pattern(c.width, c.height, 1, PNG_COLOR_TYPE_GRAY, 1), 2148);
    run_options options;
    options.open_file_soft_limit = 4096;
    std::vector<std::string> command{"-q", "--json", json()};
    command.insert(command.end(), c.options.begin(), c.options.end());
    for (const std::string& arg : strip_command("40", paths, sheet())) command.push_back(arg);
    const tool_result result = run_tool(command, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "vostrel: " + c.message + "\n");
    for (const std::string& output : {sheet(), json(), preview}) EXPECT_FALSE(exists(output));
  }
}

}  // namespace

namespace {

// A sheet carries no tag: the side file written with it says it may be
// replaced. One whose meta only looks like it, by any value, keeps it.
TEST_F(sheet_join, a_sheet_is_replaced_only_where_its_own_side_file_describes_it) {
  std::vector<image> pictures;
  for (int i = 0; i < 3; ++i) pictures.push_back(pattern(4, 2, 8, PNG_COLOR_TYPE_RGB, i));
  const std::vector<std::string> paths = frames(pictures);
  const std::vector<std::string> options{"--columns", "2", "--json", json()};
  ASSERT_EQ(join(options, paths).status, 0);
  const tool_result again = join(options, paths);
  EXPECT_EQ(again.status, 0) << again.err;
  const std::vector<unsigned char> sheet_bytes = read_file(sheet());
  for (const char* meta : {R"({"app": 1, "image": "sheet.png"})",
                           R"({"app": "vostrel", "image": ["sheet.png"]})",
                           R"({"app": "vostrel", "image": null})", R"(["vostrel"])"}) {
    SCOPED_TRACE(meta);
    write_file(json(), bytes(std::string("{\n  \"frames\": {},\n  \"meta\": ") + meta + "\n}\n"));
    const tool_result kept = join(options, paths);
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(kept.err, "vostrel: output file \"" + sheet() +
                            "\" is a PNG without a format tag: not replaced (give --force to "
                            "replace it, or -o to name the output)\n");
    EXPECT_EQ(read_file(sheet()), sheet_bytes);
  }
}

}  // namespace
