// How image data is compressed at each -O level: the band encoder's ways,
// among them the search of -O 2. A libpng writer's own stream keeps
// libpng's settings.
#pragma once

#include "encoder/band_encoder.h"

#include <png.h>

namespace vostrel {

// The -O levels.
constexpr int fastest_level = 0;
constexpr int default_level = 1;
constexpr int smallest_level = 2;  // the search
constexpr int zopfli_level = 3;    // the search, then zopfli

// The band encoder's ways at each level: libpng's at 1; at 0 one filter and
// zlib level 5; at 2 a search of every band: each filter for the whole band,
// libpng's choice per row and the entropy's, probed fast, then the kept
// filtering at zlib's strongest level (on noisy bands also as runs alone and
// in the strategy for filtered data), and at libpng's settings where it is
// libpng's; at 3 the search of 2, its smallest band then deflated by zopfli
// too, in the filtering it kept.
band_ways level_band_ways(int level, const image_layout& layout);

}  // namespace vostrel
