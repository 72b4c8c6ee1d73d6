// A sheet's grid (columns, the texture limit, padding, extrusion), its rows as
// extruded cells at every pixel size, and the stylesheet that steps through it.
#include "strip/css.h"
#include "strip/sheet_layout.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace vostrel;

namespace {

TEST(sheet_grid, columns_and_max_size_give_the_rows_and_the_sheet_size) {
  struct {
    sheet_request request;
    std::uint32_t width, height, cells;
    std::uint32_t columns, rows;
    std::uint64_t sheet_width, sheet_height;
  } cases[] = {
      {{}, 64, 64, 12, 12, 1, 768, 64},                  // a strip
      {{5, 0, 0, 0}, 64, 32, 12, 5, 3, 320, 96},         // rows of five, two empty cells
      {{20, 0, 0, 0}, 64, 32, 12, 12, 1, 768, 32},       // never wider than the frames
      {{0, 8192, 0, 0}, 64, 64, 257, 86, 3, 5504, 192},  // fewest rows, then fewest columns
      {{0, 8192, 0, 0}, 64, 64, 128, 128, 1, 8192, 64},  // exactly the limit
      {{0, 8192, 0, 0}, 64, 64, 129, 65, 2, 4160, 128},
      {{4, 0, 2, 1}, 8, 6, 6, 4, 2, 4 * 12 - 2, 2 * 10 - 2},  // cells step by 8 + 2 + 2
      {{0, 46, 2, 1}, 8, 6, 6, 3, 2, 34, 18},            // four would fit; two rows need three
  };
  for (const auto& c : cases) {
    sheet_grid grid;
    std::uint64_t fitting = 1;
    ASSERT_TRUE(plan_sheet_grid(c.request, c.width, c.height, c.cells, grid, fitting)) << c.cells;
    EXPECT_EQ(grid.columns, c.columns) << c.cells;
    EXPECT_EQ(grid.rows, c.rows) << c.cells;
    EXPECT_EQ(grid.width(), c.sheet_width) << c.cells;
    EXPECT_EQ(grid.height(), c.sheet_height) << c.cells;
    EXPECT_EQ(fitting, 0u);
  }
}

TEST(sheet_grid, a_set_beyond_the_max_size_square_is_refused_with_how_many_fit) {
  sheet_grid grid;
  std::uint64_t fitting = 0;
  // 4,097 frames of 64 at 4096: 64 × 64 fit.
  EXPECT_FALSE(plan_sheet_grid({0, 4096, 0, 0}, 64, 64, 4097, grid, fitting));
  EXPECT_EQ(fitting, 4096u);
  // A frame wider than the limit: none fit.
  EXPECT_FALSE(plan_sheet_grid({0, 100, 0, 0}, 101, 10, 1, grid, fitting));
  EXPECT_EQ(fitting, 0u);
  // --columns too: the limit bounds the width it makes.
  EXPECT_FALSE(plan_sheet_grid({10, 100, 0, 0}, 20, 10, 10, grid, fitting));
  EXPECT_EQ(fitting, 5u * 10u);
}

TEST(sheet_grid, only_one_row_without_padding_or_extrusion_is_a_strip) {
  const struct {
    sheet_request request;
    bool strip;
  } cases[] = {{{}, true}, {{10, 0, 0, 0}, true}, {{3, 0, 0, 0}, false},
               {{0, 0, 1, 0}, false}, {{0, 0, 0, 1}, false}};
  for (const auto& c : cases) {
    sheet_grid grid;
    std::uint64_t fitting;
    ASSERT_TRUE(plan_sheet_grid(c.request, 4, 4, 6, grid, fitting));
    EXPECT_EQ(grid.is_strip(), c.strip) << grid.columns << " " << grid.padding << " " << grid.extrude;
  }
}

TEST(sheet_grid, rows_repeat_the_frames_edges_in_the_extrusion_and_leave_the_padding) {
  sheet_grid grid;
  std::uint64_t fitting;
  ASSERT_TRUE(plan_sheet_grid({1, 0, 2, 2}, 3, 3, 2, grid, fitting));
  ASSERT_EQ(grid.height(), 2u * 9u - 2u);
  // Per cell row: 2 extruded, 3 frame rows, 2 extruded, then 2 of padding.
  const int expected[] = {0, 0, 0, 1, 2, 2, 2, -1, -1, 0, 0, 0, 1, 2, 2, 2};
  for (std::uint64_t y = 0; y < grid.height(); ++y) {
    const sheet_row row = sheet_row_at(grid, y);
    EXPECT_EQ(row.cell_row, y < 9 ? 0u : 1u) << y;
    EXPECT_EQ(row.padding ? -1 : int(row.frame_row), expected[y]) << y;
  }
}

// A cell row's joined row laid out with extrusion 1 and padding 1: each
// frame's first and last pixels doubled outward, zero between cells and in
// the empty cell.
TEST(sheet_grid, a_shaped_row_extrudes_each_frame_at_every_pixel_size) {
  sheet_grid grid;
  std::uint64_t fitting;
  ASSERT_TRUE(plan_sheet_grid({3, 0, 1, 1}, 3, 1, 5, grid, fitting));
  // Frames A = (1 2 3), B = (4 5 6) as values that fit in one bit as 1 0 1 / 0 1 0 at 1 bit.
  for (int bits : {1, 2, 4, 8, 16, 24, 32, 48, 64}) {
    const unsigned limit = bits >= 8 ? 255 : (1u << bits) - 1;
    const std::vector<unsigned> values{1, 2 % (limit + 1), 3 % (limit + 1), 4 % (limit + 1),
                                       5 % (limit + 1), 6 % (limit + 1)};
    const auto pack = [&](const std::vector<unsigned>& pixels) {
      std::vector<unsigned char> row((pixels.size() * unsigned(bits) + 7) / 8, 0);
      for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (bits >= 8) {
          for (int b = 0; b < bits / 8; ++b) row[i * (bits / 8) + b] = (unsigned char)(pixels[i] + b);
        } else {
          const std::size_t bit = i * unsigned(bits);
          row[bit / 8] |= (unsigned char)(pixels[i] << (8 - bits - bit % 8));
        }
      }
      return row;
    };
    // Two frames in the cell row's first two of three cells.
    const std::vector<unsigned char> joined = pack(values);
    const unsigned a0 = values[0], a2 = values[2], b0 = values[3], b2 = values[5];
    const std::vector<unsigned> laid{a0, a0, values[1], a2, a2, 0, b0, b0, values[4], b2, b2, 0,
                                     0,  0,  0,         0,  0};
    std::vector<unsigned char> out(sheet_row_bytes(grid, bits), 0xAA);
    ASSERT_EQ(out.size(), (17u * unsigned(bits) + 7) / 8);
    shape_sheet_row(grid, bits, 2, joined.data(), out.data());
    std::vector<unsigned char> expected = pack(laid);
    // The empty cell and the padding are zero bytes, whatever the pixel size.
    if (bits >= 8)
      for (std::size_t i : {5u, 11u, 12u, 13u, 14u, 15u, 16u})
        for (int b = 0; b < bits / 8; ++b) expected[i * (bits / 8) + b] = 0;
    EXPECT_EQ(out, expected) << bits << " bits";
  }
}

std::string css_of(const sheet_description& sheet, const std::string& url) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  write_css_text(out, sheet, url);
  std::fclose(out);
  std::string css(text, size);
  std::free(text);
  return css;
}

sheet_description described(const sheet_request& request, std::uint32_t cells,
                            std::vector<std::uint32_t> frame_cells, std::vector<int> durations) {
  sheet_description sheet;
  std::uint64_t fitting;
  plan_sheet_grid(request, 16, 8, cells, sheet.grid, fitting);
  for (std::size_t i = 0; i < frame_cells.size(); ++i)
    sheet.frame_names.push_back("f" + std::to_string(i));
  sheet.frame_cells = std::move(frame_cells);
  sheet.durations = std::move(durations);
  sheet.animations.push_back({"walk", 0, std::uint32_t(sheet.frame_cells.size())});
  return sheet;
}

TEST(stylesheet, a_strip_steps_through_its_frames) {
  const sheet_description sheet = described({}, 3, {0, 1, 2}, {100, 100, 100});
  EXPECT_EQ(css_of(sheet, "walk.png"),
            "/* vostrel: \"walk.png\" */\n.walk {\n  width: 16px;\n  height: 8px;\n  background-image: url(\"walk.png\");\n"
            "  background-repeat: no-repeat;\n  animation: walk 300ms steps(3) infinite;\n}\n"
            "@keyframes walk {\n  from { background-position: 0 0; }\n"
            "  to { background-position: -48px 0; }\n}\n");
}

TEST(stylesheet, grids_aliases_and_own_durations_get_a_keyframe_a_frame) {
  // Two rows of two, padding 2, extrusion 1: cells step by 20 × 12.
  const sheet_description sheet = described({2, 0, 2, 1}, 3, {0, 1, 2, 1}, {100, 100, 100, 200});
  const std::string css = css_of(sheet, "sub dir/\"w\".png");
  EXPECT_NE(css.find("background-image: url(\"sub dir/\\\"w\\\".png\");"), std::string::npos) << css;
  EXPECT_NE(css.find("animation: walk 500ms step-end infinite;"), std::string::npos) << css;
  EXPECT_NE(css.find("@keyframes walk {\n"
                     "  0% { background-position: -1px -1px; }\n"
                     "  20% { background-position: -21px -1px; }\n"
                     "  40% { background-position: -1px -13px; }\n"
                     "  60% { background-position: -21px -1px; }\n"
                     "  100% { background-position: -21px -1px; }\n}\n"),
            std::string::npos)
      << css;
}

// A file name with what URLs read as a query, a fragment, an escape or a
// slash is still the file the stylesheet finds.
TEST(stylesheet, the_image_path_is_a_url_of_that_file) {
  const sheet_description sheet = described({}, 3, {0, 1, 2}, {100, 100, 100});
  const std::string css = css_of(sheet, "my art/walk #1?%41\\x.png");
  EXPECT_NE(css.find("background-image: url(\"my art/walk %231%3F%2541%5Cx.png\");"),
            std::string::npos)
      << css;
  // Bytes past ASCII as a browser encodes them: a name that is no UTF-8 stays the file's.
  EXPECT_NE(css_of(sheet, "h\xC3\xA9ros\xFF.png").find("url(\"h%C3%A9ros%FF.png\")"),
            std::string::npos);
  // A "*/" in a name ends no comment.
  EXPECT_EQ(css_of(sheet, "a*/walk.png").rfind("/* vostrel: \"a%2A/walk.png\" */\n", 0), 0u);
}

TEST(stylesheet, names_become_identifiers) {
  const struct {
    const char* name;
    const char* identifier;
  } cases[] = {{"walk", "walk"},       {"walk#2", "walk\\#2"}, {"2walk", "\\32 walk"},
               {"-2", "-\\32 "},       {"-", "\\-"},           {"a b.c", "a\\ b\\.c"},
               {"h\xC3\xA9ros", "h\xC3\xA9ros"}, {"tab\there", "tab\\9 here"}, {"", "_"}};
  for (const auto& c : cases) EXPECT_EQ(css_identifier(c.name), c.identifier) << c.name;
}

}  // namespace
