#include "cli/run.h"

#include "common/process.h"
#include "common/messages.h"
#include "frames/frame_input.h"
#include "strip/strip.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace vostrel {

namespace {

// Reads the duration as leniently as atoi ("2ms" is 2, " +7" is 7), but
// refuses a number that does not fit a signed int instead of wrapping it.
bool parse_duration(const char* text, int& duration) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || errno == ERANGE || value < 1 || value > INT_MAX) return false;
  duration = static_cast<int>(value);
  return true;
}

}  // namespace

int run(int argc, char** argv) {
  set_run_messages("vostrel", true);
  if (argc < 4) {
    std::printf("vostrel v0.1\nusage: vostrel <duration in milliseconds> <input files ...> <output file>\n");
    std::printf("example: vostrel 2 a00.png a01.png a02.png a03.png a04.png animation.png\n");
    return 1;
  }
  int duration = 0;
  if (!parse_duration(argv[1], duration)) {
    std::printf("duration is incorrect\n");
    return 1;
  }
  const int frame_count = argc - 3;
  // Large frames stay open until the strip is written; small ones close at once.
  raise_open_file_limit(long(frame_count) + 16);
  frame_set set;
  if (!load_frames(set, argv + 2, frame_count)) return 1;
  return assemble_strip(argv[argc - 1], duration, set) ? 0 : 1;
}

}  // namespace vostrel
