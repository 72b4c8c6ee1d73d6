#include "split/strip_input.h"

#include "os/messages.h"
#include "png/png_guard.h"

#include <cstdint>
#include <cstdio>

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

// The strip has no tag where a split looks for it: the file named on standard
// error.
void report_no_tag(const char* path) {
  say_failure(failure_line::no_format_tag);
  report("\"%s\" has no format tag", path);
}

// What looking for the tag found: true once read, with a note where it was
// `moved` after the image data; false after the message.
bool took_tag(const strip_input& strip, tag_found found, bool moved) {
  switch (found) {
    case tag_found::none: report_no_tag(strip.path); return false;
    case tag_found::incorrect: say_failure(failure_line::format_tag_incorrect); return false;
    case tag_found::read: break;
  }
  if (moved)
    note("the format tag of \"%s\" stands after the image data (an editor moved it there): "
         "read from there",
         strip.path);
  return true;
}

// The tag among the header section's texts, or, where an editor moved it,
// after the image data of a regular file (said in a note on the first pass).
// False after the message.
bool read_tag(strip_input& strip, const strip_reader& r, format_tag& tag, bool first = true) {
  const tag_found found = find_tag(r.reader, r.info, tag, &strip.source.format_texts());
  if (found != tag_found::none) return took_tag(strip, found, false);
  return took_tag(strip, find_tag_after_image_data(strip.source, tag), first);
}

}  // namespace

bool open_sheet(strip_input& strip, const char* path) {
  strip.path = path;
  strip.origin = std::string("strip \"") + path + "\"";
  // A strip on a stream is read no further than its end chunk, or its header
  // section for --info.
  if (!strip.source.open(path, stream_reading::as_needed) ||
      !start_reader(strip, strip.first, strip.header, true))
    return false;
  strip.row_bytes = png_get_rowbytes(strip.first.reader, strip.first.info);
  return true;
}

namespace {

// A stream without a tag in its header section is read to its end for one
// after the image data. False after the message.
bool read_tag_at_end(strip_input& strip) {
  note("\"%s\" has no format tag before its image data: reading the stream to its end for one "
       "after it",
       strip.path);
  if (!decode_strip_whole(strip, strip.decoded) || !read_strip_trailer(strip)) return false;
  return took_tag(strip,
                  find_tag(strip.first.reader, strip.first.trailer_info, strip.tag, nullptr), true);
}

}  // namespace

bool open_strip(strip_input& strip, const char* path) {
  if (!open_sheet(strip, path)) return false;
  const bool at_end = !strip.source.regular() &&
                      find_tag(strip.first.reader, strip.first.info, strip.tag,
                               &strip.source.format_texts()) == tag_found::none;
  if (at_end ? !read_tag_at_end(strip) : !read_tag(strip, strip.first, strip.tag)) return false;
  if (std::uint64_t{strip.tag.frame_width} * strip.tag.frame_count != strip.header.width) {
    say_failure(failure_line::format_tag_mismatch);
    return false;
  }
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
  if (!start_reader(strip, strip.later, header, false) || !read_tag(strip, strip.later, tag, false))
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
