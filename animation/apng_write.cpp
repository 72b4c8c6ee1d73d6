#include "animation/apng_write.h"

#include "animation/apng_chunks.h"
#include "animation/frame_changes.h"
#include "encoder/levels.h"
#include "png/png_outputs.h"
#include "os/messages.h"
#include "png/png_guard.h"
#include "png/png_handle.h"
#include "png/row_bits.h"
#include "os/worker_pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <numeric>
#include <utility>
#include <vector>

namespace vostrel {

namespace {

// The pixels of the later frames encoded at once, at most (though as many
// frames as four for each thread).
constexpr std::uint64_t in_flight_budget = std::uint64_t{8} << 20;

// The rows of `region` of frame `index`; `scratch` holds one region row
// where pixels are cut from inside bytes.
void write_region_rows(png_structp writer, const strip_image& image, png_uint_32 index,
                       const frame_region& region, png_bytep scratch) {
  const bool whole_bytes = image.pixel_bits % 8 == 0;
  const std::uint64_t bits = std::uint64_t{region.width} * std::uint64_t(image.pixel_bits);
  const std::uint64_t offset = image.bit_offset(index, region.x);
  for (png_uint_32 y = region.y; y < region.y + region.height; ++y) {
    if (whole_bytes) {
      png_write_row(writer, image.row(y) + offset / 8);
    } else {
      extract_bits(scratch, image.row(y), offset, bits);
      png_write_row(writer, scratch);
    }
  }
}

void set_header(png_structp writer, png_infop info, const strip_image& image, png_uint_32 width,
                png_uint_32 height) {
  png_set_write_status_fn(writer, nullptr);
  png_set_user_limits(writer, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  // Indices pass as the strip holds them, even past its palette.
  png_set_check_for_invalid_index(writer, 0);
  png_set_IHDR(writer, info, width, height, image.bit_depth, image.color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
}

// How libpng compresses a frame's rectangle: libpng's defaults, or zlib's
// level and the filters libpng chooses among.
struct region_encoding {
  int zlib_level = -1;  // libpng's own
  int filters = -1;     // libpng's own choice
};

// Below -O 2 a rectangle is encoded at libpng's defaults; from it on, with
// libpng's own choice and each filter alone, at zlib's strongest level, and
// the smallest is kept (the first of equals, whatever the threads).
constexpr region_encoding default_encoding[] = {{}};
constexpr region_encoding searched_encodings[] = {
    {9, -1}, {9, PNG_FILTER_NONE}, {9, PNG_FILTER_SUB}, {9, PNG_FILTER_UP},
    {9, PNG_FILTER_AVG}, {9, PNG_FILTER_PAETH}};

// The encodings tried at -O `level`.
struct region_encodings {
  const region_encoding* ways = default_encoding;
  std::size_t count = 1;
};

region_encodings encodings_at(int level) {
  if (level < smallest_level) return {};
  return {searched_encodings, sizeof searched_encodings / sizeof searched_encodings[0]};
}

// Sets `way` on `writer`, before its rows. Under the writer's recovery point.
void set_encoding(png_structp writer, const region_encoding& way) {
  if (way.zlib_level >= 0) png_set_compression_level(writer, way.zlib_level);
  if (way.filters >= 0) png_set_filter(writer, PNG_FILTER_TYPE_BASE, way.filters);
}

// Encodes `region` of frame `index` with libpng into `encoded`, the way
// `way` says. None, or the line for the failure: this may run on any
// thread, which prints nothing.
failure_line encode_region(const strip_image& image, png_uint_32 index, const frame_region& region,
                          const region_encoding& way, chunk_memory& memory, memory_png& encoded,
                          png_bytep scratch) {
  png_writer frame;
  if (const failure_line failure = frame.create(memory); failure != failure_line::none) return failure;
  png_structp writer = frame.writer;
  png_infop info = frame.header_info;
  encoded.size = 0;
  if (png_guarded(writer, [&] {
        png_write_to_memory(writer, encoded);
        set_header(writer, info, image, region.width, region.height);
        if (image.color_type == PNG_COLOR_TYPE_PALETTE)
          png_set_PLTE(writer, info, image.palette, image.palette_entries);
        png_write_info(writer, info);
        set_encoding(writer, way);
        if (image.indices_unpacked()) png_set_packing(writer);
        write_region_rows(writer, image, index, region, scratch);
        png_write_end(writer, nullptr);
      }))
    return failure_line::none;
  return failure_line::libpng_write_error;
}

void swap_contents(memory_png& a, memory_png& b) {
  std::swap(a.bytes, b.bytes);
  std::swap(a.size, b.size);
  std::swap(a.capacity, b.capacity);
}

// Encodes `region` of frame `index` each way of `ways` into `trial`, keeping
// the smallest (the first of equals) in `encoded`. None, or the failure's line.
failure_line encode_smallest(const strip_image& image, png_uint_32 index,
                             const frame_region& region, const region_encodings& ways,
                             chunk_memory& memory, memory_png& encoded, memory_png& trial,
                             png_bytep scratch) {
  for (std::size_t way = 0; way < ways.count; ++way) {
    memory_png& into = way == 0 ? encoded : trial;
    if (const failure_line failure =
            encode_region(image, index, region, ways.ways[way], memory, into, scratch);
        failure != failure_line::none)
      return failure;
    if (way > 0 && trial.size < encoded.size) swap_contents(encoded, trial);
  }
  return failure_line::none;
}

// A later frame, encoded on whichever thread takes it: its rectangle and its
// image data, written out in frame order afterwards.
struct frame_encoding {
  png_uint_32 index = 0;
  frame_region region;
  memory_png encoded;
  memory_png trial;  // the way being tried, where there are several
  std::unique_ptr<png_byte[]> scratch;  // one row of the rectangle
  failure_line failure = failure_line::none;
};

// Encodes `count` frames on the pool's threads, this one among them. Each
// frame is encoded alone, so the bytes do not depend on the threads.
void encode_frames(const strip_image& image, const region_encodings& ways, chunk_memory& memory,
                   frame_encoding* frames, std::size_t count, worker_pool& pool) {
  run_on_threads(pool, count, [&](std::size_t i) {
    frame_encoding& frame = frames[i];
    frame.region = stored_region(changed_region(image, frame.index));
    frame.failure = encode_smallest(image, frame.index, frame.region, ways, memory, frame.encoded,
                                    frame.trial, frame.scratch.get());
  });
}

// The way of `ways` that encodes `region` of frame `index` smallest (the
// first of equals), each tried on the pool's threads into one of `trials`.
// None, or the failure's line.
failure_line smallest_way(const strip_image& image, png_uint_32 index, const frame_region& region,
                          const region_encodings& ways, chunk_memory& memory,
                          frame_encoding* trials, worker_pool& pool, std::size_t& chosen) {
  run_on_threads(pool, ways.count, [&](std::size_t way) {
    trials[way].failure = encode_region(image, index, region, ways.ways[way], memory,
                                        trials[way].encoded, trials[way].scratch.get());
  });
  chosen = 0;
  for (std::size_t way = 0; way < ways.count; ++way) {
    if (trials[way].failure != failure_line::none) return trials[way].failure;
    if (trials[way].encoded.size < trials[chosen].encoded.size) chosen = way;
  }
  return failure_line::none;
}

// Writes one chunk under the writer's recovery point. False after the message.
bool write_chunk(png_structp writer, const pending_output& output, const png_byte* type,
                 const std::vector<unsigned char>& data) {
  if (png_guarded(writer, [&] { png_write_chunk(writer, type, data.data(), data.size()); }))
    return true;
  return png_write_failed(output);
}

// Each IDAT of the encoded rectangle as an fdAT, in their order.
bool write_frame_data(png_structp writer, const pending_output& output,
                      const memory_png& encoded, sequence_numbers& sequence) {
  return for_each_chunk(encoded.bytes, encoded.size,
                        [&](const chunk_header& chunk, const unsigned char* data) {
                          return !same_type(chunk.type, chunk_type::IDAT) ||
                                 write_chunk(writer, output, chunk_type::fdAT,
                                             build_frame_data(sequence.take(), data, chunk.length));
                        });
}

frame_control control_of(const frame_region& region, const apng_delay& delay,
                         sequence_numbers& sequence) {
  frame_control control;
  control.sequence = sequence.take();
  control.width = region.width;
  control.height = region.height;
  control.x = region.x;
  control.y = region.y;
  control.delay_num = delay.num;
  control.delay_den = delay.den;
  control.dispose = frame_dispose::none;
  control.blend = frame_blend::source;
  return control;
}

}  // namespace

apng_delay apng_delay_of(std::uint32_t duration_ms, bool& exact) {
  const std::uint32_t common = std::gcd(duration_ms, 1000u);
  const std::uint32_t num = duration_ms / common, den = 1000 / common;
  exact = num <= 65535;
  if (exact) return {std::uint16_t(num), std::uint16_t(den)};
  std::uint32_t seconds = (duration_ms + 500) / 1000;
  if (seconds > 65535) seconds = 65535;
  return {std::uint16_t(seconds), 1};
}

apng_delay apng_delay_noted(std::uint32_t duration_ms, const char* path) {
  bool exact = true;
  const apng_delay delay = apng_delay_of(duration_ms, exact);
  if (!exact)
    note("\"%s\": an APNG delay holds %u ms only as %u s", path, unsigned(duration_ms),
         unsigned(delay.num));
  return delay;
}

bool write_apng(const strip_image& image, const apng_delay& delay, const header_chunks& chunks,
                chunk_memory& memory, pending_output& output, worker_pool& pool, int level) {
  const region_encodings ways = encodings_at(level);
  png_writer animation;
  if (!animation.create_saying(memory)) return false;
  const unsigned threads = unsigned(pool.threads());
  const std::size_t row_bytes =
      std::size_t((std::uint64_t{image.frame_width} * unsigned(image.pixel_bits) + 7) / 8);
  // A batch of frames in flight: enough for every thread to stay busy, and as
  // many as a budget of their pixels allows, so that small frames start the
  // threads rarely; a frame counts for its encoded buffer's least size at least.
  const std::uint64_t frame_bytes =
      std::max<std::uint64_t>(std::uint64_t{row_bytes} * image.height, memory_png_least_bytes);
  // Frames rebuilt for the batch take room of their own: no more than the budget.
  const std::uint64_t least_batch = image.supply != nullptr ? 1 : std::uint64_t{threads} * 4;
  const std::size_t batch = std::size_t(std::min<std::uint64_t>(
      std::max<std::uint64_t>(least_batch, in_flight_budget / frame_bytes),
      std::max<png_uint_32>(image.frame_count, 2) - 1));
  frame_window window(image);
  if (!window.allocate(png_uint_32(batch + 1)) || !window.take(0, 1)) return false;
  std::unique_ptr<png_byte[]> scratch(new (std::nothrow) png_byte[row_bytes + 1]);
  // The batch's encodings hold frame 0's trials first.
  const std::size_t encodings = std::max(batch, ways.count);
  std::unique_ptr<frame_encoding[]> frames(new (std::nothrow) frame_encoding[encodings]);
  bool allocated = scratch && frames;
  for (std::size_t i = 0; allocated && i < encodings; ++i) {
    frames[i].scratch.reset(new (std::nothrow) png_byte[row_bytes + 1]);
    allocated = frames[i].scratch != nullptr;
  }
  if (!allocated) {
    say_failure(failure_line::malloc_failed);
    return false;
  }
  sequence_numbers sequence;
  const frame_region whole{0, 0, image.frame_width, image.height};
  const std::vector<unsigned char> actl = build_animation_control({image.frame_count, 0});
  const std::vector<unsigned char> fctl = build_frame_control(control_of(whole, delay, sequence));

  png_structp writer = animation.writer;
  png_infop info = animation.header_info;
  const strip_image& windowed = window.image();
  const png_uint_32 frame0 = window.index(0);
  // Frame 0 goes out through the animation's writer, the way that made it
  // smallest in memory: libpng writes the same stream again.
  std::size_t frame0_way = 0;
  if (ways.count > 1) {
    if (const failure_line failure =
            smallest_way(windowed, frame0, whole, ways, memory, frames.get(), pool, frame0_way);
        failure != failure_line::none)
      return say_failure(failure);
  }
  const region_encoding& frame0_encoding = ways.ways[frame0_way];
  // Frame 0 is the default image: acTL and its fcTL stand before its IDAT.
  if (!png_guarded(writer, [&] {
        png_write_to(writer, output);
        set_header(writer, info, windowed, windowed.frame_width, windowed.height);
        chunks.set(writer, info);
        png_write_info(writer, info);
        png_write_chunk(writer, chunk_type::acTL, actl.data(), actl.size());
        png_write_chunk(writer, chunk_type::fcTL, fctl.data(), fctl.size());
        set_encoding(writer, frame0_encoding);
        if (windowed.indices_unpacked()) png_set_packing(writer);
        write_region_rows(writer, windowed, frame0, whole, scratch.get());
      }))
    return png_write_failed(output);

  pool_limit limit(pool, int(std::min<std::uint64_t>(threads, batch)));
  for (png_uint_32 first = 1; first < image.frame_count;) {
    const std::size_t count = std::min<std::size_t>(batch, image.frame_count - first);
    if (!window.take(first, first + png_uint_32(count))) return false;
    for (std::size_t i = 0; i < count; ++i) frames[i].index = window.index(first + png_uint_32(i));
    encode_frames(window.image(), ways, memory, frames.get(), count, pool);
    for (std::size_t i = 0; i < count; ++i) {
      const frame_encoding& frame = frames[i];
      if (frame.failure != failure_line::none) return say_failure(frame.failure);
      if (!write_chunk(writer, output, chunk_type::fcTL,
                       build_frame_control(control_of(frame.region, delay, sequence))) ||
          !write_frame_data(writer, output, frame.encoded, sequence))
        return false;
    }
    first += png_uint_32(count);
  }
  if (!png_guarded(writer, [&] { png_write_end(writer, nullptr); })) return png_write_failed(output);
  return true;
}

}  // namespace vostrel
