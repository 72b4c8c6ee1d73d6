#include "png/png_source.h"

#include "os/messages.h"
#include "png/format_tag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

namespace vostrel {

const char chunk_watch_kinds[15][5] = {"bKGD", "cHRM", "eXIf", "gAMA", "hIST",
                                       "iCCP", "oFFs", "pCAL", "pHYs", "PLTE",
                                       "sBIT", "sCAL", "sPLT", "sRGB", "tRNS"};

namespace {

// Files up to this size are read with one call and closed at once.
constexpr std::uint64_t copied_file_bytes = 64 << 10;

// The position of `type` among the recorded kinds, or -1.
int kind_index(const void* type) {
  for (std::size_t i = 0; i < std::size(chunk_watch_kinds); ++i)
    if (std::memcmp(chunk_watch_kinds[i], type, 4) == 0) return int(i);
  return -1;
}

void record_chunk(chunk_watch& watch, const unsigned char* type) {
  if (same_type(type, chunk_type::IDAT)) {
    watch.reached_image_data = true;
    return;
  }
  const int kind = kind_index(type);
  if (kind >= 0) watch.kinds_seen |= std::uint32_t{1} << kind;
}

// Takes note of the chunk headers among `data`, the next `length` bytes of the
// file. False when a chunk claims more bytes than the file has left.
// Out of line: most reads fall inside a chunk and never get here.
[[gnu::noinline]] bool watch_chunks(chunk_watch& watch, png_source& source,
                                    const unsigned char* data, std::size_t length) {
  const std::uint64_t start = watch.offset;
  const std::uint64_t end = start + length;
  watch.offset = end;
  if (watch.kept_to != 0) keep_format_text_bytes(watch, data, start, length);
  for (;;) {
    const std::uint64_t header_at = watch.walker.next();
    const std::uint64_t header_end = header_at + chunk_header_size;
    const std::uint64_t from = header_at > start ? header_at : start;
    const std::uint64_t to = header_end < end ? header_end : end;
    if (from >= to) return true;
    std::memcpy(watch.header + (from - header_at), data + (from - start), to - from);
    if (to != header_end) return true;  // the rest comes with the next read
    const chunk_header chunk = watch.walker.take(watch.header);
    if (same_type(chunk.type, chunk_type::IDAT)) watch.in_header_section = false;
    if (!watch.reached_image_data) record_chunk(watch, chunk.type);
    begin_keeping_format_text(watch, chunk);
    if (watch.kept_to != 0) keep_format_text_bytes(watch, data, start, length);
    if (!source.holds(watch.walker.next())) return false;
  }
}

file_status status_of(int fd) {
  struct stat status;
  file_status found;
  if (fstat(fd, &status) != 0) return found;
  found.regular = S_ISREG(status.st_mode);
  found.device = std::uint64_t(status.st_dev);
  found.inode = std::uint64_t(status.st_ino);
  found.size = std::uint64_t(status.st_size);
  return found;
}

bool read_fully(int fd, unsigned char* data, std::size_t length, std::size_t& got) {
  got = 0;
  while (got < length) {
    const ssize_t n = ::read(fd, data + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += std::size_t(n);
  }
  return true;
}

bool signature_fails(const char* path, std::size_t got, const png_byte* signature, int error,
                     bool silent) {
  if (got < 8) {
    if (silent) return true;
    if (error != 0) report_os_error("cannot read", path, error);
    else report("\"%s\": not a PNG file: shorter than a PNG signature (%zu of 8 bytes)", path, got);
    std::printf("fread() failed for file \"%s\"\n", escape_controls(path).c_str());
    return true;
  }
  if (png_sig_cmp(signature, 0, 8) != 0) {
    if (silent) return true;
    report("\"%s\": not a PNG file: it does not start with the PNG signature", path);
    say_failure(failure_line::not_a_png_file);
    return true;
  }
  return false;
}

}  // namespace

// libpng's reading, with the chunk watch looking on.
void read_png_data(png_structp reader, png_bytep data, std::size_t length) {
  auto* source = static_cast<png_source*>(png_get_io_ptr(reader));
  if (!source->read(data, length)) png_error(reader, "the file ends early");
  chunk_watch& watch = source->chunks_;
  if (watch.walker.next() >= watch.offset + length) {  // inside a chunk's data, the usual case
    if (watch.kept_to != 0) keep_format_text_bytes(watch, data, watch.offset, length);
    watch.offset += length;
    return;
  }
  if (!watch_chunks(watch, *source, data, length)) {
    // The chunk's name first, as libpng names the chunk of its own errors.
    char text[64];
    std::snprintf(text, sizeof text, "%.4s: chunk is longer than the file: the file is cut short",
                  reinterpret_cast<const char*>(watch.header + 4));
    png_error(reader, text);
  }
}

png_source::~png_source() { close(); }

bool png_source::read(png_bytep data, std::size_t length) {
  if (file_ != nullptr) return std::fread(data, 1, length, file_) == length;
  if (length > bytes_.size() - position_ && !fetch(std::uint64_t{position_} + length)) return false;
  std::memcpy(data, bytes_.data() + position_, length);
  position_ += length;
  return true;
}

// Reads on from a stream read as needed until `length` bytes have arrived or
// the stream ends. Called from libpng's reading: nothing may leave it as an
// exception.
bool png_source::fetch(std::uint64_t length) noexcept {
  try {
    while (bytes_.size() < length && stream_fd_ >= 0) {
      // A read takes what has arrived: it waits for no more than one byte.
      const std::size_t have = bytes_.size();
      bytes_.resize(have + 65536);
      ssize_t n;
      do n = ::read(stream_fd_, bytes_.data() + have, 65536);
      while (n < 0 && errno == EINTR);
      bytes_.resize(have + std::size_t(std::max<ssize_t>(n, 0)));
      if (n <= 0) {
        if (n < 0) report_os_error("cannot read", path_.c_str());
        ::close(stream_fd_);
        stream_fd_ = -1;
        bytes_.shrink_to_fit();
      }
    }
  } catch (...) {
    if (!silent_) report_os_error("cannot read", path_.c_str(), ENOMEM);
    return false;
  }
  size_ = bytes_.size();
  return bytes_.size() >= length;
}

bool png_source::holds(std::uint64_t length) {
  if (length > size_ && stream_fd_ >= 0) fetch(length);
  return length <= size_;
}

// A pipe, a device or a process substitution: as long as what arrives, and
// as much as memory holds: past that, "malloc() failed".
bool png_source::read_stream_whole(int fd, bool& out_of_memory) {
  std::size_t used = bytes_.size();
  for (;;) {
    if (bytes_.size() - used < 4096) {
      try {
        bytes_.resize(std::max<std::size_t>(2 * bytes_.size(), 65536));
      } catch (const std::bad_alloc&) {
        std::vector<unsigned char>().swap(bytes_);
        out_of_memory = true;
        if (!silent_) {
          report_os_error("cannot read", path_.c_str(), ENOMEM);
          say_failure(failure_line::malloc_failed);
        }
        return false;
      }
    }
    std::size_t got = 0;
    const bool read = read_fully(fd, bytes_.data() + used, bytes_.size() - used, got);
    used += got;
    if (!read || got == 0 || used < bytes_.size()) {
      bytes_.resize(used);
      bytes_.shrink_to_fit();
      return read;
    }
  }
}

// Reads the file from where `fd` stands through stdio, with a buffer no larger than the file.
bool png_source::read_through_stdio(int fd) {
  file_ = fdopen(fd, "rb");
  if (file_ == nullptr) {
    if (!silent_) report_os_error("cannot open", path_.c_str());
    ::close(fd);
    if (!silent_) say_failure(failure_line::fopen_failed);
    return false;
  }
  const std::size_t buffer_size = std::size_t(std::min<std::uint64_t>(size_, BUFSIZ));
  stream_buffer_.reset(new (std::nothrow) char[buffer_size]);
  if (stream_buffer_) std::setvbuf(file_, stream_buffer_.get(), _IOFBF, buffer_size);
  return true;
}

bool png_source::open(const char* path, stream_reading streams, const file_status* known) {
  path_ = path;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (silent_) return false;
    report_os_error("cannot open", path);
    say_failure(failure_line::fopen_failed);
    return false;
  }
  file_status status;
  if (known != nullptr && known->regular) status = *known;
  else status = status_of(fd);
  const bool regular = status.regular;
  png_byte signature[8];
  std::size_t got = 0;
  int error = 0;
  regular_ = regular;
  if (regular && status.size > copied_file_bytes) {
    if (!read_fully(fd, signature, 8, got)) error = errno;
    if (!signature_accepted(signature, got, error)) {
      ::close(fd);
      return false;
    }
    size_ = status.size;
    file_identity_[0] = status.device;
    file_identity_[1] = status.inode;
    file_identity_[2] = size_;
    return read_through_stdio(fd);
  }

  bool read = true;
  bool keep_reading = false;
  bool out_of_memory = false;
  if (regular) {
    // One byte more than the listing saw: a file replaced since then by a
    // larger one is opened again and known by its own status.
    bytes_.resize(std::size_t(status.size) + 1);
    read = read_fully(fd, bytes_.data(), bytes_.size(), got);
    if (read && got > status.size && known != nullptr) {
      ::close(fd);
      std::vector<unsigned char>().swap(bytes_);
      return open(path, streams, nullptr);
    }
    bytes_.resize(got);
  } else {
    // The signature first: a stream of anything else is not read on.
    bytes_.resize(8);
    read = read_fully(fd, bytes_.data(), 8, got);
    bytes_.resize(got);
    const bool png = read && got == 8 && png_sig_cmp(bytes_.data(), 0, 8) == 0;
    keep_reading = png && streams == stream_reading::as_needed;
    if (png && !keep_reading) read = read_stream_whole(fd, out_of_memory);
  }
  if (out_of_memory) {
    ::close(fd);
    return false;
  }
  if (!read) error = errno;
  if (keep_reading) {
    stream_fd_ = fd;
  } else {
    ::close(fd);
  }
  if (!signature_accepted(bytes_.data(), bytes_.size(), read ? 0 : error)) {
    std::vector<unsigned char>().swap(bytes_);
    return false;
  }
  position_ = std::min<std::size_t>(8, bytes_.size());
  size_ = bytes_.size();
  return true;
}

bool png_source::signature_accepted(const png_byte* bytes, std::size_t got, int error) {
  png_signature_ = got >= 8 && png_sig_cmp(bytes, 0, 8) == 0;
  signature_got_ = std::min<std::size_t>(got, sizeof signature_);
  // An empty file's bytes may be no buffer at all.
  if (signature_got_ > 0) std::memcpy(signature_, bytes, signature_got_);
  signature_error_ = error;
  // Another format's file stays open for the caller to know it by its content.
  if (any_signature_ && regular_ && error == 0) return true;
  return !signature_fails(path_.c_str(), got, bytes, error, silent_);
}

bool png_source::check_png_signature() {
  return png_signature_ ||
         !signature_fails(path_.c_str(), signature_got_, signature_, signature_error_, silent_);
}

bool png_source::peek(std::uint64_t offset, unsigned char* bytes, std::size_t length) {
  if (!regular_ || offset > size_ || length > size_ - offset) return false;
  if (file_ == nullptr) {
    if (offset + length > bytes_.size()) return false;
    if (length > 0) std::memcpy(bytes, bytes_.data() + offset, length);
    return true;
  }
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = pread(fileno(file_), bytes + got, length - got, off_t(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += std::size_t(n);
  }
  return true;
}

void png_source::attach(png_structp reader) {
  png_set_read_fn(reader, this, read_png_data);
  // The signature is checked already: libpng goes on from there.
  png_set_sig_bytes(reader, 8);
  png_set_read_status_fn(reader, nullptr);
}

void png_source::close() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (stream_fd_ >= 0) {
    ::close(stream_fd_);
    stream_fd_ = -1;
  }
  suspended_ = false;
  stream_buffer_.reset();
  std::vector<unsigned char>().swap(bytes_);
}

void png_source::suspend() {
  if (file_ == nullptr) return;
  // Known again by the file it read, which may have replaced the one listed.
  struct stat status;
  if (fstat(fileno(file_), &status) == 0) {
    file_identity_[0] = std::uint64_t(status.st_dev);
    file_identity_[1] = std::uint64_t(status.st_ino);
    file_identity_[2] = std::uint64_t(status.st_size);
  }
  std::fclose(file_);
  file_ = nullptr;
  stream_buffer_.reset();
  suspended_ = true;
}

bool png_source::resume() {
  if (!suspended_) return true;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    report_os_error("cannot open", path_.c_str());
    say_failure(failure_line::fopen_failed);
    return false;
  }
  struct stat status;
  const bool same = fstat(fd, &status) == 0 && std::uint64_t(status.st_dev) == file_identity_[0] &&
                    std::uint64_t(status.st_ino) == file_identity_[1] &&
                    std::uint64_t(status.st_size) == file_identity_[2];
  if (!same || lseek(fd, off_t(chunks_.offset), SEEK_SET) < 0) {
    ::close(fd);
    std::printf("file \"%s\" changed while it was read\n", escape_controls(path_).c_str());
    return false;
  }
  suspended_ = false;
  return read_through_stdio(fd);
}

bool png_source::rewind() {
  chunks_.offset = 8;
  chunks_.walker = chunk_walker();
  chunks_.in_header_section = true;
  chunks_.kept_to = 0;
  chunks_.format_texts.clear();
  if (file_ != nullptr) return std::fseek(file_, 8, SEEK_SET) == 0;
  position_ = 8;
  return true;
}

bool png_source::image_fits_file(png_structp reader, png_infop info) {
  const std::uint64_t most_per_byte = 1032;
  const std::uint64_t image_bytes =
      std::uint64_t{png_get_rowbytes(reader, info)} * png_get_image_height(reader, info);
  return holds(image_bytes / most_per_byte);
}

bool png_source::stood_before_image_data(const char* type) const {
  const int kind = kind_index(type);
  return kind >= 0 && (chunks_.kinds_seen & (std::uint32_t{1} << kind)) != 0;
}

}  // namespace vostrel
