// Carrying a PNG's ancillary information and text into another one: frame 0's
// into the strip, the strip's into each of its frames.
#pragma once

#include "png/png_source.h"

#include <png.h>

#include <string>
#include <vector>

namespace vostrel {

// Before and after reading a header section whose chunks are carried: the
// unknown ancillary chunks are kept (a critical one is still an error) so
// that the safe-to-copy ones can be carried; those after the image data not.
void keep_unknown_chunks(png_structp reader);
void stop_keeping_unknown_chunks(png_structp reader);

struct carry_choice {
  // A palette shorter than this is padded with black (its histogram with zeros).
  int palette_entries = 0;
  // Palette, histogram, transparency, background and significant bits are
  // left to the caller, which converts them to another format.
  bool leave_format_chunks = false;
  // Names the source in notes about dropped chunks.
  const char* origin = "";
};

// Copies the ancillary chunks that stood before the source's image data from
// `reader`/`info` into `writer_info`: the kinds libpng keeps (iCCP with its
// profile as it was, sCAL as its text, every sPLT) and the unknown chunks
// whose type marks them safe to copy, on their side of PLTE. An eXIf and
// unknown chunks not safe to copy are dropped, each with a note. Runs on the
// writer: libpng errors jump to the writer's recovery point.
void carry_ancillary_chunks(png_structp reader, png_infop info, const png_source& source,
                            png_structp writer, png_infop writer_info, const carry_choice& choice);

// A profile describes grey or colour data; libpng refuses it for the other.
bool profile_fits(png_const_bytep profile, png_uint_32 length, int color_type);

// True when libpng writes `key` as it stands: 1 to 79 printable Latin-1
// characters, without a space at either end or two in a row.
bool writable_keyword(const char* key);

// Appends the entries of `entries` to carry, in their order, to `carried`:
// the format tag's keyword is the strip's own, and an entry whose keyword
// libpng would not write is dropped with a note naming it after `origin`.
// Shallow copies.
void add_carried_texts(std::vector<png_text>& carried, png_const_textp entries, int count,
                       const char* origin);

// The same, with the text of each such note (after the origin) appended to
// `dropped` in place of the note.
void add_carried_texts(std::vector<png_text>& carried, png_const_textp entries, int count,
                       std::vector<std::string>& dropped);

}  // namespace vostrel
