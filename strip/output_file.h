// The strip's file: written under a temporary name beside the output path and
// moved over it only once complete, so that a failed or interrupted run leaves
// whatever stood at the output path as it was.
#pragma once

#include <cstdio>
#include <string>

namespace vostrel {

class pending_output {
 public:
  pending_output() = default;
  pending_output(const pending_output&) = delete;
  pending_output& operator=(const pending_output&) = delete;
  // Removes the temporary file unless the output was committed.
  ~pending_output();

  // Creates the temporary file. Prints "fopen() failed\n" when it cannot.
  bool open(const char* path);
  std::FILE* stream() const { return file_; }
  // Closes the finished strip and moves it over the output path. Prints a
  // message and removes the temporary file when that fails.
  bool commit();

 private:
  void discard();

  std::FILE* file_ = nullptr;
  std::string target_;
  std::string temporary_;
  // Set for outputs that are no regular file (a pipe, a device): written in place.
  bool in_place_ = false;
};

// Removes the temporary file of the output being written, if any. Safe to call
// from a signal handler.
void remove_pending_output_file() noexcept;

}  // namespace vostrel
