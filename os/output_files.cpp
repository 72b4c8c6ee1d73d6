#include "os/output_files.h"

#include "os/messages.h"
#include "os/output_parts.h"
#include "os/process.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace vostrel {

namespace output_parts {

static std::atomic<cleanup_entry*> cleanup_list{nullptr};
int outputs_alive = 0;

cleanup_entry* new_cleanup_entry(const std::string& path, int digits,
                                 const std::string& tail) {
  const std::size_t size = sizeof(cleanup_entry) + path.size() + 1 + tail.size();
  auto* entry = static_cast<cleanup_entry*>(std::malloc(size));
  if (entry == nullptr) return nullptr;
  std::memcpy(entry->path, path.c_str(), path.size() + 1);
  char* tail_copy = entry->path + path.size() + 1;
  std::memcpy(tail_copy, tail.c_str(), tail.size() + 1);
  entry->tail = tail_copy;
  entry->digits = digits;
  entry->first = 0;
  entry->end = 0;
  entry->armed = 1;
  entry->next = cleanup_list.load();
  cleanup_list.store(entry);
  return entry;
}

void free_cleanup_entries() {
  signals_blocked blocked;
  cleanup_entry* entry = cleanup_list.exchange(nullptr);
  while (entry != nullptr) {
    cleanup_entry* next = entry->next;
    std::free(entry);
    entry = next;
  }
}

std::string folder_of(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The folder part of `path` with its slash, and its name.
void split_path(const std::string& path, std::string& folder, std::string& name) {
  const std::string::size_type slash = path.rfind('/');
  folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  name = path.substr(slash == std::string::npos ? 0 : slash + 1);
}

// A run's own part of its series' temporary names.
std::string random_token() {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string token;
  for (int i = 0; i < 6; ++i) token += letters[device() % (sizeof letters - 1)];
  return token;
}

// What rename checks in a sticky folder: only root, the file's owner or the
// folder's may replace a file there.
int sticky_refusal(const struct stat& file, const struct stat& folder) {
  const uid_t user = geteuid();
  if ((folder.st_mode & S_ISVTX) == 0 || user == 0 || file.st_uid == user || folder.st_uid == user)
    return 0;
  return EPERM;
}

}  // namespace output_parts

using namespace output_parts;

namespace {

// The file `path` leads to, following symbolic links as fopen would, so that a
// link stays a link to the new file, even where its target does not exist yet.
// `status` is the target's, unless `status_error` says why there is none.
bool follow_links(const std::string& path, std::string& target, struct stat& status,
                  int& status_error, int& error) {
  std::string current = path;
  for (int hops = 0; hops <= 40; ++hops) {
    status_error = lstat(current.c_str(), &status) == 0 ? 0 : errno;
    if (status_error != 0 || !S_ISLNK(status.st_mode)) {
      target = current;
      return true;
    }
    char link[PATH_MAX];
    const ssize_t length = readlink(current.c_str(), link, sizeof link);
    if (length < 0 || length == ssize_t(sizeof link)) {
      error = length < 0 ? errno : ENAMETOOLONG;
      return false;
    }
    const std::string destination(link, std::size_t(length));
    const std::string::size_type slash = current.rfind('/');
    current = destination[0] == '/' || slash == std::string::npos
                  ? destination
                  : current.substr(0, slash + 1) + destination;
  }
  error = ELOOP;
  return false;
}

// ".NAME.XXXXXX" beside the file, shortened where NAME leaves no room in a
// name of `name_max` bytes (with the kept mark).
std::string temporary_name_for(const std::string& target, long name_max) {
  std::string folder, name;
  split_path(target, folder, name);
  const std::size_t room = std::size_t(name_max) - std::strlen("..XXXXXX") - std::strlen(kept_mark);
  if (name.size() > room) name.resize(room);
  return folder + "." + name + ".XXXXXX";
}

// The longest name the file system of the target's folder takes.
long name_max_beside(const std::string& target) {
  const long name_max = pathconf(folder_of(target).c_str(), _PC_NAME_MAX);
  return name_max > 0 ? name_max : NAME_MAX;
}

mode_t creation_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

bool fopen_failed(const char* what, const char* path, int error) {
  report_os_error(what, path, error);
  say_failure(failure_line::fopen_failed);
  return false;
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A file without a name in `folder` (O_TMPFILE), which no kill can leave
// behind, where the file system makes one and it can be named later through
// /proc; else -1.
int create_unnamed(const std::string& folder) {
#ifdef O_TMPFILE
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat status;
  if (stat(descriptor_path(fd).c_str(), &status) == 0) return fd;
  close(fd);
#else
  (void)folder;
#endif
  return -1;
}

// Gives the unnamed file of `fd` the name `name`. False, with errno, on failure.
bool link_unnamed(int fd, const std::string& name) {
  if (linkat(AT_FDCWD, descriptor_path(fd).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return true;
  const int error = errno;
  if (error != EEXIST && linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  errno = error;
  return false;
}

// Makes the file `name`, its closing XXXXXX made unique unless `exact`: a new
// file, or the unnamed file `unnamed` under that name. The new file's
// descriptor, or `unnamed`, or -1 with errno.
int make_named(std::string& name, bool exact, int unnamed) {
  if (unnamed < 0)
    return exact ? ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
                 : mkstemp(name.data());
  if (exact) return link_unnamed(unnamed, name) ? unnamed : -1;
  const std::string stem = name.substr(0, name.size() - std::strlen("XXXXXX"));
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = stem + random_token();
    if (link_unnamed(unnamed, name)) return unnamed;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

namespace {

// The series' files of the entry that are left, one name at a time in `name`.
void remove_series_files(cleanup_entry* entry) noexcept {
  char name[PATH_MAX + 64];
  const std::size_t head = std::strlen(entry->path), tail = std::strlen(entry->tail);
  if (head + std::size_t(entry->digits) + tail >= sizeof name) return;
  std::memcpy(name, entry->path, head);
  std::memcpy(name + head + entry->digits, entry->tail, tail + 1);
  while (entry->first < entry->end) {
    unsigned long index = (unsigned long)entry->first;
    for (int k = entry->digits - 1; k >= 0; --k, index /= 10) name[head + k] = char('0' + index % 10);
    unlink(name);
    entry->first = entry->first + 1;
  }
}

}  // namespace

void remove_pending_output_files() noexcept {
  for (cleanup_entry* entry = cleanup_list.load(); entry != nullptr; entry = entry->next) {
    if (!entry->armed) continue;
    if (entry->digits > 0) {
      remove_series_files(entry);
      continue;
    }
    entry->armed = 0;
    unlink(entry->path);
  }
}

bool pending_output::open(const char* path) { return open_path(path, nullptr, 0); }

bool pending_output::open(output_series& series, std::uint32_t index) {
  return open_path(series.path(index), &series, index);
}

bool pending_output::open_path(const std::string& path, output_series* series,
                               std::uint32_t index) {
  path_ = path;
  series_ = series;
  index_ = index;
  int error = 0;
  struct stat status;
  int status_error = 0;
  // A pipe named through a descriptor (/dev/stdout, /proc/self/fd/N from a
  // process substitution) leads through a link whose text names no file.
  if (stat(path_.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
    target_ = path_;
    return open_in_place(series, index);
  }
  if (!follow_links(path_, target_, status, status_error, error))
    return fopen_failed("cannot create", path_.c_str(), error);
  const bool replacing = status_error == 0;
  if (!replacing && status_error != ENOENT)
    return fopen_failed("cannot create", path_.c_str(), status_error);
  // A folder fails to open here.
  if (replacing && !S_ISREG(status.st_mode)) return open_in_place(series, index);
  // fopen would refuse a file the user may not write; so does the tool.
  if (replacing && faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0)
    return fopen_failed("cannot write", path_.c_str(), errno);
  // Nor is a file written that its folder's sticky bit keeps from being
  // replaced, which can only be another user's.
  struct stat folder_status;
  if (replacing && status.st_uid != geteuid() &&
      stat(folder_of(target_).c_str(), &folder_status) == 0 &&
      (error = sticky_refusal(status, folder_status)) != 0)
    return fopen_failed("cannot replace", path_.c_str(), error);

  int fd = create_unnamed(folder_of(target_));
  unnamed_ = fd >= 0;
  if (!unnamed_) fd = create_temporary(series, index, error);
  if (fd < 0) return fopen_failed("cannot create a file in", folder_of(target_).c_str(), error);

  // A replaced file keeps its owner and group where the process may set them,
  // and its permission bits, never a set-id bit.
  mode_t mode = 0;
  if (replacing) {
    struct stat created;
    if (fstat(fd, &created) != 0 || created.st_uid != status.st_uid ||
        created.st_gid != status.st_gid) {
      if (fchown(fd, status.st_uid, status.st_gid) != 0) (void)!fchown(fd, uid_t(-1), status.st_gid);
    }
    mode = status.st_mode & 0777;
  } else {
    mode = creation_mode();
  }
  if (fchmod(fd, mode) != 0 || (file_ = fdopen(fd, "wb")) == nullptr) {
    error = errno;
    close(fd);
    const std::string temporary = unnamed_ ? path_ : temporary_;
    discard();
    return fopen_failed("cannot create", temporary.c_str(), error);
  }
  return true;
}

// A device or a pipe is written as it is.
bool pending_output::open_in_place(output_series* series, std::uint32_t index) {
  in_place_ = true;
  if (series != nullptr) series->placements_[index] = written_in_place;
  file_ = std::fopen(target_.c_str(), "wb");
  return file_ != nullptr || fopen_failed("cannot create", path_.c_str(), errno);
}

int pending_output::create_temporary(output_series* series, std::uint32_t index, int& error,
                                     int unnamed) {
  return make_temporary(target_, series != nullptr && target_ == path_, series, index, unnamed,
                        temporary_, cleanup_, error);
}

// The temporary file beside `target`, listed for the signal handler before
// any signal can act: a series' derived name, or a name of its own; made new,
// or given to the unnamed file `unnamed`.
int pending_output::make_temporary(const std::string& target, bool derived, output_series* series,
                                   std::uint32_t index, int unnamed, std::string& temporary,
                                   cleanup_entry*& cleanup, int& error) {
  std::string name =
      derived ? series->derived_temporary(index) : temporary_name_for(target, NAME_MAX);
  signals_blocked blocked;
  int fd = make_named(name, derived, unnamed);
  // A file system of shorter names than most: shortened to its own limit.
  if (fd < 0 && errno == ENAMETOOLONG && !derived) {
    name = temporary_name_for(target, name_max_beside(target));
    fd = make_named(name, false, unnamed);
  }
  if (fd < 0) {
    error = errno;
    return -1;
  }
  if (derived) {
    if (series->cleanup_->end < sig_atomic_t(index + 1)) series->cleanup_->end = sig_atomic_t(index + 1);
    temporary = name;
    return fd;
  }
  cleanup = new_cleanup_entry(name);
  if (cleanup == nullptr) {
    error = errno;
    if (fd != unnamed) close(fd);
    unlink(name.c_str());
    return -1;
  }
  // A series keeps its outputs' files alive itself.
  if (series == nullptr) ++outputs_alive;
  else series->linked_[index] = {target, name, cleanup};
  temporary = name;
  return fd;
}

bool pending_output::name_for_placing(int& error) {
  if (held_ < 0) return true;
  const bool named = create_temporary(series_, index_, error, held_) >= 0;
  close(held_);
  held_ = -1;
  unnamed_ = false;
  return named;
}

bool pending_output::finish(bool durable) {
  std::FILE* file = file_;
  file_ = nullptr;
  int error = 0;
  bool written = std::fflush(file) == 0 && std::ferror(file) == 0;
  if (!written) error = errno;
  if (written && durable && !in_place_ && fsync(fileno(file)) != 0) {
    written = false;
    error = errno;
  }
  // An unnamed file stays open, to be named when it is placed; without a
  // descriptor to spare, it is named now.
  if (written && unnamed_ && (held_ = fcntl(fileno(file), F_DUPFD_CLOEXEC, 3)) < 0) {
    if (create_temporary(series_, index_, error, fileno(file)) >= 0) unnamed_ = false;
    else written = false;
  }
  if (std::fclose(file) != 0 && written) {
    written = false;
    error = errno;
  }
  // A series holds only so many open: the others are named now.
  if (written && series_ != nullptr && held_ >= 0 && !series_->may_hold() &&
      !name_for_placing(error))
    written = false;
  if (written) {
    // The series places the file or removes it from now on.
    if (series_ != nullptr) {
      if (held_ >= 0) series_->hold(index_, held_, target_ == path_ ? nullptr : &target_);
      held_ = -1;
      temporary_.clear();
    }
    return true;
  }
  report_os_error("cannot write", path_.c_str(), error);
  discard();
  say_failure(failure_line::fclose_failed);
  return false;
}

void pending_output::report_write_error() const {
  if (write_error_ != 0) report_os_error("cannot write", path_.c_str(), write_error_);
}

void pending_output::discard() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (held_ >= 0) {
    close(held_);
    held_ = -1;
  }
  if (!temporary_.empty()) {
    if (cleanup_ != nullptr) cleanup_->armed = 0;
    unlink(temporary_.c_str());
    temporary_.clear();
  }
}

pending_output::~pending_output() {
  discard();
  if (cleanup_ != nullptr && series_ == nullptr && --outputs_alive == 0) free_cleanup_entries();
}

bool pending_output::write(const void* data, std::size_t length) {
  if (std::fwrite(data, 1, length, file_) == length) return true;
  write_error_ = errno;
  return false;
}

bool file_identity::operator==(const file_identity& other) const {
  if (of != other.of) return false;
  const bool same_path = name == other.name;
  if (of == kind::path) return same_path;
  return device == other.device && inode == other.inode && (of == kind::file || same_path);
}

file_identity identify_file(const char* path) {
  file_identity identity;
  identity.name = path;
  std::string target;
  struct stat status;
  int status_error = 0, error = 0;
  if (!follow_links(path, target, status, status_error, error)) return identity;
  if (status_error == 0) {
    identity.of = file_identity::kind::file;
  } else {
    // A file still to be made: where it will be made.
    const std::string::size_type slash = target.rfind('/');
    if (status_error != ENOENT || stat(folder_of(target).c_str(), &status) != 0) return identity;
    identity.of = file_identity::kind::name_in_folder;
    identity.name = target.substr(slash == std::string::npos ? 0 : slash + 1);
  }
  identity.device = status.st_dev;
  identity.inode = status.st_ino;
  return identity;
}

}  // namespace vostrel
