// The strip being split: its file, its libpng readers and what its header
// section says. The strip may be read more than once, in passes over its rows.
#pragma once

#include "png/held_messages.h"
#include "png/png_handle.h"
#include "png/png_memory.h"
#include "png/png_reading.h"
#include "png/png_source.h"
#include "png/format_tag.h"

#include <png.h>

#include <cstddef>
#include <memory>
#include <string>

namespace vostrel {

// One libpng reader over the strip, with its records of the header section
// and of the trailing chunks; released on every path.
using strip_reader = png_reader;

struct strip_input {
  const char* path = nullptr;
  std::string origin;  // the strip, as notes name it
  chunk_memory memory;
  png_source source;
  // The first pass's reader, whose header section the frames carry; a later
  // pass reads the rows with a reader of its own.
  strip_reader first;
  strip_reader later;
  image_header header;
  format_tag tag;
  std::size_t row_bytes = 0;
  // A stream's image, decoded whole (with its trailer read) to find a tag
  // after it; none otherwise.
  std::unique_ptr<png_byte[]> decoded;

  // The reader of the pass under way.
  strip_reader& rows() { return later.reader != nullptr ? later : first; }
};

// Opens the strip and reads its header section and format tag, or, where an
// editor moved the tag after the image data, that one, with a note: on a
// regular file found by its chunk headers, on a stream by decoding the image
// whole into `decoded` and reading the trailer. False after the message, among them "no format tag\n", "format tag is incorrect\n" and
// "format tag does not match the strip\n".
bool open_strip(strip_input& strip, const char* path);

// Opens a sheet, whose frames something else than a tag places: its header
// section only. False after the message.
bool open_sheet(strip_input& strip, const char* path);

// Reads the header section again from the start of the same file, with a new
// reader, for another pass over the rows; the header and the tag must not have
// changed. False after the message.
bool begin_next_pass(strip_input& strip);

// Reads the next `count` rows of the pass to `place`, `place` + `stride` and so
// on. False after the message.
bool read_strip_rows(strip_input& strip, png_bytep place, std::size_t stride, png_uint_32 count);

// As read_strip_rows, but prints nothing: libpng's lines go to `held`, and
// the caller says "libpng read error" when it returns false.
bool read_strip_rows_holding(strip_input& strip, png_bytep place, std::size_t stride,
                             png_uint_32 count, held_messages& held);

// Decodes the rest of the image whole into `image`. False after the message.
bool decode_strip_whole(strip_input& strip, std::unique_ptr<png_byte[]>& image);

// After the last row: reads the trailing chunks into the pass's trailer record.
// False after the message.
bool read_strip_trailer(strip_input& strip);

}  // namespace vostrel
