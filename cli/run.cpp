#include "cli/run.h"

#include "cli/options.h"
#include "common/messages.h"
#include "common/output_files.h"
#include "common/process.h"
#include "frames/animation_source.h"
#include "frames/frame_input.h"
#include "frames/frame_files.h"
#include "split/strip_input.h"
#include "strip/strip.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace vostrel {

namespace {

#define VOSTREL_USAGE_LINES                                                                    \
  "usage: vostrel [-f] <duration in milliseconds> <input files ...> <output file>\n"           \
  "       vostrel [-f] -o <output file> <duration in milliseconds> <input files ...>\n"
#define VOSTREL_EXAMPLE "example: vostrel 2 a00.png a01.png a02.png a03.png a04.png animation.png\n"

const char help_text[] =
    "vostrel v" VOSTREL_VERSION
    "\nusage: vostrel [options] <duration in milliseconds> <input files ...> <output file>\n"
    "       vostrel [options] -o <output file> <duration in milliseconds> <input files ...>\n"
    VOSTREL_EXAMPLE
    "\n"
    "Joins PNG frames side by side into one animation strip, losslessly, with a format\n"
    "tag that records the frame duration, the frame width and the frame count. The\n"
    "frames are joined in the order given; a folder stands for the PNG files in it,\n"
    "in number order (walk_2.png before walk_10.png).\n"
    "\n"
    "options (before the duration; -- ends them):\n"
    "  -h, --help       print this help and exit\n"
    "  -V, --version    print the version and exit\n"
    "  -q, --quiet      print no progress lines\n"
    "  -o, --output FILE\n"
    "                   write the strip to FILE; every operand after the duration\n"
    "                   is then a frame\n"
    "  -f, --force      replace the output file even where it is a PNG without a\n"
    "                   format tag (a frame, not a strip), which is kept otherwise\n"
    "  -j, --jobs N     use at most N threads (default: one for each CPU the process\n"
    "                   may run on, at most 64); the output is the same for every N\n"
    "  --json FILE      also write FILE, the strip's frames for sprite-sheet loaders\n"
    "  --json-format hash|array\n"
    "                   the side file's layout: frames keyed by name (hash, the\n"
    "                   default) or listed in an array (the \"JSON array\" layout)\n"
    "  --convert        join frames of one size that differ in bit depth, colour type,\n"
    "                   palette, transparency or interlacing, in a format that holds\n"
    "                   every frame's pixels exactly\n"
    "  --timed          repeat each animation frame round(delay / duration) times, so\n"
    "                   the strip keeps the animation's pace\n"
    "  --animation FILE also write FILE, an animation of the strip's frames that loops\n"
    "                   forever: a GIF where FILE ends in .gif and the strip fits one\n"
    "                   exactly, else an APNG in the strip's own format\n"
    "  -O, --optimize LEVEL\n"
    "                   0: fastest, a larger strip; 1 (the default): libpng's usual\n"
    "                   compression; 2: the smallest strip found, in the smallest\n"
    "                   format that holds every pixel exactly\n"
    "\n"
    "An input file may be an animated PNG or a GIF: it stands for all its frames, as\n"
    "a viewer shows them. The duration may be \"auto\": the animation's own delay.\n"
    "\n"
    "vostrel-split cuts a strip back into its frames: see vostrel-split --help.\n";

const option_spec join_options[] = {
    {"-h", "--help", option_kind::help, nullptr},
    {"-V", "--version", option_kind::version, nullptr},
    {"-q", "--quiet", option_kind::quiet, nullptr},
    {"-o", "--output", option_kind::output, "file"},
    {"-f", "--force", option_kind::force, nullptr},
    {"-j", "--jobs", option_kind::jobs, "number", true},
    {nullptr, "--json", option_kind::json, "file"},
    {nullptr, "--json-format", option_kind::json_format, "layout"},
    {nullptr, "--convert", option_kind::convert, nullptr},
    {nullptr, "--timed", option_kind::timed, nullptr},
    {nullptr, "--animation", option_kind::animation, "file"},
    // -O2, as compilers take it.
    {"-O", "--optimize", option_kind::optimize, "level", true},
};

// Reads the duration as leniently as atoi ("2ms" is 2, " +7" is 7), but
// refuses a number that does not fit a signed int instead of wrapping it.
// "auto" gives 0: the animations' own delay, once they are read.
bool parse_duration(const char* text, int& duration) {
  if (std::strcmp(text, "auto") == 0) {
    duration = 0;
    return true;
  }
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || errno == ERANGE || value < 1 || value > INT_MAX) return false;
  duration = static_cast<int>(value);
  return true;
}

// A side output (the side file, the animation) must not replace the strip, the
// other side output or a frame, by any name. False after the message.
bool side_output_apart(const char* what, const char* path, const strip_request& request,
                       const frame_files& frames) {
  if (path == nullptr) return true;
  const file_identity output = identify_file(path);
  const auto same = [&](const char* other, const char* other_path) {
    if (other_path == nullptr || other_path == path || !(output == identify_file(other_path)))
      return false;
    note("%s \"%s\" is %s \"%s\": nothing written", what, path, other, other_path);
    return true;
  };
  if (same("the output file", request.output_path) ||
      same("the side file", request.side_file_path))
    return false;
  for (std::size_t i = 0; i < frames.paths.size(); ++i) {
    if (!(output == identify_file(frames.paths[i].c_str()))) continue;
    note("%s \"%s\" is frame %zu, \"%s\": nothing written", what, path, i,
         frames.paths[i].c_str());
    return false;
  }
  return true;
}

// A PNG without a format tag is a frame, not a strip: where the output names
// one, a forgotten output name has made the last frame the output. False after
// the message.
bool output_replaceable(const char* output_path, bool output_named) {
  if (!is_png_without_format_tag(output_path)) return true;
  if (output_named)
    note("output file \"%s\" is a PNG without a format tag: not replaced (give --force to "
         "replace it)",
         output_path);
  else
    note("output file \"%s\" is a PNG without a format tag: not replaced (give --force to "
         "replace it, or -o to name the output)",
         output_path);
  return false;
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
  const bool output_named = options.output_path != nullptr;
  // The duration and a frame, and the output unless it is named.
  if (operand_count < (output_named ? 2 : 3)) {
    std::printf("vostrel v" VOSTREL_VERSION "\n" VOSTREL_USAGE_LINES);
    std::printf(VOSTREL_EXAMPLE);
    return 1;
  }
  strip_request request;
  request.output_path = output_named ? options.output_path : operands[operand_count - 1];
  request.side_file_path = options.json_path;
  request.json_layout = json_layout;
  request.animation_path = options.animation_path;
  request.optimize = options.optimize;
  request.threads = run_threads(options);
  const char* outputs[] = {request.output_path, request.side_file_path, request.animation_path};
  keep_lines_out_of_outputs(outputs, std::size(outputs));
  if (!parse_duration(operands[0], request.duration)) {
    std::printf("duration is incorrect\n" VOSTREL_USAGE_LINES);
    return 1;
  }
  if (*request.output_path == '\0') {
    report_os_error("cannot create", request.output_path, ENOENT);
    std::printf("fopen() failed\n");
    return 1;
  }
  frame_files frames;
  if (!list_frames(operands + 1, operand_count - (output_named ? 1 : 2), request.output_path,
                   request.animation_path, frames))
    return 1;
  note_name_order(frames);
  if (!side_output_apart("the side file", request.side_file_path, request, frames) ||
      !side_output_apart("the animation", request.animation_path, request, frames) ||
      (!options.force && !output_replaceable(request.output_path, output_named)))
    return 1;

  std::vector<char*> paths;
  for (std::string& path : frames.paths) paths.push_back(path.data());
  const int frame_count = int(paths.size());
  // Large frames stay open until the strip is written, up to the limit; small ones close at once.
  raise_open_file_limit(long(frame_count) + descriptors_beside_inputs);
  frame_set set;
  frame_loading how;
  how.converting = options.convert;
  how.duration = request.duration;
  how.timed = options.timed;
  how.output_path = request.output_path;
  if (!load_frames(set, paths.data(), frame_count, how) ||
      !settle_duration(set, how, request.duration))
    return 1;
  return assemble_strip(request, set) ? 0 : 1;
}

}  // namespace vostrel
