// vostrel-split on sheets: frames cut at a side file's rectangles, by a grid
// of cells or as one row of frames, and strips whose tag an editor moved past
// the image data.
#include "support/png_fixture.h"
#include "support/run_tool.h"
#include "support/split_tool.h"
#include "support/strip_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using namespace fixture;

namespace {

::testing::AssertionResult same_pixels(const image& actual, const image& expected) {
  // Size and format come first so that the message can name them, and because samples only line up
  // between pictures of one shape. For a palette image the samples are indices, and the colours
  // behind them are not compared.
  if (actual.width != expected.width || actual.height != expected.height ||
      actual.bit_depth != expected.bit_depth || actual.color_type != expected.color_type)
    return ::testing::AssertionFailure()
           << actual.width << "x" << actual.height << " depth " << actual.bit_depth << " type "
           << actual.color_type << ", not " << expected.width << "x" << expected.height
           << " depth " << expected.bit_depth << " type " << expected.color_type;
  if (actual.samples != expected.samples) return ::testing::AssertionFailure() << "other pixels";
  return ::testing::AssertionSuccess();
}

// The sheet and its side file lie in the test's folder and the frames in a folder of their own
// below it. So out_listing() shows what the split wrote without its inputs, and tests can compare
// it with an exact list.
class split_sheet : public split_tool {
 protected:
  std::string sheet() const { return path("sheet.png"); }
  std::string side_file() const { return path("sheet.json"); }
  // Ends in a slash, so alone it is a prefix that names just the folder. Tests append "walk-",
  // "c-" or "t-" to add the start of a file name.
  std::string out() const { return path("out/"); }
  void SetUp() override {
    // An override replaces the base fixture's SetUp, so it has to call it itself.
    split_tool::SetUp();
    std::filesystem::create_directory(path("out"));
  }

  // Frames of `f`, each of its own seed, written and joined into sheet() by
  // vostrel with `layout` and a side file.
  std::vector<std::string> make_sheet(const format& f, const std::vector<std::string>& layout,
                                      int count = 5, png_uint_32 width = 7,
                                      png_uint_32 height = 3) {
    // Seeds run from 1 to count, so that a frame cut from the wrong cell is noticed.
    std::vector<image> pictures;
    for (int i = 0; i < count; ++i)
      pictures.push_back(pattern(width, height, f.bit_depth, f.color_type, i + 1));
    const std::vector<std::string> frames = write_frames(pictures);
    std::vector<std::string> args = {"-q", "--json", side_file()};
    args.insert(args.end(), layout.begin(), layout.end());
    args.push_back("40");
    args.insert(args.end(), frames.begin(), frames.end());
    args.push_back(sheet());
    const tool_result joined = run_tool(args);
    // ASSERT cannot be used in a function that returns a value. After a failed join the caller
    // goes on, and its own checks fail as well.
    EXPECT_EQ(joined.status, 0) << joined.out << joined.err;
    return frames;
  }

  std::vector<std::string> out_listing() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path("out")))
      names.push_back(entry.path().filename().string());
    // directory_iterator gives entries in no fixed order, and callers compare with sorted lists.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// For frames 7 pixels wide, cells start 7 + 2 + 2 x 1 = 11 pixels apart, the first at 1 behind its
// extruded edge: x = 1, 12 and 23. Tests that write rectangles or grid options by hand depend on
// these numbers.
const std::vector<std::string> padded_grid = {"--columns", "3", "--padding", "2", "--extrude",
                                              "1"};

// Between them these reach the bit depths 1, 2, 4, 8 and 16. At 1, 2 and 4 bits a cell at x = 1
// starts inside a byte of the sheet's row.
const format sheet_formats[] = {
    {PNG_COLOR_TYPE_RGBA, 8},    {PNG_COLOR_TYPE_GRAY, 1}, {PNG_COLOR_TYPE_PALETTE, 4},
    {PNG_COLOR_TYPE_GRAY, 2},    {PNG_COLOR_TYPE_RGB, 16}, {PNG_COLOR_TYPE_PALETTE, 8},
    {PNG_COLOR_TYPE_GRAY_ALPHA, 16},
};

// The cell at (x0, y0) of `w` × `h` pixels of `picture`.
image part_of(const image& picture, png_uint_32 x0, png_uint_32 y0, png_uint_32 w, png_uint_32 h) {
  // Samples are added row by row with the channels of a pixel together, the order same_pixels()
  // relies on. The rectangle must lie inside the picture, as nothing here clamps it.
  image cut{w, h, picture.bit_depth, picture.color_type, {}};
  for (png_uint_32 y = y0; y < y0 + h; ++y)
    for (png_uint_32 x = x0; x < x0 + w; ++x)
      for (std::uint16_t v : picture.pixel(x, y)) cut.samples.push_back(v);
  return cut;
}

TEST_F(split_sheet, frames_come_back_by_the_side_file_with_their_names_and_pixels) {
  // The formats share one output folder and the same five names, so the split takes -f to replace
  // the files of the format before.
  for (const format& f : sheet_formats) {
    SCOPED_TRACE(format_name(f));
    const std::vector<std::string> frames = make_sheet(f, padded_grid);
    const tool_result split = run_split({"-q", "-f", "--json", side_file(), sheet(), out()});
    ASSERT_EQ(split.status, 0) << split.out << split.err;
    EXPECT_EQ(split.err, "");
    // Five frames in 3 columns leave the sixth cell without a frame; the exact list shows that no
    // file was written for it.
    EXPECT_EQ(out_listing(),
              (std::vector<std::string>{"in-0.png", "in-1.png", "in-2.png", "in-3.png", "in-4.png"}));
    for (const std::string& frame : frames) {
      const std::string name = std::filesystem::path(frame).filename().string();
      EXPECT_TRUE(same_pixels(decode_png(out() + name), decode_png(frame))) << name;
    }
  }
}

TEST_F(split_sheet, a_prefix_names_the_folder_and_names_that_are_no_file_names_are_numbered) {
  make_sheet({PNG_COLOR_TYPE_RGB, 8}, padded_grid, 2);
  // Names from the side file win over "walk-": of this prefix only the folder is used as long as
  // the names can be file names.
  const tool_result split = run_split({"-q", "--json", side_file(), sheet(), out() + "walk-"});
  ASSERT_EQ(split.status, 0) << split.err;
  EXPECT_EQ(out_listing(), (std::vector<std::string>{"in-0.png", "in-1.png"}));

  // Keys that are no PNG file names go by their number after the prefix.
  write_file(side_file(), bytes(R"({"frames": [
      {"filename": "walk/1", "frame": {"x": 1, "y": 1, "w": 7, "h": 3}},
      {"filename": ".hidden.png", "frame": {"x": 12, "y": 1, "w": 7, "h": 3}},
      {"filename": "run.png", "frame": {"x": 12, "y": 1, "w": 7, "h": 3}}]})"));
  // "walk/1" holds a slash and ".hidden.png" starts with a dot, so frames 0 and 1 become
  // walk-00.png and walk-01.png. "run.png" is a plain file name and is kept.
  const tool_result numbered = run_split({"-q", "--json", side_file(), sheet(), out() + "walk-"});
  ASSERT_EQ(numbered.status, 0) << numbered.err;
  // in-0.png and in-1.png are still there from the first split.
  EXPECT_EQ(out_listing(), (std::vector<std::string>{"in-0.png", "in-1.png", "run.png",
                                                     "walk-00.png", "walk-01.png"}));
  EXPECT_TRUE(same_pixels(decode_png(out() + "walk-00.png"), decode_png(out() + "in-0.png")));
  // Frames 1 and 2 both have the rectangle at x = 12, where the second cell starts (1 + 7 + 4), so
  // this file and run.png must each equal in-1.png.
  EXPECT_TRUE(same_pixels(decode_png(out() + "walk-01.png"), decode_png(out() + "in-1.png")));
  EXPECT_TRUE(same_pixels(decode_png(out() + "run.png"), decode_png(out() + "in-1.png")));
}

TEST_F(split_sheet, frames_alike_in_one_cell_are_written_once_per_name) {
  const image a = pattern(5, 4, 8, PNG_COLOR_TYPE_RGBA, 1);
  const image b = pattern(5, 4, 8, PNG_COLOR_TYPE_RGBA, 2);
  // The order a, b, a, a puts one repeat apart from its twin and one right beside it. There are
  // two distinct pictures but four names, and each name must get its own file.
  const std::vector<std::string> frames = write_frames({a, b, a, a});
  const tool_result joined = run_tool({"-q", "--json", side_file(), "--columns", "2", "40",
                                       frames[0], frames[1], frames[2], frames[3], sheet()});
  ASSERT_EQ(joined.status, 0) << joined.err;
  const tool_result split = run_split({"-q", "--json", side_file(), sheet(), out()});
  ASSERT_EQ(split.status, 0) << split.err;
  EXPECT_EQ(out_listing(),
            (std::vector<std::string>{"in-0.png", "in-1.png", "in-2.png", "in-3.png"}));
  for (const std::string& frame : frames) {
    const std::string name = std::filesystem::path(frame).filename().string();
    EXPECT_TRUE(same_pixels(decode_png(out() + name), decode_png(frame))) << name;
  }
}

TEST_F(split_sheet, more_names_of_one_rectangle_than_are_written_together_come_out_alike) {
  const image picture = pattern(6, 3, 4, PNG_COLOR_TYPE_PALETTE, 7);
  write_png(sheet(), picture);
  std::string json = R"({"frames": {)";
  const int names = 300;
  // Builds one JSON object with the keys a0.png to a299.png, which share one rectangle. The comma
  // goes before each entry but the first.
  for (int i = 0; i < names; ++i)
    json += (i == 0 ? "" : ",") + std::string("\"a") + std::to_string(i) +
            R"(.png": {"frame": {"x": 1, "y": 1, "w": 4, "h": 2}})";
  write_file(side_file(), bytes(json + "}}"));
  const tool_result split = run_split({"-q", "--json", side_file(), sheet(), out()});
  ASSERT_EQ(split.status, 0) << split.err;
  ASSERT_EQ(out_listing().size(), std::size_t(names));
  // The number of files is already checked, so nine of them are decoded: 0, 37 and so on up to
  // 296. At 4 bits a pixel the cut at x = 1 starts at bit 4 of a row.
  for (int i = 0; i < names; i += 37)
    EXPECT_TRUE(same_pixels(decode_png(out() + "a" + std::to_string(i) + ".png"),
                            part_of(picture, 1, 1, 4, 2)))
        << i;
}

TEST_F(split_sheet, frames_of_different_sizes_each_get_their_own) {
  const image picture = pattern(10, 6, 8, PNG_COLOR_TYPE_RGB, 3);
  write_png(sheet(), picture);
  // low.png is listed first though it starts below top.png, so the list is not in row order. The
  // two overlap at x = 2 in rows 3 and 4, and dot.png is the last pixel of low.png, so one sheet
  // row must serve several frames.
  write_file(side_file(), bytes(R"({"frames": {
      "low.png": {"frame": {"x": 2, "y": 3, "w": 8, "h": 3}},
      "top.png": {"frame": {"x": 0, "y": 0, "w": 3, "h": 5}},
      "dot.png": {"frame": {"x": 9, "y": 5, "w": 1, "h": 1}}}})"));
  const tool_result split = run_split({"-q", "--json", side_file(), sheet(), out()});
  ASSERT_EQ(split.status, 0) << split.err;
  EXPECT_TRUE(same_pixels(decode_png(out() + "low.png"), part_of(picture, 2, 3, 8, 3)));
  EXPECT_TRUE(same_pixels(decode_png(out() + "top.png"), part_of(picture, 0, 0, 3, 5)));
  EXPECT_TRUE(same_pixels(decode_png(out() + "dot.png"), part_of(picture, 9, 5, 1, 1)));
}

TEST_F(split_sheet, frames_carry_the_header_section_and_the_last_of_the_lowest_the_trailer) {
  for (const int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7}) {
    SCOPED_TRACE(interlace);
    // The grid fills the sheet exactly: 1 + 3 + 1 + 3 + 1 = 9 pixels across and 1 + 2 + 1 + 2 + 1
    // = 7 down. At 2 bits a pixel the cells start at bits 2 and 10, both inside a byte.
    const image picture = pattern(9, 7, 2, PNG_COLOR_TYPE_GRAY, 6);
    png_options options;
    options.interlace_type = interlace;
    options.header_section = [](png_structp png, png_infop info) {
      png_set_gAMA_fixed(png, info, 45455);
      add_text(png, info, "Title", "the sheet");
    };
    options.trailer = [](png_structp png, png_infop info) { add_text(png, info, "Comment", "end"); };
    write_png(sheet(), picture, options);
    // Two rows of two 3x2 cells, a pixel apart and from the edge.
    const tool_result split =
        run_split({"-q", "-f", "--cell", "3x2", "--padding", "1", "--margin", "1", sheet(), out()});
    ASSERT_EQ(split.status, 0) << split.err;
    EXPECT_EQ(out_listing(),
              (std::vector<std::string>{"00.png", "01.png", "02.png", "03.png"}));
    const png_uint_32 at[][2] = {{1, 1}, {5, 1}, {1, 4}, {5, 4}};
    for (int i = 0; i < 4; ++i) {
      const std::string frame = out() + "0" + std::to_string(i) + ".png";
      EXPECT_TRUE(same_pixels(decode_png(frame), part_of(picture, at[i][0], at[i][1], 3, 2))) << i;
      std::vector<std::string> before, after;
      for (const chunk& c : chunks_before_image_data(frame)) before.push_back(c.type);
      for (const chunk& c : chunks_after_image_data(frame)) after.push_back(c.type);
      // The list is exact, so a trailer text wrongly placed before the image data would show as a
      // second tEXt.
      EXPECT_EQ(before, (std::vector<std::string>{"IHDR", "gAMA", "tEXt"})) << i;
      // Cells 2 and 3 reach furthest down (the margin below them): the last
      // of them takes the trailer.
      const std::vector<std::string> trailer = {"tEXt", "IEND"}, none = {"IEND"};
      EXPECT_EQ(after, i == 3 ? trailer : none) << i;
    }
  }
}

TEST_F(split_sheet, a_grid_of_cells_comes_back_with_padding_and_margin) {
  for (const format& f : sheet_formats) {
    SCOPED_TRACE(format_name(f));
    const std::vector<std::string> frames = make_sheet(f, padded_grid);
    // Extruded by 1 and padded by 2: cells 2 + 2 × 1 apart, 1 from the edge.
    const tool_result split = run_split({"-q", "-f", "--cell", "7x3", "--padding", "4",
                                         "--margin", "1", "--count", "5", sheet(), out() + "c-"});
    ASSERT_EQ(split.status, 0) << split.err;
    for (std::size_t i = 0; i < frames.size(); ++i)
      EXPECT_TRUE(same_pixels(decode_png(out() + "c-0" + std::to_string(i) + ".png"),
                              decode_png(frames[i])))
          << i;
    // --count 5 stops short of the sixth cell, which has no frame; a file for it would show up
    // here.
    EXPECT_EQ(out_listing().size(), 5u);
  }
}

TEST_F(split_sheet, one_row_of_frames_without_a_tag_and_a_tagged_strip_by_its_options) {
  // Four frames of 12 / 4 = 3 pixels, each 12 bits wide, so frames 1 and 3 start inside a byte, at
  // bits 12 and 36.
  const image picture = pattern(12, 3, 4, PNG_COLOR_TYPE_GRAY, 2);
  write_png(sheet(), picture);
  const tool_result split = run_split({"-q", "--frames", "4", sheet(), out()});
  ASSERT_EQ(split.status, 0) << split.err;
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(same_pixels(decode_png(out() + "0" + std::to_string(i) + ".png"),
                            frame_of(picture, i, 3)));

  // A tagged strip cut by the options: the same frames as by its tag.
  write_png(strip(), picture, tagged("Quenstra 40 4 3"));
  ASSERT_EQ(run_split({"-q", strip(), prefix()}).status, 0);
  ASSERT_EQ(run_split({"-q", "--frames", "3", strip(), out() + "t-"}).status, 0);
  for (int i = 0; i < 3; ++i) {
    const std::string name = "0" + std::to_string(i) + ".png";
    // Whole files are compared, so the chunks must match too and not the pixels alone.
    EXPECT_EQ(read_file(out() + "t-" + name), read_file(prefix() + name)) << name;
  }
}

TEST_F(split_sheet, refusals_name_what_is_wrong_and_leave_nothing) {
  write_png(sheet(), pattern(6, 4, 8, PNG_COLOR_TYPE_RGB, 1));
  // b.png reaches x = 3 + 4 = 7 on a sheet 6 wide, while its rows just fit at 1 + 3 = 4. The
  // rectangle of a.png is valid, yet it must not be written either.
  const std::string outside = R"({"frames": {
      "a.png": {"frame": {"x": 0, "y": 0, "w": 3, "h": 4}},
      "b.png": {"frame": {"x": 3, "y": 1, "w": 4, "h": 3}}}})";
  // Both rectangles fit the sheet, so the rotation flag alone is the reason to refuse.
  const std::string rotated = R"({"frames": [
      {"filename": "a.png", "frame": {"x": 0, "y": 0, "w": 3, "h": 4}},
      {"filename": "b.png", "frame": {"x": 3, "y": 0, "w": 3, "h": 4}, "rotated": true}]})";
  const std::string twice = R"({"frames": [
      {"filename": "a.png", "frame": {"x": 0, "y": 0, "w": 3, "h": 4}},
      {"filename": "a.png", "frame": {"x": 3, "y": 0, "w": 3, "h": 4}}]})";
  // Each case has the side file's content (empty for the grid cases), the options and the exact
  // text on stderr. 6 pixels in 4 frames leave 2 over; cells of 3x2 give 6 / 3 = 2 columns by 4 /
  // 2 = 2 rows, so 4 cells and not 5.
  const struct {
    const char* what;
    std::string json;
    std::vector<std::string> options;
    std::string told;
  } cases[] = {
      {"a rectangle outside", outside, {"--json", side_file()},
       "vostrel-split: \"" + side_file() + "\": frame \"b.png\" (3, 1, 4x3) lies outside \"" +
           sheet() + "\" (6x4): nothing written\n"},
      {"a rotated frame", rotated, {"--json", side_file()},
       "vostrel-split: \"" + side_file() + "\": frame \"b.png\" is rotated: frames are cut as "
                                           "they stand\n"},
      {"one name twice", twice, {"--json", side_file()},
       "vostrel-split: frames 0 and 1 would both go to \"" + out() + "a.png\": nothing written\n"},
      {"frames that do not divide the width", "", {"--frames", "4"},
       "vostrel-split: \"" + sheet() + "\" is 6 pixels wide: 4 frames do not divide it into "
                                       "whole frames (give --cell or --json for a sheet with "
                                       "gaps)\n"},
      {"more cells than fit", "", {"--cell", "3x2", "--count", "5"},
       "vostrel-split: \"" + sheet() + "\" (6x4) holds 4 cells of 3x2 with padding 0 and margin "
                                       "0, not 5\n"},
      {"a cell size that is none", "", {"--cell", "3x"},
       "vostrel-split: --cell \"3x\": give the cell's width and height in pixels, as 64x64\n"},
      {"padding without cells", "", {"--padding", "2"},
       "vostrel-split: --padding, --margin and --count describe the grid of --cell: give --cell "
       "WxH\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases without JSON do not pass --json either, so a side file left by an earlier case plays
    // no part in them.
    if (!c.json.empty()) write_file(side_file(), bytes(c.json));
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(sheet());
    args.push_back(out());
    const tool_result result = run_split(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.told);
    // Empty even in the side file cases, where the first frame on its own could be cut: a later
    // frame's fault must leave no earlier frame behind.
    EXPECT_EQ(out_listing(), std::vector<std::string>{});
  }
}

// ---------------------------------------------------------------------------
// A tag after the image data

// `picture` as a strip under `tag`, its tEXt tag moved after the image data.
std::vector<unsigned char> strip_with_late_tag(const std::string& path, const image& picture,
                                               const std::string& tag) {
  // Leaves the ordinary strip at `path` as a by-product. The moved version is only returned, so
  // the caller has to write it or pipe it itself.
  write_png(path, picture, tagged(tag));
  std::vector<chunk> moved, format_chunks;
  for (const chunk& c : read_chunks(path)) {
    if (keyed_format(c)) format_chunks.push_back(c);
    else moved.push_back(c);
  }
  // Just before the end chunk, past every image data chunk.
  moved.insert(moved.end() - 1, format_chunks.begin(), format_chunks.end());
  return assemble_png(moved);
}

TEST_F(split_sheet, a_tag_after_the_image_data_is_read_with_a_note) {
  const image picture = pattern(9, 3, 8, PNG_COLOR_TYPE_RGB, 4);
  const std::vector<unsigned char> late = strip_with_late_tag(strip(), picture, "Quenstra 40 3 3");
  // Goes over the strip that the helper left here with its tag still in the usual place.
  write_file(strip(), late);
  // Makes sure that the tag really left the header section before the split is judged.
  ASSERT_EQ(chunks_before_image_data(strip()).size(), 1u);  // the header alone
  const std::string note = "vostrel-split: the format tag of \"" + strip() +
                           "\" stands after the image data (an editor moved it there): read "
                           "from there\n";
  const tool_result split = run_split({"-q", strip(), prefix()});
  ASSERT_EQ(split.status, 0) << split.out << split.err;
  EXPECT_EQ(split.err, note);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(same_pixels(decode_png(prefix() + "0" + std::to_string(i) + ".png"),
                            frame_of(picture, i, 3)));

  // The note goes to stderr and the four values to stdout, so the note cannot mix with the values
  // for whoever reads them.
  const tool_result info = run_split({"--info", strip()});
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.out, "duration: 40\nframe width: 3\nframe height: 3\nframe count: 3\n");
  EXPECT_EQ(info.err, note);
}

TEST_F(split_sheet, a_tag_after_the_image_data_of_a_stream_is_read_at_its_end) {
  const image picture = pattern(8, 2, 2, PNG_COLOR_TYPE_GRAY, 5);
  run_options piped;
  // The file at strip() still has its tag before the image data, but the tool is given /dev/stdin
  // and not that path, so the tag must come from the stream.
  piped.stdin_data = strip_with_late_tag(strip(), picture, "Quenstra 25 2 4");
  // The order is part of the check: the first note announces the reading to the end, the second
  // tells that a tag was found there.
  const std::string notes =
      "vostrel-split: \"/dev/stdin\" has no format tag before its image data: reading the "
      "stream to its end for one after it\n"
      "vostrel-split: the format tag of \"/dev/stdin\" stands after the image data (an "
      "editor moved it there): read from there\n";
  const tool_result split = run_split({"-q", "/dev/stdin", prefix()}, piped);
  ASSERT_EQ(split.status, 0) << split.out << split.err;
  EXPECT_EQ(split.err, notes);
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(same_pixels(decode_png(prefix() + "0" + std::to_string(i) + ".png"),
                            frame_of(picture, i, 2)));

  // The same options serve a second run, which needs the stream from its start again.
  const tool_result info = run_split({"--info", "/dev/stdin"}, piped);
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.out, "duration: 25\nframe width: 2\nframe height: 2\nframe count: 4\n");
  EXPECT_EQ(info.err, notes);
}

}  // namespace
