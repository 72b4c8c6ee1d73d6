// The lines a failure prints on standard output, each text written once here:
// the documented table of standard-output messages lists them. A failure says its
// line where it happens, so that it keeps its place among the run's other lines
// (standard output may be standard error), and the run's record keeps the first.
#pragma once

#include <atomic>
#include <cstddef>

namespace vostrel {

enum class failure_line {
  none,
  fopen_failed,
  open_failed,
  read_failed,
  write_failed,
  fclose_failed,
  rename_failed,
  malloc_failed,
  png_malloc_failed,
  png_create_read_struct_failed,
  png_create_write_struct_failed,
  png_create_info_struct_failed,
  png_get_ihdr_failed,
  not_a_png_file,
  libpng_read_error,
  libpng_write_error,
  giflib_write_error,
  strip_too_wide,
  no_format_tag,
  format_tag_incorrect,
  format_tag_mismatch,
  strip_changed,
  frame_changed,
  no_space_for_frames,
  count  // not a line: the number of them
};

// The line's text, without its line feed; "" for none.
const char* failure_text(failure_line line);

// What ended a run: the first line said in it, on whichever thread.
class failure_record {
 public:
  void record(failure_line line);
  failure_line first() const { return first_.load(); }
  bool failed() const { return first() != failure_line::none; }

 private:
  std::atomic<failure_line> first_{failure_line::none};
};

// Prints `line` on standard output and records it in the run's record, if a
// run is under way. Returns false, for the failure's return.
bool say_failure(failure_line line);

// The record say_failure writes to while it exists: a run's, from its start.
class recording_failures {
 public:
  explicit recording_failures(failure_record& record);
  ~recording_failures();
  recording_failures(const recording_failures&) = delete;
  recording_failures& operator=(const recording_failures&) = delete;

 private:
  failure_record* previous_;
};

}  // namespace vostrel
