#include "encoder/band_encoder.h"

#include "encoder/row_filter.h"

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

class libpng_planner final : public band_planner {
 public:
  explicit libpng_planner(const band_choice& choice) : choice_(choice) {}
  band_choice choose(std::uint64_t) const override { return choice_; }

 private:
  band_choice choice_;
};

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

struct band_encoder::slot {
  band_encoder* owner = nullptr;
  // Set by the caller's thread under the owner's lock while the slot is free.
  std::uint64_t index = 0;
  png_uint_32 rows = 0;
  band_choice choice;
  bool in_use = false;
  bool written = false;
  // Under the owner's lock.
  bool filter_done = false;
  bool deflate_started = false;
  std::atomic<bool> compressed{false};  // deflated, or failed
  std::atomic<bool> failed{false};
  std::atomic<bool> tail_taken{false};  // the next band has its dictionary

  std::unique_ptr<png_byte[]> raw;       // the row above, then the band's rows
  std::unique_ptr<png_byte[]> filtered;  // each row's filter byte and filtered bytes
  std::unique_ptr<png_byte[]> trial;     // a row under trial
  std::unique_ptr<png_byte[]> dictionary;
  std::unique_ptr<png_byte[]> output;  // room for the header, the band, the trailer
  std::size_t output_capacity = 0;
  std::size_t output_length = 0;  // deflated bytes, after the header's room
  std::size_t filtered_length = 0;
  std::size_t dictionary_length = 0;
  uLong adler = 1;
  // The deflate under way, between its steps.
  z_stream stream;
  bool stream_open = false;
  std::size_t deflated_input = 0;
  std::size_t output_used = 0;  // of `output`, the header's room included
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

band_encoder::band_encoder(const image_layout& layout, worker_pool& pool, image_data_sink& sink,
                           const band_planner* planner)
    : layout_(layout), pool_(pool), sink_(sink), planner_(planner) {
  first_choice_ = planner_ != nullptr ? planner_->choose(0) : libpng_choice(layout_);
  band_rows_ = rows_per_band(layout_.row_bytes, layout_.height);
  band_count_ = (std::uint64_t{layout_.height} + band_rows_ - 1) / band_rows_;
  slot_count_ = bands_in_flight(pool_);
  slots_.reset(new (std::nothrow) slot[std::size_t(slot_count_)]);
  zero_row_.reset(new (std::nothrow) png_byte[layout_.row_bytes]());
  if (!slots_ || !zero_row_) failed_ = start_failed_ = true;
  for (int i = 0; slots_ && i < slot_count_; ++i) slots_[i].owner = this;
}

band_encoder::~band_encoder() {
  cancelled_ = true;
  pool_.help_until([this] { return outstanding_.load() == 0; });
}

bool band_encoder::ready_to_write(const slot& band) const { return band.compressed.load(); }

bool band_encoder::write_band(slot& band) {
  if (band.failed.load()) {
    std::printf("malloc() failed\n");
    return false;
  }
  adler_ = band.index == 0 ? band.adler
                           : adler32_combine(adler_, band.adler, z_off_t(band.filtered_length));
  png_bytep data = band.output.get() + header_bytes;
  std::size_t length = band.output_length;
  if (band.index == 0) {
    data -= header_bytes;
    length += header_bytes;
    zlib_header(band.choice, data);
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

bool band_encoder::write_ready(bool wait) {
  while (next_write_ < next_fill_) {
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
    if (start_failed_) std::printf("malloc() failed\n");
    start_failed_ = false;
    return nullptr;
  }
  const std::uint64_t index = next_fill_;
  slot& band = slots_[index % std::uint64_t(slot_count_)];
  if (band.in_use) {
    // Every band before this slot's old one is written first, in order.
    while (next_write_ <= band.index)
      if (!write_ready(true)) return nullptr;
    pool_.help_until([&band] { return band.tail_taken.load(); });
  }
  const std::size_t row_bytes = layout_.row_bytes;
  if (!band.raw) {
    const std::size_t filtered_bytes = std::size_t{band_rows_} * (row_bytes + 1);
    band.raw.reset(new (std::nothrow) png_byte[(std::size_t{band_rows_} + 1) * row_bytes]);
    band.filtered.reset(new (std::nothrow) png_byte[filtered_bytes]);
    band.trial.reset(new (std::nothrow) png_byte[row_bytes + 1]);
    band.dictionary.reset(new (std::nothrow) png_byte[std::size_t{1} << first_choice_.window_bits]);
    band.output_capacity = header_bytes + compressBound(uLong(filtered_bytes)) + 64 + trailer_bytes;
    band.output.reset(new (std::nothrow) png_byte[band.output_capacity]);
    if (!band.raw || !band.filtered || !band.trial || !band.dictionary || !band.output) {
      band.raw.reset();
      failed_ = true;
      std::printf("malloc() failed\n");
      return nullptr;
    }
  }
  band_choice choice = planner_ != nullptr ? planner_->choose(index) : first_choice_;
  choice.window_bits = first_choice_.window_bits;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    band.index = index;
    band.rows = png_uint_32(std::min<std::uint64_t>(band_rows_, layout_.height - index * band_rows_));
    band.choice = choice;
    band.in_use = true;
    band.written = false;
    band.filter_done = false;
    band.deflate_started = false;
    band.compressed = false;
    band.failed = false;
    band.tail_taken = index + 1 == band_count_;
    band.output_length = 0;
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
  ++outstanding_;
  pool_.post({filter_task, &band});
  write_ready(false);
}

bool band_encoder::finish() {
  if (failed_) return false;
  return write_ready(true) && next_write_ == band_count_;
}

void band_encoder::filter_task(void* data) {
  slot& band = *static_cast<slot*>(data);
  band_encoder& owner = *band.owner;
  if (!owner.cancelled_.load()) {
    const image_layout& layout = owner.layout_;
    const std::size_t row_bytes = layout.row_bytes;
    const unsigned pixel_bytes = filter_pixel_bytes(layout.color_type, layout.bit_depth);
    png_const_bytep prior = band.index == 0 ? owner.zero_row_.get() : band.raw.get();
    png_const_bytep row = band.raw.get() + row_bytes;
    png_bytep out = band.filtered.get();
    for (png_uint_32 k = 0; k < band.rows; ++k, row += row_bytes, out += row_bytes + 1) {
      filter_row(band.choice.filters, pixel_bytes, row, prior, row_bytes, out, band.trial.get());
      prior = row;
    }
    band.filtered_length = std::size_t{band.rows} * (row_bytes + 1);
    band.adler = adler32_z(1, band.filtered.get(), band.filtered_length);
  }
  owner.band_filtered(band);
  --owner.outstanding_;
}

void band_encoder::band_filtered(slot& band) {
  std::lock_guard<std::mutex> lock(mutex_);
  band.filter_done = true;
  const std::uint64_t slots = std::uint64_t(slot_count_);
  slot* previous = band.index == 0 ? nullptr : &slots_[(band.index - 1) % slots];
  if (previous == nullptr || previous->filter_done) start_deflate(band, previous);
  slot& next = slots_[(band.index + 1) % slots];
  if (band.index + 1 < band_count_ && next.in_use && next.index == band.index + 1 &&
      next.filter_done && !next.deflate_started)
    start_deflate(next, &band);
}

// Under the lock: `previous` holds the band before, filtered.
void band_encoder::start_deflate(slot& band, slot* previous) {
  band.deflate_started = true;
  if (previous != nullptr) {
    const std::size_t window = std::size_t{1} << band.choice.window_bits;
    band.dictionary_length = std::min(window, previous->filtered_length);
    std::memcpy(band.dictionary.get(),
                previous->filtered.get() + previous->filtered_length - band.dictionary_length,
                band.dictionary_length);
    previous->tail_taken = true;
  }
  ++outstanding_;
  pool_.post({deflate_task, &band});
}

// One step of a band's deflate, then the rest queued anew: no task holds a
// thread for long, so the next band's reading finds threads free. The bytes
// do not depend on the steps: deflate's output is the same however its input
// arrives without a flush.
void band_encoder::deflate_task(void* data) {
  slot& band = *static_cast<slot*>(data);
  band_encoder& owner = *band.owner;
  const band_choice& choice = band.choice;
  bool going = !owner.cancelled_.load();
  if (going && !band.stream_open) {
    std::memset(&band.stream, 0, sizeof band.stream);
    going = deflateInit2(&band.stream, choice.level, Z_DEFLATED, -choice.window_bits,
                         choice.mem_level, choice.strategy) == Z_OK;
    band.stream_open = going;
    band.deflated_input = 0;
    band.output_used = header_bytes;
    going = going && (band.dictionary_length == 0 ||
                      deflateSetDictionary(&band.stream, band.dictionary.get(),
                                           uInt(band.dictionary_length)) == Z_OK);
  }
  bool done = !going;
  if (going) {
    const std::size_t piece = std::min(deflate_piece_bytes, band.filtered_length - band.deflated_input);
    const bool last_piece = band.deflated_input + piece == band.filtered_length;
    const int flush = !last_piece ? Z_NO_FLUSH
                      : band.index + 1 == owner.band_count_ ? Z_FINISH
                                                            : Z_SYNC_FLUSH;
    going = deflate_band(band.stream, band.filtered.get() + band.deflated_input, piece, flush,
                         band.output, band.output_capacity, band.output_used, trailer_bytes);
    band.deflated_input += piece;
    done = !going || last_piece;
  }
  if (!done) {
    owner.pool_.post({deflate_task, &band});
    return;
  }
  if (band.stream_open) deflateEnd(&band.stream);
  band.stream_open = false;
  band.output_length = band.output_used - header_bytes;
  band.failed = !going;
  band.compressed = true;
  --owner.outstanding_;
}

}  // namespace vostrel
