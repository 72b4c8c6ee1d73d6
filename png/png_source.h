// A PNG file opened for reading through libpng: from the file itself, or, for
// small files and for streams that are no regular file, from a copy in memory
// (of a stream, whole or as far as its readers went).
#pragma once

#include "png/chunks.h"

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace vostrel {

// A text chunk as the file stores it.
struct stored_text_chunk {
  char type[5] = {};
  std::vector<unsigned char> data;  // keyword included
};

// Follows the chunk headers in the bytes libpng reads. It records the chunk
// types before the first IDAT, so that only what the file really held is
// carried (libpng reports gAMA and cHRM as present when only sRGB or a
// matching iCCP stood in the file), and it stops a chunk that claims more
// bytes than the file has left before libpng allocates room for it.
//
// It also keeps, as stored, the text chunks keyed "format" of the header
// section the reader is reading: libpng ends an entry's text at its first zero
// byte, and the format tag is its chunk's whole text.
struct chunk_watch {
  std::uint64_t offset = 8;  // bytes of the file consumed so far, signature included
  chunk_walker walker;       // next(): where the next chunk's length and type stand
  unsigned char header[chunk_header_size] = {};
  bool reached_image_data = false;
  bool in_header_section = true;  // of the read under way
  std::uint32_t kinds_seen = 0;  // a bit for each kind of chunk_watch_kinds
  // The data of the text chunk being kept: from where to where in the file.
  std::uint64_t kept_from = 0;
  std::uint64_t kept_to = 0;
  stored_text_chunk kept;
  std::vector<stored_text_chunk> format_texts;
};

// The kinds of chunk whose presence before the image data the watch records.
extern const char chunk_watch_kinds[15][5];

// A file's status as a look at its path found it: a file listed that way is
// opened without another look (one a frame is a cost with many frames).
struct file_status {
  bool regular = false;
  std::uint64_t device = 0, inode = 0, size = 0;
};

// How a stream (a pipe, a device) is read: copied whole when it is opened, or
// as far as its readers ask, kept in memory for another pass.
enum class stream_reading { whole, as_needed };

class png_source {
 public:
  png_source() = default;
  png_source(const png_source&) = delete;
  png_source& operator=(const png_source&) = delete;
  ~png_source();

  // Opens `path` and checks the PNG signature. When that fails, prints the
  // line ("fopen() failed\n", "fread() failed for file \"PATH\"\n" or
  // "not a PNG file\n") and the system's reason, if there is one.
  // With `known` (a regular file's), its status is taken as found.
  bool open(const char* path, stream_reading streams = stream_reading::whole,
            const file_status* known = nullptr);
  // The same for a file that is only looked at: a failure prints nothing.
  bool open_silently(const char* path) {
    silent_ = true;
    return open(path);
  }
  // The same, but a regular file that starts with no PNG signature is opened
  // too, for its content to say what it is (peek); has_png_signature() then
  // holds false, and check_png_signature() says what open() would have.
  bool open_any(const char* path, bool silent = false, const file_status* known = nullptr) {
    silent_ = silent;
    any_signature_ = true;
    return open(path, stream_reading::whole, known);
  }
  bool has_png_signature() const { return png_signature_; }
  bool check_png_signature();
  // True for a regular file, whose bytes can be looked at before libpng reads them.
  bool regular() const { return regular_; }
  // Copies the `length` bytes at `offset` of a regular file without moving
  // the reading on; false past its end, for a stream, or when reading fails.
  bool peek(std::uint64_t offset, unsigned char* bytes, std::size_t length);
  // Has `reader` read the file from after the signature.
  void attach(png_structp reader);
  // Releases the file and its copy; what the chunk watch saw stays.
  void close();
  // Goes back to just after the signature, for a new reader to read the file
  // again from the same open file or copy; what the chunk watch saw before the
  // image data stays as the first read found it. False when seeking fails.
  bool rewind();

  // The path it was opened with; null before.
  const char* path() const { return path_.empty() ? nullptr : path_.c_str(); }
  // True while the source holds a descriptor.
  bool holds_descriptor() const { return file_ != nullptr || stream_fd_ >= 0; }
  // Closes a file read from disk between two reads; its reader's state stays,
  // and resume() opens it again where reading stopped.
  void suspend();
  // Opens a suspended file again at the offset it was left at. False after
  // the message: the system's reason and "fopen() failed\n", or "file
  // \"PATH\" changed while it was read\n" when the path names another file.
  bool resume();

  // The file's length in bytes; for a stream read as needed, the bytes so far.
  std::uint64_t size() const { return size_; }
  // True when the file holds at least `length` bytes.
  bool holds(std::uint64_t length);
  // Deflate expands its input at most 1032 times: an image that would need
  // more than that of the whole file is cut short, whatever its header claims.
  bool image_fits_file(png_structp reader, png_infop info);
  // True when a chunk of `type` (four letters) stood before the image data.
  bool stood_before_image_data(const char* type) const;
  // The text chunks keyed "format" of the header section read last, as stored.
  const std::vector<stored_text_chunk>& format_texts() const { return chunks_.format_texts; }

 private:
  friend void read_png_data(png_structp, png_bytep, std::size_t);
  bool read(png_bytep data, std::size_t length);
  bool signature_accepted(const png_byte* bytes, std::size_t got, int error);
  bool read_stream_whole(int fd, bool& out_of_memory);
  bool fetch(std::uint64_t length) noexcept;
  bool read_through_stdio(int fd);

  std::string path_;
  bool silent_ = false;
  bool any_signature_ = false;
  bool png_signature_ = false;
  bool regular_ = false;
  int signature_error_ = 0;    // errno of a failed read of the signature
  std::size_t signature_got_ = 0;
  png_byte signature_[8] = {};
  std::FILE* file_ = nullptr;
  bool suspended_ = false;
  std::uint64_t file_identity_[3] = {};  // device, inode and size, to know it again
  int stream_fd_ = -1;                   // the rest of a stream read as needed
  std::unique_ptr<char[]> stream_buffer_;
  std::vector<unsigned char> bytes_;  // the whole file, when copied
  std::size_t position_ = 0;
  std::uint64_t size_ = 0;
  chunk_watch chunks_;
};

}  // namespace vostrel
