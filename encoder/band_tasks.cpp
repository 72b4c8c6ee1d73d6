// The work on a band on the threads: its probes, its filterings and its
// trials' deflates, each a task, and the choices made when the last of each ends.
#include "encoder/band_encoder.h"

#include "encoder/band_slot.h"
#include "encoder/row_filter.h"
#include "encoder/zopfli_deflate.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vostrel {

namespace {

// A band's deflate goes in steps of this much input.
constexpr std::size_t deflate_piece_bytes = std::size_t{128} << 10;
// deflate takes at most this much input or output in one call.
constexpr std::size_t deflate_step = std::size_t{1} << 30;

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

// The bands submitted so far, in order, into libpng's single stream.
void band_encoder::single_stream_task(void* data) {
  band_encoder& owner = *static_cast<band_encoder*>(data);
  single_stream& single = *owner.single_;
  for (;;) {
    std::uint64_t next = 0;
    {
      std::lock_guard<std::mutex> lock(owner.mutex_);
      if (single.deflated == single.submitted) {
        single.running = false;
        break;
      }
      next = single.deflated;
    }
    if (!owner.cancelled_.load() && !single.failed.load() &&
        !owner.deflate_single(owner.slots_[next]))
      single.failed = true;
    {
      std::lock_guard<std::mutex> lock(owner.mutex_);
      single.deflated = next + 1;
    }
    if (next + 1 == owner.band_count_) single.done = true;
  }
  --owner.outstanding_;
}

// One band's rows filtered libpng's way and deflated at its settings, a
// piece at a time, the stream's end after the last.
bool band_encoder::deflate_single(const slot& band) {
  single_stream& single = *single_;
  const std::size_t row_bytes = layout_.row_bytes, stride = row_bytes + 1;
  const std::size_t piece_rows = std::max<std::size_t>(1, probe_piece_bytes / stride);
  if (!single.open) {
    single.rows.reset(new (std::nothrow) png_byte[piece_rows * stride]);
    single.row_trial.reset(new (std::nothrow) png_byte[stride]);
    single.capacity = std::size_t{64} << 10;
    single.output.reset(new (std::nothrow) png_byte[single.capacity]);
    if (!single.rows || !single.row_trial || !single.output) return false;
    std::memset(&single.stream, 0, sizeof single.stream);
    single.open = deflateInit2(&single.stream, libpng_way_.level, Z_DEFLATED,
                               libpng_way_.window_bits, libpng_way_.mem_level,
                               libpng_way_.strategy) == Z_OK;
    if (!single.open) return false;
  }
  png_const_bytep prior = band.index == 0 ? zero_row_.get() : band.raw.get();
  png_const_bytep row = band.raw.get() + row_bytes;
  for (png_uint_32 k = 0; k < band.rows;) {
    std::size_t in_piece = 0;
    for (; in_piece < piece_rows && k < band.rows; ++in_piece, ++k, row += row_bytes) {
      filter_row_as(libpng_way_, pixel_bytes_, row, prior, row_bytes,
                    single.rows.get() + in_piece * stride, single.row_trial.get());
      prior = row;
    }
    const bool end = k == band.rows && band.index + 1 == band_count_;
    if (!deflate_band(single.stream, single.rows.get(), in_piece * stride,
                      end ? Z_FINISH : Z_NO_FLUSH, single.output, single.capacity, single.used, 0))
      return false;
  }
  return true;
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
  band.enter(band_stage::compressed);
}

// zopfli's trial, of the chosen trial's filtering, after every other trial:
// only the search's choice takes zopfli's time. The band goes in parts, each
// a task: their bytes depend on the band alone.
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
  t.output_length = SIZE_MAX;  // never chosen unless it was made
  band.trials_left = 1;
  const std::size_t count = zopfli_part_count(band.filtered_length, chosen.output_length);
  band.zopfli_input.reset(new (std::nothrow) png_byte[band.dictionary_length + band.filtered_length]);
  band.zopfli_pieces.reset(new (std::nothrow) zopfli_piece[count]);
  band.zopfli_parts.reset(new (std::nothrow) zopfli_bits[count]);
  if (!band.zopfli_input || !band.zopfli_pieces || !band.zopfli_parts) {
    t.failed = true;
    trial_ended(band);
    return;
  }
  std::memcpy(band.zopfli_input.get(), band.dictionary.get(), band.dictionary_length);
  std::memcpy(band.zopfli_input.get() + band.dictionary_length, band.filtered[t.filtering].get(),
              band.filtered_length);
  band.zopfli_piece_count = count;
  band.zopfli_part_length = (band.filtered_length + count - 1) / count;
  band.zopfli_pieces_left = count;
  band.zopfli_failed = false;
  outstanding_ += int(count);
  for (std::size_t i = 0; i < count; ++i) {
    band.zopfli_pieces[i].band = &band;
    band.zopfli_pieces[i].index = i;
    pool_.post({zopfli_task, &band.zopfli_pieces[i]});
  }
}

// One part of the band in one step, all the bytes before it as its window:
// zopfli cannot stop between steps as zlib can.
void band_encoder::zopfli_task(void* data) {
  zopfli_piece& piece = *static_cast<zopfli_piece*>(data);
  slot& band = *piece.band;
  band_encoder& owner = *band.owner;
  if (!owner.cancelled_.load() && !band.zopfli_failed.load()) {
    const std::size_t start = band.dictionary_length + piece.index * band.zopfli_part_length;
    const std::size_t end =
        std::min(start + band.zopfli_part_length, band.dictionary_length + band.filtered_length);
    const bool last = band.index + 1 == owner.band_count_ && piece.index + 1 == band.zopfli_piece_count;
    const int iterations = zopfli_iterations(std::uint64_t{owner.layout_.height} *
                                             (owner.layout_.row_bytes + 1));
    if (!zopfli_deflate_bits(band.zopfli_input.get(), start, end, last, iterations,
                             band.zopfli_parts[piece.index]))
      band.zopfli_failed = true;
  }
  if (--band.zopfli_pieces_left == 0) owner.join_zopfli(band);
  --owner.outstanding_;
}

// After the band's last part: the parts' bits one after another.
void band_encoder::join_zopfli(slot& band) {
  trial& t = band.trials[band.trial_count - 1];
  bool going = !cancelled_.load() && !band.zopfli_failed.load();
  if (going) {
    going = join_zopfli_bits(band.zopfli_parts.get(), band.zopfli_piece_count,
                             band.index + 1 == band_count_, header_bytes, trailer_bytes,
                             t.output, t.output_length);
    if (going) t.output_capacity = header_bytes + t.output_length + trailer_bytes;
  }
  if (!going) t.output_length = SIZE_MAX;
  t.failed = !going && !cancelled_.load();
  band.zopfli_input.reset();
  band.zopfli_pieces.reset();
  band.zopfli_parts.reset();
  trial_ended(band);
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
