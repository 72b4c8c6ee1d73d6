#include "encoder/search.h"

#include "common/png_guard.h"
#include "encoder/row_filter.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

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

namespace {

// Fast enough to try every way on the first rows, and the fastest level at
// which zlib's strategy for filtered data makes a difference.
constexpr int probe_zlib_level = 5;

}  // namespace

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
  // The filtered strategy wins by a tenth of a per cent at most, at level
  // 9's full cost again: only the last band, short or the whole image, tries it.
  band_choice final_way;
  final_way.level = 9;
  final_way.mem_level = 9;
  final_way.strategy = Z_DEFAULT_STRATEGY;
  ways.finals.push_back(final_way);
  ways.last_finals.push_back(final_way);
  final_way.strategy = Z_FILTERED;
  ways.last_finals.push_back(final_way);
  return ways;
}

std::vector<compression_way> probe_ways(int bit_depth) {
  std::vector<compression_way> ways;
  for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED}) {
    for (int mask : {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG,
                     PNG_FILTER_PAETH, PNG_ALL_FILTERS}) {
      compression_way way;
      way.zlib_level = probe_zlib_level;
      way.strategy = strategy;
      way.filters = mask;
      ways.push_back(way);
    }
    if (bit_depth >= 8) {
      compression_way way = ways.back();
      way.per_row = true;
      ways.push_back(way);
    }
  }
  return ways;
}

namespace {

bool same_filters(const compression_way& a, const compression_way& b) {
  return a.filters == b.filters && a.per_row == b.per_row;
}

}  // namespace

std::vector<compression_way> final_ways(const std::vector<probe_result>& ranked,
                                        bool probes_saw_every_row) {
  std::vector<compression_way> ways;
  if (ranked.empty()) return ways;
  const std::size_t best = ranked.front().size;
  const auto add = [&](compression_way way) {
    for (const compression_way& taken : ways)
      if (same_filters(taken, way)) return;
    way.zlib_level = 9;
    way.mem_level = 9;
    ways.push_back(way);
  };
  // Where the probes saw every row, a way far behind stays behind at any level.
  const auto close = [&](const probe_result& probe) {
    return !probes_saw_every_row || probe.size <= best + best / 20;
  };
  add(ranked.front().way);
  for (const probe_result& probe : ranked) {
    if (!same_filters(probe.way, ranked.front().way)) {
      if (close(probe)) add(probe.way);
      break;
    }
  }
  // libpng's own choice, which the first rows can misjudge: an image that
  // changes half way down.
  for (const probe_result& probe : ranked)
    if (probe.way.filters == PNG_ALL_FILTERS && !probe.way.per_row) {
      if (close(probe)) add(probe.way);
      break;
    }
  return ways;
}

void set_compression_way(png_structp writer, const compression_way& way) {
  if (way.libpng_defaults) return;
  png_set_compression_level(writer, way.zlib_level);
  png_set_compression_strategy(writer, way.strategy);
  png_set_compression_mem_level(writer, way.mem_level);
  // A filter per row needs every filter's buffers from the first row on.
  png_set_filter(writer, PNG_FILTER_TYPE_BASE, way.per_row ? PNG_ALL_FILTERS : way.filters);
}

png_search::trial::~trial() {
  if (writer == nullptr) return;
  png_destroy_info_struct(writer, &trailer_info);
  png_destroy_write_struct(&writer, &header_info);
}

bool png_search::start(int bit_depth, png_uint_32 probe_rows, png_uint_32 height,
                       const create_function& create, const setup_function& setup) {
  clear();
  create_ = create;
  setup_ = setup;
  height_ = height;
  bit_depth_ = bit_depth;
  probe_rows_ = probe_rows;
  return true;
}

bool png_search::add(std::vector<std::unique_ptr<trial>>& trials, const compression_way& way,
                     png_uint_32 height) {
  std::unique_ptr<trial> added(new (std::nothrow) trial);
  if (!added) {
    std::printf("malloc() failed\n");
    return false;
  }
  trial& t = *added;
  trials.push_back(std::move(added));
  t.way = way;
  t.writer = create_();
  if (t.writer == nullptr) {
    std::printf("png_create_write_struct() failed\n");
    return false;
  }
  t.header_info = png_create_info_struct(t.writer);
  t.trailer_info = png_create_info_struct(t.writer);
  if (t.header_info == nullptr || t.trailer_info == nullptr) {
    std::printf("png_create_info_struct() failed\n");
    return false;
  }
  png_structp writer = t.writer;
  memory_png* output = &t.output;
  const compression_way* chosen = &t.way;
  if (!png_guarded(writer, [&] {
        png_write_to_memory(writer, *output);
        set_compression_way(writer, *chosen);
      })) {
    std::printf("libpng write error\n");
    return false;
  }
  return setup_(t.writer, t.header_info, height);
}

bool png_search::feed(std::vector<std::unique_ptr<trial>>& trials, png_const_bytep rows,
                      std::size_t stride, std::uint32_t count, std::size_t row_bytes,
                      std::size_t pixel_bytes) {
  bool estimate = false;
  for (auto& t : trials) estimate |= t->way.per_row;
  if (estimate && scratch_.size() != row_bytes + 1) scratch_.assign(row_bytes + 1, 0);
  for (std::uint32_t k = 0; k < count; ++k) {
    png_const_bytep row = rows + k * stride;
    int mask = 0;
    // Before its first row a writer has no buffers for the filters that look
    // up: libpng's own choice takes that row.
    if (estimate && !previous_row_.empty())
      mask = int(filter_flag(least_entropy_filter(unsigned(pixel_bytes), row, previous_row_.data(),
                                                  row_bytes, scratch_.data())));
    if (estimate) previous_row_.assign(row, row + row_bytes);
    for (auto& t : trials) {
      png_structp writer = t->writer;
      const bool per_row = t->way.per_row && mask != 0;
      if (!png_guarded(writer, [&] {
            if (per_row) png_set_filter(writer, PNG_FILTER_TYPE_BASE, mask);
            png_write_row(writer, row);
          })) {
        std::printf("libpng write error\n");
        return false;
      }
    }
  }
  return true;
}

// Ends the probes, ranks them, and starts the final ways with the probes' rows.
bool png_search::finish_probes(png_const_bytep rows, std::size_t stride, std::uint32_t count,
                               std::size_t row_bytes, std::size_t pixel_bytes) {
  for (auto& t : probes_) {
    png_structp writer = t->writer;
    if (!png_guarded(writer, [&] { png_write_end(writer, nullptr); })) {
      std::printf("libpng write error\n");
      return false;
    }
  }
  std::vector<const trial*> ranked;
  for (auto& t : probes_) ranked.push_back(t.get());
  std::stable_sort(ranked.begin(), ranked.end(), [](const trial* a, const trial* b) {
    return a->output.size < b->output.size;
  });
  std::vector<probe_result> results;
  for (const trial* t : ranked) results.push_back({t->way, t->output.size});
  probes_.clear();
  probing_ = false;
  previous_row_.clear();
  for (const compression_way& way : final_ways(results, count == height_))
    if (!add(finals_, way, height_)) return false;
  return feed(finals_, rows, stride, count, row_bytes, pixel_bytes);
}

// A final way that has written this much more than the best so far is not
// going to catch up; below a few blocks of output the sizes say too little.
constexpr std::size_t decisive_output = 64 << 10;

void png_search::drop_the_hopeless() {
  std::size_t best = SIZE_MAX;
  for (auto& t : finals_) best = std::min(best, t->output.size);
  if (best < decisive_output || finals_.size() < 2) return;
  std::vector<std::unique_ptr<trial>> kept;
  for (auto& t : finals_)
    if (t->output.size <= best + best / 10) kept.push_back(std::move(t));
  finals_ = std::move(kept);
}

bool png_search::write_rows(png_const_bytep rows, std::size_t stride, std::uint32_t count,
                            std::size_t row_bytes, std::size_t pixel_bytes) {
  if (!probing_) {
    if (!feed(finals_, rows, stride, count, row_bytes, pixel_bytes)) return false;
    drop_the_hopeless();
    return true;
  }
  // The probes live only while they take their rows: searches side by side
  // hold their final ways, and one search's probes at a time.
  for (const compression_way& way : probe_ways(bit_depth_))
    if (!add(probes_, way, probe_rows_)) return false;
  return feed(probes_, rows, stride, count, row_bytes, pixel_bytes) &&
         finish_probes(rows, stride, count, row_bytes, pixel_bytes);
}

void png_search::clear() {
  probes_.clear();
  finals_.clear();
  probing_ = true;
  previous_row_.clear();
}

const png_search::trial& png_search::smallest() const {
  std::size_t best = 0;
  for (std::size_t i = 1; i < finals_.size(); ++i)
    if (finals_[i]->output.size < finals_[best]->output.size) best = i;
  return *finals_[best];
}

}  // namespace vostrel
