/*
 * Cuts an image into bands of rows, moves them through a ring of slots, and hands their deflated
 * bytes to the sink as one zlib stream. The caller alternates next_band and submit, then calls
 * finish; band i lives in slot i modulo the slot count, and the caller's thread alone moves
 * next_fill_, next_write_ and the running Adler-32. Pool tasks filter and deflate, and come back
 * through band_filtered, which under mutex_ starts whatever work that filtering was holding up. A
 * slot is filled again once its band is written and the next band has copied its tail. A task's
 * failure stays in the slot until the band's turn to be written.
 */
#include "encoder/band_encoder.h"

#include "encoder/band_slot.h"
#include "encoder/row_filter.h"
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

// The zlib header deflate writes for these settings.
void zlib_header(const band_choice& choice, png_bytep out) {
  // The bands are deflated raw, so the header has to be built here from the same settings. A
  // strategy of Z_HUFFMAN_ONLY or above counts as the fastest level, whatever the level says.
  const unsigned method = unsigned(Z_DEFLATED) | unsigned(choice.window_bits - 8) << 4;
  const unsigned level_flags = choice.strategy >= Z_HUFFMAN_ONLY || choice.level < 2 ? 0
                               : choice.level < 6                                    ? 1
                               : choice.level == 6                                   ? 2
                                                                                     : 3;
  unsigned header = method << 8 | level_flags << 6;
  // Makes the two bytes a multiple of 31, as zlib requires. The low five bits are still zero, so
  // adding up to 31 never carries into the level flags: window 15 and level 6 give 0x7880, which
  // leaves 3, so 28 is added and the bytes are 78 9C.
  header += 31 - header % 31;
  out[0] = png_byte(header >> 8);
  out[1] = png_byte(header);
}

}  // namespace

// Checked by the assertion in slot::enter. Stages without a case of their own follow the one
// numbered just before them, so the order of the enum's values matters here.
bool band_stage_follows(band_stage from, band_stage to) {
  using s = band_stage;
  switch (to) {
    case s::filling: return from == s::free || from == s::written;
    case s::probing: return from == s::submitted;
    case s::filtered: return from == s::submitted || from == s::probing;
    case s::free: return false;
    default: return from == band_stage(int(to) - 1);
  }
}

band_choice libpng_choice(const image_layout& layout) {
  band_choice choice;
  choice.filters =
      libpng_filters(layout.color_type, layout.bit_depth, layout.width, layout.height);
  choice.strategy = choice.filters == PNG_FILTER_NONE ? Z_DEFAULT_STRATEGY : Z_FILTERED;
  return choice;
}

// Rounds up to whole rows, and needs row_bytes above zero. Rows of 3000 bytes give 350 to a band,
// 1050000 bytes; a row longer than band_bytes is a band by itself.
png_uint_32 rows_per_band(std::size_t row_bytes, png_uint_32 height) {
  const std::size_t rows = (band_bytes + row_bytes - 1) / row_bytes;
  return rows < height ? png_uint_32(rows) : height;
}

png_uint_32 search_band_rows(std::size_t row_bytes, png_uint_32 height) {
  // Multiplied in 64 bits, as the product can pass 32 bits where size_t is that narrow.
  const std::uint64_t image_bytes = std::uint64_t{row_bytes} * height;
  if (image_bytes >= banded_image_bytes) return rows_per_band(row_bytes, height);
  // 800 rows of 2400 bytes are 1920000 bytes: an eighth is 240000, so 100 rows and eight bands. An
  // image of 512 KiB would get 64 KiB bands, so the floor raises them to 128 KiB and four bands
  // result.
  const std::size_t bytes = std::max<std::size_t>(
      search_band_floor,
      std::size_t((image_bytes + search_bands_of_small - 1) / search_bands_of_small));
  const std::size_t rows = (bytes + row_bytes - 1) / row_bytes;
  return rows < height ? png_uint_32(rows) : height;
}

bool uses_bands(const image_layout& layout) {
  return std::uint64_t{layout.row_bytes} * layout.height >= banded_image_bytes;
}

std::uint64_t band_encoder::band_memory(const image_layout& layout) {
  const png_uint_32 band_rows = rows_per_band(layout.row_bytes, layout.height);
  // The raw rows, the filtered rows and the output are each counted as a full band with its filter
  // bytes, plus 64 KiB.
  return 3 * std::uint64_t{band_rows} * (layout.row_bytes + 1) + (64 << 10);
}

band_encoder::band_encoder(const image_layout& layout, worker_pool& pool, image_data_sink& sink,
                           const band_ways* ways, int bands_at_once)
    : layout_(layout), pool_(pool), sink_(sink) {
  if (ways != nullptr) ways_ = *ways;
  libpng_way_ = libpng_choice(layout_);
  if (ways_.finals.empty()) ways_.finals.push_back(libpng_way_);
  // Lists longer than the slot's fixed arrays are cut at their end. The finals are cut first, so
  // the noisy ones get the places left and the subtraction cannot go below zero.
  ways_.probes.resize(std::min(ways_.probes.size(), max_probes));
  ways_.finals.resize(std::min(ways_.finals.size(), max_finals));
  ways_.noisy_finals.resize(std::min(ways_.noisy_finals.size(), max_finals - ways_.finals.size()));
  // One window for all ways: the stream has a single header, and the dictionary buffers are sized
  // by the first final's window.
  for (auto* list : {&ways_.probes, &ways_.finals, &ways_.noisy_finals})
    for (band_choice& choice : *list) choice.window_bits = ways_.finals[0].window_bits;
  libpng_way_.window_bits = ways_.finals[0].window_bits;
  pixel_bytes_ = unsigned(layout_.pixel_bits() + 7) / 8;  // the filters' distance
  // zopfli's parts share a band's work out as smaller bands would, and cost
  // less: bands of -O 3 stay whole.
  band_rows_ = ways_.probes.empty() || ways_.zopfli
                   ? rows_per_band(layout_.row_bytes, layout_.height)
                   : search_band_rows(layout_.row_bytes, layout_.height);
  // The last band takes the rows left over: 1000 rows at 350 a band make three bands, the last of
  // 300.
  band_count_ = (std::uint64_t{layout_.height} + band_rows_ - 1) / band_rows_;
  // A band's slot is free once the next band took its dictionary: two at least.
  slot_count_ = bands_at_once > 0 ? std::max(bands_at_once, 2) : bands_in_flight(pool_);
  // While holding_ is set write_ready writes nothing, so no slot comes free before finish. That is
  // why the slots are raised to the number of bands.
  if (ways_.libpng_too && !ways_.probes.empty() && band_count_ > 1 &&
      std::uint64_t{layout_.row_bytes} * layout_.height < banded_image_bytes) {
    single_.reset(new (std::nothrow) single_stream);
    if (!single_) failed_ = start_failed_ = true;
    holding_ = true;
    slot_count_ = std::max(slot_count_, int(band_count_));
  }
  slots_.reset(new (std::nothrow) slot[std::size_t(slot_count_)]);
  // The parentheses zero the row: filters of the first row read it as the row above.
  zero_row_.reset(new (std::nothrow) png_byte[layout_.row_bytes]());
  if (!slots_ || !zero_row_) failed_ = start_failed_ = true;
  // Tasks are given one pointer, so probes and trials must find their slot, and the slot its
  // encoder, by themselves.
  for (int i = 0; slots_ && i < slot_count_; ++i) {
    slot& band = slots_[i];
    band.owner = this;
    for (probe& p : band.probes) p.band = &band;
    for (trial& t : band.trials) t.band = &band;
  }
}

band_encoder::~band_encoder() {
  // Tasks already queued still run, skip their work and count themselves out. The slots they point
  // into must outlive them, hence the wait.
  cancelled_ = true;
  pool_.help_until([this] { return outstanding_.load() == 0; });
}

// A failed band gets here too; write_band looks at its failure before touching the output.
bool band_encoder::ready_to_write(const slot& band) const {
  return band.reached(band_stage::compressed);
}

bool band_encoder::write_band(slot& band) {
  if (band.failed.load()) {
    say_failure(failure_line::malloc_failed);
    return false;
  }
  trial& chosen = band.trials[band.chosen];
  // Each kept filtering has other bytes and so its own checksum; the one belonging to the written
  // trial must be used.
  const uLong band_adler = band.adler[chosen.filtering];
  // Each band's sum starts from 1 by itself, and combining needs the length of the later part, so
  // bands must pass here in order.
  adler_ = band.index == 0 ? band_adler
                           : adler32_combine(adler_, band_adler, z_off_t(band.filtered_length));
  png_bytep data = chosen.output.get() + header_bytes;
  std::size_t length = chosen.output_length;
  if (band.index == 0) {
    // The deflated bytes were placed after two spare bytes, so the header goes in front without
    // moving them.
    data -= header_bytes;
    length += header_bytes;
    zlib_header(chosen.choice, data);
  }
  if (band.index + 1 == band_count_) {
    // Most significant byte first, as zlib stores it. The length already includes the header if
    // this is the first band as well, so the trailer lands right after the data.
    for (int k = 0; k < 4; ++k) data[length + k] = png_byte(adler_ >> (24 - 8 * k));
    length += trailer_bytes;
  }
  for (std::size_t done = 0; done < length;) {
    const std::size_t step = std::min(image_data_chunk_bytes, length - done);
    if (!sink_.write_image_data(data + done, step)) return false;
    done += step;
  }
  band.enter(band_stage::written);
  return true;
}

bool band_encoder::write_ready(bool wait, std::uint64_t until) {
  if (holding_) return true;
  // next_fill_ is the band being filled or not yet begun, so writing stops before it.
  while (next_write_ < std::min(until, next_fill_)) {
    slot& band = slots_[next_write_ % std::uint64_t(slot_count_)];
    if (!ready_to_write(band)) {
      // Later bands may be ready already, but the stream's order makes them wait behind this one.
      if (!wait) return true;
      pool_.help_until([this, &band] { return ready_to_write(band); });
    }
    if (!write_band(band)) {
      // Lasting: next_band and finish give up from here on.
      failed_ = true;
      return false;
    }
    ++next_write_;
  }
  return true;
}

png_bytep band_encoder::next_band(png_uint_32& count) {
  if (failed_) {
    // A failed constructor could not report; the message comes with the first request for rows,
    // and once.
    if (start_failed_) say_failure(failure_line::malloc_failed);
    start_failed_ = false;
    return nullptr;
  }
  const std::uint64_t index = next_fill_;
  slot& band = slots_[index % std::uint64_t(slot_count_)];
  // The slot has been used before and still carries its old band's index.
  if (band.reached(band_stage::filling)) {
    // The slot's old band is written first, and every band before it, in
    // order; those after it go on meanwhile.
    if (!write_ready(true, band.index + 1)) return nullptr;
    // Written is not enough: the next band may still have to copy this one's filtered tail, which
    // refilling would overwrite.
    pool_.help_until([&band] { return band.tail_taken.load(); });
  }
  const std::size_t row_bytes = layout_.row_bytes;
  // Allocated at a slot's first use and kept for later bands, at the size of a full band so that a
  // shorter last one fits. raw stands for the whole set, so it is dropped again if any of the
  // others is missing.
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
    // band_filtered, for the band before, compares this slot's index and stage under the same
    // lock. Both must change together, or it could take the slot's old band for the new one.
    std::lock_guard<std::mutex> lock(mutex_);
    band.index = index;
    band.rows = png_uint_32(std::min<std::uint64_t>(band_rows_, layout_.height - index * band_rows_));
    // The way used without probes; with them, keep_filterings replaces it before the band is
    // filtered.
    band.filtering[0] = ways_.finals[0];
    band.filterings = 1;
    band.trial_count = 0;
    band.chosen = 0;
    band.enter(band_stage::filling);
    band.failed = false;
    // No band follows the last, so nobody will come for its tail.
    band.tail_taken = index + 1 == band_count_;
    band.noisy = false;
    band.dictionary_length = 0;
  }
  if (index > 0) {
    const slot& previous = slots_[(index - 1) % std::uint64_t(slot_count_)];
    // Rows start one row into raw, so the offset of previous.rows rows is its last row. The raw
    // row is copied, not a filtered one, so filtering need not wait for the band before. Band 0
    // leaves this row unset and uses zero_row_ instead.
    std::memcpy(band.raw.get(), previous.raw.get() + std::size_t{previous.rows} * row_bytes,
                row_bytes);
  }
  count = band.rows;
  return band.raw.get() + row_bytes;
}

void band_encoder::submit() {
  slot& band = slots_[next_fill_ % std::uint64_t(slot_count_)];
  // Counted before write_ready below, which then sees this band as one it may write.
  ++next_fill_;
  if (ways_.probes.empty()) {
    band.enter(band_stage::submitted);
    // Raised before posting, here and wherever tasks are queued, so the destructor never sees zero
    // with a task still to run.
    ++outstanding_;
    pool_.post({filter_task, &band});
  } else {
    // The probes start once the band before is filtered: its bytes prime them.
    std::lock_guard<std::mutex> lock(mutex_);
    band.enter(band_stage::submitted);
    slot* previous =
        band.index == 0 ? nullptr : &slots_[(band.index - 1) % std::uint64_t(slot_count_)];
    // Either this call or the previous band's band_filtered starts the probes. The lock makes one
    // of them, and not both, see the band submitted and its predecessor filtered.
    if (previous == nullptr || previous->reached(band_stage::filtered)) start_probes(band, previous);
  }
  if (single_) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++single_->submitted;
    // One task at a time feeds the single stream, which keeps its bands in order. A running task
    // picks up the raised count by itself.
    if (!single_->running) {
      single_->running = true;
      ++outstanding_;
      pool_.post({single_stream_task, this});
    }
  }
  write_ready(false);
}

// Under the lock: `previous`, the band before, is filtered its one way; its
// last bytes become the band's dictionary, and its slot may be filled anew.
void band_encoder::take_dictionary(slot& band, slot& previous) {
  const std::size_t window = std::size_t{1} << ways_.finals[0].window_bits;
  // A band shorter than the window gives all it has. With a 32 KiB window, 1050350 filtered bytes
  // give those from 1017582 on. The first filtering is the right one, as a band with a successor
  // keeps no other.
  band.dictionary_length = std::min(window, previous.filtered_length);
  std::memcpy(band.dictionary.get(),
              previous.filtered[0].get() + previous.filtered_length - band.dictionary_length,
              band.dictionary_length);
  // Set after the copy, since the caller's thread may refill the slot as soon as it sees this.
  previous.tail_taken = true;
}

// Under the lock: the band's probes, after its dictionary. The next band's
// probes wait for them and its filtering: they go before the deflates queued.
void band_encoder::start_probes(slot& band, slot* previous) {
  band.enter(band_stage::probing);
  if (previous != nullptr) take_dictionary(band, *previous);
  // Set before the first post: a probe may end while others are still being queued, and the one
  // that brings this to zero starts the filtering.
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
  const bool single = holding_ && next_fill_ == band_count_;
  // Cleared first, or write_ready below would return without writing.
  holding_ = false;
  if (single) {
    const auto compressed = [this] {
      // Held bands have a slot each, so the band number is the slot number.
      for (std::uint64_t i = 0; i < next_fill_; ++i)
        if (!slots_[i].reached(band_stage::compressed)) return false;
      return true;
    };
    pool_.help_until([&] { return single_->done.load() && compressed(); });
    // The file's bytes either way: each band goes out in chunks of its own.
    const auto in_chunks = [](std::size_t length) {
      // A PNG chunk adds 12 bytes of length, type and CRC: 300000 bytes need two chunks and count
      // as 300024.
      return length + 12 * ((length + image_data_chunk_bytes - 1) / image_data_chunk_bytes);
    };
    std::size_t banded = 0;
    bool failed = single_->failed.load();
    for (std::uint64_t i = 0; i < band_count_; ++i) {
      failed = failed || slots_[i].failed.load();
      // The trial's length leaves out the header and trailer, while the single stream's own length
      // includes them.
      banded += in_chunks(slots_[i].trials[slots_[i].chosen].output_length +
                          (i == 0 ? header_bytes : 0) + (i + 1 == band_count_ ? trailer_bytes : 0));
    }
    // The bands win a tie. They also go out when the single stream failed; when a band failed,
    // write_ready reports it.
    if (!failed && in_chunks(single_->used) < banded) return write_single_stream();
  }
  return write_ready(true) && next_write_ == band_count_;
}

// libpng's single stream instead of the bands, all of them held.
bool band_encoder::write_single_stream() {
  for (std::size_t done = 0; done < single_->used;) {
    const std::size_t step = std::min(image_data_chunk_bytes, single_->used - done);
    if (!sink_.write_image_data(single_->output.get() + done, step)) {
      failed_ = true;
      return false;
    }
    done += step;
  }
  // Leaves the slots and counter as if the bands had been written one by one.
  for (std::uint64_t i = 0; i < band_count_; ++i) slots_[i].enter(band_stage::written);
  next_write_ = band_count_;
  return true;
}

void band_encoder::band_filtered(slot& band) {
  std::lock_guard<std::mutex> lock(mutex_);
  band.enter(band_stage::filtered);
  const std::uint64_t slots = std::uint64_t(slot_count_);
  slot* previous = band.index == 0 ? nullptr : &slots_[(band.index - 1) % slots];
  slot& next = slots_[(band.index + 1) % slots];
  // The next slot may still hold a band from an earlier round; with two slots it is the previous
  // band's slot. The index tells them apart.
  const bool next_here = band.index + 1 < band_count_ && next.reached(band_stage::filling) &&
                         next.index == band.index + 1;
  if (!ways_.probes.empty()) {
    // The band took its dictionary before its probes.
    start_deflate(band, nullptr);
    // If the next band is still being filled, its submit starts the probes instead.
    if (next_here && next.stage.load() == band_stage::submitted) start_probes(next, &band);
    return;
  }
  // Without probes bands may be filtered out of order. If band 3 is done before band 2, it stays
  // at filtered until band 2 arrives and starts both. Entering deflating keeps a band from being
  // started twice.
  if (previous == nullptr || previous->reached(band_stage::filtered)) start_deflate(band, previous);
  if (next_here && next.stage.load() == band_stage::filtered) start_deflate(next, &band);
}

// Under the lock: `previous`, when not null, holds the band before, filtered
// its one way, whose bytes the band has not yet taken. Starts a trial for
// every kept filtering and final's settings, and libpng's own where asked.
void band_encoder::start_deflate(slot& band, slot* previous) {
  band.enter(band_stage::deflating);
  if (previous != nullptr) take_dictionary(band, *previous);
  std::size_t count = 0;
  const auto add = [&](const band_choice& settings, std::size_t f) {
    trial& t = band.trials[count++];
    t.choice = settings;
    // The final supplies the zlib settings alone; the filtering is the one the rows already have.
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
    // At most three finals and this one for each of two filterings: eight trials, leaving the
    // array's ninth for zopfli.
    if (ways_.libpng_too && same_filtering(band.filtering[f], libpng_way_)) add(libpng_way_, f);
  }
  band.trial_count = count;
  // Both counts are complete before any trial is queued, because the trial that brings trials_left
  // to zero chooses among all of them.
  band.trials_left = count;
  outstanding_ += int(count);
  for (std::size_t i = 0; i < count; ++i) pool_.post({deflate_task, &band.trials[i]});
}

}  // namespace vostrel
