#include "encoder/levels.h"

#include <zlib.h>

namespace vostrel {

band_ways level_band_ways(int level, const image_layout& layout) {
  band_ways ways;
  if (level == default_level) {
    ways.finals.push_back(libpng_choice(layout));
    return ways;
  }
  if (level == fastest_level) {
    // One filter, no choice per row: none for palette and grey below 8 bits,
    // as libpng's own choice is; for others the one that looks at the pixel
    // before. zlib's levels below 5 match greedily and lose 15 to 50 per cent
    // on such rows; 5 keeps within 7 per cent of the default at a third of
    // its time.
    const bool indexed = layout.color_type == PNG_COLOR_TYPE_PALETTE || layout.bit_depth < 8;
    band_choice fast;
    fast.filters = indexed ? PNG_FILTER_NONE : PNG_FILTER_SUB;
    fast.level = 5;
    fast.strategy = Z_DEFAULT_STRATEGY;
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
  // Runs alone, which tell noisy bands, in libpng's filtering.
  probe.by_entropy = false;
  probe.filters = PNG_ALL_FILTERS;
  probe.strategy = Z_RLE;
  ways.probes.push_back(probe);
  // At level 9 the default strategy wins on smooth and repeating rows; on
  // noisy ones runs alone, or the strategy for filtered data, by up to a
  // tenth, where the default's short matches cost more than they save; they
  // go only where runs alone probe close to the smallest probe (elsewhere
  // they lose, the strategy for filtered data at level 9's cost again).
  band_choice final_way;
  final_way.level = 9;
  final_way.mem_level = 9;
  final_way.strategy = Z_DEFAULT_STRATEGY;
  ways.finals.push_back(final_way);
  for (int strategy : {Z_RLE, Z_FILTERED}) {
    final_way.strategy = strategy;
    ways.noisy_finals.push_back(final_way);
  }
  ways.libpng_too = true;
  ways.zopfli = level == zopfli_level;
  return ways;
}

}  // namespace vostrel
