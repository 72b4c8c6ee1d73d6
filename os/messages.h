// The tool's lines: progress on standard output (which -q turns off), notes
// and failures on standard error. Notes come in two kinds: those that only
// inform (-q silences them) and those that say something was lost or may
// surprise (-qq silences them too); failures always print. A control byte
// in any of these lines (from a file name) prints escaped, as JSON escapes it.
#pragma once

#include "os/failures.h"

#include <cerrno>
#include <map>
#include <string>
#include <vector>

namespace vostrel {

// Set at the start of every run: the name notes begin with, whether
// progress lines are shown, and how often -q was given (1: no notes that only
// inform, 2 or more: no notes at all).
void set_run_messages(const char* program, bool progress_lines, int quiet = 0);

// One progress line, unless they are turned off.
void progress(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One line on standard error: the program's name, ": ", the text. For what
// was lost or may surprise (a dropped chunk, a delay changed): kept under -q.
void note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A note that only informs (the strip's format): not under -q.
void inform(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A failure's line on standard error, as note prints it, whatever -q says and
// whether notes are muted.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// `text` with its control bytes escaped as JSON escapes them (a newline as
// \n, others as \u00XX), so that a line stays one line on a terminal.
std::string escape_controls(const std::string& text);

// While one that mutes exists, notes (not failures) are not printed: for
// what the same source would say again, once for every output it goes to.
class notes_muted {
 public:
  explicit notes_muted(bool mute);
  ~notes_muted();
  notes_muted(const notes_muted&) = delete;
  notes_muted& operator=(const notes_muted&) = delete;

 private:
  bool was_muted_;
};

// "frame 3" or "frames 1-3, 7": ascending frame numbers, runs as ranges.
std::string frame_list(const std::vector<int>& frames);

// Notes that any number of frames may each give, one line a kind: collected
// as the frames are read, printed once they all are.
class frame_notes {
 public:
  // The note `text` for frame `index`, read from `path`.
  void add(int index, const char* path, const std::string& text);
  // One line a text, in the order first given: `frame 3, "PATH": TEXT` for a
  // single frame, `frames 1-3, 7: TEXT` for several.
  void print() const;

 private:
  struct kind {
    std::string text;
    std::vector<int> frames;
    std::string first_path;
  };
  std::vector<kind> kinds_;
  std::map<std::string, std::size_t> kind_of_text_;
};

// libpng's warning, as its own handler prints it ("libpng warning: TEXT"),
// the first time in a run only: the same fault met again in every pass over a
// strip or in every frame is one line. Not under -qq, as notes.
void warn_once(const char* text);

// From its start until stop(), warn_once keeps the warnings instead of
// printing them: rows read ahead of the strip say them where the strip's
// rows are written. print() says them; what it did not say is dropped.
class warnings_kept {
 public:
  warnings_kept();
  ~warnings_kept();
  warnings_kept(const warnings_kept&) = delete;
  warnings_kept& operator=(const warnings_kept&) = delete;
  void stop();
  void print();

 private:
  std::vector<std::string> lines_;
  bool keeping_ = true;
};

// `PROGRAM: WHAT "PATH": REASON` on standard error, as report prints it.
void report_os_error(const char* what, const char* path, int error_number = errno);

// Flushes standard output and checks that what was printed there was written,
// for output that is the run's result (help, version, a strip's description).
// Otherwise, as GNU tools do, says "write error" and the reason on standard
// error and returns false.
bool standard_output_written();

// Prints "libpng read error\n", libpng's reason being on standard error
// already; returns false.
bool read_failed();

}  // namespace vostrel
