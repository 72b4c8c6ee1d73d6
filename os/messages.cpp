/*
 * Formats a run's messages and decides which of them appear: progress goes to standard output,
 * while notes, errors and libpng's warnings go to standard error. set_run_messages sets the
 * program name and quiet level that the later calls consult. Notes and reports pass through
 * print_note, which escapes control characters so that a file name cannot break a line. Warnings
 * take their own path through warn_once, which drops repeats and can divert lines to a
 * warnings_kept object, to be printed later or dropped with it.
 */
#include "os/messages.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace vostrel {

namespace {
const char* program_name = "vostrel";
bool progress_shown = true;
bool notes_silent = false;
int quiet_level = 0;

// The warnings printed in the run; past the bound, new ones are printed every time.
constexpr std::size_t remembered_warnings = 1000;
std::mutex warnings_lock;
std::set<std::string> warnings_printed;
std::vector<std::string>* warnings_keeping = nullptr;  // under warnings_lock
}  // namespace

// An inner object made with `mute` false leaves an outer mute in force, and each destructor puts
// back the state it found.
notes_muted::notes_muted(bool mute) : was_muted_(notes_silent) { notes_silent = was_muted_ || mute; }
notes_muted::~notes_muted() { notes_silent = was_muted_; }

void set_run_messages(const char* program, bool progress_lines, int quiet) {
  program_name = program;
  progress_shown = progress_lines;
  quiet_level = quiet;
  std::lock_guard<std::mutex> lock(warnings_lock);
  // Forgetting the earlier warnings lets a second run in the same process print them again.
  warnings_printed.clear();
}

void warn_once(const char* text) {
  // Like a note: not under -qq.
  if (quiet_level >= 2) return;
  // Called by libpng: nothing may leave it as an exception.
  try {
    std::lock_guard<std::mutex> lock(warnings_lock);
    if (warnings_printed.count(text) != 0) return;
    // With 1000 texts remembered a new one is no longer inserted, so its repeats are printed too,
    // while the first 1000 stay suppressed.
    if (warnings_printed.size() < remembered_warnings) warnings_printed.insert(text);
    if (warnings_keeping != nullptr) {
      // If this throws for want of memory, control falls out of the catch to the fprintf below,
      // and the warning is printed at once instead of being lost.
      warnings_keeping->push_back(text);
      return;
    }
  } catch (...) {
  }
  std::fprintf(stderr, "libpng warning: %s\n", text);
}

warnings_kept::warnings_kept() {
  std::lock_guard<std::mutex> lock(warnings_lock);
  warnings_keeping = &lines_;
}

warnings_kept::~warnings_kept() { stop(); }

void warnings_kept::stop() {
  // The early return makes a second stop harmless: when the destructor follows print(), it does
  // not detach a list that another object has attached since.
  if (!keeping_) return;
  keeping_ = false;
  std::lock_guard<std::mutex> lock(warnings_lock);
  warnings_keeping = nullptr;
}

void warnings_kept::print() {
  // Detaching first means no other thread can append to lines_ while the loop walks it without the
  // lock.
  stop();
  for (const std::string& line : lines_) std::fprintf(stderr, "libpng warning: %s\n", line.c_str());
  lines_.clear();
}

std::string escape_controls(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // The comparison is made unsigned, so bytes from 0x80 up, such as those of UTF-8 names, pass
    // unchanged even where char is signed.
    if (byte >= 0x20) {
      escaped += c;
      continue;
    }
    static const char named[] = "\b\t\n\f\r";
    static const char letters[] = "btnfr";
    if (const char* at = byte != 0 ? std::strchr(named, c) : nullptr) {
      escaped += '\\';
      escaped += letters[at - named];
      continue;
    }
    char code[7];
    std::snprintf(code, sizeof code, "\\u%04x", byte);
    escaped += code;
  }
  return escaped;
}

namespace {

// The formatted text.
std::string formatted(const char* format, va_list arguments) {
  va_list again;
  // The first vsnprintf uses up `arguments`, so a second pass over a long text needs its own copy.
  va_copy(again, arguments);
  char small[512];
  const int length = std::vsnprintf(small, sizeof small, format, arguments);
  std::string text;
  if (length < 0) {
    text = format;
  } else if (std::size_t(length) < sizeof small) {
    text.assign(small, std::size_t(length));
  } else {
    // A length of 512 no longer fits `small` with its terminator: the string grows to 513 for
    // vsnprintf to write in, then drops back to 512.
    text.resize(std::size_t(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(std::size_t(length));
  }
  va_end(again);
  return text;
}

// Reached from libpng's error handlers too: nothing may leave it as an
// exception. Without memory, the line goes out as formatted.
void print_note(const char* format, va_list arguments) noexcept {
  va_list again;
  va_copy(again, arguments);
  try {
    const std::string text = escape_controls(formatted(format, arguments));
    std::fprintf(stderr, "%s: %s\n", program_name, text.c_str());
  } catch (...) {
    std::fprintf(stderr, "%s: ", program_name);
    std::vfprintf(stderr, format, again);
    std::fputc('\n', stderr);
  }
  va_end(again);
}

}  // namespace

void progress(const char* format, ...) {
  if (!progress_shown) return;
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  va_copy(again, arguments);
  try {
    std::string line = formatted(format, arguments);
    // The line's own end stays a line feed.
    const bool ended = !line.empty() && line.back() == '\n';
    if (ended) line.pop_back();
    line = escape_controls(line);
    if (ended) line += '\n';
    std::fputs(line.c_str(), stdout);
  } catch (...) {
    std::vprintf(format, again);
  }
  va_end(again);
  va_end(arguments);
}

void note(const char* format, ...) {
  // Level 1 still lets notes through, whereas inform stops there. report checks neither the mute
  // nor the level, so errors appear regardless.
  if (notes_silent || quiet_level >= 2) return;
  va_list arguments;
  va_start(arguments, format);
  print_note(format, arguments);
  va_end(arguments);
}

void inform(const char* format, ...) {
  if (notes_silent || quiet_level >= 1) return;
  va_list arguments;
  va_start(arguments, format);
  print_note(format, arguments);
  va_end(arguments);
}

void report(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  print_note(format, arguments);
  va_end(arguments);
}

std::string frame_list(const std::vector<int>& frames) {
  std::string text = frames.size() == 1 ? "frame " : "frames ";
  for (std::size_t i = 0; i < frames.size();) {
    // Finds the end of the run of consecutive numbers starting at i: {0, 1, 2, 5} gives "frames
    // 0-2, 5".
    std::size_t j = i;
    while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1) ++j;
    if (i > 0) text += ", ";
    text += std::to_string(frames[i]);
    if (j > i) text += "-" + std::to_string(frames[j]);
    i = j + 1;
  }
  return text;
}

void frame_notes::add(int index, const char* path, const std::string& text) {
  // kinds_.size() is the index the new kind is about to take. For a text already known, emplace
  // changes nothing and returns the entry holding its earlier index.
  const auto found = kind_of_text_.emplace(text, kinds_.size());
  if (found.second) {
    kinds_.push_back({text, {index}, path});
    return;
  }
  std::vector<int>& frames = kinds_[found.first->second].frames;
  // Only the last index is compared, so a frame giving the same text several times in a row is
  // listed once.
  if (frames.back() != index) frames.push_back(index);
}

void frame_notes::print() const {
  for (const kind& known : kinds_) {
    if (known.frames.size() == 1)
      note("frame %d, \"%s\": %s", known.frames[0], known.first_path.c_str(), known.text.c_str());
    else
      note("%s: %s", frame_list(known.frames).c_str(), known.text.c_str());
  }
}

void report_os_error(const char* what, const char* path, int error_number) {
  report("%s \"%s\": %s", what, path, std::strerror(error_number));
}

bool standard_output_written() {
  // ferror may report a failure from an earlier write whose errno is long gone; starting from 0
  // keeps an unrelated reason out of the message.
  errno = 0;
  bool written = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  int error = errno;
  // Closing a second descriptor of the same file reports what a file system
  // defers to the close (NFS does), and leaves standard output open for the
  // next run in this process.
  if (written) {
    const int copy = dup(fileno(stdout));
    // A failed dup is not counted as a write error, since the flush has already succeeded.
    if (copy >= 0 && close(copy) != 0) {
      written = false;
      error = errno;
    }
  }
  // The stream's error flag would otherwise persist and make the next run in this process fail as
  // well.
  std::clearerr(stdout);
  if (written) return true;
  if (error != 0) report("write error: %s", std::strerror(error));
  else report("write error");
  return false;
}

bool read_failed() {
  say_failure(failure_line::libpng_read_error);
  return false;
}

}  // namespace vostrel
