#include "cli/run.h"

#include "cli/options.h"
#include "common/messages.h"
#include "common/process.h"
#include "frames/frame_input.h"
#include "strip/strip.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace vostrel {

namespace {

#define VOSTREL_USAGE                                                                          \
  "vostrel v" VOSTREL_VERSION                                                                  \
  "\nusage: vostrel <duration in milliseconds> <input files ...> <output file>\n"
#define VOSTREL_EXAMPLE "example: vostrel 2 a00.png a01.png a02.png a03.png a04.png animation.png\n"

const char help_text[] =
    "vostrel v" VOSTREL_VERSION
    "\nusage: vostrel [options] <duration in milliseconds> <input files ...> <output file>\n"
    VOSTREL_EXAMPLE
    "\n"
    "Joins PNG frames side by side into one animation strip, losslessly, with a format\n"
    "tag that records the frame duration, the frame width and the frame count.\n"
    "\n"
    "options (before the duration; -- ends them):\n"
    "  -h, --help       print this help and exit\n"
    "  -V, --version    print the version and exit\n"
    "  -q, --quiet      print no progress lines\n"
    "  --json FILE      also write FILE, the strip's frames for sprite-sheet loaders\n"
    "  --json-format hash|array\n"
    "                   the side file's layout: frames keyed by name (hash, the\n"
    "                   default) or listed in an array (the \"JSON array\" layout)\n"
    "  --convert        join frames of one size that differ in bit depth, colour type,\n"
    "                   palette, transparency or interlacing, in a format that holds\n"
    "                   every frame's pixels exactly\n"
    "\n"
    "vostrel-split cuts a strip back into its frames: see vostrel-split --help.\n";

const option_spec join_options[] = {
    {"-h", "--help", option_kind::help, nullptr},
    {"-V", "--version", option_kind::version, nullptr},
    {"-q", "--quiet", option_kind::quiet, nullptr},
    {nullptr, "--json", option_kind::json, "file"},
    {nullptr, "--json-format", option_kind::json_format, "layout"},
    {nullptr, "--convert", option_kind::convert, nullptr},
};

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
  parsed_options options;
  switch (parse_options(argc, argv, join_options, std::size(join_options),
                        {help_text, "vostrel " VOSTREL_VERSION}, options)) {
    case parse_outcome::exit_success: return 0;
    case parse_outcome::exit_failure: return 1;
    case parse_outcome::run: break;
  }
  set_run_messages("vostrel", !options.quiet);
  side_file_layout json_layout = side_file_layout::hash;
  if (options.json_format != nullptr && !parse_side_file_layout(options.json_format, json_layout)) {
    std::printf("option \"--json-format\" takes hash or array, not \"%s\"\n", options.json_format);
    return 1;
  }
  char** operands = argv + options.first_operand;
  const int operand_count = argc - options.first_operand;
  if (operand_count < 3) {
    std::printf(VOSTREL_USAGE);
    std::printf(VOSTREL_EXAMPLE);
    return 1;
  }
  strip_request request;
  request.output_path = operands[operand_count - 1];
  request.side_file_path = options.json_path;
  request.json_layout = json_layout;
  if (!parse_duration(operands[0], request.duration)) {
    std::printf("duration is incorrect\n");
    return 1;
  }
  const int frame_count = operand_count - 2;
  // Large frames stay open until the strip is written; small ones close at once.
  raise_open_file_limit(long(frame_count) + 16);
  frame_set set;
  if (!load_frames(set, operands + 1, frame_count, options.convert)) return 1;
  return assemble_strip(request, set) ? 0 : 1;
}

}  // namespace vostrel
