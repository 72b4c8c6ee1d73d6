#include "frames/frame_store.h"

#include "os/messages.h"
#include "os/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vostrel {

namespace {

// An unnamed file in `folder`: O_TMPFILE where the file system has it,
// otherwise one created and unlinked at once. -1 when neither works.
int unnamed_file(const std::string& folder) {
#ifdef O_TMPFILE
  const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string name = folder + "/.vostrel-frames-XXXXXX";
  // mkostemp() writes the chosen name over the X's, so unlink() gets the real one.
  const int made = mkostemp(name.data(), O_CLOEXEC);
  if (made >= 0) unlink(name.c_str());
  return made;
}

bool write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    // write() may take only part of the data, so the loop goes on from what was taken.
    const ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= std::size_t(written);
  }
  return true;
}

}  // namespace

frame_store::~frame_store() {
  if (fd_ >= 0) close(fd_);
}

namespace {

std::string temporary_folder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder == '/' ? folder : "/tmp";
}

}  // namespace

void frame_store::set_output_path(const char* path) {
  if (path == nullptr) return;
  // An output that is no file of its own (/dev/null, a pipe, a descriptor in
  // /proc/self/fd) has no folder for the frames: the temporary folder holds them.
  struct stat status;
  if (stat(path, &status) == 0 && !S_ISREG(status.st_mode)) {
    folder_ = temporary_folder();
    return;
  }
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) folder_ = ".";
  else if (slash == path) folder_ = "/";
  else folder_.assign(path, std::size_t(slash - path));
}

bool frame_store::room_for(std::uint64_t size) {
  // A file system that cannot say is taken at its word when a write fails.
  free_room room;
  if (!free_room_in(folder_, room) || room.bytes >= size) return true;
  std::printf("no room for the composited frames in \"%s\"\n",
              escape_controls(folder_).c_str());
  return false;
}

bool frame_store::move_to_file() {
  fd_ = unnamed_file(folder_);
  if (fd_ < 0 && folder_ != temporary_folder()) {
    // The output's folder cannot hold one (read-only, say): the temporary folder may.
    const int error = errno;
    fd_ = unnamed_file(temporary_folder());
    if (fd_ >= 0) folder_ = temporary_folder();
    else errno = error;
  }
  if (fd_ < 0) {
    report_os_error("cannot make a temporary file for the composited frames in", folder_.c_str());
    say_failure(failure_line::open_failed);
    return false;
  }
  if (!room_for(memory_.size())) return false;
  if (!write_all(fd_, memory_.data(), memory_.size())) {
    report_os_error("write() failed for the composited frames in", folder_.c_str());
    say_failure(failure_line::write_failed);
    return false;
  }
  std::vector<unsigned char>().swap(memory_);
  return true;
}

bool frame_store::append(const unsigned char* data, std::size_t size, std::uint64_t& offset) {
  offset = size_;
  if (fd_ < 0 && size_ + size > memory_budget && !move_to_file()) return false;
  if (fd_ >= 0) {
    if (!room_for(size)) return false;
    if (!write_all(fd_, data, size)) {
      report_os_error("write() failed for the composited frames in", folder_.c_str());
      say_failure(failure_line::write_failed);
      return false;
    }
  } else {
    // Grown by doubling, never past the budget.
    if (memory_.capacity() < size_ + size) {
      std::size_t capacity = memory_.capacity() < 4096 ? 4096 : memory_.capacity() * 2;
      while (capacity < size_ + size) capacity *= 2;
      if (capacity > memory_budget) capacity = memory_budget;
      try {
        memory_.reserve(capacity);
      } catch (const std::bad_alloc&) {
        say_failure(failure_line::malloc_failed);
        return false;
      }
    }
    memory_.insert(memory_.end(), data, data + size);
  }
  size_ += size;
  return true;
}

const unsigned char* frame_store::read(std::uint64_t offset, std::size_t size,
                                       std::vector<unsigned char>& scratch) {
  if (fd_ < 0) return memory_.data() + offset;
  if (scratch.size() < size) scratch.resize(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fd_, scratch.data() + done, size - done, off_t(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      report_os_error("read() failed for the composited frames in", folder_.c_str());
      say_failure(failure_line::read_failed);
      return nullptr;
    }
    done += std::size_t(got);
  }
  return scratch.data();
}

}  // namespace vostrel
