#include "cli/options.h"

#include "os/messages.h"
#include "os/process.h"
#include "os/worker_pool.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vostrel {

namespace {

// A lone "-" and a negative number such as "-5" count as operands. The cast matters because
// isalpha is undefined for negative char values.
bool is_option(const char* argument) {
  return argument[0] == '-' &&
         (std::isalpha(static_cast<unsigned char>(argument[1])) || argument[1] == '-');
}

// The option `argument` names whole; `value` points at the text after '=' of
// a long option, or after a short name that takes its value attached.
const option_spec* find_option(const char* argument, const option_spec* specs, std::size_t count,
                               const char*& value) {
  value = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    const option_spec& spec = specs[i];
    if (spec.short_name != nullptr && std::strcmp(argument, spec.short_name) == 0) return &spec;
    const std::size_t short_length = spec.short_name != nullptr ? std::strlen(spec.short_name) : 0;
    // The bare "-O" was handled above, so here at least one character follows: "-O2" gives the
    // value "2". Short names without value_attached have to match whole, so "-qf" is unknown.
    if (spec.value_attached && short_length != 0 &&
        std::strncmp(argument, spec.short_name, short_length) == 0 && argument[short_length] != '\0') {
      value = argument + short_length;
      return &spec;
    }
    const std::size_t length = std::strlen(spec.long_name);
    if (std::strncmp(argument, spec.long_name, length) != 0) continue;
    if (argument[length] == '\0') return &spec;
    // Any other character after the name means a longer word, so the search goes on:
    // "--json-format" begins with "--json" but continues with "-". "--help=x" finds no row either,
    // as help takes no value.
    if (argument[length] == '=' && spec.value_name != nullptr) {
      value = argument + length + 1;
      return &spec;
    }
  }
  return nullptr;
}

// The option whose short name is '-' and `letter`.
const option_spec* find_short(char letter, const option_spec* specs, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = specs[i].short_name;
    if (name != nullptr && name[1] == letter && name[2] == '\0') return &specs[i];
  }
  return nullptr;
}

// An option as an argument gives it: its name as given, without "=VALUE".
struct named_option {
  const option_spec* spec = nullptr;
  const char* value = nullptr;
  std::string name;
};

// The options `argument` names: one, or a group of short flags whose last may
// take a value (attached where the option allows it). Empty when it names
// none. `takes_next` says that the last takes the next argument as its value.
std::vector<named_option> options_named(const char* argument, const option_spec* specs,
                                        std::size_t count, bool& takes_next) {
  takes_next = false;
  std::vector<named_option> named;
  const char* value = nullptr;
  if (const option_spec* spec = find_option(argument, specs, count, value)) {
    std::string name = argument;
    if (value != nullptr) name.resize(std::size_t(value - argument));
    if (!name.empty() && name.back() == '=') name.pop_back();
    takes_next = spec->value_name != nullptr && value == nullptr;
    named.push_back({spec, value, name});
    return named;
  }
  if (argument[0] != '-' || argument[1] == '-') return {};
  for (const char* letter = argument + 1; *letter != '\0'; ++letter) {
    const option_spec* spec = find_short(*letter, specs, count);
    if (spec == nullptr) return {};
    named.push_back({spec, nullptr, spec->short_name});
    if (spec->value_name == nullptr) continue;
    if (letter[1] == '\0') {
      takes_next = true;
    } else if (spec->value_attached) {
      named.back().value = letter + 1;
    } else {
      return {};
    }
    break;
  }
  return named;
}

// A value that reads as a duration given too early: digits only, or "auto".
bool looks_like_duration(const char* text) {
  if (std::strcmp(text, "auto") == 0) return true;
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text)
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
  return true;
}

// A level is one digit from 0 to 3, nothing around it.
bool parse_level(const char* text, int& level) {
  if (text[0] < '0' || text[0] > '3' || text[1] != '\0') return false;
  level = text[0] - '0';
  return true;
}

// A whole number from 1 to max_jobs, in decimal digits and nothing else.
bool parse_jobs(const char* text, int& threads) {
  // strtol would skip blanks and accept a sign; demanding a digit first rules out both, and an
  // empty text too. The end test below then refuses "8x".
  if (!std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || value < 1 || value > max_jobs) return false;
  threads = static_cast<int>(value);
  return true;
}

// The options that take a whole number, the field each sets and its range.
struct number_option {
  option_kind kind;
  std::uint64_t parsed_options::*field;
  std::uint64_t least, most;
};
// Cells and frames a side, the PNG's; padding, extrusion and margins of more
// than this only make empty pixels.
constexpr std::uint64_t largest_side = 0x7FFFFFFF;
constexpr std::uint64_t widest_border = 1024;
const number_option number_options[] = {
    {option_kind::columns, &parsed_options::columns, 1, largest_side},
    {option_kind::max_size, &parsed_options::max_size, 1, largest_side},
    {option_kind::padding, &parsed_options::padding, 0, widest_border},
    {option_kind::extrude, &parsed_options::extrude, 0, widest_border},
    {option_kind::margin, &parsed_options::margin, 0, widest_border},
    {option_kind::count, &parsed_options::count, 1, largest_side},
    {option_kind::frames, &parsed_options::frames, 1, largest_side},
};

// Decimal digits and nothing else, from `least` to `most`.
bool parse_number(const char* text, std::uint64_t least, std::uint64_t most, std::uint64_t& number) {
  if (!std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || value < least || value > most) return false;
  number = value;
  return true;
}

// Sets a number option's field; false after the message.
bool take_number(const std::string& name, option_kind kind, const char* value,
                 parsed_options& options) {
  for (const number_option& option : number_options) {
    if (option.kind != kind) continue;
    if (parse_number(value, option.least, option.most, options.*option.field)) return true;
    std::printf("option \"%s\" takes a whole number from %llu to %llu, not \"%s\"\n", name.c_str(),
                static_cast<unsigned long long>(option.least),
                static_cast<unsigned long long>(option.most), value);
    return false;
  }
  return false;
}

}  // namespace

int run_threads(const parsed_options& options) {
  const int asked = options.threads == 0          ? available_cpus()
                    : options.threads < max_threads ? options.threads
                                                    : max_threads;
  return threads_within_address_limit(asked);
}

parse_outcome parse_options(int argc, char** argv, const option_spec* specs, std::size_t count,
                            const tool_text& text, parsed_options& options) {
  int i = 1;
  bool ended = false;  // by "--"
  // The options as given, a group of short flags as several, up to the first
  // unknown one; they take effect in order before it is refused.
  std::vector<named_option> given;
  const char* unknown = nullptr;
  // A file option that took the next argument where that reads as the duration.
  named_option early_duration;
  for (; i < argc && is_option(argv[i]); ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      ++i;
      ended = true;
      break;
    }
    bool takes_next = false;
    std::vector<named_option> named = options_named(argv[i], specs, count, takes_next);
    if (named.empty()) {
      unknown = argv[i];
      break;
    }
    if (takes_next && i + 1 < argc) {
      named.back().value = argv[++i];
      if (std::strcmp(named.back().spec->value_name, "file") == 0 && looks_like_duration(argv[i]))
        early_duration = named.back();
    }
    given.insert(given.end(), named.begin(), named.end());
  }
  for (const named_option& option : given) {
    const option_spec* spec = option.spec;
    const char* value = option.value;
    // An empty name is no file: refused before any output is replaced.
    if (spec->value_name != nullptr &&
        (value == nullptr || (*value == '\0' && std::strcmp(spec->value_name, "file") == 0))) {
      std::printf("option \"%s\" needs a %s\n", option.name.c_str(), spec->value_name);
      return parse_outcome::exit_failure;
    }
    switch (spec->kind) {
      case option_kind::help: {
        // The help is longer than a buffer: a write may fail before the flush.
        errno = 0;
        const int error = std::fputs(text.help, stdout) == EOF ? errno : 0;
        return standard_output_written(error) ? parse_outcome::exit_success
                                              : parse_outcome::exit_failure;
      }
      case option_kind::version:
        std::printf("%s\n", text.version);
        return standard_output_written() ? parse_outcome::exit_success
                                         : parse_outcome::exit_failure;
      case option_kind::quiet: ++options.quiet; break;
      case option_kind::json: options.json_path = value; break;
      case option_kind::json_format: options.json_format = value; break;
      case option_kind::css: options.css_path = value; break;
      case option_kind::cell: options.cell = value; break;
      case option_kind::columns:
      case option_kind::max_size:
      case option_kind::padding:
      case option_kind::extrude:
      case option_kind::margin:
      case option_kind::count:
      case option_kind::frames:
        if (!take_number(option.name, spec->kind, value, options)) return parse_outcome::exit_failure;
        break;
      case option_kind::convert: options.convert = true; break;
      case option_kind::info: options.info = true; break;
      case option_kind::force: options.force = true; break;
      case option_kind::output: options.output_path = value; break;
      case option_kind::timed: options.timed = true; break;
      case option_kind::keep_indices: options.keep_indices = true; break;
      case option_kind::animation: options.animation_path = value; break;
      case option_kind::fps: options.fps = value; break;
      case option_kind::depfile: options.depfile_path = value; break;
      case option_kind::optimize:
        if (!parse_level(value, options.optimize)) {
          std::printf("optimize level \"%s\" is incorrect: it is 0, 1, 2 or 3\n", value);
          return parse_outcome::exit_failure;
        }
        break;
      case option_kind::jobs:
        if (!parse_jobs(value, options.threads)) {
          std::printf("the number of jobs is incorrect: \"%s\" (give a whole number from 1 to %ld)\n",
                      value, max_jobs);
          return parse_outcome::exit_failure;
        }
        break;
    }
  }
  if (unknown != nullptr) {
    std::printf("unknown option \"%s\"\n", unknown);
    return parse_outcome::exit_failure;
  }
  options.first_operand = i;
  // Without "--", an operand spelled as an option is one given too late.
  for (int j = i; !ended && text.late_option != nullptr && j < argc; ++j) {
    bool takes_next = false;
    if (!is_option(argv[j])) continue;
    const std::vector<named_option> named = options_named(argv[j], specs, count, takes_next);
    if (named.empty()) continue;
    std::printf("option \"%s\" stands after %s\n",
                named.size() == 1 ? named[0].name.c_str() : argv[j], text.late_option);
    return parse_outcome::exit_failure;
  }
  if (early_duration.spec != nullptr && text.is_duration != nullptr &&
      (i >= argc || !text.is_duration(argv[i])))
    report("option \"%s\" took \"%s\" as its file: the duration comes after the options and "
           "their values",
           early_duration.name.c_str(), early_duration.value);
  return parse_outcome::run;
}

}  // namespace vostrel
