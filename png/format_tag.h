// The format tag of a strip: "Quenstra <duration> <frame width> <frame count>".
#pragma once

#include "png/png_source.h"

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// The first entry keyed "format" among `count` text entries; null when there
// is none.
const png_text* find_format_tag(png_const_textp entries, int count);

// The whole text of the chunk that gave `entry`, found among `stored` (the
// header section's text chunks keyed "format"): libpng ends an entry's text at
// its first zero byte. False when none of them gave it.
bool whole_text_of(const png_text& entry, const std::vector<stored_text_chunk>& stored,
                   std::string& text);

}  // namespace vostrel
