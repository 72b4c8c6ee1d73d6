#include "os/output_files.h"

#include "os/messages.h"
#include "os/process.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>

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

namespace {

std::atomic<cleanup_entry*> cleanup_list{nullptr};
int outputs_alive = 0;

class signals_blocked {
 public:
  signals_blocked() { sigprocmask(SIG_BLOCK, &cleanup_signals(), &previous_); }
  ~signals_blocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

cleanup_entry* new_cleanup_entry(const std::string& path, int digits = 0,
                                 const std::string& tail = "") {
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

// Where a file system cannot swap two names, a replaced file's old version is
// kept under its temporary name with this appended while the others are placed.
constexpr const char* kept_mark = "~";

// The folder part of `path` with its slash, and its name.
void split_path(const std::string& path, std::string& folder, std::string& name) {
  const std::string::size_type slash = path.rfind('/');
  folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  name = path.substr(slash == std::string::npos ? 0 : slash + 1);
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

// The folder last checked, for outputs that share one.
struct folder_check {
  std::string folder;
  int error = 0;
  struct stat status = {};
};

// Why rename would refuse to move a file of the same folder over `target`,
// or 0: the folder must be writable, no folder may stand at the target, and
// a sticky folder's file must be the user's. `absent` when nothing stands there.
int replace_refusal(const std::string& target, folder_check& last, bool& absent) {
  absent = false;
  const std::string folder = folder_of(target);
  if (folder != last.folder || last.folder.empty()) {
    last.folder = folder;
    last.error = faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 &&
                         stat(folder.c_str(), &last.status) == 0
                     ? 0
                     : errno;
  }
  if (last.error != 0) return last.error;
  struct stat status;
  if (lstat(target.c_str(), &status) != 0) {
    absent = errno == ENOENT;
    return absent ? 0 : errno;
  }
  if (S_ISDIR(status.st_mode)) return EISDIR;
  return sticky_refusal(status, last.status);
}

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
placement move_into_place(const std::string& temporary, const std::string& target, bool absent) {
  const char* from = temporary.c_str();
  const char* to = target.c_str();
  if (absent) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return new_file;
    if (errno != EEXIST && errno != EINVAL && errno != ENOSYS) return not_placed;
    if (errno != EEXIST) return std::rename(from, to) == 0 ? new_file : not_placed;
  }
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) {
    // A folder that took the target's place since the check goes back.
    struct stat old;
    if (lstat(from, &old) == 0 && S_ISDIR(old.st_mode)) {
      renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE);
      errno = EISDIR;
      return not_placed;
    }
    return old_at_temporary;
  }
  if (errno == ENOENT) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return new_file;
    if (errno != EINVAL && errno != ENOSYS) return not_placed;
    return std::rename(from, to) == 0 ? new_file : not_placed;
  }
  if (errno != EINVAL && errno != ENOSYS) return not_placed;
  // A file system that cannot swap names: a second name keeps the old version.
  const std::string kept = temporary + kept_mark;
  const bool linked = link(to, kept.c_str()) == 0;
  const int link_error = errno;
  if (std::rename(from, to) == 0) return linked ? old_kept_marked : link_error == ENOENT ? new_file : old_lost;
  const int error = errno;
  if (linked) unlink(kept.c_str());
  errno = error;
  return not_placed;
}

// Undoes move_into_place: the new file back at its temporary name (or gone)
// and the old version at the target.
void put_back(placement how, const std::string& temporary, const std::string& target) {
  const char* from = temporary.c_str();
  const char* to = target.c_str();
  switch (how) {
    case new_file: std::rename(to, from); break;
    case old_at_temporary: renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE); break;
    case old_kept_marked: std::rename((temporary + kept_mark).c_str(), to); break;
    default: break;
  }
}

// Removes the old version an output kept while the others were placed.
void remove_old_version(placement how, const std::string& temporary) {
  if (how == old_at_temporary) unlink(temporary.c_str());
  if (how == old_kept_marked) unlink((temporary + kept_mark).c_str());
}

bool rename_failed(const char* path, int error) {
  report_os_error("cannot replace", path, error);
  say_failure(failure_line::rename_failed);
  return false;
}

mode_t creation_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

bool sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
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

bool place_outputs(pending_output* const* outputs, std::size_t count, bool durable) {
  // Nothing interrupts the moves or their undoing.
  signals_blocked blocked;
  folder_check last;
  for (std::size_t i = 0; i < count; ++i) {
    pending_output& output = *outputs[i];
    if (output.in_place_) continue;
    bool absent = false;
    const int refusal = replace_refusal(output.target_, last, absent);
    if (refusal != 0) return rename_failed(output.path(), refusal);
    output.placement_ = absent ? target_absent : not_placed;
  }
  int error = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (!outputs[i]->name_for_placing(error)) return rename_failed(outputs[i]->path(), error);
  for (std::size_t i = 0; i < count; ++i) {
    pending_output& output = *outputs[i];
    if (output.in_place_) continue;
    output.placement_ =
        move_into_place(output.temporary_, output.target_, output.placement_ == target_absent);
    if (output.placement_ != not_placed) continue;
    const int error = errno;
    for (std::size_t j = i; j-- > 0;) {
      put_back(placement(outputs[j]->placement_), outputs[j]->temporary_, outputs[j]->target_);
      outputs[j]->placement_ = not_placed;
    }
    return rename_failed(output.path(), error);
  }
  std::set<std::string> folders;
  for (std::size_t i = 0; i < count; ++i) {
    pending_output& output = *outputs[i];
    if (output.in_place_) continue;
    remove_old_version(placement(output.placement_), output.temporary_);
    output.cleanup_->armed = 0;
    output.temporary_.clear();
    if (durable) folders.insert(folder_of(output.target_));
  }
  // The new names reach the disk too; a folder that cannot be synced (some
  // file systems refuse) still holds the complete files.
  for (const std::string& folder : folders) sync_folder(folder);
  return true;
}

std::string numbered_path(const std::string& prefix, std::uint32_t index, int digits,
                          const char* suffix) {
  char number[16];
  std::snprintf(number, sizeof number, "%0*u", digits, unsigned(index));
  return prefix + number + suffix;
}

void output_series::name(const std::string& prefix, int digits, const char* suffix,
                         std::uint32_t count) {
  prefix_ = prefix;
  digits_ = digits;
  suffix_ = suffix;
  count_ = count;
  std::string folder, name;
  split_path(prefix, folder, name);
  folder_ = folder.empty() ? "." : folder.size() == 1 ? folder : folder.substr(0, folder.size() - 1);
  temporary_tail_ = std::string(suffix) + "." + random_token();
  // ".NAME" + number + tail and the kept mark within the folder's longest name.
  const long longest = pathconf(folder_.c_str(), _PC_NAME_MAX);
  const std::size_t fixed = 1 + std::size_t(digits) + temporary_tail_.size() + std::strlen(kept_mark);
  const std::size_t name_max = std::size_t(longest > 0 ? longest : NAME_MAX);
  if (name.size() + fixed > name_max) name.resize(name_max > fixed ? name_max - fixed : 0);
  temporary_head_ = folder + "." + name;
}

bool output_series::begin() {
  placements_.reset(static_cast<unsigned char*>(std::calloc(count_ == 0 ? 1 : count_, 1)));
  if (placements_ == nullptr) {
    say_failure(failure_line::malloc_failed);
    return false;
  }
  signals_blocked blocked;
  cleanup_ = new_cleanup_entry(temporary_head_, digits_, temporary_tail_);
  if (cleanup_ == nullptr) {
    say_failure(failure_line::malloc_failed);
    return false;
  }
  ++outputs_alive;
  // Half the descriptors, the limit raised as far as the frames need, may
  // hold finished frames unnamed; the other half is for the run and the
  // frames it writes at once (up to two for each of 64 threads).
  constexpr long frames_at_once = 128;
  raise_open_file_limit(2 * long(count_) + descriptors_beside_inputs + frames_at_once);
  const long spare = (open_file_limit() - descriptors_beside_inputs - frames_at_once) / 2;
  hold_budget_ = spare > 0 ? std::size_t(spare) : 0;
  return true;
}

void output_series::hold(std::uint32_t index, int fd, const std::string* target) {
  held_.push_back({index, fd});
  if (target != nullptr) held_targets_[index] = *target;
}

bool output_series::name_held() {
  for (std::size_t i = 0; i < held_.size(); ++i) {
    const auto [index, fd] = held_[i];
    const auto target = held_targets_.find(index);
    const bool derived = target == held_targets_.end();
    std::string temporary;
    cleanup_entry* cleanup = nullptr;
    int error = 0;
    const bool named = pending_output::make_temporary(derived ? path(index) : target->second,
                                                      derived, this, index, fd, temporary,
                                                      cleanup, error) >= 0;
    close(fd);
    if (!named) {
      // The rest close with the series.
      held_.erase(held_.begin(), held_.begin() + std::ptrdiff_t(i) + 1);
      return rename_failed(path(index).c_str(), error);
    }
  }
  held_.clear();
  held_targets_.clear();
  return true;
}

std::string output_series::path(std::uint32_t index) const {
  return numbered_path(prefix_, index, digits_, suffix_);
}

std::string output_series::derived_temporary(std::uint32_t index) const {
  return numbered_path(temporary_head_, index, digits_, temporary_tail_.c_str());
}

const std::string& output_series::target_of(std::uint32_t index, const std::string& path) const {
  const auto linked = linked_.find(index);
  return linked == linked_.end() ? path : linked->second.target;
}

std::string output_series::temporary_of(std::uint32_t index) const {
  const auto linked = linked_.find(index);
  return linked == linked_.end() ? derived_temporary(index) : linked->second.temporary;
}

void output_series::put_back_before(std::uint32_t end) {
  for (std::uint32_t i = end; i-- > 0;) {
    const std::string path = this->path(i);
    put_back(placement(placements_[i]), temporary_of(i), target_of(i, path));
    if (placements_[i] != written_in_place) placements_[i] = not_placed;
  }
}

bool output_series::place(pending_output* const* also, std::size_t also_count) {
  // Nothing interrupts the moves or their undoing.
  signals_blocked blocked;
  folder_check last;
  for (std::uint32_t i = 0; i < count_; ++i) {
    if (placements_[i] == written_in_place) continue;
    const std::string path = this->path(i);
    bool absent = false;
    const int refusal = replace_refusal(target_of(i, path), last, absent);
    if (refusal != 0) return rename_failed(path.c_str(), refusal);
    placements_[i] = absent ? target_absent : not_placed;
  }
  for (std::size_t j = 0; j < also_count; ++j) {
    pending_output& output = *also[j];
    if (output.in_place_) continue;
    bool absent = false;
    const int refusal = replace_refusal(output.target_, last, absent);
    if (refusal != 0) return rename_failed(output.path(), refusal);
    output.placement_ = absent ? target_absent : not_placed;
  }
  if (!name_held()) return false;
  int error = 0;
  for (std::size_t j = 0; j < also_count; ++j)
    if (!also[j]->name_for_placing(error)) return rename_failed(also[j]->path(), error);
  for (std::uint32_t i = 0; i < count_; ++i) {
    if (placements_[i] == written_in_place) continue;
    const std::string path = this->path(i);
    placements_[i] =
        move_into_place(temporary_of(i), target_of(i, path), placements_[i] == target_absent);
    if (placements_[i] != not_placed) continue;
    const int error = errno;
    put_back_before(i);
    return rename_failed(path.c_str(), error);
  }
  for (std::size_t j = 0; j < also_count; ++j) {
    pending_output& output = *also[j];
    if (output.in_place_) continue;
    output.placement_ =
        move_into_place(output.temporary_, output.target_, output.placement_ == target_absent);
    if (output.placement_ != not_placed) continue;
    const int error = errno;
    for (std::size_t k = j; k-- > 0;) {
      put_back(placement(also[k]->placement_), also[k]->temporary_, also[k]->target_);
      also[k]->placement_ = not_placed;
    }
    put_back_before(count_);
    return rename_failed(output.path(), error);
  }
  cleanup_->first = cleanup_->end;
  for (auto& linked : linked_) linked.second.cleanup->armed = 0;
  placed_ = true;
  for (std::uint32_t i = 0; i < count_; ++i)
    remove_old_version(placement(placements_[i]), temporary_of(i));
  for (std::size_t j = 0; j < also_count; ++j) {
    pending_output& output = *also[j];
    if (output.in_place_) continue;
    remove_old_version(placement(output.placement_), output.temporary_);
    output.cleanup_->armed = 0;
    output.temporary_.clear();
  }
  return true;
}

output_series::~output_series() {
  for (const held_output& held : held_) close(held.fd);
  if (cleanup_ == nullptr) return;
  if (!placed_) {
    signals_blocked blocked;
    for (std::uint32_t i = std::uint32_t(cleanup_->first); i < std::uint32_t(cleanup_->end); ++i)
      if (placements_[i] != written_in_place) unlink(temporary_of(i).c_str());
    cleanup_->first = cleanup_->end;
    for (auto& linked : linked_) linked.second.cleanup->armed = 0;
  }
  if (--outputs_alive == 0) free_cleanup_entries();
}

bool free_room_in(const std::string& folder, free_room& room) {
  struct statvfs status;
  if (statvfs(folder.c_str(), &status) != 0) return false;
  // Root may use the blocks and files kept back for it.
  const bool root = geteuid() == 0;
  const unsigned long long files = root ? status.f_ffree : status.f_favail;
  const unsigned long long blocks = root ? status.f_bfree : status.f_bavail;
  if (status.f_files != 0) room.files = files;
  if (status.f_blocks != 0) room.bytes = blocks * status.f_frsize;
  return true;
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
