// Checks shared by the strip tests.
#pragma once

#include "support/png_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace fixture {

// Every pixel of `strip` is the pixel of the frame it stands in: strip pixel k
// of a row is pixel k mod width of frame k div width.
inline ::testing::AssertionResult frames_side_by_side(const image& strip,
                                                      const std::vector<image>& frames) {
  const image& first = frames.front();
  if (strip.width != first.width * frames.size() || strip.height != first.height ||
      strip.bit_depth != first.bit_depth || strip.color_type != first.color_type)
    return ::testing::AssertionFailure()
           << "strip is " << strip.width << "x" << strip.height << " depth " << strip.bit_depth
           << " type " << strip.color_type;
  for (png_uint_32 y = 0; y < strip.height; ++y)
    for (png_uint_32 x = 0; x < strip.width; ++x) {
      const image& frame = frames[x / first.width];
      if (strip.pixel(x, y) != frame.pixel(x % first.width, y))
        return ::testing::AssertionFailure() << "pixel " << x << "," << y << " differs";
    }
  return ::testing::AssertionSuccess();
}

struct format {
  int color_type;
  int bit_depth;
};

inline std::string format_name(const format& f) {
  return "type" + std::to_string(f.color_type) + "_depth" + std::to_string(f.bit_depth);
}

// Names a test of each format.
struct format_test_name {
  std::string operator()(const ::testing::TestParamInfo<format>& info) const {
    return format_name(info.param);
  }
};

// Every colour type at every bit depth PNG allows it.
inline const format every_format[] = {
    {PNG_COLOR_TYPE_GRAY, 1},        {PNG_COLOR_TYPE_GRAY, 2},       {PNG_COLOR_TYPE_GRAY, 4},
    {PNG_COLOR_TYPE_GRAY, 8},        {PNG_COLOR_TYPE_GRAY, 16},      {PNG_COLOR_TYPE_GRAY_ALPHA, 8},
    {PNG_COLOR_TYPE_GRAY_ALPHA, 16}, {PNG_COLOR_TYPE_RGB, 8},        {PNG_COLOR_TYPE_RGB, 16},
    {PNG_COLOR_TYPE_RGB_ALPHA, 8},   {PNG_COLOR_TYPE_RGB_ALPHA, 16}, {PNG_COLOR_TYPE_PALETTE, 1},
    {PNG_COLOR_TYPE_PALETTE, 2},     {PNG_COLOR_TYPE_PALETTE, 4},    {PNG_COLOR_TYPE_PALETTE, 8},
};

// The chunk kinds the strip takes from frame 0's header section.
inline const std::set<std::string>& carried_kinds() {
  static const std::set<std::string> kinds = {"bKGD", "cHRM", "gAMA", "sRGB", "hIST",
                                              "oFFs", "pCAL", "pHYs", "PLTE", "sBIT",
                                              "tRNS", "iCCP", "sCAL", "sPLT"};
  return kinds;
}

// The chunks among `chunks` whose type is among `types`, in their order.
inline std::vector<chunk> select(const std::vector<chunk>& chunks,
                                 const std::set<std::string>& types) {
  std::vector<chunk> found;
  for (auto& c : chunks)
    if (types.count(c.type)) found.push_back(c);
  return found;
}

// The same chunks, byte for byte, whatever their order.
inline void expect_same_chunks(std::vector<chunk> actual, std::vector<chunk> expected) {
  auto order = [](const chunk& a, const chunk& b) {
    return a.type != b.type ? a.type < b.type : a.data < b.data;
  };
  std::sort(actual.begin(), actual.end(), order);
  std::sort(expected.begin(), expected.end(), order);
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].type, expected[i].type);
    EXPECT_EQ(actual[i].data, expected[i].data) << actual[i].type;
  }
}

// The text of the strip's last tEXt entry before the image data, the tag
// vostrel writes, after its keyword.
inline std::string tag_text(const std::string& strip) {
  auto texts = chunks_of_type(chunks_before_image_data(strip), "tEXt");
  if (texts.empty()) return "";
  const auto& data = texts.back().data;
  return std::string(data.begin() + 7, data.end());  // after "format\0"
}

// The text entries of a PNG as libpng reads them, key and text.
struct text_entry {
  int compression;
  std::string key, text, lang, lang_key;
  bool operator==(const text_entry& o) const {
    return compression == o.compression && key == o.key && text == o.text && lang == o.lang &&
           lang_key == o.lang_key;
  }
};
std::vector<text_entry> header_texts(const std::string& path);
// Those after the image data.
std::vector<text_entry> trailer_texts(const std::string& path);

inline std::ostream& operator<<(std::ostream& out, const text_entry& e) {
  return out << "{" << e.compression << " " << e.key << "=" << e.text << " [" << e.lang << "|"
             << e.lang_key << "]}";
}

}  // namespace fixture
