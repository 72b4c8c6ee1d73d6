// A band encoder's slots and the work on its bands, shared by the ordering
// of the bands (band_encoder.cpp) and the tasks run on the threads
// (band_tasks.cpp).
#pragma once

#include "encoder/band_encoder.h"
#include "encoder/zopfli_deflate.h"

#include <png.h>
#include <zlib.h>

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vostrel {

// Room for the stream's header before the first band and its Adler-32 after the last.
constexpr std::size_t header_bytes = 2, trailer_bytes = 4;

// A band's rows deflated fast in one probe's way: only the size is kept.
struct band_encoder::probe {
  slot* band = nullptr;
  band_choice way;
  std::size_t size = 0;
  bool failed = false;
};

// One of a band's kept filterings deflated with one final's zlib settings.
struct band_encoder::trial {
  slot* band = nullptr;
  band_choice choice;
  std::size_t filtering = 0;  // which of the band's filtered rows it deflates
  bool zopfli = false;  // deflated by zopfli; `choice` gives the stream's header
  bool failed = false;
  std::unique_ptr<png_byte[]> output;  // room for the header, the band, the trailer
  std::size_t output_capacity = 0;
  std::size_t output_length = 0;  // deflated bytes, after the header's room
  // The deflate under way, between its steps.
  z_stream stream;
  bool stream_open = false;
  std::size_t deflated_input = 0;
  std::size_t output_used = 0;  // of `output`, the header's room included
};

// One part of a band's zopfli trial, deflated on a thread of its own.
struct band_encoder::zopfli_piece {
  slot* band = nullptr;
  std::size_t index = 0;
};

struct band_encoder::slot {
  band_encoder* owner = nullptr;
  // Set by the caller's thread under the owner's lock while the slot is free.
  std::uint64_t index = 0;
  png_uint_32 rows = 0;
  // Changed by the caller's thread (filling, submitted, written), under the
  // owner's lock (probing, filtered, deflating) and by the last trial
  // (compressed); read anywhere.
  std::atomic<band_stage> stage{band_stage::free};
  std::atomic<bool> failed{false};
  // The next band has its dictionary: with the band written, the slot is free
  // to fill anew. Taken at any stage from filtered (with probes, the next
  // band's probes take it) on.
  std::atomic<bool> tail_taken{false};

  void enter(band_stage next) {
    assert(band_stage_follows(stage.load(), next));
    stage = next;
  }
  bool reached(band_stage at) const { return stage.load() >= at; }

  std::unique_ptr<png_byte[]> raw;  // the row above, then the band's rows
  // Each kept filtering's rows: each row's filter byte and filtered bytes.
  band_choice filtering[last_band_filterings];
  std::unique_ptr<png_byte[]> filtered[last_band_filterings];
  uLong adler[last_band_filterings] = {};
  std::size_t filterings = 1;
  std::unique_ptr<png_byte[]> row_trial;  // a row under trial
  std::unique_ptr<png_byte[]> dictionary;
  std::size_t filtered_length = 0;
  std::size_t dictionary_length = 0;

  probe probes[max_probes];
  std::atomic<std::size_t> probes_left{0};
  bool noisy = false;  // the noisy finals are tried too
  trial trials[last_band_filterings * (max_finals + 1) + 1];  // the last one zopfli's
  std::size_t trial_count = 0;
  std::atomic<std::size_t> trials_left{0};
  std::size_t chosen = 0;  // the trial written
  // zopfli's trial: the dictionary and then the kept rows it deflates, in
  // parts, each after all the bytes before it; joined after the last.
  std::unique_ptr<png_byte[]> zopfli_input;
  std::unique_ptr<zopfli_piece[]> zopfli_pieces;
  std::unique_ptr<zopfli_bits[]> zopfli_parts;
  std::size_t zopfli_piece_count = 0;
  std::size_t zopfli_part_length = 0;  // of each part but the last
  std::atomic<std::size_t> zopfli_pieces_left{0};
  std::atomic<bool> zopfli_failed{false};
};

// libpng's own stream of the whole image, at its settings, with its zlib
// header and Adler-32, deflated a band at a time in order as they come.
struct band_encoder::single_stream {
  ~single_stream() {
    if (open) deflateEnd(&stream);
  }
  z_stream stream;
  bool open = false;
  std::unique_ptr<png_byte[]> output;
  std::size_t capacity = 0;
  std::size_t used = 0;
  std::unique_ptr<png_byte[]> rows;  // a piece of filtered rows
  std::unique_ptr<png_byte[]> row_trial;
  // Under the owner's lock: the bands submitted, those deflated, and whether
  // a task deflates them.
  std::uint64_t submitted = 0;
  std::uint64_t deflated = 0;
  bool running = false;
  std::atomic<bool> done{false};  // the last band deflated, or given up
  std::atomic<bool> failed{false};
};

inline bool same_filtering(const band_choice& a, const band_choice& b) {
  return a.by_entropy == b.by_entropy && (a.by_entropy || a.filters == b.filters);
}

}  // namespace vostrel
