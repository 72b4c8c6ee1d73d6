/*
 * Turns a command line into one of two jobs: printing the facts of a strip, or filling a
 * split_request and handing it to split_strip. Parsing comes first and may end the run by itself;
 * then the run context is built, and --info branches off before the checks on how and where to
 * cut. The request mostly borrows: its paths point into argv or a local string and its pool into
 * the context, so these must outlive the split_strip call. Every outcome is folded into exit
 * status 0 or 1.
 */
#include "cli/split_run.h"

#include "cli/options.h"
#include "os/messages.h"
#include "os/process.h"
#include "os/run_context.h"
#include "split/split.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

namespace vostrel {

namespace {

// Adjacent literals join at compile time, so the version becomes part of the text. usage() passes
// this and SPLIT_EXAMPLE to printf as the format itself, so a percent sign in either would have to
// be doubled, which would then show twice in help_text.
#define SPLIT_USAGE \
  "vostrel-split " VOSTREL_VERSION "\nusage: vostrel-split [options] <strip> <output prefix>\n"
#define SPLIT_EXAMPLE "example: vostrel-split strip.png out/ball-\n"

const char help_text[] =
    SPLIT_USAGE
    "       vostrel-split --animation FILE [options] <strip> [<output prefix>]\n"
    "       vostrel-split --json FILE | --cell WxH | --frames N [options]\n"
    "                     <sheet> <output prefix>\n"
    "       vostrel-split --info <strip>\n"
    SPLIT_EXAMPLE
    "\n"
    "Cuts an animation strip made by vostrel back into its frames, losslessly. The\n"
    "strip's format tag gives the frame width and the frame count; frame i goes to\n"
    "<output prefix>i.png, i zero-padded to two digits or more (out/ball-00.png ...),\n"
    "in a folder that must exist (a prefix that names a folder writes into it:\n"
    "out/00.png ...). No frame is in place before all are complete.\n"
    "\n"
    "A sheet of rows, or any image without a format tag, is cut where --json, --cell\n"
    "or --frames say the frames stand (a tag, if any, is then not needed). A format\n"
    "tag that an editor moved after the image data is read from there, with a note.\n"
    "\n"
    "options (before the strip; -- ends them):\n"
    "  -h, --help       print this help and exit\n"
    "  -V, --version    print the version and exit\n"
    "  -q, --quiet      print no progress lines and no notes that only inform;\n"
    "                   given twice (-qq), no notes at all\n"
    "  -f, --force      replace files that stand at the frames' paths or at the\n"
    "                   animation's, which are kept otherwise\n"
    "  -j, --jobs N     use at most N threads (default: one for each CPU the process\n"
    "                   may run on, at most 64); the output is the same for every N\n"
    "  --info           print the duration, frame width, frame height and frame count\n"
    "                   of the strip and exit, writing nothing\n"
    "  --animation FILE also write FILE, an animation of the frames that loops forever:\n"
    "                   a GIF where FILE ends in .gif, else an APNG in the strip's own\n"
    "                   format; a GIF that cannot hold the strip exactly (over 256\n"
    "                   colours, partly transparent or 16-bit pixels) is refused\n"
    "                   before anything is written; without an output prefix, no\n"
    "                   frames are written\n"
    "  -O, --optimize LEVEL\n"
    "                   how the frames are compressed: 0 fastest, 1 (the default)\n"
    "                   libpng's usual, 2 the smallest found, 3 smaller still by\n"
    "                   zopfli's deflate, many times slower\n"
    "  --json FILE      cut the frames at the rectangles of the side file FILE (hash\n"
    "                   or array layout; rotated or trimmed frames are refused); a\n"
    "                   frame whose name is a PNG file name (walk_1.png) is written\n"
    "                   under that name in the prefix's folder, any other as\n"
    "                   <output prefix>i.png; a rectangle named twice, once per name\n"
    "  --cell WxH       cut a uniform grid of W x H cells, row by row\n"
    "  --padding P      with --cell: P pixels between cells (default 0)\n"
    "  --margin M       with --cell: M pixels around the grid (default 0)\n"
    "  --count N        with --cell: N cells, the first row by row (default: all that\n"
    "                   fit)\n"
    "  --frames N       cut one row of N frames, each the image's width / N (which\n"
    "                   must be whole)\n";

// An option without a short form has nullptr first, and one that takes no value has nullptr in the
// fourth place. The table's length is taken with std::size, so a new row needs no count changed,
// but help_text must be extended by hand.
const option_spec split_options[] = {
    {"-h", "--help", option_kind::help, nullptr},
    {"-V", "--version", option_kind::version, nullptr},
    {"-q", "--quiet", option_kind::quiet, nullptr},
    {"-f", "--force", option_kind::force, nullptr},
    {"-j", "--jobs", option_kind::jobs, "number", true},
    {nullptr, "--info", option_kind::info, nullptr},
    {nullptr, "--animation", option_kind::animation, "file"},
    {"-O", "--optimize", option_kind::optimize, "level", true},
    {nullptr, "--json", option_kind::json, "file"},
    {nullptr, "--cell", option_kind::cell, "size"},
    {nullptr, "--padding", option_kind::padding, "number"},
    {nullptr, "--margin", option_kind::margin, "number"},
    {nullptr, "--count", option_kind::count, "number"},
    {nullptr, "--frames", option_kind::frames, "number"},
};

// Where the frames stand, when the options say so: one way of the three, the
// grid's details only with --cell. False after the message.
bool sheet_cutting_of(const parsed_options& options, sheet_cutting& sheet) {
  // Everything is copied before the checks, so `sheet` is filled in even when the result is false;
  // the caller then gives up without using it.
  sheet.json_path = options.json_path;
  sheet.cell = options.cell;
  sheet.padding = options.padding;
  sheet.margin = options.margin;
  sheet.count = options.count;
  sheet.frames = options.frames;
  // Each comparison adds 0 or 1: --json with --cell makes 2 and is refused, while 0 is accepted
  // and leaves the cutting to the strip's format tag.
  const int ways = (sheet.json_path != nullptr) + (sheet.cell != nullptr) + (sheet.frames != 0);
  if (ways > 1) {
    report("give one of --json, --cell and --frames");
    return false;
  }
  // Only the values are looked at here, so a zero counts as not given.
  if (sheet.cell == nullptr && (sheet.padding != 0 || sheet.margin != 0 || sheet.count != 0)) {
    report("--padding, --margin and --count describe the grid of --cell: give --cell WxH");
    return false;
  }
  return true;
}

// A prefix that names a folder stands for the folder: its frames go into it.
std::string prefix_of(const char* operand) {
  // stat follows symbolic links, so a link to a folder counts as one. With a folder named out,
  // "out" becomes "out/" and the first frame out/00.png; without it the prefix stays "out" and
  // gives out00.png. The empty test must come first, since back() on an empty string is undefined.
  struct stat status;
  std::string prefix = operand;
  if (!prefix.empty() && prefix.back() != '/' && stat(operand, &status) == 0 &&
      S_ISDIR(status.st_mode))
    prefix += '/';
  return prefix;
}

// Returns the failing exit status so that split_run can return the call directly.
int usage() {
  std::printf(SPLIT_USAGE);
  std::printf(SPLIT_EXAMPLE);
  return 1;
}

}  // namespace

int split_run(int argc, char** argv) {
  // Set before parsing, so that a note printed while the options are read already bears this
  // tool's name. Whether -q was given is not known yet, hence progress lines stay on until the
  // context is built.
  set_run_messages("vostrel-split", true);
  parsed_options options;
  const tool_text text{help_text, "vostrel-split " VOSTREL_VERSION,
                       "the strip: options come before the strip"};
  switch (parse_options(argc, argv, split_options, std::size(split_options), text, options)) {
    case parse_outcome::exit_success: return 0;
    case parse_outcome::exit_failure: return 1;
    case parse_outcome::run: break;
  }
  // --info prints its four lines and nothing else.
  const int threads = run_threads(options);
  // `quiet` is a count: one -q already turns progress lines off, and the count itself is passed on
  // so that -qq can be told apart. The context is a local, so it is destroyed on each return
  // below.
  run_context context({"vostrel-split", options.quiet == 0 && !options.info, options.quiet}, threads);
  char** operands = argv + options.first_operand;
  const int operand_count = argc - options.first_operand;
  if (options.info) {
    if (operand_count != 1) return usage();
    // The output check runs only after a successful print, and status 0 needs both to hold.
    return print_strip_info(operands[0]) && standard_output_written() ? 0 : 1;
  }
  split_request request;
  if (!sheet_cutting_of(options, request.sheet)) return 1;
  if (request.sheet.given() && options.animation_path != nullptr) {
    report("--animation takes a strip cut by its format tag, not --json, --cell or --frames");
    return 1;
  }
  // With --animation a lone strip is enough, as in "--animation a.gif strip.png"; without it, one
  // operand leads to the usage text.
  const bool prefix_optional = options.animation_path != nullptr;
  if (operand_count != 2 && !(prefix_optional && operand_count == 1)) return usage();
  const split_limits limits;
  // A pass keeps a group of frames open at once, a strip decoded whole as many as it streams.
  raise_open_file_limit(long(std::max(limits.group_frames, limits.streamed_frames)) +
                        descriptors_beside_inputs);
  request.strip_path = operands[0];
  const std::string prefix = operand_count == 2 ? prefix_of(operands[1]) : std::string();
  // Null, meaning that no frames are written, is decided by the operand count and not by an empty
  // prefix. `prefix` is a named local because the request keeps only its c_str() pointer.
  request.output_prefix = operand_count == 2 ? prefix.c_str() : nullptr;
  request.force = options.force;
  request.animation_path = options.animation_path;
  request.optimize = options.optimize;
  request.threads = threads;
  request.pool = &context.pool;
  // The single pointer is passed as an array of one path, null without --animation, so it must be
  // assigned before this call.
  keep_lines_out_of_outputs(&request.animation_path, 1);
  return split_strip(request, limits) ? 0 : 1;
}

}  // namespace vostrel
