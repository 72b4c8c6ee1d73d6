#include "cli/options.h"

#include "common/messages.h"
#include "common/process.h"
#include "encoder/worker_pool.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vostrel {

namespace {

bool is_option(const char* argument) {
  return argument[0] == '-' &&
         (std::isalpha(static_cast<unsigned char>(argument[1])) || argument[1] == '-');
}

// The option `argument` names; `value` points at the text after '=' of a long option.
const option_spec* find_option(const char* argument, const option_spec* specs, std::size_t count,
                               const char*& value) {
  value = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    const option_spec& spec = specs[i];
    if (spec.short_name != nullptr && std::strcmp(argument, spec.short_name) == 0) return &spec;
    const std::size_t short_length = spec.short_name != nullptr ? std::strlen(spec.short_name) : 0;
    if (spec.value_attached && short_length != 0 &&
        std::strncmp(argument, spec.short_name, short_length) == 0 && argument[short_length] != '\0') {
      value = argument + short_length;
      return &spec;
    }
    const std::size_t length = std::strlen(spec.long_name);
    if (std::strncmp(argument, spec.long_name, length) != 0) continue;
    if (argument[length] == '\0') return &spec;
    if (argument[length] == '=' && spec.value_name != nullptr) {
      value = argument + length + 1;
      return &spec;
    }
  }
  return nullptr;
}

// A level is one digit from 0 to 2, nothing around it.
bool parse_level(const char* text, int& level) {
  if (text[0] < '0' || text[0] > '2' || text[1] != '\0') return false;
  level = text[0] - '0';
  return true;
}

// A whole number from 1 to max_jobs, in decimal digits and nothing else.
bool parse_jobs(const char* text, int& threads) {
  if (!std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || value < 1 || value > max_jobs) return false;
  threads = static_cast<int>(value);
  return true;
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
  for (; i < argc && is_option(argv[i]); ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    }
    const char* value = nullptr;
    const option_spec* spec = find_option(argv[i], specs, count, value);
    if (spec == nullptr) {
      std::printf("unknown option \"%s\"\n", argv[i]);
      return parse_outcome::exit_failure;
    }
    if (spec->value_name != nullptr) {
      // The option as given, without "=VALUE".
      const char* name = argv[i];
      const int name_length = value != nullptr ? int(value - 1 - name) : int(std::strlen(name));
      if (value == nullptr && i + 1 < argc) value = argv[++i];
      // An empty name is no file: refused before any output is replaced.
      if (value == nullptr || (*value == '\0' && std::strcmp(spec->value_name, "file") == 0)) {
        std::printf("option \"%.*s\" needs a %s\n", name_length, name, spec->value_name);
        return parse_outcome::exit_failure;
      }
    }
    switch (spec->kind) {
      case option_kind::help:
        std::printf("%s", text.help);
        return standard_output_written() ? parse_outcome::exit_success
                                         : parse_outcome::exit_failure;
      case option_kind::version:
        std::printf("%s\n", text.version);
        return standard_output_written() ? parse_outcome::exit_success
                                         : parse_outcome::exit_failure;
      case option_kind::quiet: options.quiet = true; break;
      case option_kind::json: options.json_path = value; break;
      case option_kind::json_format: options.json_format = value; break;
      case option_kind::convert: options.convert = true; break;
      case option_kind::info: options.info = true; break;
      case option_kind::force: options.force = true; break;
      case option_kind::output: options.output_path = value; break;
      case option_kind::timed: options.timed = true; break;
      case option_kind::animation: options.animation_path = value; break;
      case option_kind::optimize:
        if (!parse_level(value, options.optimize)) {
          std::printf("optimize level \"%s\" is incorrect: it is 0, 1 or 2\n", value);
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
  options.first_operand = i;
  return parse_outcome::run;
}

}  // namespace vostrel
