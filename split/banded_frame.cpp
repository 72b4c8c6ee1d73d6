#include "split/frame_sink.h"

#include "encoder/trailer_chunks.h"
#include "os/messages.h"
#include "png/row_bits.h"
#include "split/frame_writer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

namespace vostrel {

namespace {

// Frame `index`'s part of `count` strip rows, into rows of its own.
void cut_frame_rows(const split_job& job, std::uint32_t index, png_const_bytep strip_rows,
                    png_uint_32 count, png_bytep rows) {
  const row_cut cut = cut_of(job, index);
  for (png_uint_32 k = 0; k < count; ++k) {
    png_const_bytep row = strip_rows + std::size_t{k} * job.strip.row_bytes;
    png_bytep into = rows + std::size_t{k} * job.frame_row_bytes;
    if (cut.packed) extract_bits(into, row, cut.bit_offset, cut.row_bits);
    else std::memcpy(into, row + cut.bit_offset / 8, job.frame_row_bytes);
  }
}

// The libpng writer writes the chunks around the image data. A failed write
// is held until the frame ends; the frame takes no more rows then.
class banded_frame final : public frame_sink {
 public:
  banded_frame(split_job& job, const band_ways& ways, int bands_at_once)
      : job_(job), ways_(ways), bands_at_once_(bands_at_once) {}

  bool start(std::uint32_t frame_index) override {
    index = frame_index;
    progress("writing file %u, \"%s\"\n", unsigned(index), job_.frames.path(index).c_str());
    if (!output.open(job_.frames, index) || !create_frame_writer(writer_, job_.strip.memory))
      return false;
    write_failed = !write_frame_header(writer_, output, job_.strip, job_.strip.tag.frame_width,
                                       job_.strip.header.height,
                                       job_.header_texts, index == 0, &held);
    chunks_.emplace(writer_.writer, output, &held);
    encoder_.emplace(frame_layout(job_), *job_.pool, *chunks_, &ways_, bands_at_once_);
    return true;
  }

  // The rows go into the encoder's bands, each handed to the threads once full.
  bool take_rows(png_const_bytep strip_rows, png_uint_32 count) override {
    while (count > 0 && !write_failed) {
      if (band_ == nullptr) {
        band_ = encoder_->next_band(band_rows_);
        band_filled_ = 0;
        if (band_ == nullptr) {
          if (!chunks_->failed()) return false;
          write_failed = true;
          break;
        }
      }
      const png_uint_32 rows = std::min(count, band_rows_ - band_filled_);
      cut_frame_rows(job_, index, strip_rows, rows,
                     band_ + std::size_t{band_filled_} * job_.frame_row_bytes);
      band_filled_ += rows;
      count -= rows;
      strip_rows += std::size_t{rows} * job_.strip.row_bytes;
      if (band_filled_ == band_rows_) {
        encoder_->submit();
        band_ = nullptr;
      }
    }
    return true;
  }

  // The encoder's bands are written as it goes: the frame's failure is told
  // once its last bands are.
  settled settle(bool last) override {
    if (!last) return settled::later;
    if (!write_failed && !encoder_->finish()) {
      if (!chunks_->failed()) return settled::failed;
      write_failed = true;
    }
    encoder_.reset();
    return settled::told_now;
  }

  // The trailer after the last bands, as libpng writes it.
  bool end(const trailer_content& trailer) override {
    if (!end_with_trailer_chunks(writer_.writer, job_.strip.memory, trailer, output))
      return false;
    writer_.release();
    return output.finish(false);
  }

 private:
  split_job& job_;
  const band_ways& ways_;
  const int bands_at_once_;
  frame_writer writer_;
  std::optional<image_data_chunks> chunks_;
  std::optional<band_encoder> encoder_;
  png_bytep band_ = nullptr;  // being filled
  png_uint_32 band_rows_ = 0;
  png_uint_32 band_filled_ = 0;
};

}  // namespace

std::unique_ptr<frame_sink> make_banded_frame(split_job& job, const band_ways& ways,
                                              int bands_at_once) {
  return std::unique_ptr<frame_sink>(new (std::nothrow) banded_frame(job, ways, bands_at_once));
}

}  // namespace vostrel
