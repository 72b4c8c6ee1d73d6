// The cost floor of splitting a strip: decode the strip whole, encode each
// frame once at libpng's defaults. Nothing else: no checks, no metadata but the
// palette and its transparency, no temporary files; frames whose rows end
// inside a byte are not handled.
//   vostrel_split_floor <strip> <output prefix>
#include "bench/decoded_image.h"
#include "png/png_guard.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct strip : decoded_image {
  unsigned frame_width = 0, frame_count = 0;
};

bool decode(const char* path, strip& out) {
  if (!decode_image(path, out)) return false;
  std::sscanf(out.format_tag.c_str(), "Quenstra %*u %u %u", &out.frame_width, &out.frame_count);
  return true;
}

bool encode(const strip& s, unsigned index, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = encode_frame(s, s.frame_width, index, file);
  return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  strip s;
  if (!decode(argv[1], s) || s.frame_count == 0 ||
      std::size_t(s.frame_width) * s.channels * s.bit_depth % 8 != 0)
    return 1;
  const int digits = std::max<int>(2, int(std::to_string(s.frame_count - 1).size()));
  for (unsigned i = 0; i < s.frame_count; ++i) {
    std::string number = std::to_string(i);
    number.insert(0, std::size_t(digits) - number.size(), '0');
    if (!encode(s, i, argv[2] + number + ".png")) return 1;
  }
  return 0;
}
