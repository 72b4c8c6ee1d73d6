#include "common/output_files.h"

#include "common/messages.h"
#include "common/process.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace vostrel {

// One temporary file for the signal handler, which may touch no std::string.
// Entries are only added while the cleanup signals are blocked, and freed
// together once no output is left, so the handler can walk the list at any time.
struct cleanup_entry {
  cleanup_entry* next;
  volatile sig_atomic_t armed;  // the file exists and was not placed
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

cleanup_entry* new_cleanup_entry(const std::string& path) {
  auto* entry = static_cast<cleanup_entry*>(std::malloc(sizeof(cleanup_entry) + path.size()));
  if (entry == nullptr) return nullptr;
  std::memcpy(entry->path, path.c_str(), path.size() + 1);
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

// ".NAME.XXXXXX" beside the file, shortened where NAME leaves no room in a
// name of `name_max` bytes.
std::string temporary_name_for(const std::string& target, long name_max) {
  const std::string::size_type slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string name = target.substr(slash == std::string::npos ? 0 : slash + 1);
  const std::size_t room = std::size_t(name_max) - std::strlen("..XXXXXX");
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

bool sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

bool fopen_failed(const char* what, const char* path, int error) {
  report_os_error(what, path, error);
  std::printf("fopen() failed\n");
  return false;
}

}  // namespace

void remove_pending_output_files() noexcept {
  for (cleanup_entry* entry = cleanup_list.load(); entry != nullptr; entry = entry->next)
    if (entry->armed) {
      entry->armed = 0;
      unlink(entry->path);
    }
}

bool pending_output::open(const char* path) {
  path_ = path;
  int error = 0;
  struct stat status;
  int status_error = 0;
  if (!follow_links(path_, target_, status, status_error, error))
    return fopen_failed("cannot create", path, error);
  const bool replacing = status_error == 0;
  if (!replacing && status_error != ENOENT) return fopen_failed("cannot create", path, status_error);
  if (replacing && !S_ISREG(status.st_mode)) {
    // A device or a pipe is written as it is; a folder fails to open here.
    in_place_ = true;
    file_ = std::fopen(target_.c_str(), "wb");
    return file_ != nullptr || fopen_failed("cannot create", path, errno);
  }
  // fopen would refuse a file the user may not write; so does the tool.
  if (replacing && faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0)
    return fopen_failed("cannot write", path, errno);

  std::string name = temporary_name_for(target_, NAME_MAX);
  int fd = -1;
  {
    // No interruption can leave the file behind before it is listed.
    signals_blocked blocked;
    fd = mkstemp(name.data());
    // A file system of shorter names than most: shortened to its own limit.
    if (fd < 0 && errno == ENAMETOOLONG) {
      name = temporary_name_for(target_, name_max_beside(target_));
      fd = mkstemp(name.data());
    }
    if (fd >= 0) {
      error = 0;
      cleanup_ = new_cleanup_entry(name);
      if (cleanup_ == nullptr) {
        error = errno;
        close(fd);
        unlink(name.c_str());
        fd = -1;
      }
    } else {
      error = errno;
    }
  }
  if (fd < 0) return fopen_failed("cannot create a file in", folder_of(target_).c_str(), error);
  ++outputs_alive;
  temporary_ = name;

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
    discard();
    return fopen_failed("cannot create", temporary_.c_str(), error);
  }
  return true;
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
  if (std::fclose(file) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written) return true;
  report_os_error("cannot write", path_.c_str(), error);
  discard();
  std::printf("fclose() failed\n");
  return false;
}

bool pending_output::place() {
  if (in_place_) return true;
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
    report_os_error("cannot replace", path_.c_str());
    discard();
    std::printf("rename() failed\n");
    return false;
  }
  cleanup_->armed = 0;
  temporary_.clear();
  return true;
}

void pending_output::report_write_error() const {
  if (write_error_ != 0) report_os_error("cannot write", path_.c_str(), write_error_);
}

void pending_output::discard() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!temporary_.empty()) {
    cleanup_->armed = 0;
    unlink(temporary_.c_str());
    temporary_.clear();
  }
}

pending_output::~pending_output() {
  discard();
  if (cleanup_ != nullptr && --outputs_alive == 0) free_cleanup_entries();
}

bool place_outputs(pending_output* const* outputs, std::size_t count, bool durable) {
  std::set<std::string> folders;
  for (std::size_t i = 0; i < count; ++i) {
    if (!outputs[i]->place()) return false;
    if (durable) folders.insert(folder_of(outputs[i]->target()));
  }
  // The new names reach the disk too; a folder that cannot be synced (some
  // file systems refuse) still holds the complete files.
  for (const std::string& folder : folders) sync_folder(folder);
  return true;
}

void write_png_data(png_structp writer, png_bytep data, std::size_t length) {
  auto* output = static_cast<pending_output*>(png_get_io_ptr(writer));
  if (std::fwrite(data, 1, length, output->file_) == length) return;
  output->write_error_ = errno;
  png_error(writer, "Write Error");
}

namespace {
// The finished file is flushed by pending_output::finish, which checks it.
void flush_png_data(png_structp) {}
}  // namespace

void png_write_to(png_structp writer, pending_output& output) {
  png_set_write_fn(writer, &output, write_png_data, flush_png_data);
}

bool write_failed(const pending_output& output) {
  output.report_write_error();
  std::printf("libpng write error\n");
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
