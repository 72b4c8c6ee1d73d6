// What the frames of one split share while they are written: the strip, the
// frames' row sizes and files, the texts they carry and the run's threads.
#pragma once

#include "encoder/band_encoder.h"
#include "encoder/levels.h"
#include "png/trailer_content.h"
#include "os/output_files.h"
#include "os/worker_pool.h"
#include "split/frame_writer.h"
#include "split/strip_input.h"

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vostrel {

struct split_job {
  strip_input strip;
  int level = default_level;  // -O
  const char* prefix = nullptr;
  std::uint32_t count = 0;
  std::uint64_t frame_row_bits = 0;
  std::size_t frame_row_bytes = 0;
  output_series frames;
  std::vector<png_text> header_texts;   // the strip's, but for the tag
  std::vector<png_text> trailer_texts;  // for the last frame, once the trailer is read
  trailer_content trailer;
  worker_pool* pool = nullptr;
};

// Where frame `index` stands in every strip row.
frame_cut cut_of(const split_job& job, std::uint32_t index);

// A frame's image as the band encoder takes it.
image_layout frame_layout(const split_job& job);

// A frame's share of rows smaller than this costs less to compress than to
// hand to another thread.
constexpr std::uint64_t handed_out_bytes = 8 << 10;

}  // namespace vostrel
