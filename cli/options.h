// Options before the operands, as both tools take them: `--` ends them, and
// an operand never starts with `-` followed by a letter. Short flags may be
// grouped (-qf, -qq); a short option that takes a value may end a group, its
// value in the next argument or, where it may be attached, after it (-qj4).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vostrel {

enum class option_kind {
  help, version, quiet, json, json_format, convert, info, force, output, timed, animation,
  optimize, jobs, fps, depfile, keep_indices, css,
  // Sheets: how frames go in rows, or how vostrel-split finds them.
  columns, max_size, padding, extrude, margin, count, frames, cell
};

struct option_spec {
  const char* short_name;  // null where there is none
  const char* long_name;
  option_kind kind;
  const char* value_name;  // null for an option without a value
  // The value may follow the short name in the same argument (-O2).
  bool value_attached = false;
};

struct parsed_options {
  int quiet = 0;  // how often -q was given
  bool convert = false;
  bool info = false;
  bool force = false;
  bool timed = false;
  bool keep_indices = false;
  const char* json_path = nullptr;
  const char* json_format = nullptr;
  const char* css_path = nullptr;
  // Sheets: 0 where not given.
  std::uint64_t columns = 0;
  std::uint64_t max_size = 0;
  std::uint64_t padding = 0;
  std::uint64_t extrude = 0;
  std::uint64_t margin = 0;
  std::uint64_t count = 0;
  std::uint64_t frames = 0;
  const char* cell = nullptr;  // --cell WxH, read by the run
  const char* output_path = nullptr;
  const char* animation_path = nullptr;
  const char* fps = nullptr;  // --fps, read by the run
  const char* depfile_path = nullptr;
  int optimize = 1;  // -O: 0, 1, 2 or 3
  int threads = 0;  // -j; 0 when not given
  int first_operand = 1;  // index in argv
};

enum class parse_outcome { run, exit_success, exit_failure };

struct tool_text {
  const char* help;     // printed for -h and --help
  const char* version;  // the line -V and --version print
  // What an option among the operands stands after, and where options go:
  // "the frames: options come before the duration".
  const char* late_option = nullptr;
  // True for an operand that reads as the duration; null for a tool without one.
  bool (*is_duration)(const char* text) = nullptr;
};

// The most threads -j takes; more than the tools use (max_threads) counts as that.
constexpr long max_jobs = 1024;

// The threads a run uses: those asked for, else one for each CPU the process
// may run on, never more than the tools use.
int run_threads(const parsed_options& options);

// Reads the options of argv. Help and version are printed here (exit 0, or 1
// when standard output cannot take them), and so is an unknown option, a
// missing or empty value, or an option among the operands unless `--` ended
// the options (exit 1), before any file is opened. Where an option took as its
// file what reads as the duration and the first operand does not, a note says so.
parse_outcome parse_options(int argc, char** argv, const option_spec* specs, std::size_t count,
                            const tool_text& text, parsed_options& options);

}  // namespace vostrel
