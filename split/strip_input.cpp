#include "split/strip_input.h"

#include "os/messages.h"
#include "png/png_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vostrel {

namespace {

bool same_header(const image_header& a, const image_header& b) {
  return a.width == b.width && a.height == b.height && a.bit_depth == b.bit_depth &&
         a.color_type == b.color_type && a.interlace_type == b.interlace_type &&
         a.compression_type == b.compression_type && a.filter_type == b.filter_type;
}

// Creates `r` and reads the header section with it. False after the message.
bool start_reader(strip_input& strip, strip_reader& r, image_header& header, bool carried) {
  if (!r.create_saying(strip.memory, true)) return false;
  allow_strip_size(r.reader);
  // The first reader's header chunks go to every frame.
  header_reading how;
  how.keep_unknown_chunks = carried;
  return read_png_header(r.reader, r.info, strip.source, strip.memory, header, how);
}

// True when a text chunk keyed "format" stands after the image data of the
// regular file at `path`. Only the chunk headers and a text chunk's keyword
// are read: nothing is decompressed.
bool format_text_after_image_data(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat status;
  bool found = false;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    bool after_image_data = false;
    unsigned char bytes[8];
    for (std::uint64_t at = 8; !found && pread(fd, bytes, 8, off_t(at)) == 8;) {
      const std::uint32_t length = png_get_uint_32(bytes);
      if (std::memcmp(bytes + 4, "IEND", 4) == 0) break;
      if (std::memcmp(bytes + 4, "IDAT", 4) == 0) after_image_data = true;
      const bool text = std::memcmp(bytes + 4, "tEXt", 4) == 0 ||
                        std::memcmp(bytes + 4, "zTXt", 4) == 0 ||
                        std::memcmp(bytes + 4, "iTXt", 4) == 0;
      unsigned char keyword[7];
      found = after_image_data && text && length >= 7 &&
              pread(fd, keyword, 7, off_t(at + 8)) == 7 && std::memcmp(keyword, "format", 7) == 0;
      at += std::uint64_t{length} + 12;
    }
  }
  ::close(fd);
  return found;
}

// The strip has no tag where a split looks for it: the file named on standard
// error, and where an editor moved the tag past the image data, that too.
void report_no_tag(const char* path) {
  say_failure(failure_line::no_format_tag);
  if (format_text_after_image_data(path))
    report("\"%s\" has no format tag: its \"format\" text entry stands after the image data (an "
         "editor moved it there)",
         path);
  else
    report("\"%s\" has no format tag", path);
}

// The tag among the header section's texts. False after the message.
bool read_tag(const strip_input& strip, const strip_reader& r, format_tag& tag) {
  switch (find_tag(r.reader, r.info, tag, &strip.source.format_texts())) {
    case tag_found::none: report_no_tag(strip.path); return false;
    case tag_found::incorrect: say_failure(failure_line::format_tag_incorrect); return false;
    case tag_found::read: return true;
  }
  return false;
}

}  // namespace

bool open_strip(strip_input& strip, const char* path) {
  strip.path = path;
  strip.origin = std::string("strip \"") + path + "\"";
  // A strip on a stream is read no further than its end chunk, or its header
  // section for --info.
  if (!strip.source.open(path, stream_reading::as_needed) ||
      !start_reader(strip, strip.first, strip.header, true) ||
      !read_tag(strip, strip.first, strip.tag))
    return false;
  if (std::uint64_t{strip.tag.frame_width} * strip.tag.frame_count != strip.header.width) {
    say_failure(failure_line::format_tag_mismatch);
    return false;
  }
  strip.row_bytes = png_get_rowbytes(strip.first.reader, strip.first.info);
  return true;
}

bool begin_next_pass(strip_input& strip) {
  strip.later.release();
  if (!strip.source.rewind()) {
    report_os_error("cannot read", strip.path);
    std::printf("fread() failed for file \"%s\"\n", escape_controls(strip.path).c_str());
    return false;
  }
  image_header header;
  format_tag tag;
  if (!start_reader(strip, strip.later, header, false) || !read_tag(strip, strip.later, tag))
    return false;
  if (!same_header(header, strip.header) || !(tag == strip.tag)) {
    say_failure(failure_line::strip_changed);
    return false;
  }
  // The first pass's header section stands for the strip; this one reads rows.
  png_free_data(strip.later.reader, strip.later.info,
                PNG_FREE_TEXT | PNG_FREE_SPLT | PNG_FREE_UNKN | PNG_FREE_ICCP | PNG_FREE_PCAL |
                    PNG_FREE_SCAL | PNG_FREE_EXIF,
                -1);
  return true;
}

bool read_strip_rows(strip_input& strip, png_bytep place, std::size_t stride, png_uint_32 count) {
  png_structp reader = strip.rows().reader;
  if (png_guarded(reader, [&] {
        for (png_uint_32 k = 0; k < count; ++k) png_read_row(reader, place + k * stride, nullptr);
      }))
    return true;
  return read_failed();
}

bool read_strip_rows_holding(strip_input& strip, png_bytep place, std::size_t stride,
                             png_uint_32 count, held_messages& held) {
  png_structp reader = strip.rows().reader;
  holding_messages holding(reader, held);
  return png_guarded(reader, [&] {
    for (png_uint_32 k = 0; k < count; ++k) png_read_row(reader, place + k * stride, nullptr);
  });
}

bool decode_strip_whole(strip_input& strip, std::unique_ptr<png_byte[]>& image) {
  if (decode_png_whole(strip.first.reader, strip.first.info, strip.row_bytes, strip.header.height,
                       image))
    return true;
  if (!image) {
    say_failure(failure_line::malloc_failed);
    return false;
  }
  return read_failed();
}

bool read_strip_trailer(strip_input& strip) {
  strip_reader& r = strip.rows();
  png_structp reader = r.reader;
  png_infop trailer_info = r.trailer_info;
  charging_chunks charging(strip.memory);
  if (png_guarded(reader, [&] { png_read_end(reader, trailer_info); })) return true;
  return read_failed();
}

}  // namespace vostrel
