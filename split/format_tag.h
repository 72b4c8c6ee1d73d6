// The format tag of a strip: "Quenstra <duration> <frame width> <frame count>".
#pragma once

#include <png.h>

#include <cstddef>
#include <cstdint>

namespace vostrel {

struct format_tag {
  std::uint32_t duration = 0;  // milliseconds
  std::uint32_t frame_width = 0;
  std::uint32_t frame_count = 0;
  bool operator==(const format_tag& other) const {
    return duration == other.duration && frame_width == other.frame_width &&
           frame_count == other.frame_count;
  }
};

// Reads the tag from the `length` bytes of `text`: the word, then three
// numbers of decimal digits, each from 1 to 2147483647, after single spaces,
// and nothing else. False when the text is not of that form.
bool parse_format_tag(const char* text, std::size_t length, format_tag& tag);

// The text of the first entry keyed "format" among `count` text entries, and
// its length; null when there is none.
const char* find_format_tag(png_const_textp entries, int count, std::size_t& length);

}  // namespace vostrel
