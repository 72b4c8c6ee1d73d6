// How image data is compressed at each -O level, and the search of -O 2:
// the same rows go to several ways of filtering and deflating them, and the
// smallest result is kept.
#pragma once

#include "common/memory_png.h"
#include "encoder/band_encoder.h"

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vostrel {

// The -O levels.
constexpr int fastest_level = 0;
constexpr int default_level = 1;
constexpr int smallest_level = 2;

// One way of filtering and deflating rows.
struct compression_way {
  bool libpng_defaults = false;  // nothing set: libpng's own choices
  int zlib_level = 6;
  int strategy = 0;    // zlib's: Z_DEFAULT_STRATEGY, Z_FILTERED ...
  int mem_level = 8;
  int filters = 0;     // png_set_filter's mask; several: libpng picks per row
  bool per_row = false;  // one filter per row, by least_entropy_filter
};

// The one way -O 0 or -O 1 writes with.
compression_way level_way(int level, int color_type, int bit_depth);

// The band encoder's ways at each level: libpng's at 1; at 0 one filter
// and zlib level 5, as level_way; at 2 a search of every band: each filter
// for the whole band, libpng's choice per row and the entropy's, probed fast,
// then the kept filtering at zlib's strongest level with each of its
// strategies for this kind of data.
band_ways level_band_ways(int level, const image_layout& layout);

// -O 2 probes each of these on the first rows, fast: every filter for the
// whole image, libpng's choice per row, and the estimate's choice per row
// (rows of whole bytes only: libpng packs smaller pixels before filtering),
// each with zlib's default strategy and its strategy for filtered data.
std::vector<compression_way> probe_ways(int bit_depth);

// A probed way and what it wrote.
struct probe_result {
  compression_way way;
  std::size_t size = 0;
};

// The ways -O 2 writes the whole image with, at zlib's strongest level, from
// the probes ranked smallest first: the best and the best other filter
// choice, and libpng's own. Where the probes saw every row, those more than
// 5 % behind the best are left out.
std::vector<compression_way> final_ways(const std::vector<probe_result>& ranked,
                                        bool probes_saw_every_row);

// Sets `way` on a writer before its header is written; runs under the
// writer's recovery point.
void set_compression_way(png_structp writer, const compression_way& way);

// One search: the probes take the first rows, then the final ways take every
// row, each writing the same PNG to memory; the smallest is kept. Owns every
// writer and record, released on every path.
class png_search {
 public:
  struct trial {
    compression_way way;
    png_structp writer = nullptr;
    png_infop header_info = nullptr;
    png_infop trailer_info = nullptr;
    memory_png output;

    trial() = default;
    trial(const trial&) = delete;
    trial& operator=(const trial&) = delete;
    ~trial();
  };
  // A new writer, or null.
  using create_function = std::function<png_structp()>;
  // Sets the header section on a writer and writes it, for an image of the
  // given height. False after the message.
  using setup_function = std::function<bool(png_structp, png_infop, png_uint_32)>;

  // The probes take the first `probe_rows` of `height` rows, in the first
  // call of write_rows, which creates them.
  bool start(int bit_depth, png_uint_32 probe_rows, png_uint_32 height,
             const create_function& create, const setup_function& setup);

  // Writes `count` rows, `stride` bytes apart, of `row_bytes` each with
  // `pixel_bytes` per pixel. The first call brings the probes' rows. False
  // after the message.
  bool write_rows(png_const_bytep rows, std::size_t stride, std::uint32_t count,
                  std::size_t row_bytes, std::size_t pixel_bytes);

  // The final trials still running, for their trailers.
  std::size_t size() const { return finals_.size(); }
  trial& operator[](std::size_t i) { return *finals_[i]; }

  // The final trial with the smallest output, once every one has ended.
  const trial& smallest() const;

  // Releases every writer.
  void clear();

 private:
  bool add(std::vector<std::unique_ptr<trial>>& trials, const compression_way& way,
           png_uint_32 height);
  bool feed(std::vector<std::unique_ptr<trial>>& trials, png_const_bytep rows, std::size_t stride,
            std::uint32_t count, std::size_t row_bytes, std::size_t pixel_bytes);
  void drop_the_hopeless();
  bool finish_probes(png_const_bytep rows, std::size_t stride, std::uint32_t count,
                     std::size_t row_bytes, std::size_t pixel_bytes);

  create_function create_;
  setup_function setup_;
  png_uint_32 height_ = 0;
  int bit_depth_ = 8;
  png_uint_32 probe_rows_ = 0;
  std::vector<std::unique_ptr<trial>> probes_;
  std::vector<std::unique_ptr<trial>> finals_;
  bool probing_ = true;
  std::vector<png_byte> previous_row_;
  std::vector<png_byte> scratch_;
};

}  // namespace vostrel
