// Output files written under a temporary name beside their path and moved into
// place only once every one of them is complete, so that a failed or
// interrupted run leaves whatever stood at their paths as it was.
#pragma once

#include <png.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace vostrel {

struct cleanup_entry;

class pending_output {
 public:
  pending_output() = default;
  pending_output(const pending_output&) = delete;
  pending_output& operator=(const pending_output&) = delete;
  // Removes the temporary file unless it was placed.
  ~pending_output();

  // Creates the temporary file for `path`, or opens `path` itself where it is
  // no regular file (a pipe, a device). Prints "fopen() failed\n" and the
  // system's reason when `fopen` would fail or the file cannot be made.
  bool open(const char* path);
  std::FILE* stream() const { return file_; }
  // The path as given.
  const char* path() const { return path_.c_str(); }
  // The file the path leads to, through symbolic links.
  const std::string& target() const { return target_; }

  // Flushes the file (to the disk when `durable`) and closes it. Prints
  // "fclose() failed\n" and the reason when that fails.
  bool finish(bool durable);
  // Moves the finished file over its path. Prints "rename() failed\n".
  bool place();

  // The reason of a write that failed under libpng (png_write_to), on
  // standard error; nothing when none failed.
  void report_write_error() const;

 private:
  friend void write_png_data(png_structp, png_bytep, std::size_t);
  void discard();

  std::FILE* file_ = nullptr;
  std::string path_;
  std::string target_;
  std::string temporary_;
  cleanup_entry* cleanup_ = nullptr;
  bool in_place_ = false;
  int write_error_ = 0;
};

// Moves every finished output into place, then, when `durable`, flushes their
// folders to the disk. Stops at the first that fails.
bool place_outputs(pending_output* const* outputs, std::size_t count, bool durable);

// Has libpng write to `output`'s stream, keeping the reason of a failed write.
void png_write_to(png_structp writer, pending_output& output);

// Prints the reason of a failed write, if there is one, and "libpng write
// error\n"; returns false.
bool write_failed(const pending_output& output);

// What a path names once symbolic links are followed as an output's are: the
// file where there is one, else the name in its folder, else the path itself.
struct file_identity {
  enum class kind { file, name_in_folder, path } of = kind::path;
  dev_t device = 0;  // of the file, or of the folder
  ino_t inode = 0;
  std::string name;  // in the folder, or the path
  bool operator==(const file_identity& other) const;
};
file_identity identify_file(const char* path);

// Removes every temporary file that was not placed. Safe in a signal handler.
void remove_pending_output_files() noexcept;

}  // namespace vostrel
