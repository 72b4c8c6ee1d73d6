#include "cli/run.h"

#include "frames/frame_input.h"
#include "strip/strip.h"

#include <sys/resource.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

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

// Every frame stays open until the strip is written: let the frame count reach
// the hard limit on open files rather than the soft one.
void raise_open_file_limit(int frame_count) {
  const rlim_t needed = rlim_t(frame_count) + 16;  // the standard streams, the strip, libraries
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur >= needed)
    return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > needed ? needed
                                                                             : limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int run(int argc, char** argv) {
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
  std::unique_ptr<frame_input[]> frame_inputs(new (std::nothrow) frame_input[frame_count]);
  if (!frame_inputs) return 1;
  raise_open_file_limit(frame_count);

  frame_header reference_header;
  for (int i = 0; i < frame_count; ++i)
    if (load_frame(frame_inputs[i], i, argv[i + 2], reference_header) != load_result::accepted)
      return 1;
  const bool written = assemble_strip(argv[argc - 1], duration, frame_inputs.get(), frame_count,
                                      reference_header);
  return written ? 0 : 1;
}

}  // namespace vostrel
