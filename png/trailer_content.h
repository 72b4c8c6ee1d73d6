// What follows a PNG's image data, as the tools carry it.
#pragma once

#include <png.h>

namespace vostrel {

// Texts, a time stamp, then the end chunk.
struct trailer_content {
  png_textp texts = nullptr;
  int text_count = 0;
  png_timep time = nullptr;
};

}  // namespace vostrel
