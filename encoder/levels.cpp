#include "encoder/levels.h"

#include <zlib.h>

namespace vostrel {

compression_way level_way(int level, int color_type, int bit_depth) {
  compression_way way;
  if (level != fastest_level) {
    way.libpng_defaults = true;
    return way;
  }
  // One filter, no choice per row: none for palette and grey below 8 bits,
  // as libpng's own choice is; for others the one that looks at the pixel
  // before. zlib's levels below 5 match greedily and lose 15 to 50 per cent
  // on such rows; 5 keeps within 7 per cent of the default at a third of
  // its time.
  const bool indexed = color_type == PNG_COLOR_TYPE_PALETTE || bit_depth < 8;
  way.zlib_level = 5;
  way.filters = indexed ? PNG_FILTER_NONE : PNG_FILTER_SUB;
  return way;
}

band_ways level_band_ways(int level, const image_layout& layout) {
  band_ways ways;
  if (level == default_level) {
    ways.finals.push_back(libpng_choice(layout));
    return ways;
  }
  if (level == fastest_level) {
    const compression_way way = level_way(level, layout.color_type, layout.bit_depth);
    band_choice fast;
    fast.filters = unsigned(way.filters);
    fast.level = way.zlib_level;
    fast.strategy = way.strategy;
    ways.finals.push_back(fast);
    return ways;
  }
  // zlib's level 3 ranks the filterings as well as 5 does on these rows, in
  // less time.
  band_choice probe;
  probe.level = 3;
  probe.strategy = Z_DEFAULT_STRATEGY;
  for (unsigned filters : {unsigned(PNG_FILTER_NONE), unsigned(PNG_FILTER_SUB),
                           unsigned(PNG_FILTER_UP), unsigned(PNG_FILTER_AVG),
                           unsigned(PNG_FILTER_PAETH), unsigned(PNG_ALL_FILTERS)}) {
    probe.filters = filters;
    ways.probes.push_back(probe);
  }
  probe.by_entropy = true;
  ways.probes.push_back(probe);
  // zlib's strategy for filtered data won by a tenth of a per cent at most
  // on these bands, at level 9's full cost again: the default alone.
  band_choice final_way;
  final_way.level = 9;
  final_way.mem_level = 9;
  final_way.strategy = Z_DEFAULT_STRATEGY;
  ways.finals.push_back(final_way);
  return ways;
}

void set_compression_way(png_structp writer, const compression_way& way) {
  if (way.libpng_defaults) return;
  png_set_compression_level(writer, way.zlib_level);
  png_set_compression_strategy(writer, way.strategy);
  png_set_compression_mem_level(writer, way.mem_level);
  png_set_filter(writer, PNG_FILTER_TYPE_BASE, way.filters);
}

}  // namespace vostrel
