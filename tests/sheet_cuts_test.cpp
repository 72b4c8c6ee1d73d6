// Where vostrel-split cuts a sheet: the side file's rectangles, in either
// layout and in the file's order, refusals that name the first frame it
// cannot cut, and uniform grids of cells.
#include "os/messages.h"
#include "split/sheet_cuts.h"
#include "support/png_fixture.h"
#include "support/run_tool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace fixture;
using namespace vostrel;

namespace {

// Fixture for the side-file tests. The reader under test takes a file name, not text, so each JSON
// text first goes to disk in the scratch directory.
class sheet_cuts : public scratch_test {
 protected:
  // Each call writes the same s.json and returns the same path, so a text must be read before the
  // next call replaces it.
  std::string side_file(const std::string& text) {
    write_file(path("s.json"), std::vector<unsigned char>(text.begin(), text.end()));
    return path("s.json");
  }
};

// The rectangle as a JSON object: rect(8, 0, 8, 4) gives {"x": 8, "y": 0, "w": 8, "h": 4}. It
// takes whole numbers only, so the case with 0.5 spells its object out.
std::string rect(int x, int y, int w, int h) {
  return "{\"x\": " + std::to_string(x) + ", \"y\": " + std::to_string(y) + ", \"w\": " +
         std::to_string(w) + ", \"h\": " + std::to_string(h) + "}";
}

TEST_F(sheet_cuts, rectangles_come_in_the_files_order_in_either_layout) {
  // walk_2.png stands before a.png although it sorts after it: a reader that kept the object's
  // keys in sorted order would swap the two cuts and fail below.
  const std::string hash = "{\"frames\": {\"walk_2.png\": {\"frame\": " + rect(8, 0, 8, 4) +
                           ", \"rotated\": false, \"trimmed\": false, \"sourceSize\": "
                           "{\"w\": 8, \"h\": 4}},\n \"a.png\": {\"frame\": " +
                           rect(0, 6, 8, 4) + "}}, \"meta\": {}}";
  // The same two frames as an array, plus a third without a "filename". An object's keys always
  // name its frames, so only this layout can hold an unnamed one.
  const std::string array = "{\"frames\": [{\"filename\": \"walk_2.png\", \"frame\": " +
                            rect(8, 0, 8, 4) + "}, {\"filename\": \"a.png\", \"frame\": " +
                            rect(0, 6, 8, 4) + "}, {\"frame\": " + rect(1, 2, 3, 4) + "}]}";
  for (const std::string& text : {hash, array}) {
    std::vector<frame_cut> cuts;
    ASSERT_TRUE(read_side_file_cuts(side_file(text).c_str(), cuts)) << text;
    ASSERT_GE(cuts.size(), 2u);
    EXPECT_EQ(cuts[0].name, "walk_2.png");
    EXPECT_EQ(cuts[0].x, 8u);
    EXPECT_EQ(cuts[0].width, 8u);
    EXPECT_EQ(cuts[1].name, "a.png");
    EXPECT_EQ(cuts[1].y, 6u);
    EXPECT_EQ(cuts[1].height, 4u);
    if (cuts.size() == 3) {
      EXPECT_EQ(cuts[2].name, "2");  // unnamed: its index
    }
  }
}

TEST_F(sheet_cuts, a_side_file_that_cannot_be_cut_names_the_file_and_its_first_such_frame) {
  // The expected lines start with this tool name, so it is set before the first refusal is
  // printed.
  set_run_messages("vostrel-split", false);
  // Each text with the end of its message, after the quoted path. In the rotated case both frames
  // are unfit, and only "r", the first, may be named. The last case has no "trimmed" flag: a
  // sourceSize of 4 x 2 against a 2 x 2 frame is enough to count as trimmed.
  const struct {
    std::string text;
    std::string why;
  } cases[] = {
      {"{\"frames\": ", "no JSON side file: it does not parse as JSON"},
      {"{\"meta\": {}}", "no JSON side file: it holds no \"frames\""},
      {"{\"frames\": 3}", "no JSON side file: its \"frames\" are neither an object nor an array"},
      {"{\"frames\": {}}", "the side file lists no frame"},
      {"{\"frames\": {\"a\": {\"frame\": " + rect(0, 0, 2, 2) + "}, \"b\": {}}}",
       "frame \"b\" has no rectangle (\"frame\")"},
      {"{\"frames\": {\"a\": {\"frame\": {\"x\": 0, \"y\": 0, \"w\": 0, \"h\": 2}}}}",
       "frame \"a\" has no whole rectangle (\"frame\" with x, y, w and h)"},
      {"{\"frames\": {\"a\": {\"frame\": {\"x\": -1, \"y\": 0, \"w\": 2, \"h\": 2}}}}",
       "frame \"a\" has no whole rectangle (\"frame\" with x, y, w and h)"},
      {"{\"frames\": {\"a\": {\"frame\": {\"x\": 0.5, \"y\": 0, \"w\": 2, \"h\": 2}}}}",
       "frame \"a\" has no whole rectangle (\"frame\" with x, y, w and h)"},
      {"{\"frames\": [{\"filename\": \"r\", \"frame\": " + rect(0, 0, 2, 2) +
           ", \"rotated\": true}, {\"filename\": \"t\", \"trimmed\": true}]}",
       "frame \"r\" is rotated: frames are cut as they stand"},
      {"{\"frames\": {\"t\": {\"frame\": " + rect(0, 0, 2, 2) + ", \"trimmed\": true}}}",
       "frame \"t\" is trimmed: its full size is not in the sheet"},
      {"{\"frames\": {\"t\": {\"frame\": " + rect(0, 0, 2, 2) +
           ", \"sourceSize\": {\"w\": 4, \"h\": 2}}}}",
       "frame \"t\" is trimmed: its full size is not in the sheet"},
  };
  for (const auto& c : cases) {
    const std::string file = side_file(c.text);
    std::vector<frame_cut> cuts;
    // Captured afresh for each case and compared whole, so a second line about a later frame would
    // fail too.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_side_file_cuts(file.c_str(), cuts)) << c.text;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vostrel-split: \"" + file + "\": " + c.why + "\n")
        << c.text;
  }
}

TEST(cell_grids, cells_go_row_by_row_inside_the_margin_and_padding) {
  cell_grid grid;
  ASSERT_TRUE(parse_cell_size("4x3", grid));
  grid.margin = 1;
  grid.padding = 2;
  // Width 1 + 4 + 2 + 4 + 2 + 4 + 1 = 18 holds three across; a 19th column holds no more.
  const std::vector<frame_cut> cuts = cells_of(grid, 19, 1 + 3 + 2 + 3 + 1);
  ASSERT_EQ(cuts.size(), 6u);
  // Columns step by 4 + 2 = 6 from the margin: 1, 7, 13. Rows step by 3 + 2 = 5: 1, 6.
  const std::uint64_t xs[] = {1, 7, 13, 1, 7, 13}, ys[] = {1, 1, 1, 6, 6, 6};
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    EXPECT_EQ(cuts[i].x, xs[i]) << i;
    EXPECT_EQ(cuts[i].y, ys[i]) << i;
    EXPECT_EQ(cuts[i].width, 4u);
    EXPECT_EQ(cuts[i].height, 3u);
  }
  // A count stops the grid early: four of the six cells that fit.
  grid.count = 4;
  EXPECT_EQ(cells_of(grid, 19, 10).size(), 4u);
  // `cuts` still holds all six cells. The last ends at 13 + 4 = 17 across and 6 + 3 = 9 down,
  // inside 19 x 10, and -1 means that none is outside.
  EXPECT_EQ(first_cut_outside(cuts, 19, 10), -1);
  // At width 16 the cells at x = 13 pass the edge, at indexes 2 and 5; the first is reported.
  EXPECT_EQ(first_cut_outside(cuts, 16, 10), 2);
}

TEST(cell_grids, only_whole_sizes_make_cells_and_only_png_names_make_files) {
  // Both sides must be whole, above zero and free of signs, spaces or trailing text; the last one
  // is more than 32 bits hold.
  for (const char* bad : {"", "4", "4x", "x3", "0x3", "4x0", "4x3x", "-4x3", "4 x3", "4x3 ",
                          "99999999999x1"}) {
    cell_grid grid;
    EXPECT_FALSE(parse_cell_size(bad, grid)) << bad;
  }
  // The extension counts in either case, and spaces are allowed.
  for (const char* good : {"walk_1.png", "Walk 1.PNG", "a.png"})
    EXPECT_TRUE(names_a_frame_file(good)) << good;
  // Refused are names without the extension, such as the bare index an unnamed frame gets, names
  // that start with a dot, those with a slash, which could lead into another directory, and those
  // with a control character.
  for (const char* bad : {"walk_1", "0", ".png", ".hidden.png", "a/b.png", "../b.png",
                          "walk.gif#3", "tab\t.png"})
    EXPECT_FALSE(names_a_frame_file(bad)) << bad;
}

}  // namespace
