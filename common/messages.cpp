/*
 * Prints progress and libpng read failures on standard output and notes, prefixed with the
 * program's name, on standard error, steered by three variables that the whole process shares.
 */
#include "common/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vostrel {

namespace {
// Only the pointer is kept, so the name must outlive its use, as a literal does.
const char* program_name = "vostrel";
bool progress_shown = true;
bool notes_silent = false;
}  // namespace

// Muting nests: an inner notes_muted(false) cannot unmute an outer true.
notes_muted::notes_muted(bool mute) : was_muted_(notes_silent) { notes_silent = was_muted_ || mute; }
notes_muted::~notes_muted() { notes_silent = was_muted_; }

void set_run_messages(const char* program, bool progress_lines) {
  program_name = program;
  progress_shown = progress_lines;
}

void progress(const char* format, ...) {
  if (!progress_shown) return;
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
}

void note(const char* format, ...) {
  if (notes_silent) return;
  std::fprintf(stderr, "%s: ", program_name);
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  std::fputc('\n', stderr);
}

// Goes through note(), so muting silences it too.
void report_os_error(const char* what, const char* path, int error_number) {
  note("%s \"%s\": %s", what, path, std::strerror(error_number));
}

bool read_failed() {
  std::printf("libpng read error\n");
  return false;
}

}  // namespace vostrel
