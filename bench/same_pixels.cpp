// The benchmark's lossless check: does a strip hold its frames' pixels, side by
// side, whatever the format either is stored in? Both are compared as 16-bit RGBA.
//   vostrel_same_pixels <strip> <frames ...>
// Exit status 0: the same pixels; 1: not (the first difference on stderr); 2: unreadable.
#include "bench/decoded_image.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  decoded_image strip;
  if (!decode_image(argv[1], strip, true)) {
    std::fprintf(stderr, "%s: cannot be read\n", argv[1]);
    return 2;
  }
  std::size_t offset = 0;
  for (int i = 2; i < argc; ++i) {
    decoded_image frame;
    if (!decode_image(argv[i], frame, true)) {
      std::fprintf(stderr, "%s: cannot be read\n", argv[i]);
      return 2;
    }
    if (frame.height != strip.height || offset + frame.row_bytes > strip.row_bytes) {
      std::fprintf(stderr, "%s: frame %d does not fit the strip's %ux%u\n", argv[1], i - 2,
                   strip.width, strip.height);
      return 1;
    }
    for (png_uint_32 y = 0; y < frame.height; ++y)
      if (std::memcmp(&strip.pixels[y * strip.row_bytes + offset], &frame.pixels[y * frame.row_bytes],
                      frame.row_bytes) != 0) {
        std::fprintf(stderr, "%s: frame %d (%s) differs in row %u\n", argv[1], i - 2, argv[i], y);
        return 1;
      }
    offset += frame.row_bytes;
  }
  if (offset != strip.row_bytes) {
    std::fprintf(stderr, "%s: wider than its %d frames\n", argv[1], argc - 2);
    return 1;
  }
  return 0;
}
