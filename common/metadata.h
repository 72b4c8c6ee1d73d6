// Carrying a PNG's ancillary information and text into another one: frame 0's
// into the strip, the strip's into each of its frames.
#pragma once

#include "common/png_source.h"

#include <png.h>

#include <vector>

namespace vostrel {

// Copies the ancillary chunks that stood before the source's image data from
// `reader`/`info` into `writer_info`; a palette shorter than
// `palette_entries` is padded with black (and its histogram with zeros).
// Runs on the writer: libpng errors jump to the writer's recovery point.
void carry_ancillary_chunks(png_structp reader, png_infop info, const png_source& source,
                            png_structp writer, png_infop writer_info, int palette_entries = 0);

// True when libpng writes `key` as it stands: 1 to 79 printable Latin-1
// characters, without a space at either end or two in a row.
bool writable_keyword(const char* key);

// Appends the entries of `entries` to carry, in their order, to `carried`:
// the format tag's keyword is the strip's own, and an entry whose keyword
// libpng would not write is dropped with a note naming it after `origin`.
// Shallow copies.
void add_carried_texts(std::vector<png_text>& carried, png_const_textp entries, int count,
                       const char* origin);

// The keyword of the format tag.
extern const char format_tag_keyword[];

}  // namespace vostrel
