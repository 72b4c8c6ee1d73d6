#include "strip/row_conversion.h"

#include "encoder/levels.h"
#include "encoder/trailer_chunks.h"
#include "png/png_guard.h"
#include "png/png_outputs.h"
#include "png/png_reading.h"
#include "png/row_bits.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace vostrel {

namespace {

// Rows are converted, and surveyed, in pieces of about this many bytes on
// the run's threads; the pieces depend on the rows alone.
constexpr std::size_t row_piece_bytes = std::size_t{256} << 10;

}  // namespace

image_layout band_image(const pixel_format& format, const strip_layout& layout,
                        png_uint_32 height) {
  image_layout image;
  image.width = static_cast<png_uint_32>(layout.width);
  image.height = height;
  image.bit_depth = format.bit_depth;
  image.color_type = format.color_type;
  image.row_bytes = format.row_bytes_for(layout.width);
  return image;
}

std::size_t pieces_of(png_uint_32 count, std::size_t row_bytes) {
  const std::size_t rows_in_piece = std::max<std::size_t>(1, row_piece_bytes / row_bytes);
  return (std::size_t{count} + rows_in_piece - 1) / rows_in_piece;
}

namespace {

// How joined rows become the rows the band encoder takes: reduced, and
// samples one to a byte packed.
struct band_rows_from_joined {
  const reduction* reduced = nullptr;
  int pack_depth = 0;  // samples below 8 bits come one to a byte
  std::size_t width = 0;
  std::size_t joined_bytes = 0;
  std::size_t reduced_bytes = 0;
  // A reduced row to pack for each piece of a band.
  std::unique_ptr<png_byte[]> reduced_rows;

  bool direct() const { return reduced == nullptr && pack_depth == 0; }
  bool packs_reduced() const { return reduced != nullptr && pack_depth != 0; }

  // False when a pixel no longer fits the reduced format.
  bool convert_row(png_const_bytep joined, png_bytep row, png_bytep reduced_row) const {
    png_const_bytep samples = joined;
    if (reduced != nullptr) {
      png_bytep out = pack_depth != 0 ? reduced_row : row;
      if (!reduce_row(*reduced, joined, out, width)) return false;
      samples = out;
    }
    if (pack_depth != 0) pack_values(samples, width, pack_depth, row);
    return true;
  }

  // The rows of a band, piece by piece on the threads. False after the message.
  bool convert(worker_pool& pool, png_const_bytep joined, png_uint_32 count, png_bytep rows,
               std::size_t row_bytes) const {
    const std::size_t pieces = pieces_of(count, joined_bytes);
    std::atomic<bool> changed{false};
    run_on_threads(pool, pieces, [&](std::size_t piece) {
      png_bytep scratch = packs_reduced() ? reduced_rows.get() + piece * reduced_bytes : nullptr;
      const std::size_t end = count * (piece + 1) / pieces;
      for (std::size_t k = count * piece / pieces; k < end; ++k)
        if (!convert_row(joined + k * joined_bytes, rows + k * row_bytes, scratch)) changed = true;
    });
    if (changed) say_failure(failure_line::frame_changed);
    return !changed;
  }
};

}  // namespace

bool write_banded_rows(strip_writer_state& state, const pending_output& output, frame_set& set,
                       const strip_plan& plan, int level, worker_pool& pool,
                       png_const_bytep held, png_bytep whole_image) {
  const strip_layout& layout = plan.layout;
  const png_uint_32 height = png_uint_32(layout.height);
  const reduction& reduced = plan.reduced;
  const pixel_format& format = plan.written().format;
  const image_layout image = band_image(format, layout, height);
  image_data_chunks sink(state.writer, output);
  const band_ways ways = level_band_ways(level, image);
  // A band more in flight for each thread past the first: the reading runs
  // ahead of the deflates, so that the last bands start sooner and fewer
  // threads wait for them at the end. One thread keeps the encoder's own.
  band_encoder encoder(image, pool, sink, &ways,
                       band_encoder::bands_in_flight(pool) + pool.threads() - 1);
  const png_uint_32 band_rows = encoder.band_rows();
  band_rows_from_joined converter;
  converter.reduced = reduced.reduces ? &reduced : nullptr;
  converter.pack_depth = plan.one_byte_samples() ? format.bit_depth : 0;
  converter.width = layout.width;
  converter.joined_bytes = layout.row_bytes;
  converter.reduced_bytes = reduced.row_bytes;
  // Rows to convert are joined a part of a band at a time, of about a band's
  // bytes as joined: reduced or packed rows are narrower.
  const png_uint_32 part_rows =
      converter.direct() ? band_rows : std::min(band_rows, rows_per_band(layout.row_bytes, height));
  std::unique_ptr<png_byte[]> joined_part;
  if (!converter.direct() && held == nullptr)
    joined_part.reset(new (std::nothrow) png_byte[layout.row_bytes * part_rows]);
  if (converter.packs_reduced())
    converter.reduced_rows.reset(
        new (std::nothrow) png_byte[reduced.row_bytes * pieces_of(band_rows, layout.row_bytes)]);
  if ((!converter.direct() && held == nullptr && !joined_part) ||
      (converter.packs_reduced() && !converter.reduced_rows)) {
    say_failure(failure_line::malloc_failed);
    return false;
  }
  band_reader reader(pool, set, layout, plan.joined);
  image_rows joined_rows(reader, set, layout);
  if (held == nullptr && !joined_rows.allocate(std::max(band_rows, part_rows))) return false;
  // `count` rows from row `first` on, joined in `joined`, into the band's `rows`.
  const auto take = [&](png_const_bytep joined, png_uint_32 first, png_uint_32 count,
                        png_bytep rows) {
    if (whole_image != nullptr)
      std::memcpy(whole_image + std::size_t{first} * layout.row_bytes, joined,
                  std::size_t{count} * layout.row_bytes);
    if (converter.direct()) {
      if (rows != joined) std::memcpy(rows, joined, std::size_t{count} * layout.row_bytes);
      return true;
    }
    return converter.convert(pool, joined, count, rows, image.row_bytes);
  };
  for (png_uint_32 done = 0; done < height;) {
    png_uint_32 count = 0;
    png_bytep rows = encoder.next_band(count);
    if (rows == nullptr) return false;
    if (held != nullptr) {
      if (!take(held + std::size_t{done} * layout.row_bytes, done, count, rows)) return false;
    } else {
      for (png_uint_32 k = 0; k < count;) {
        const png_uint_32 part = converter.direct() ? count : std::min(part_rows, count - k);
        png_bytep row_part = rows + std::size_t{k} * image.row_bytes;
        png_bytep joined = converter.direct() ? row_part : joined_part.get();
        if (!joined_rows.next(part, joined) || !take(joined, done + k, part, row_part))
          return false;
        k += part;
      }
    }
    encoder.submit();
    done += count;
  }
  return encoder.finish();
}

bool write_rows(strip_writer_state& state, const pending_output& output, frame_set& set,
                const conversion& plan, const strip_layout& layout, worker_pool& pool, png_bytep whole_image) {
  png_structp strip_writer = state.writer;
  const std::size_t stride = layout.row_bytes;
  // One thread: the frames are read in order, as libpng takes the rows.
  pool_limit one_thread(pool, 1);
  band_reader reader(pool, set, layout, plan);
  return join_batches(reader, set, layout, whole_image, [&](png_bytep rows, png_uint_32 count) {
    if (!png_guarded(strip_writer, [&] {
          for (png_uint_32 k = 0; k < count; ++k) png_write_row(strip_writer, rows + k * stride);
        }))
      return png_write_failed(output);
    return true;
  });
}

}  // namespace vostrel
