#include "cli/run.h"

#include "animation/preview.h"
#include "cli/options.h"
#include "os/messages.h"
#include "os/output_files.h"
#include "os/process.h"
#include "png/format_tag.h"
#include "os/run_context.h"
#include "frames/animation_source.h"
#include "frames/frame_input.h"
#include "frames/frame_files.h"
#include "strip/dependency_file.h"
#include "strip/animation_groups.h"
#include "strip/css.h"
#include "strip/strip.h"

#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace vostrel {

namespace {

// Macros, so that the literals join with their neighbours at compile time. run passes these and
// the example to printf as the format string, so they must stay free of percent signs; help_text
// goes through "%s" and may hold them.
#define VOSTREL_USAGE_LINES                                                                    \
  "usage: vostrel [-f] <duration in milliseconds> <input files ...> <output file>\n"           \
  "       vostrel [-f] -o <output file> <duration in milliseconds> <input files ...>\n"
#define VOSTREL_EXAMPLE "example: vostrel 2 a00.png a01.png a02.png a03.png a04.png animation.png\n"

const char help_text[] =
    "vostrel " VOSTREL_VERSION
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
    "  -q, --quiet      print no progress lines and no notes that only inform;\n"
    "                   given twice (-qq), no notes at all\n"
    "  -o, --output FILE\n"
    "                   write the strip to FILE; every operand after the duration\n"
    "                   is then a frame\n"
    "  -f, --force      replace the output file even where it holds frames (a PNG\n"
    "                   without a format tag, a GIF, an APNG) or is one of the\n"
    "                   frames, which is kept otherwise\n"
    "  -j, --jobs N     use at most N threads (default: one for each CPU the process\n"
    "                   may run on, at most 64); the output is the same for every N\n"
    "  --json FILE      also write FILE, the strip's frames for sprite-sheet loaders\n"
    "  --json-format hash|array|aseprite\n"
    "                   the side file's layout: frames keyed by name (hash, the\n"
    "                   default), listed in an array (the \"JSON array\" layout),\n"
    "                   or keyed by frame index, as sprite editors write them\n"
    "  --css FILE       also write FILE, a stylesheet: a class for each animation\n"
    "                   that shows it on a web page\n"
    "  --columns N      a sheet: frames in rows of N cells, left to right, then top\n"
    "                   to bottom; frames alike share a cell\n"
    "  --max-size S     a sheet of the fewest rows no wider than S pixels (a set that\n"
    "                   cannot fit S x S is refused); one row is a strip\n"
    "  --padding P      a sheet with P pixels between cells\n"
    "  --extrude E      a sheet whose frames' edges are repeated E pixels outward,\n"
    "                   for engines that filter when they scale\n"
    "                   (a sheet carries no format tag: --json or --css describes it)\n"
    "  --convert        join frames of one size that differ in bit depth, colour type,\n"
    "                   palette, transparency or interlacing, in a format that holds\n"
    "                   every frame's pixels exactly\n"
    "  --keep-indices   join palette frames whose palettes or transparency differ\n"
    "                   with their indices as stored, shown in frame 0's colours (for\n"
    "                   palette swaps); without it they are joined as --convert joins\n"
    "                   them, every frame in its own colours\n"
    "  --fps N          N frames a second (12, 29.97): the duration is round(1000 / N)\n"
    "                   ms, and no duration operand is given (vostrel --fps 12 walk/\n"
    "                   walk.png)\n"
    "  --timed          repeat each animation frame round(delay / duration) times, so\n"
    "                   the strip keeps the animation's pace; with the duration auto,\n"
    "                   the duration is the greatest common divisor of the delays\n"
    "  --animation FILE also write FILE, an animation of the strip's frames that loops\n"
    "                   forever: a GIF where FILE ends in .gif, else an APNG in the\n"
    "                   strip's own format; a GIF that cannot hold the strip exactly\n"
    "                   (over 256 colours, partly transparent or 16-bit pixels) is\n"
    "                   refused before anything is written\n"
    "  --depfile FILE   also write FILE, a dependency file for make and ninja (as\n"
    "                   compilers' -MD -MF write): the outputs, a colon, and every\n"
    "                   frame file read and every folder listed\n"
    "  -O, --optimize LEVEL\n"
    "                   0: fastest, a larger strip; 1 (the default): libpng's usual\n"
    "                   compression; 2: the smallest strip found, in the smallest\n"
    "                   format that holds every pixel exactly; 3: smaller still, 2's\n"
    "                   filtering deflated by zopfli, many times slower\n"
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
    {nullptr, "--css", option_kind::css, "file"},
    {nullptr, "--columns", option_kind::columns, "number"},
    {nullptr, "--max-size", option_kind::max_size, "number"},
    {nullptr, "--padding", option_kind::padding, "number"},
    {nullptr, "--extrude", option_kind::extrude, "number"},
    {nullptr, "--convert", option_kind::convert, nullptr},
    {nullptr, "--keep-indices", option_kind::keep_indices, nullptr},
    {nullptr, "--timed", option_kind::timed, nullptr},
    {nullptr, "--animation", option_kind::animation, "file"},
    {nullptr, "--fps", option_kind::fps, "number"},
    {nullptr, "--depfile", option_kind::depfile, "file"},
    // -O2, as compilers take it.
    {"-O", "--optimize", option_kind::optimize, "level", true},
};

// Reads the duration as leniently as atoi ("2ms" is 2, " +7" is 7), but
// refuses a number that does not fit a signed int instead of wrapping it.
// "auto" gives 0: the animations' own delay, once they are read. Text after
// the number other than "ms" gets a note saying what was read ("1,000" is 1).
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
  const char* rest = end;
  while (std::isspace(static_cast<unsigned char>(*rest))) ++rest;
  const bool fps = strncasecmp(rest, "fps", 3) == 0;
  if (std::strncmp(rest, "ms", 2) == 0) rest += 2;
  while (std::isspace(static_cast<unsigned char>(*rest))) ++rest;
  if (*rest == '\0') return true;
  if (fps)
    note("duration \"%s\" read as %d ms; for %d frames a second, give --fps %d and no duration",
         text, duration, duration, duration);
  else
    note("duration \"%s\" read as %d ms: a whole number of milliseconds, \"%s\" after it ignored",
         text, duration, end);
  return true;
}

bool reads_as_duration(const char* text) {
  int duration = 0;
  return parse_duration(text, duration);
}

// --fps: frames a second, a decimal number above 0 (29.97, say), as the
// duration round(1000 / N) ms, with a note where that is not exact. False
// after the message.
bool parse_fps(const char* text, int& duration) {
  const char* p = text;
  bool digits = false, point = false;
  for (; *p != '\0'; ++p) {
    if (std::isdigit(static_cast<unsigned char>(*p))) digits = true;
    else if (*p == '.' && !point) point = true;
    else break;
  }
  const double fps = digits && *p == '\0' ? std::strtod(text, nullptr) : 0;
  const double exact = fps > 0 ? 1000 / fps : 0;
  if (!(exact >= 0.5 && exact < INT_MAX)) {
    std::printf("option \"--fps\" takes frames a second, a number above 0 and at most 2000, "
                "not \"%s\"\n",
                text);
    return false;
  }
  duration = int(std::lround(exact));
  if (std::fabs(duration * fps - 1000) > 1e-9)
    note("%s frames a second are %.2f ms a frame: the strip's duration is %d ms (%.2f frames a "
         "second)",
         text, exact, duration, 1000.0 / duration);
  return true;
}

// With --fps the operands start at the frames; a first operand that reads as
// a duration and names no file is one given as well. False after the message.
bool no_duration_beside_fps(const char* operand) {
  const bool looks_like_duration = std::strcmp(operand, "auto") == 0 ||
                                   std::isdigit(static_cast<unsigned char>(*operand));
  struct stat status;
  if (!looks_like_duration || stat(operand, &status) == 0) return true;
  std::printf("option \"--fps\" gives the duration: \"%s\" is no frame file (give no duration "
              "with --fps)\n",
              operand);
  return false;
}

// A side output (the side file, the animation, the dependency file) must not
// replace the strip, another side output or a frame, by any name. False after
// the message.
bool side_output_apart(const char* what, const char* path, const strip_request& request,
                       const frame_files& frames) {
  if (path == nullptr) return true;
  const file_identity output = identify_file(path);
  const auto same = [&](const char* other, const char* other_path) {
    if (other_path == nullptr || other_path == path || !(output == identify_file(other_path)))
      return false;
    report("%s \"%s\" is %s \"%s\": nothing written", what, path, other, other_path);
    return true;
  };
  if (same("the output file", request.output_path) ||
      same("the side file", request.side_file_path) ||
      same("the stylesheet", request.css_path) ||
      same("the dependency file", request.depfile_path))
    return false;
  for (std::size_t i = 0; i < frames.paths.size(); ++i) {
    if (!(output == identify_file(frames.paths[i].c_str()))) continue;
    report("%s \"%s\" is frame %zu, \"%s\": nothing written", what, path, i,
           frames.paths[i].c_str());
    return false;
  }
  return true;
}

// What an existing output is when vostrel would read it as frames: a PNG
// without a format tag, a GIF or an APNG, known by content as the frames are;
// null for a strip, a file that is no PNG or GIF, or none.
const char* frames_kind(const char* path) {
  switch (sniff_source(path)) {
    case source_kind::gif: return "a GIF";
    case source_kind::apng: return "an animated PNG";
    case source_kind::png: break;
  }
  return is_png_without_format_tag(path) ? "a PNG without a format tag" : nullptr;
}

// Frames, not a strip, stand at the output: where the output names them, a
// forgotten output name has made the last frame the output. False after the
// message.
bool output_replaceable(const char* output_path, bool output_named, const char* side_file_path,
                        const char* css_path) {
  const char* kind = frames_kind(output_path);
  if (kind == nullptr) return true;
  // A sheet carries no tag: the side file or stylesheet it was written with tells it.
  const bool png = std::strcmp(kind, "a PNG without a format tag") == 0;
  if (png && ((side_file_path != nullptr && side_file_describes(side_file_path, output_path)) ||
              (css_path != nullptr && stylesheet_describes(css_path, output_path))))
    return true;
  report("output file \"%s\" is %s: not replaced (give --force to replace it%s)", output_path, kind,
       output_named ? "" : ", or -o to name the output");
  return false;
}

// The output among the frames (a strip joined again with its frames): the
// strip would replace a frame. False after the message.
bool output_apart(const char* output_path, const frame_files& frames) {
  // Known from listing the frames: another look at each would cost a call a frame.
  if (frames.output_frame < 0) return true;
  report("output file \"%s\" is frame %ld, \"%s\": not replaced (give --force to replace it)",
         output_path, frames.output_frame, frames.paths[std::size_t(frames.output_frame)].c_str());
  return false;
}

// The strip is a PNG whatever its name: a name ending in .gif would give a
// PNG that GIF readers refuse. False after the message.
bool output_named_as_png(const char* output_path) {
  // Named as --animation names a GIF.
  if (animation_format_of(output_path) != animation_format::gif) return true;
  report("the strip is a PNG file: \"%s\" names a GIF (name it .png; --animation writes GIFs)",
       output_path);
  return false;
}

// The dependency file's text: the outputs, then every frame file and folder
// read. False after the message, where it cannot name one of them.
bool compose_depfile(strip_request& request, const frame_files& frames) {
  std::vector<std::string> outputs{request.output_path};
  for (const char* side : {request.side_file_path, request.css_path, request.animation_path})
    if (side != nullptr) outputs.push_back(side);
  std::vector<std::string> inputs = frames.paths;
  inputs.insert(inputs.end(), frames.folders.begin(), frames.folders.end());
  std::string unwritable;
  if (dependency_file_text(outputs, inputs, request.depfile_text, unwritable)) return true;
  report("the dependency file \"%s\" cannot name \"%s\" (make and ninja do not both read back a "
         "control character, one of '\"`&;|*?<>^=, a backslash before #, : or $ or at the end, or "
         "a colon at the end): nothing written",
              request.depfile_path, unwritable.c_str());
  return false;
}

}  // namespace

int run(int argc, char** argv) {
  set_run_messages("vostrel", true);
  parsed_options options;
  const tool_text text{help_text, "vostrel " VOSTREL_VERSION,
                       "the frames: options come before the duration", reads_as_duration};
  switch (parse_options(argc, argv, join_options, std::size(join_options), text, options)) {
    case parse_outcome::exit_success: return 0;
    case parse_outcome::exit_failure: return 1;
    case parse_outcome::run: break;
  }
  const int threads = run_threads(options);
  run_context context({"vostrel", options.quiet == 0, options.quiet}, threads);
  side_file_layout json_layout = side_file_layout::hash;
  if (options.json_format != nullptr && !parse_side_file_layout(options.json_format, json_layout)) {
    std::printf("option \"--json-format\" takes hash, array or aseprite, not \"%s\"\n", options.json_format);
    return 1;
  }
  char** operands = argv + options.first_operand;
  const int operand_count = argc - options.first_operand;
  const bool output_named = options.output_path != nullptr;
  // --fps stands for the duration operand.
  const int duration_operands = options.fps != nullptr ? 0 : 1;
  // The duration and a frame, and the output unless it is named.
  if (operand_count < duration_operands + (output_named ? 1 : 2)) {
    std::printf("vostrel " VOSTREL_VERSION "\n" VOSTREL_USAGE_LINES);
    std::printf(VOSTREL_EXAMPLE);
    return 1;
  }
  strip_request request;
  request.output_path = output_named ? options.output_path : operands[operand_count - 1];
  request.side_file_path = options.json_path;
  request.css_path = options.css_path;
  request.sheet.columns = std::uint32_t(options.columns);
  request.sheet.max_size = options.max_size;
  request.sheet.padding = std::uint32_t(options.padding);
  request.sheet.extrude = std::uint32_t(options.extrude);
  request.json_layout = json_layout;
  request.animation_path = options.animation_path;
  request.depfile_path = options.depfile_path;
  request.optimize = options.optimize;
  request.threads = threads;
  request.pool = &context.pool;
  const char* outputs[] = {request.output_path, request.side_file_path, request.css_path,
                           request.animation_path,
                           request.depfile_path};
  keep_lines_out_of_outputs(outputs, std::size(outputs));
  if (options.fps != nullptr) {
    if (!parse_fps(options.fps, request.duration) || !no_duration_beside_fps(operands[0]))
      return 1;
  } else if (!parse_duration(operands[0], request.duration)) {
    std::printf("duration is incorrect\n" VOSTREL_USAGE_LINES);
    return 1;
  }
  if (*request.output_path == '\0') {
    report_os_error("cannot create", request.output_path, ENOENT);
    say_failure(failure_line::fopen_failed);
    return 1;
  }
  frame_files frames;
  if (!list_frames(operands + duration_operands,
                   operand_count - duration_operands - (output_named ? 0 : 1), request.output_path,
                   request.animation_path, frames))
    return 1;
  note_name_order(frames);
  if (!side_output_apart("the side file", request.side_file_path, request, frames) ||
      !side_output_apart("the stylesheet", request.css_path, request, frames) ||
      !side_output_apart("the animation", request.animation_path, request, frames) ||
      !side_output_apart("the dependency file", request.depfile_path, request, frames) ||
      (request.depfile_path != nullptr && !compose_depfile(request, frames)) ||
      (!options.force && (!output_replaceable(request.output_path, output_named,
                                              request.side_file_path, request.css_path) ||
                          !output_apart(request.output_path, frames))) ||
      !output_named_as_png(request.output_path))
    return 1;

  std::vector<char*> paths;
  for (std::string& path : frames.paths) paths.push_back(path.data());
  const int frame_count = int(paths.size());
  // Large frames stay open until the strip is written, up to the limit; small ones close at once.
  raise_open_file_limit(long(frame_count) + descriptors_beside_inputs);
  if (options.timed && request.duration == 0 &&
      !timed_auto_duration(paths.data(), frame_count, request.duration))
    return 1;
  frame_set set;
  frame_loading how;
  how.converting = options.convert;
  how.duration = request.duration;
  how.timed = options.timed;
  how.keep_indices = options.keep_indices;
  how.output_path = request.output_path;
  how.statuses = frames.statuses.data();
  if (!load_frames(set, paths.data(), frame_count, how) ||
      !settle_duration(set, how, request.duration))
    return 1;
  request.animations = animation_groups(frames, set, request.output_path);
  return assemble_strip(request, set) ? 0 : 1;
}

}  // namespace vostrel
