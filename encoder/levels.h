// How image data is compressed at each -O level: the settings of a libpng
// writer's own stream, and the band encoder's ways, among them the search of
// -O 2.
#pragma once

#include "encoder/band_encoder.h"

#include <png.h>

namespace vostrel {

// The -O levels.
constexpr int fastest_level = 0;
constexpr int default_level = 1;
constexpr int smallest_level = 2;

// One way of filtering and deflating rows in a libpng writer.
struct compression_way {
  bool libpng_defaults = false;  // nothing set: libpng's own choices
  int zlib_level = 6;
  int strategy = 0;    // zlib's: Z_DEFAULT_STRATEGY, Z_FILTERED ...
  int mem_level = 8;
  int filters = 0;     // png_set_filter's mask; several: libpng picks per row
};

// The one way -O 0 or -O 1 writes with.
compression_way level_way(int level, int color_type, int bit_depth);

// Sets `way` on a writer before its header is written; runs under the
// writer's recovery point.
void set_compression_way(png_structp writer, const compression_way& way);

// The band encoder's ways at each level: libpng's at 1; at 0 one filter
// and zlib level 5, as level_way; at 2 a search of every band: each filter
// for the whole band, libpng's choice per row and the entropy's, probed fast,
// then the kept filtering at zlib's strongest level with each of its
// strategies for this kind of data.
band_ways level_band_ways(int level, const image_layout& layout);

}  // namespace vostrel
