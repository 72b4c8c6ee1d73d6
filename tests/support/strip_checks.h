// Checks shared by the strip tests.
#pragma once

#include "support/png_fixture.h"

#include <gtest/gtest.h>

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

inline std::ostream& operator<<(std::ostream& out, const text_entry& e) {
  return out << "{" << e.compression << " " << e.key << "=" << e.text << " [" << e.lang << "|"
             << e.lang_key << "]}";
}

}  // namespace fixture
