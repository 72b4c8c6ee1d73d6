#include "frames/frame_files.h"

#include "os/messages.h"
#include "os/output_files.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace vostrel {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of the run of digits that starts at `at`.
std::size_t digits_end(const std::string& s, std::size_t at) {
  while (at < s.size() && is_digit(s[at])) ++at;
  return at;
}

// Negative, zero or positive as `a` comes before, with or after `b` when runs
// of digits are taken by their value.
int compare_in_runs(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (!is_digit(a[i]) || !is_digit(b[j])) {
      const unsigned char byte_a = a[i], byte_b = b[j];
      if (byte_a != byte_b) return byte_a < byte_b ? -1 : 1;
      ++i, ++j;
      continue;
    }
    const std::size_t a_end = digits_end(a, i), b_end = digits_end(b, j);
    // Leading zeros aside, more digits are more; so any length of number compares.
    while (a_end - i > 1 && a[i] == '0') ++i;
    while (b_end - j > 1 && b[j] == '0') ++j;
    if (a_end - i != b_end - j) return a_end - i < b_end - j ? -1 : 1;
    if (const int digits = a.compare(i, a_end - i, b, j, b_end - j)) return digits;
    i = a_end, j = b_end;
  }
  return int(i < a.size()) - int(j < b.size());
}

bool is_file(const file_identity& identity, const struct stat& status) {
  return identity.of == file_identity::kind::file && identity.device == status.st_dev &&
         identity.inode == status.st_ino;
}

bool is_png_name(const char* name) {
  const std::size_t length = std::strlen(name);
  return name[0] != '.' && length > 4 && strcasecmp(name + length - 4, ".png") == 0;
}

// What a special file is, for the note on what a folder's listing skipped.
const char* kind_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "no regular file";
}

// The entries named as PNG files that a folder's listing leaves out for what
// they are (broken links, link loops, named pipes), said in one note in number
// order: the first few by name, the rest by their number.
class skipped_entries {
 public:
  void add(const char* name, const std::string& why) { entries_.emplace_back(name, why); }
  void print(const char* folder) {
    if (entries_.empty()) return;
    std::sort(entries_.begin(), entries_.end(),
              [](const auto& a, const auto& b) { return number_order_less(a.first, b.first); });
    std::string listed;
    for (std::size_t i = 0; i < entries_.size() && i < named; ++i)
      listed += (i > 0 ? ", \"" : "\"") + entries_[i].first + "\" (" + entries_[i].second + ")";
    if (entries_.size() > named) listed += ", and " + std::to_string(entries_.size() - named) + " more";
    note("folder \"%s\": skipped %s", folder, listed.c_str());
  }

 private:
  static constexpr std::size_t named = 10;
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Adds the folder's PNG files but `output` and `animation` to `paths` in
// number order. False after the message.
file_status status_found(const struct stat& status) {
  file_status found;
  found.regular = S_ISREG(status.st_mode);
  found.device = std::uint64_t(status.st_dev);
  found.inode = std::uint64_t(status.st_ino);
  found.size = std::uint64_t(status.st_size);
  return found;
}

bool list_folder(const char* folder, const file_identity& output, const file_identity& animation,
                 std::vector<std::string>& paths, std::vector<file_status>& statuses) {
  DIR* dir = opendir(folder);
  if (dir == nullptr) {
    report_os_error("cannot read", folder);
    return false;
  }
  std::vector<std::pair<std::string, file_status>> names;
  skipped_entries skipped;
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    struct stat status;
    if (!is_png_name(entry->d_name)) {
      errno = 0;
      continue;
    }
    // Links count by what they lead to.
    if (fstatat(dirfd(dir), entry->d_name, &status, 0) != 0) {
      skipped.add(entry->d_name, errno == ENOENT  ? "a broken link"
                                 : errno == ELOOP ? "a link loop"
                                                  : std::strerror(errno));
    } else if (!S_ISREG(status.st_mode)) {
      if (!S_ISDIR(status.st_mode)) skipped.add(entry->d_name, kind_name(status.st_mode));
    } else if (!is_file(output, status) && !is_file(animation, status)) {
      names.emplace_back(entry->d_name, status_found(status));
    }
    errno = 0;
  }
  const int error = errno;
  closedir(dir);
  if (error != 0) {
    report_os_error("cannot read", folder, error);
    return false;
  }
  skipped.print(folder);
  if (names.empty()) {
    report("folder \"%s\" holds no PNG file", folder);
    return false;
  }
  std::sort(names.begin(), names.end(),
            [](const auto& a, const auto& b) { return number_order_less(a.first, b.first); });
  const std::string prefix =
      std::string(folder) + (folder[std::strlen(folder) - 1] == '/' ? "" : "/");
  for (const auto& [name, status] : names) {
    paths.push_back(prefix + name);
    statuses.push_back(status);
  }
  return true;
}

}  // namespace

bool number_order_less(const std::string& a, const std::string& b) {
  const int order = compare_in_runs(a, b);
  return order != 0 ? order < 0 : a < b;
}

bool list_frames(char* const* operands, int count, const char* output_path,
                 const char* animation_path, frame_files& list) {
  const file_identity output = identify_file(output_path);
  const file_identity animation =
      animation_path != nullptr ? identify_file(animation_path) : file_identity{};
  for (int i = 0; i < count; ++i) {
    // One look at each operand: a folder, or a file that may be the output.
    struct stat status;
    const bool found = stat(operands[i], &status) == 0;
    if (found && S_ISDIR(status.st_mode)) {
      const std::size_t first = list.paths.size();
      if (!list_folder(operands[i], output, animation, list.paths, list.statuses)) return false;
      list.folders.push_back(operands[i]);
      list.folder_runs.emplace_back(first, list.paths.size());
      continue;
    }
    if (list.given_runs.empty() || list.given_runs.back().second != list.paths.size())
      list.given_runs.emplace_back(list.paths.size(), list.paths.size());
    if (found && list.output_frame < 0 && is_file(output, status))
      list.output_frame = long(list.paths.size());
    list.paths.push_back(operands[i]);
    list.statuses.push_back(found ? status_found(status) : file_status{});
    list.given_runs.back().second = list.paths.size();
  }
  return true;
}

namespace {

// In a run of files in plain name order, the first file that a later one
// comes before in number order, and the first such later one; false when the
// run is in number order too, or not in plain name order.
bool first_pair_out_of_number_order(const std::vector<std::string>& paths, std::size_t begin,
                                     std::size_t end, std::size_t& first, std::size_t& second) {
  for (std::size_t k = begin + 1; k < end; ++k)
    if (paths[k] < paths[k - 1]) return false;
  // The file that comes first in number order from each place on.
  std::vector<std::size_t> least_after(end - begin);
  for (std::size_t k = end; k-- > begin;)
    least_after[k - begin] =
        k + 1 == end || !number_order_less(paths[least_after[k + 1 - begin]], paths[k])
            ? k
            : least_after[k + 1 - begin];
  for (first = begin; first + 1 < end; ++first) {
    if (!number_order_less(paths[least_after[first + 1 - begin]], paths[first])) continue;
    for (second = first + 1; !number_order_less(paths[second], paths[first]); ++second) {
    }
    return true;
  }
  return false;
}

}  // namespace

void note_name_order(const frame_files& list) {
  for (const auto& [begin, end] : list.given_runs) {
    std::size_t first = 0, second = 0;
    if (!first_pair_out_of_number_order(list.paths, begin, end, first, second)) continue;
    note("the frames are joined in the order given, and \"%s\" comes before \"%s\": to join "
         "them in number order, name their folder instead, or list them with ls -v",
         list.paths[first].c_str(), list.paths[second].c_str());
    return;
  }
}

}  // namespace vostrel
