#include "cli/split_run.h"

#include "cli/options.h"
#include "common/messages.h"
#include "common/process.h"
#include "split/split.h"

#include <cstdio>
#include <iterator>

namespace vostrel {

namespace {

#define SPLIT_USAGE \
  "vostrel-split v" VOSTREL_VERSION "\nusage: vostrel-split [options] <strip> <output prefix>\n"
#define SPLIT_EXAMPLE "example: vostrel-split strip.png out/ball-\n"

const char help_text[] =
    SPLIT_USAGE
    "       vostrel-split --animation FILE [options] <strip> [<output prefix>]\n"
    "       vostrel-split --info <strip>\n"
    SPLIT_EXAMPLE
    "\n"
    "Cuts an animation strip made by vostrel back into its frames, losslessly. The\n"
    "strip's format tag gives the frame width and the frame count; frame i goes to\n"
    "<output prefix>i.png, i zero-padded to two digits or more (out/ball-00.png ...),\n"
    "in a folder that must exist. No frame is in place before all are complete.\n"
    "\n"
    "options (before the strip; -- ends them):\n"
    "  -h, --help       print this help and exit\n"
    "  -V, --version    print the version and exit\n"
    "  -q, --quiet      print no progress lines\n"
    "  -j, --jobs N     use at most N threads (default: one for each CPU the process\n"
    "                   may run on, at most 64); the output is the same for every N\n"
    "  --info           print the duration, frame width, frame height and frame count\n"
    "                   of the strip and exit, writing nothing\n"
    "  --animation FILE also write FILE, an animation of the frames that loops forever:\n"
    "                   a GIF where FILE ends in .gif and the strip fits one exactly,\n"
    "                   else an APNG in the strip's own format; without an output\n"
    "                   prefix, no frames are written\n"
    "  -O, --optimize LEVEL\n"
    "                   how the frames are compressed: 0 fastest, 1 (the default)\n"
    "                   libpng's usual, 2 the smallest found\n";

const option_spec split_options[] = {
    {"-h", "--help", option_kind::help, nullptr},
    {"-V", "--version", option_kind::version, nullptr},
    {"-q", "--quiet", option_kind::quiet, nullptr},
    {"-j", "--jobs", option_kind::jobs, "number", true},
    {nullptr, "--info", option_kind::info, nullptr},
    {nullptr, "--animation", option_kind::animation, "file"},
    {"-O", "--optimize", option_kind::optimize, "level", true},
};

int usage() {
  std::printf(SPLIT_USAGE);
  std::printf(SPLIT_EXAMPLE);
  return 1;
}

}  // namespace

int split_run(int argc, char** argv) {
  set_run_messages("vostrel-split", true);
  parsed_options options;
  switch (parse_options(argc, argv, split_options, std::size(split_options),
                        {help_text, "vostrel-split " VOSTREL_VERSION}, options)) {
    case parse_outcome::exit_success: return 0;
    case parse_outcome::exit_failure: return 1;
    case parse_outcome::run: break;
  }
  // --info prints its four lines and nothing else.
  set_run_messages("vostrel-split", !options.quiet && !options.info);
  char** operands = argv + options.first_operand;
  const int operand_count = argc - options.first_operand;
  if (options.info) {
    if (operand_count != 1) return usage();
    return print_strip_info(operands[0]) && standard_output_written() ? 0 : 1;
  }
  const bool prefix_optional = options.animation_path != nullptr;
  if (operand_count != 2 && !(prefix_optional && operand_count == 1)) return usage();
  const split_limits limits;
  // A pass keeps a group of frames open at once.
  raise_open_file_limit(long(limits.group_frames) + descriptors_beside_inputs);
  split_request request;
  request.strip_path = operands[0];
  request.output_prefix = operand_count == 2 ? operands[1] : nullptr;
  request.animation_path = options.animation_path;
  request.optimize = options.optimize;
  request.threads = run_threads(options);
  keep_lines_out_of_outputs(&request.animation_path, 1);
  return split_strip(request, limits) ? 0 : 1;
}

}  // namespace vostrel
