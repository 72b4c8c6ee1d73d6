#include "encoder/band_encoder.h"

#include "encoder/row_filter.h"
#include "encoder/zopfli_deflate.h"
#include "os/failures.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

namespace vostrel {

namespace {

// The image data goes out in chunks of at most this many bytes.
constexpr std::size_t image_data_chunk_bytes = std::size_t{256} << 10;
// Room for the stream's header before the first band and its Adler-32 after the last.
constexpr std::size_t header_bytes = 2, trailer_bytes = 4;
// A band's deflate goes in steps of this much input.
constexpr std::size_t deflate_piece_bytes = std::size_t{128} << 10;
// deflate takes at most this much input or output in one call.
constexpr std::size_t deflate_step = std::size_t{1} << 30;

// The zlib header deflate writes for these settings.
void zlib_header(const band_choice& choice, png_bytep out) {
  const unsigned method = unsigned(Z_DEFLATED) | unsigned(choice.window_bits - 8) << 4;
  const unsigned level_flags = choice.strategy >= Z_HUFFMAN_ONLY || choice.level < 2 ? 0
                               : choice.level < 6                                    ? 1
                               : choice.level == 6                                   ? 2
                                                                                     : 3;
  unsigned header = method << 8 | level_flags << 6;
  header += 31 - header % 31;
  out[0] = png_byte(header >> 8);
  out[1] = png_byte(header);
}

// Deflates `length` bytes of `in` into `out` from `out_used` on, growing `out`
// as needed; false when there is no memory.
bool deflate_band(z_stream& stream, png_const_bytep in, std::size_t length, int flush,
                  std::unique_ptr<png_byte[]>& out, std::size_t& capacity, std::size_t& used,
                  std::size_t reserve) {
  std::size_t given = 0;
  for (;;) {
    if (stream.avail_in == 0 && given < length) {
      const std::size_t step = std::min(deflate_step, length - given);
      stream.next_in = const_cast<png_bytep>(in + given);
      stream.avail_in = uInt(step);
      given += step;
    }
    if (capacity - reserve == used) {
      const std::size_t grown = capacity + capacity / 2 + 4096;
      std::unique_ptr<png_byte[]> larger(new (std::nothrow) png_byte[grown]);
      if (!larger) return false;
      std::memcpy(larger.get(), out.get(), used);
      out = std::move(larger);
      capacity = grown;
    }
    const std::size_t room = std::min(deflate_step, capacity - reserve - used);
    stream.next_out = out.get() + used;
    stream.avail_out = uInt(room);
    const bool all_given = given == length && stream.avail_in == 0;
    const int result = deflate(&stream, all_given ? flush : Z_NO_FLUSH);
    used += room - stream.avail_out;
    if (result == Z_STREAM_ERROR) return false;
    if (!all_given) continue;
    if (flush == Z_FINISH ? result == Z_STREAM_END : stream.avail_out != 0) return true;
  }
}

}  // namespace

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

struct band_encoder::slot {
  band_encoder* owner = nullptr;
  // Set by the caller's thread under the owner's lock while the slot is free.
  std::uint64_t index = 0;
  png_uint_32 rows = 0;
  bool in_use = false;
  bool written = false;
  // Under the owner's lock.
  bool filter_done = false;
  bool deflate_started = false;
  std::atomic<bool> compressed{false};  // deflated, or failed
  std::atomic<bool> failed{false};
  std::atomic<bool> tail_taken{false};  // the next band has its dictionary
  // Under the owner's lock, with probes: the band is filled, and its probes
  // are under way (they wait for the band before to be filtered).
  bool submitted = false;
  bool probes_started = false;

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
};

band_choice libpng_choice(const image_layout& layout) {
  band_choice choice;
  choice.filters =
      libpng_filters(layout.color_type, layout.bit_depth, layout.width, layout.height);
  choice.strategy = choice.filters == PNG_FILTER_NONE ? Z_DEFAULT_STRATEGY : Z_FILTERED;
  return choice;
}

png_uint_32 rows_per_band(std::size_t row_bytes, png_uint_32 height) {
  const std::size_t rows = (band_bytes + row_bytes - 1) / row_bytes;
  return rows < height ? png_uint_32(rows) : height;
}

bool uses_bands(const image_layout& layout) {
  return std::uint64_t{layout.row_bytes} * layout.height >= banded_image_bytes;
}

std::uint64_t band_encoder::band_memory(const image_layout& layout) {
  const png_uint_32 band_rows = rows_per_band(layout.row_bytes, layout.height);
  return 3 * std::uint64_t{band_rows} * (layout.row_bytes + 1) + (64 << 10);
}

band_encoder::band_encoder(const image_layout& layout, worker_pool& pool, image_data_sink& sink,
                           const band_ways* ways, int bands_at_once)
    : layout_(layout), pool_(pool), sink_(sink) {
  if (ways != nullptr) ways_ = *ways;
  libpng_way_ = libpng_choice(layout_);
  if (ways_.finals.empty()) ways_.finals.push_back(libpng_way_);
  ways_.probes.resize(std::min(ways_.probes.size(), max_probes));
  ways_.finals.resize(std::min(ways_.finals.size(), max_finals));
  ways_.noisy_finals.resize(std::min(ways_.noisy_finals.size(), max_finals - ways_.finals.size()));
  for (auto* list : {&ways_.probes, &ways_.finals, &ways_.noisy_finals})
    for (band_choice& choice : *list) choice.window_bits = ways_.finals[0].window_bits;
  libpng_way_.window_bits = ways_.finals[0].window_bits;
  pixel_bytes_ = unsigned(layout_.pixel_bits() + 7) / 8;  // the filters' distance
  band_rows_ = rows_per_band(layout_.row_bytes, layout_.height);
  band_count_ = (std::uint64_t{layout_.height} + band_rows_ - 1) / band_rows_;
  // A band's slot is free once the next band took its dictionary: two at least.
  slot_count_ = bands_at_once > 0 ? std::max(bands_at_once, 2) : bands_in_flight(pool_);
  slots_.reset(new (std::nothrow) slot[std::size_t(slot_count_)]);
  zero_row_.reset(new (std::nothrow) png_byte[layout_.row_bytes]());
  if (!slots_ || !zero_row_) failed_ = start_failed_ = true;
  for (int i = 0; slots_ && i < slot_count_; ++i) {
    slot& band = slots_[i];
    band.owner = this;
    for (probe& p : band.probes) p.band = &band;
    for (trial& t : band.trials) t.band = &band;
  }
}

band_encoder::~band_encoder() {
  cancelled_ = true;
  pool_.help_until([this] { return outstanding_.load() == 0; });
}

bool band_encoder::ready_to_write(const slot& band) const { return band.compressed.load(); }

bool band_encoder::write_band(slot& band) {
  if (band.failed.load()) {
    say_failure(failure_line::malloc_failed);
    return false;
  }
  trial& chosen = band.trials[band.chosen];
  const uLong band_adler = band.adler[chosen.filtering];
  adler_ = band.index == 0 ? band_adler
                           : adler32_combine(adler_, band_adler, z_off_t(band.filtered_length));
  png_bytep data = chosen.output.get() + header_bytes;
  std::size_t length = chosen.output_length;
  if (band.index == 0) {
    data -= header_bytes;
    length += header_bytes;
    zlib_header(chosen.choice, data);
  }
  if (band.index + 1 == band_count_) {
    for (int k = 0; k < 4; ++k) data[length + k] = png_byte(adler_ >> (24 - 8 * k));
    length += trailer_bytes;
  }
  for (std::size_t done = 0; done < length;) {
    const std::size_t step = std::min(image_data_chunk_bytes, length - done);
    if (!sink_.write_image_data(data + done, step)) return false;
    done += step;
  }
  band.written = true;
  return true;
}

bool band_encoder::write_ready(bool wait, std::uint64_t until) {
  while (next_write_ < std::min(until, next_fill_)) {
    slot& band = slots_[next_write_ % std::uint64_t(slot_count_)];
    if (!ready_to_write(band)) {
      if (!wait) return true;
      pool_.help_until([&band] { return band.compressed.load(); });
    }
    if (!write_band(band)) {
      failed_ = true;
      return false;
    }
    ++next_write_;
  }
  return true;
}

png_bytep band_encoder::next_band(png_uint_32& count) {
  if (failed_) {
    if (start_failed_) say_failure(failure_line::malloc_failed);
    start_failed_ = false;
    return nullptr;
  }
  const std::uint64_t index = next_fill_;
  slot& band = slots_[index % std::uint64_t(slot_count_)];
  if (band.in_use) {
    // The slot's old band is written first, and every band before it, in
    // order; those after it go on meanwhile.
    if (!write_ready(true, band.index + 1)) return nullptr;
    pool_.help_until([&band] { return band.tail_taken.load(); });
  }
  const std::size_t row_bytes = layout_.row_bytes;
  if (!band.raw) {
    const std::size_t filtered_bytes = std::size_t{band_rows_} * (row_bytes + 1);
    band.raw.reset(new (std::nothrow) png_byte[(std::size_t{band_rows_} + 1) * row_bytes]);
    band.filtered[0].reset(new (std::nothrow) png_byte[filtered_bytes]);
    band.row_trial.reset(new (std::nothrow) png_byte[row_bytes + 1]);
    band.dictionary.reset(new (std::nothrow) png_byte[std::size_t{1} << ways_.finals[0].window_bits]);
    trial& first = band.trials[0];
    first.output_capacity = header_bytes + compressBound(uLong(filtered_bytes)) + 64 + trailer_bytes;
    first.output.reset(new (std::nothrow) png_byte[first.output_capacity]);
    if (!band.raw || !band.filtered[0] || !band.row_trial || !band.dictionary || !first.output) {
      band.raw.reset();
      failed_ = true;
      say_failure(failure_line::malloc_failed);
      return nullptr;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    band.index = index;
    band.rows = png_uint_32(std::min<std::uint64_t>(band_rows_, layout_.height - index * band_rows_));
    band.filtering[0] = ways_.finals[0];
    band.filterings = 1;
    band.trial_count = 0;
    band.chosen = 0;
    band.in_use = true;
    band.written = false;
    band.filter_done = false;
    band.deflate_started = false;
    band.compressed = false;
    band.failed = false;
    band.tail_taken = index + 1 == band_count_;
    band.noisy = false;
    band.submitted = false;
    band.probes_started = false;
    band.dictionary_length = 0;
  }
  if (index > 0) {
    const slot& previous = slots_[(index - 1) % std::uint64_t(slot_count_)];
    std::memcpy(band.raw.get(), previous.raw.get() + std::size_t{previous.rows} * row_bytes,
                row_bytes);
  }
  count = band.rows;
  return band.raw.get() + row_bytes;
}

void band_encoder::submit() {
  slot& band = slots_[next_fill_ % std::uint64_t(slot_count_)];
  ++next_fill_;
  if (ways_.probes.empty()) {
    ++outstanding_;
    pool_.post({filter_task, &band});
  } else {
    // The probes start once the band before is filtered: its bytes prime them.
    std::lock_guard<std::mutex> lock(mutex_);
    band.submitted = true;
    slot* previous =
        band.index == 0 ? nullptr : &slots_[(band.index - 1) % std::uint64_t(slot_count_)];
    if (previous == nullptr || previous->filter_done) start_probes(band, previous);
  }
  write_ready(false);
}

// Under the lock: `previous`, the band before, is filtered its one way; its
// last bytes become the band's dictionary, and its slot may be filled anew.
void band_encoder::take_dictionary(slot& band, slot& previous) {
  const std::size_t window = std::size_t{1} << ways_.finals[0].window_bits;
  band.dictionary_length = std::min(window, previous.filtered_length);
  std::memcpy(band.dictionary.get(),
              previous.filtered[0].get() + previous.filtered_length - band.dictionary_length,
              band.dictionary_length);
  previous.tail_taken = true;
}

// Under the lock: the band's probes, after its dictionary. The next band's
// probes wait for them and its filtering: they go before the deflates queued.
void band_encoder::start_probes(slot& band, slot* previous) {
  band.probes_started = true;
  if (previous != nullptr) take_dictionary(band, *previous);
  band.probes_left = ways_.probes.size();
  outstanding_ += int(ways_.probes.size());
  for (std::size_t p = 0; p < ways_.probes.size(); ++p) {
    band.probes[p].way = ways_.probes[p];
    band.probes[p].failed = false;
    pool_.post_first({probe_task, &band.probes[p]});
  }
}

bool band_encoder::finish() {
  if (failed_) return false;
  return write_ready(true) && next_write_ == band_count_;
}

namespace {

// Filters one row as `way` says.
void filter_row_as(const band_choice& way, unsigned pixel_bytes, png_const_bytep row,
                   png_const_bytep prior, std::size_t row_bytes, png_bytep out, png_bytep trial) {
  if (way.by_entropy) filter_row_by_entropy(pixel_bytes, row, prior, row_bytes, out, trial);
  else filter_row(way.filters, pixel_bytes, row, prior, row_bytes, out, trial);
}

// Counts the bytes deflate makes of what it is given, keeping none of them.
class deflated_size {
 public:
  ~deflated_size() {
    if (open_) deflateEnd(&stream_);
  }
  bool open(const band_choice& way, png_const_bytep dictionary, std::size_t dictionary_length) {
    std::memset(&stream_, 0, sizeof stream_);
    out_.reset(new (std::nothrow) png_byte[out_bytes]);
    open_ = out_ && deflateInit2(&stream_, way.level, Z_DEFLATED, -way.window_bits,
                                 way.mem_level, way.strategy) == Z_OK;
    return open_ && (dictionary_length == 0 ||
                     deflateSetDictionary(&stream_, dictionary, uInt(dictionary_length)) == Z_OK);
  }
  bool add(png_const_bytep bytes, std::size_t length, int flush) {
    stream_.next_in = const_cast<png_bytep>(bytes);
    stream_.avail_in = uInt(length);
    for (;;) {
      stream_.next_out = out_.get();
      stream_.avail_out = uInt(out_bytes);
      const int result = deflate(&stream_, flush);
      size_ += out_bytes - stream_.avail_out;
      if (result == Z_STREAM_ERROR) return false;
      if (flush == Z_FINISH ? result == Z_STREAM_END
                            : stream_.avail_in == 0 && stream_.avail_out != 0)
        return true;
    }
  }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t out_bytes = std::size_t{64} << 10;
  z_stream stream_;
  bool open_ = false;
  std::unique_ptr<png_byte[]> out_;
  std::size_t size_ = 0;
};

// Rows go to a probe's deflate in pieces of about this much.
constexpr std::size_t probe_piece_bytes = std::size_t{64} << 10;

}  // namespace

// A band's rows filtered and deflated in one probe's way, a piece at a time.
void band_encoder::probe_task(void* data) {
  probe& p = *static_cast<probe*>(data);
  slot& band = *p.band;
  band_encoder& owner = *band.owner;
  if (!owner.cancelled_.load() && !band.failed.load()) {
    const std::size_t row_bytes = owner.layout_.row_bytes;
    const std::size_t piece_rows = std::max<std::size_t>(1, probe_piece_bytes / (row_bytes + 1));
    const std::size_t rows_in_piece = std::min<std::size_t>(piece_rows, band.rows);
    std::unique_ptr<png_byte[]> piece(new (std::nothrow) png_byte[rows_in_piece * (row_bytes + 1)]);
    std::unique_ptr<png_byte[]> scratch(new (std::nothrow) png_byte[row_bytes + 1]);
    deflated_size deflated;
    p.failed = !piece || !scratch ||
               !deflated.open(p.way, band.dictionary.get(), band.dictionary_length);
    png_const_bytep prior = band.index == 0 ? owner.zero_row_.get() : band.raw.get();
    png_const_bytep row = band.raw.get() + row_bytes;
    for (png_uint_32 k = 0; !p.failed && k < band.rows;) {
      std::size_t in_piece = 0;
      for (; in_piece < rows_in_piece && k < band.rows; ++in_piece, ++k, row += row_bytes) {
        filter_row_as(p.way, owner.pixel_bytes_, row, prior, row_bytes,
                      piece.get() + in_piece * (row_bytes + 1), scratch.get());
        prior = row;
      }
      p.failed = !deflated.add(piece.get(), in_piece * (row_bytes + 1),
                               k == band.rows ? Z_FINISH : Z_NO_FLUSH);
    }
    p.size = deflated.size();
  }
  if (--band.probes_left == 0) {
    owner.keep_filterings(band);
    ++owner.outstanding_;
    owner.pool_.post_first({filter_task, &band});
  }
  --owner.outstanding_;
}

namespace {

bool same_filtering(const band_choice& a, const band_choice& b) {
  return a.by_entropy == b.by_entropy && (a.by_entropy || a.filters == b.filters);
}

}  // namespace

// After the last probe: the smallest probes' filterings, one for a band a
// dictionary comes from, two for the last (the second libpng's, with
// libpng_too).
void band_encoder::keep_filterings(slot& band) {
  const std::size_t count = ways_.probes.size();
  std::size_t order[max_probes] = {};
  for (std::size_t p = 0; p < count; ++p) {
    order[p] = p;
    if (band.probes[p].failed) band.failed = true;
  }
  // Probes of runs alone come out as their finals do, those of level 3
  // larger than level 9's: they tell noisy bands, and rank after the others.
  const auto runs = [&band](std::size_t p) { return band.probes[p].way.strategy == Z_RLE; };
  std::stable_sort(order, order + count, [&](std::size_t a, std::size_t b) {
    if (runs(a) != runs(b)) return runs(b);
    return band.probes[a].size < band.probes[b].size;
  });
  std::size_t least_runs = SIZE_MAX;
  for (std::size_t p = 0; p < count; ++p)
    if (runs(p)) least_runs = std::min(least_runs, band.probes[p].size);
  const std::size_t least = band.probes[order[0]].size;
  band.noisy = least_runs != SIZE_MAX && least_runs <= least + least / 8;
  if (ways_.libpng_too) {
    // libpng's filtering second, where it is not the first.
    const auto libpng = std::find_if(order + 1, order + count, [&](std::size_t p) {
      return same_filtering(band.probes[p].way, libpng_way_);
    });
    if (libpng != order + count && !same_filtering(band.probes[order[0]].way, libpng_way_))
      std::rotate(order + 1, libpng, libpng + 1);
  }
  const std::size_t kept =
      band.index + 1 == band_count_ ? std::min(count, last_band_filterings) : 1;
  for (std::size_t f = 0; f < kept; ++f) band.filtering[f] = band.probes[order[f]].way;
  band.filterings = kept;
}

// Filters the band's rows the kept way `f` into its own buffer.
bool band_encoder::filter_band(slot& band, std::size_t f) {
  const std::size_t row_bytes = layout_.row_bytes;
  band.filtered_length = std::size_t{band.rows} * (row_bytes + 1);
  if (!band.filtered[f]) {
    band.filtered[f].reset(new (std::nothrow) png_byte[std::size_t{band_rows_} * (row_bytes + 1)]);
    if (!band.filtered[f]) return false;
  }
  png_const_bytep prior = band.index == 0 ? zero_row_.get() : band.raw.get();
  png_const_bytep row = band.raw.get() + row_bytes;
  png_bytep out = band.filtered[f].get();
  for (png_uint_32 k = 0; k < band.rows; ++k, row += row_bytes, out += row_bytes + 1) {
    filter_row_as(band.filtering[f], pixel_bytes_, row, prior, row_bytes, out,
                  band.row_trial.get());
    prior = row;
  }
  band.adler[f] = adler32_z(1, band.filtered[f].get(), band.filtered_length);
  return true;
}

void band_encoder::filter_task(void* data) {
  slot& band = *static_cast<slot*>(data);
  band_encoder& owner = *band.owner;
  for (std::size_t f = 0; f < band.filterings; ++f)
    if (!owner.cancelled_.load() && !band.failed.load() && !owner.filter_band(band, f))
      band.failed = true;
  owner.band_filtered(band);
  --owner.outstanding_;
}

void band_encoder::band_filtered(slot& band) {
  std::lock_guard<std::mutex> lock(mutex_);
  band.filter_done = true;
  const std::uint64_t slots = std::uint64_t(slot_count_);
  slot* previous = band.index == 0 ? nullptr : &slots_[(band.index - 1) % slots];
  slot& next = slots_[(band.index + 1) % slots];
  const bool next_here = band.index + 1 < band_count_ && next.in_use && next.index == band.index + 1;
  if (!ways_.probes.empty()) {
    // The band took its dictionary before its probes.
    start_deflate(band, nullptr);
    if (next_here && next.submitted && !next.probes_started) start_probes(next, &band);
    return;
  }
  if (previous == nullptr || previous->filter_done) start_deflate(band, previous);
  if (next_here && next.filter_done && !next.deflate_started) start_deflate(next, &band);
}

// Under the lock: `previous`, when not null, holds the band before, filtered
// its one way, whose bytes the band has not yet taken. Starts a trial for
// every kept filtering and final's settings, and libpng's own where asked.
void band_encoder::start_deflate(slot& band, slot* previous) {
  band.deflate_started = true;
  if (previous != nullptr) take_dictionary(band, *previous);
  std::size_t count = 0;
  const auto add = [&](const band_choice& settings, std::size_t f) {
    trial& t = band.trials[count++];
    t.choice = settings;
    t.choice.filters = band.filtering[f].filters;
    t.choice.by_entropy = band.filtering[f].by_entropy;
    t.filtering = f;
    t.zopfli = false;
    t.failed = false;
  };
  for (std::size_t f = 0; f < band.filterings; ++f) {
    for (const band_choice& settings : ways_.finals) add(settings, f);
    if (band.noisy)
      for (const band_choice& settings : ways_.noisy_finals) add(settings, f);
    if (ways_.libpng_too && same_filtering(band.filtering[f], libpng_way_)) add(libpng_way_, f);
  }
  band.trial_count = count;
  band.trials_left = count;
  outstanding_ += int(count);
  for (std::size_t i = 0; i < count; ++i) pool_.post({deflate_task, &band.trials[i]});
}

// After each trial: the last one picks the smallest, the first of equals;
// with zopfli, once more after zopfli's trial.
void band_encoder::trial_ended(slot& band) {
  if (--band.trials_left != 0) return;
  std::size_t best = 0;
  for (std::size_t i = 0; i < band.trial_count; ++i) {
    if (band.trials[i].failed) band.failed = true;
    if (band.trials[i].output_length < band.trials[best].output_length) best = i;
  }
  band.chosen = best;
  if (ways_.zopfli && !band.trials[band.trial_count - 1].zopfli && !band.failed.load() &&
      !cancelled_.load()) {
    start_zopfli(band);
    return;
  }
  band.compressed = true;
}

// zopfli's trial, of the chosen trial's filtering, after every other trial:
// only the search's choice takes zopfli's time.
void band_encoder::start_zopfli(slot& band) {
  const trial& chosen = band.trials[band.chosen];
  trial& t = band.trials[band.trial_count++];
  t.choice = chosen.choice;
  // The stream's header says the strongest level, as zopfli's own does.
  t.choice.level = 9;
  t.choice.strategy = Z_DEFAULT_STRATEGY;
  t.filtering = chosen.filtering;
  t.zopfli = true;
  t.failed = false;
  band.trials_left = 1;
  ++outstanding_;
  pool_.post({zopfli_task, &t});
}

// zopfli's deflate of the band in one step, the band's dictionary before it
// as its window: zopfli cannot stop between steps as zlib can.
void band_encoder::zopfli_task(void* data) {
  trial& t = *static_cast<trial*>(data);
  slot& band = *t.band;
  band_encoder& owner = *band.owner;
  bool going = !owner.cancelled_.load() && !band.failed.load();
  std::unique_ptr<png_byte[]> window_and_band;
  if (going) {
    window_and_band.reset(new (std::nothrow) png_byte[band.dictionary_length + band.filtered_length]);
    going = bool(window_and_band);
  }
  if (going) {
    std::memcpy(window_and_band.get(), band.dictionary.get(), band.dictionary_length);
    std::memcpy(window_and_band.get() + band.dictionary_length, band.filtered[t.filtering].get(),
                band.filtered_length);
    going = zopfli_deflate_part(window_and_band.get(), band.dictionary_length,
                                band.dictionary_length + band.filtered_length,
                                band.index + 1 == owner.band_count_, header_bytes, trailer_bytes,
                                t.output, t.output_length);
    if (going) t.output_capacity = header_bytes + t.output_length + trailer_bytes;
  }
  // Never chosen unless it was made.
  if (!going) t.output_length = SIZE_MAX;
  t.failed = !going && !owner.cancelled_.load();
  owner.trial_ended(band);
  --owner.outstanding_;
}

// One step of a trial's deflate, then the rest queued anew: no task holds a
// thread for long, so the next band's reading finds threads free. The bytes
// do not depend on the steps: deflate's output is the same however its input
// arrives without a flush.
void band_encoder::deflate_task(void* data) {
  trial& t = *static_cast<trial*>(data);
  slot& band = *t.band;
  band_encoder& owner = *band.owner;
  const band_choice& choice = t.choice;
  bool going = !owner.cancelled_.load() && !band.failed.load();
  if (going && !t.output) {
    // The first trial's room fits any band; the others' grow as they need.
    t.output_capacity = header_bytes + band.filtered_length / 4 + 4096 + trailer_bytes;
    t.output.reset(new (std::nothrow) png_byte[t.output_capacity]);
    going = bool(t.output);
  }
  if (going && !t.stream_open) {
    std::memset(&t.stream, 0, sizeof t.stream);
    going = deflateInit2(&t.stream, choice.level, Z_DEFLATED, -choice.window_bits,
                         choice.mem_level, choice.strategy) == Z_OK;
    t.stream_open = going;
    t.deflated_input = 0;
    t.output_used = header_bytes;
    going = going && (band.dictionary_length == 0 ||
                      deflateSetDictionary(&t.stream, band.dictionary.get(),
                                           uInt(band.dictionary_length)) == Z_OK);
  }
  bool done = !going;
  if (going) {
    png_const_bytep filtered = band.filtered[t.filtering].get();
    const std::size_t piece = std::min(deflate_piece_bytes, band.filtered_length - t.deflated_input);
    const bool last_piece = t.deflated_input + piece == band.filtered_length;
    const int flush = !last_piece ? Z_NO_FLUSH
                      : band.index + 1 == owner.band_count_ ? Z_FINISH
                                                            : Z_SYNC_FLUSH;
    going = deflate_band(t.stream, filtered + t.deflated_input, piece, flush, t.output,
                         t.output_capacity, t.output_used, trailer_bytes);
    t.deflated_input += piece;
    done = !going || last_piece;
  }
  if (!done) {
    owner.pool_.post({deflate_task, &t});
    return;
  }
  if (t.stream_open) deflateEnd(&t.stream);
  t.stream_open = false;
  t.output_length = t.output_used - header_bytes;
  t.failed = !going && !owner.cancelled_.load();
  owner.trial_ended(band);
  --owner.outstanding_;
}

}  // namespace vostrel
