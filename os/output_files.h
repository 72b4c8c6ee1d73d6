// Output files written beside their path, without a name where the file system
// allows (else under a temporary name), named and moved into place only once
// every one of them is complete, so that a failed or interrupted run leaves
// whatever stood at their paths as it was, and a killed one no file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vostrel {

struct cleanup_entry;
class output_series;
namespace output_parts {
struct folder_check;
}

class pending_output {
 public:
  pending_output() = default;
  pending_output(const pending_output&) = delete;
  pending_output& operator=(const pending_output&) = delete;
  // Removes the temporary file unless it was placed or handed to its series.
  ~pending_output();

  // Creates the temporary file for `path`, or opens `path` itself where it is
  // no regular file (a pipe, a device). Prints "fopen() failed\n" and the
  // system's reason when `fopen` would fail, when the file could not be
  // replaced (a sticky folder's file of another user) or cannot be made.
  bool open(const char* path);
  // The same for output `index` of `series`, under the temporary name the
  // series derives from the index; once finished, the file is the series'.
  bool open(output_series& series, std::uint32_t index);
  std::FILE* stream() const { return file_; }
  // The path as given.
  const char* path() const { return path_.c_str(); }
  // The file the path leads to, through symbolic links.
  const std::string& target() const { return target_; }

  // Flushes the file (to the disk when `durable`) and closes it. Prints
  // "fclose() failed\n" and the reason when that fails.
  bool finish(bool durable);

  // Writes `length` bytes to the stream, keeping the reason when that fails.
  bool write(const void* data, std::size_t length);
  // The reason of a write that failed, on standard error; nothing when none
  // failed.
  void report_write_error() const;

 private:
  friend bool place_outputs(pending_output* const*, std::size_t, bool);
  friend class output_series;
  bool open_path(const std::string& path, output_series* series, std::uint32_t index);
  bool open_in_place(output_series* series, std::uint32_t index);
  // The descriptor of the new temporary file, or -1 and the reason in `error`;
  // or `unnamed`, given the temporary name.
  int create_temporary(output_series* series, std::uint32_t index, int& error, int unnamed = -1);
  static int make_temporary(const std::string& target, bool derived, output_series* series,
                            std::uint32_t index, int unnamed, std::string& temporary,
                            cleanup_entry*& cleanup, int& error);
  // Names a finished unnamed file by its temporary name, for the moves.
  bool name_for_placing(int& error);
  // The steps of placing outputs together, for place_outputs and the outputs
  // placed beside a series': checks each target as rename would and names the
  // unnamed files, false after "rename() failed\n"; moves them, where one
  // fails putting back those moved before it, and returns that one (errno
  // kept), null when all moved; forgets their old versions and temporary names.
  static bool ready_to_place(pending_output* const* outputs, std::size_t count,
                             output_parts::folder_check& last);
  static bool name_all_for_placing(pending_output* const* outputs, std::size_t count);
  static pending_output* move_all_into_place(pending_output* const* outputs, std::size_t count);
  static void placed(pending_output* const* outputs, std::size_t count);
  void discard();

  std::FILE* file_ = nullptr;
  std::string path_;
  std::string target_;
  std::string temporary_;
  cleanup_entry* cleanup_ = nullptr;
  output_series* series_ = nullptr;
  std::uint32_t index_ = 0;
  bool in_place_ = false;
  bool unnamed_ = false;  // made without a name (O_TMPFILE)
  int held_ = -1;         // the unnamed file, once finished
  unsigned char placement_ = 0;
  int write_error_ = 0;
};

// Moves every finished output into place, then, when `durable`, flushes their
// folders to the disk. All or nothing: each target is first checked as rename
// would check it, and where a move still fails, the outputs already moved are
// put back, each replaced file's old version kept under its temporary name
// until all are placed. No signal acts while they are moved. Prints
// "rename() failed\n" and the reason on failure.
bool place_outputs(pending_output* const* outputs, std::size_t count, bool durable);

// PREFIX, INDEX zero-padded to `digits`, SUFFIX.
std::string numbered_path(const std::string& prefix, std::uint32_t index, int digits,
                          const char* suffix);

// Outputs 0 to count - 1 at numbered paths, placed together as place_outputs
// places its outputs. Their temporary names are derived from the index, so
// that memory keeps one byte for each (and the names of those whose path is a
// symbolic link).
class output_series {
 public:
  output_series() = default;
  output_series(const output_series&) = delete;
  output_series& operator=(const output_series&) = delete;
  // Removes the temporary files of the outputs not placed.
  ~output_series();

  // Names the outputs numbered_path(prefix, index, digits, suffix).
  void name(const std::string& prefix, int digits, const char* suffix, std::uint32_t count);
  // Readies the series for its outputs. False after "malloc() failed\n".
  bool begin();
  std::string path(std::uint32_t index) const;
  // The folder the paths are in.
  const std::string& folder() const { return folder_; }
  // Moves every finished output into place, all or nothing, and with them
  // the `also_count` outputs of `also` (an animation made beside the frames,
  // say), after them; not flushed to the disk. Prints "rename() failed\n" and
  // the reason on failure.
  bool place(pending_output* const* also = nullptr, std::size_t also_count = 0);

 private:
  friend class pending_output;
  struct linked_output {
    std::string target;
    std::string temporary;
    cleanup_entry* cleanup;
  };
  std::string derived_temporary(std::uint32_t index) const;
  const std::string& target_of(std::uint32_t index, const std::string& path) const;
  std::string temporary_of(std::uint32_t index) const;
  // Puts back the outputs before `end`, moved into place.
  void put_back_before(std::uint32_t end);
  bool may_hold() const { return held_.size() < hold_budget_; }
  // Keeps the finished unnamed file `fd` of output `index` open until placed.
  void hold(std::uint32_t index, int fd, const std::string* target);
  // Names the finished unnamed files. False after "rename() failed\n".
  bool name_held();

  std::string prefix_;
  const char* suffix_ = "";
  int digits_ = 0;
  std::uint32_t count_ = 0;
  std::string folder_;
  std::string temporary_head_;  // the folder and ".", the prefix's name, maybe shortened
  std::string temporary_tail_;  // the suffix, "." and a token of the run
  struct free_deleter {
    void operator()(unsigned char* bytes) const { std::free(bytes); }
  };
  // One for each output, zero (not placed) until it is: pages of zeros the
  // system fills only when touched.
  std::unique_ptr<unsigned char[], free_deleter> placements_;
  std::map<std::uint32_t, linked_output> linked_;
  // Finished files without a name, open until placed, a few bytes each: the
  // target only where the path is a symbolic link.
  struct held_output {
    std::uint32_t index;
    int fd;
  };
  std::vector<held_output> held_;
  std::map<std::uint32_t, std::string> held_targets_;
  std::size_t hold_budget_ = 0;
  cleanup_entry* cleanup_ = nullptr;
  bool placed_ = false;
};

// Free files and bytes on the file system of `folder`, for this user; a
// count the file system does not keep (no file count) is left at its most.
struct free_room {
  unsigned long long files = ~0ull;
  unsigned long long bytes = ~0ull;
};
// False when the file system cannot tell (the folder is missing).
bool free_room_in(const std::string& folder, free_room& room);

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
