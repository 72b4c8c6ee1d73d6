// What the pending output (output_files.cpp), the output series
// (output_series.cpp) and the placing of outputs (output_placing.cpp) share:
// the signal handler's list of temporary files, and the checks and moves that
// place outputs.
#pragma once

#include "os/process.h"

#include <signal.h>
#include <sys/stat.h>

#include <string>

namespace vostrel {

// Temporary files for the signal handler, which may touch no std::string:
// one file at `path`, or a series' files `path` + index + `tail` for the
// indices from `first` to `end` - 1. Entries are only added while the cleanup
// signals are blocked, and freed together once no output is left, so the
// handler can walk the list at any time.
struct cleanup_entry {
  cleanup_entry* next;
  volatile sig_atomic_t armed;  // the file exists and was not placed
  volatile sig_atomic_t first;
  volatile sig_atomic_t end;
  int digits;  // 0 for one file
  const char* tail;
  char path[1];
};

namespace output_parts {

// Outputs and series alive; the cleanup entries are freed when none is left.
extern int outputs_alive;

class signals_blocked {
 public:
  signals_blocked() { sigprocmask(SIG_BLOCK, &cleanup_signals(), &previous_); }
  ~signals_blocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

cleanup_entry* new_cleanup_entry(const std::string& path, int digits = 0,
                                 const std::string& tail = "");
void free_cleanup_entries();

// Where a file system cannot swap two names, a replaced file's old version is
// kept under its temporary name with this appended while the others are placed.
constexpr const char* kept_mark = "~";

// The folder `path` is in: "." for none, "/" for the root.
std::string folder_of(const std::string& path);
// The folder part of `path` with its slash, and its name.
void split_path(const std::string& path, std::string& folder, std::string& name);
// A run's own part of its series' temporary names.
std::string random_token();

// What rename checks in a sticky folder: only root, the file's owner or the
// folder's may replace a file there. 0, or the refusal.
int sticky_refusal(const struct stat& file, const struct stat& folder);

// The folder last checked, for outputs that share one.
struct folder_check {
  std::string folder;
  int error = 0;
  struct stat status = {};
};

// Why rename would refuse to move a file of the same folder over `target`,
// or 0: the folder must be writable, no folder may stand at the target, and
// a sticky folder's file must be the user's. `absent` when nothing stands there.
int replace_refusal(const std::string& target, folder_check& last, bool& absent);

// How an output was moved into place, so that it can be put back.
enum placement : unsigned char {
  not_placed,
  target_absent,        // not placed, and nothing stood at the target when checked
  written_in_place,     // no regular file: nothing to move
  new_file,             // nothing stood at the target
  old_at_temporary,     // swapped: the old version is at the temporary name
  old_kept_marked,      // the old version is at the temporary name and the kept mark
  old_lost,             // no swap and no second name: the old version is gone
};

// Moves `temporary` over `target`, first as a new file where nothing stood
// there when checked. not_placed, with errno, on failure.
placement move_into_place(const std::string& temporary, const std::string& target, bool absent);
// Undoes move_into_place: the new file back at its temporary name (or gone)
// and the old version at the target.
void put_back(placement how, const std::string& temporary, const std::string& target);
// Removes the old version an output kept while the others were placed.
void remove_old_version(placement how, const std::string& temporary);
// "cannot replace" and the reason, then the catalogued line.
bool rename_failed(const char* path, int error);

}  // namespace output_parts

}  // namespace vostrel
