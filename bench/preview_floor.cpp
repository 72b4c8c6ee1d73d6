// The cost floor of an animated preview: decode the strip whole, encode every
// frame whole, once, at libpng's defaults, one PNG after the other into one
// file. Nothing else: no rectangles, no chunks but the palette and its
// transparency; frames whose rows end inside a byte are not handled.
//   vostrel_preview_floor <strip> <output>
#include "bench/decoded_image.h"
#include "png/png_guard.h"

#include <png.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  decoded_image s;
  unsigned frame_width = 0, frame_count = 0;
  if (!decode_image(argv[1], s) ||
      std::sscanf(s.format_tag.c_str(), "Quenstra %*u %u %u", &frame_width, &frame_count) != 2 ||
      std::size_t(frame_width) * s.channels * s.bit_depth % 8 != 0)
    return 1;
  std::FILE* file = std::fopen(argv[2], "wb");
  if (file == nullptr) return 1;
  bool written = true;
  for (unsigned i = 0; i < frame_count && written; ++i) written = encode_frame(s, frame_width, i, file);
  return std::fclose(file) == 0 && written ? 0 : 1;
}
