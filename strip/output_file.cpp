/*
 * Writes the strip to a hidden temporary file beside its target and renames it into place on
 * commit, so a failed run leaves an existing file as it was. The order is open, write, commit;
 * discard, which the destructor also calls, removes a file not committed. A copy of the temporary
 * name in static memory lets a signal handler remove it too. A target that exists but is no
 * regular file is written directly, with no temporary file.
 */
#include "strip/output_file.h"

#include "frames/frame_input.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vostrel {

namespace {

// The temporary file's name for the signal handler, which may not touch a std::string.
char signal_cleanup_path[PATH_MAX + 64];
volatile sig_atomic_t signal_cleanup_armed = 0;

// The flag is set last, so the handler never sees a half-copied name. A path too long for the
// buffer is not armed, and only discard removes that file.
void arm_signal_cleanup(const std::string& path) {
  if (path.size() >= sizeof signal_cleanup_path) return;
  std::memcpy(signal_cleanup_path, path.c_str(), path.size() + 1);
  signal_cleanup_armed = 1;
}

void disarm_signal_cleanup() { signal_cleanup_armed = 0; }

// "out/a.png" gives "out", "a.png" gives "." and "/a.png" gives "/".
std::string folder_of(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a path names, through any symbolic links, so that replacing the
// strip keeps a link pointing at it.
std::string resolve_links(const char* path) {
  // lstat looks at the link itself, where stat would follow it. If realpath fails, as for a
  // dangling link, the path is used as given.
  struct stat link_status;
  if (lstat(path, &link_status) == 0 && S_ISLNK(link_status.st_mode)) {
    if (char* real = realpath(path, nullptr)) {
      std::string resolved = real;
      std::free(real);
      return resolved;
    }
  }
  return path;
}

// umask can only be read by setting it, so it is put back at once. A mask of 022 gives 0644.
mode_t creation_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

// Only a flag and unlink are used, both allowed in a signal handler. Clearing the flag first makes
// a second call do nothing.
void remove_pending_output_file() noexcept {
  if (signal_cleanup_armed) {
    signal_cleanup_armed = 0;
    unlink(signal_cleanup_path);
  }
}

bool pending_output::open(const char* path) {
  target_ = resolve_links(path);
  mode_t mode = 0;
  struct stat status;
  if (stat(target_.c_str(), &status) == 0) {
    if (!S_ISREG(status.st_mode)) {
      // A device or a pipe is written as it is; a folder fails to open here.
      in_place_ = true;
      file_ = std::fopen(target_.c_str(), "wb");
      if (file_ == nullptr) {
        report_os_error("cannot create", path);
        std::printf("fopen() failed\n");
        return false;
      }
      return true;
    }
    mode = status.st_mode & 07777;
  } else {
    mode = creation_mode();
  }

  // "out/a.png" becomes "out/.a.png.XXXXXX". Staying in the target's folder keeps both names on
  // one file system, which rename needs.
  std::string name = target_;
  const std::string::size_type slash = name.rfind('/');
  name.insert(slash == std::string::npos ? 0 : slash + 1, ".");
  name += ".XXXXXX";
  // Block the signals that clean up until the name is armed, so that no
  // interruption can leave the file behind.
  sigset_t cleanup_signals, previous;
  sigemptyset(&cleanup_signals);
  sigaddset(&cleanup_signals, SIGINT);
  sigaddset(&cleanup_signals, SIGTERM);
  sigaddset(&cleanup_signals, SIGHUP);
  sigprocmask(SIG_BLOCK, &cleanup_signals, &previous);
  const int fd = mkstemp(name.data());
  if (fd >= 0) {
    temporary_ = name;
    arm_signal_cleanup(temporary_);
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (fd < 0) {
    report_os_error("cannot create a file in", folder_of(target_).c_str());
    std::printf("fopen() failed\n");
    return false;
  }
  // mkstemp creates the file for its owner only, so the mode is set here. On failure no FILE owns
  // the descriptor yet, hence the plain close.
  if (fchmod(fd, mode) != 0 || (file_ = fdopen(fd, "wb")) == nullptr) {
    report_os_error("cannot create", temporary_.c_str());
    close(fd);
    discard();
    std::printf("fopen() failed\n");
    return false;
  }
  return true;
}

bool pending_output::commit() {
  std::FILE* file = file_;
  // Cleared first, so that discard cannot close the same file twice.
  file_ = nullptr;
  const bool written = std::fflush(file) == 0 && std::ferror(file) == 0;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    report_os_error("cannot write", in_place_ ? target_.c_str() : temporary_.c_str());
    discard();
    std::printf("fclose() failed\n");
    return false;
  }
  if (in_place_) return true;
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
    report_os_error("cannot replace", target_.c_str());
    discard();
    std::printf("rename() failed\n");
    return false;
  }
  // Disarmed only after the rename: a signal before it still removes the file, and one just after
  // finds the temporary name gone.
  disarm_signal_cleanup();
  temporary_.clear();
  return true;
}

// May be called repeatedly; after a successful commit it finds nothing to do.
void pending_output::discard() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!temporary_.empty()) {
    unlink(temporary_.c_str());
    disarm_signal_cleanup();
    temporary_.clear();
  }
}

pending_output::~pending_output() { discard(); }

}  // namespace vostrel
