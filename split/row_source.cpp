#include "split/row_source.h"

#include "os/messages.h"
#include "png/metadata.h"
#include "png/png_reading.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace vostrel {

bool read_split_trailer(split_job& job) {
  if (!read_strip_trailer(job.strip)) return false;
  take_split_trailer(job);
  return true;
}

void take_split_trailer(split_job& job) {
  const strip_reader& r = job.strip.rows();
  png_textp entries = nullptr;
  int count = 0;
  if (png_get_text(r.reader, r.trailer_info, &entries, &count) == 0) count = 0;
  add_carried_texts(job.trailer_texts, entries, count, job.strip.origin.c_str());
  job.trailer.texts = job.trailer_texts.data();
  job.trailer.text_count = int(job.trailer_texts.size());
  if (png_get_tIME(r.reader, r.trailer_info, &job.trailer.time) == 0) job.trailer.time = nullptr;
}

bool decoded_rows::decode(std::unique_ptr<png_byte[]>& image) {
  if (job_.strip.decoded) {
    // Decoded already, its trailer read, to find its tag.
    image = std::move(job_.strip.decoded);
    take_split_trailer(job_);
    job_.strip.source.close();
    image_ = image.get();
    return true;
  }
  if (!decode_strip_whole(job_.strip, image) || !read_split_trailer(job_)) return false;
  job_.strip.source.close();
  image_ = image.get();
  return true;
}

bool decoded_rows::give_rows(frame_queue& frames, bool) {
  if (!frames.take_rows(image_, job_.strip.header.height)) return false;
  frames.rows_given();
  return true;
}

bool pass_rows::prepare(int buffers) {
  const std::size_t stride = job_.strip.row_bytes;
  batch_ = rows_per_batch(stride, job_.strip.header.height);
  buffers_.reset(new (std::nothrow) png_byte[stride * batch_ * std::size_t(buffers)]);
  if (!buffers_) {
    say_failure(failure_line::malloc_failed);
    return false;
  }
  buffer_count_ = buffers;
  return true;
}

void pass_rows::into(png_bytep image) {
  image_ = image;
  batch_ = rows_per_batch(job_.strip.row_bytes, job_.strip.header.height);
}

bool pass_rows::begin_pass() { return passes_++ == 0 || begin_next_pass(job_.strip); }

png_bytep pass_rows::place(png_uint_32 row) const {
  const std::size_t stride = job_.strip.row_bytes;
  if (image_ != nullptr) return image_ + std::size_t{row} * stride;
  return buffers_.get() + std::size_t(row / batch_ % png_uint_32(buffer_count_)) * stride * batch_;
}

bool pass_rows::read(png_uint_32 row, png_uint_32 count, held_messages& held) {
  held.length = 0;
  return read_strip_rows_holding(job_.strip, place(row), job_.strip.row_bytes, count, held);
}

// Starts the pass's frames, each taking the first `count` rows as it starts
// when it may.
bool pass_rows::start(frame_queue& frames, png_uint_32 count) {
  for (std::uint32_t j = 0; j < members_; ++j) {
    const bool started = take_as_started && count > 0
                             ? frames.start_taking(first_ + j, place(0), count)
                             : frames.start(first_ + j);
    if (!started) return false;
  }
  return true;
}

// The frames write a batch while the next ones are read, each batch settled
// once its buffer is to be read into again (into the whole image: once the
// frames hold their most). A read failure is told after the writes of the
// rows before it, as one thread would have found them.
bool pass_rows::give_rows(frame_queue& frames, bool last) {
  const png_uint_32 height = job_.strip.header.height;
  const int unsettled_most = image_ != nullptr ? batches_taken_most - 1 : buffer_count_ - 1;
  int unsettled = 0;
  const auto settle_to = [&frames, &unsettled](int most) {
    for (; unsettled > most; --unsettled)
      if (!frames.settle()) return false;
    return true;
  };
  // Into the whole image, the first batch only as large as other threads
  // take: they start on it while the rest is read.
  const png_uint_32 first =
      image_ == nullptr ? batch_
                        : png_uint_32(std::min<std::uint64_t>(
                              batch_, (handed_out_bytes + job_.frame_row_bytes - 1) /
                                          std::max<std::size_t>(job_.frame_row_bytes, 1)));
  held_messages held;
  for (png_uint_32 done = 0; done < height;) {
    const png_uint_32 count = std::min(done == 0 ? first : batch_, height - done);
    if (!settle_to(unsettled_most)) return false;
    const bool read = this->read(done, count, held);
    if (done == 0 && !start(frames, read ? count : 0)) return false;
    if (!read) {
      if (!settle_to(0)) return false;
      print_held(held);
      return read_failed();
    }
    if (read_warnings) print_held(held);
    if (!(done == 0 && take_as_started) && !frames.take_rows(place(done), count)) return false;
    ++unsettled;
    done += count;
  }
  if (!settle_to(0)) return false;
  frames.rows_given();
  if (last && !read_split_trailer(job_)) return false;
  if (image_ != nullptr) job_.strip.source.close();
  return true;
}

}  // namespace vostrel
