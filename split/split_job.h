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
#include <functional>
#include <string>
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
row_cut cut_of(const split_job& job, std::uint32_t index);

// A frame's image as the band encoder takes it.
image_layout frame_layout(const split_job& job);

// The strip's header texts but the tag, for every file made from it.
void take_header_texts(split_job& job);

// Digits of a frame's number in its file name: those of count - 1, two at least.
int name_digits(std::uint32_t count);

// Files at the frames' paths, `path_of` each of `count`, are kept unless
// forced: false after the note naming the first.
bool frame_paths_free(std::uint32_t count,
                      const std::function<std::string(std::uint32_t)>& path_of);

// A frame's share of rows smaller than this costs less to compress than to
// hand to another thread.
constexpr std::uint64_t handed_out_bytes = 8 << 10;

}  // namespace vostrel
