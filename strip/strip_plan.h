// What a strip is written as, settled before its rows are written: the
// frames' rows as joined and their layout, whether they go out in bands, and
// the smaller format the -O 2 search may have found for them.
#pragma once

#include "strip/convert.h"
#include "strip/reduce.h"
#include "strip/row_assembly.h"

namespace vostrel {

struct strip_plan {
  // The frames' own format, or the one they are converted to: the rows as joined.
  conversion joined;
  strip_layout layout;
  // The rows go through the band encoder, not libpng's own stream.
  bool banded = false;
  // Where it reduces, the rows are written in its format instead.
  reduction reduced;

  // The format the strip is written in.
  const conversion& written() const { return reduced.reduces ? reduced.plan : joined; }
  // The written rows come with a sample or palette index to a byte, for the
  // writer to pack.
  bool one_byte_samples() const {
    return reduced.reduces ? reduced.one_byte_samples
                           : joined.remapped && joined.format.bit_depth < 8;
  }
};

}  // namespace vostrel
