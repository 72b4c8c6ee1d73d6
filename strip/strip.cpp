#include "strip/strip.h"

#include "animation/preview.h"
#include "os/messages.h"
#include "png/png_outputs.h"
#include "png/metadata.h"
#include "os/output_files.h"
#include "png/png_guard.h"
#include "png/png_reading.h"
#include "frames/animation_source.h"
#include "encoder/band_encoder.h"
#include "encoder/levels.h"
#include "encoder/trailer_chunks.h"
#include "strip/convert.h"
#include "strip/reduce.h"
#include "strip/side_file.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace vostrel {

void append_bits(png_bytep row, std::uint64_t bit_offset, png_const_bytep bits,
                 std::uint64_t bit_count) {
  png_bytep out = row + bit_offset / 8;
  const unsigned shift = bit_offset % 8;
  const std::size_t whole = bit_count / 8;
  const unsigned rest = bit_count % 8;
  const png_byte last = rest != 0 ? png_byte(bits[whole] & (0xFF00u >> rest)) : 0;
  if (shift == 0) {
    std::memcpy(out, bits, whole);
    if (rest != 0) out[whole] = last;
    return;
  }
  for (std::size_t k = 0; k < whole; ++k) {
    out[k] |= png_byte(bits[k] >> shift);
    out[k + 1] = png_byte(bits[k] << (8 - shift));
  }
  if (rest != 0) {
    out[whole] |= png_byte(last >> shift);
    if (rest + shift > 8) out[whole + 1] = png_byte(last << (8 - shift));
  }
}

namespace {

// The strip's writer and what belongs to it; released on every path.
struct strip_writer_state {
  png_structp strip_writer = nullptr;
  png_infop header_info = nullptr;
  png_infop trailer_info = nullptr;

  ~strip_writer_state() {
    if (strip_writer == nullptr) return;
    png_destroy_info_struct(strip_writer, &trailer_info);
    png_destroy_write_struct(&strip_writer, &header_info);
  }
};

// The byte lengths of a strip row; zero when the strip cannot be written.
struct strip_layout {
  std::uint64_t width = 0;
  std::uint64_t frame_row_bits = 0;
  std::size_t row_bytes = 0;
  bool packed = false;  // frame rows end inside a byte: join them bit by bit
};

// The bits a pixel takes in the joined rows.
int stored_pixel_bits(const conversion& plan) {
  // Remapped palette indices come one to a byte; the writer packs them.
  if (plan.remapped) return 8;
  const int channels = plan.format.color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                       : plan.format.color_type == PNG_COLOR_TYPE_RGB       ? 3
                       : plan.format.color_type == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                                                                              : 1;
  return plan.format.bit_depth * channels;
}

strip_layout plan_strip(const conversion& plan, int frame_count, png_uint_32 width) {
  strip_layout layout;
  layout.width = std::uint64_t{width} * std::uint64_t(frame_count);
  const std::uint64_t pixel_bits = std::uint64_t(stored_pixel_bits(plan));
  layout.frame_row_bits = std::uint64_t{width} * pixel_bits;
  layout.packed = layout.frame_row_bits % 8 != 0;
  const std::uint64_t row_bytes = (layout.width * pixel_bits + 7) / 8;
  // libpng adds a filter byte to every row it buffers.
  if (layout.width > PNG_UINT_31_MAX || row_bytes >= PNG_SIZE_MAX) return strip_layout{};
  layout.row_bytes = static_cast<std::size_t>(row_bytes);
  return layout;
}

// Turns a frame's palette indices, one to a byte, into the strip's.
void remap_indices(png_bytep rows, std::size_t stride, std::size_t width, png_uint_32 count,
                   const std::array<png_byte, 256>& remap) {
  for (png_uint_32 k = 0; k < count; ++k, rows += stride)
    for (std::size_t x = 0; x < width; ++x) rows[x] = remap[rows[x]];
}

// Reads the next `count` rows of every frame into `joined_rows`, one strip row
// after the other; `scratch` holds `count` frame rows. In the last batch each
// frame then delivers its trailing chunks, in frame order, and is released at
// once, so that the next frame's decoder can reuse its memory.
bool join_rows(frame_set& set, const strip_layout& layout, const conversion& plan,
               png_uint_32 count, png_bytep joined_rows, png_bytep scratch, bool last) {
  if (layout.packed) std::memset(joined_rows, 0, layout.row_bytes * count);
  std::size_t offset = 0;  // where frame i begins in a strip row
  for (int i = 0; i < set.count; ++i) {
    frame_input& frame = set.frames[i];
    if (!layout.packed) {
      if (!read_frame_rows(frame, joined_rows + offset, layout.row_bytes, count)) return false;
      if (plan.remapped)
        remap_indices(joined_rows + offset, layout.row_bytes, frame.row_bytes, count,
                      plan.remap_of(i));
    } else {
      if (!read_frame_rows(frame, scratch, frame.row_bytes, count)) return false;
      for (png_uint_32 k = 0; k < count; ++k)
        append_bits(joined_rows + k * layout.row_bytes, layout.frame_row_bits * i,
                    scratch + k * frame.row_bytes, layout.frame_row_bits);
    }
    offset += frame.row_bytes;
    if (last && !finish_frame(set, i)) return read_failed();
  }
  return true;
}

// One thread's share of a band: frames [first, end) read into their columns.
struct frame_group {
  frame_set* set = nullptr;
  const strip_layout* layout = nullptr;
  const conversion* plan = nullptr;
  int first = 0, end = 0;
  std::size_t offset = 0;  // where frame `first` begins in a strip row
  png_uint_32 count = 0;
  png_bytep joined_rows = nullptr;
  held_messages held;
  bool failed = false;
};

void read_group(frame_group& group) {
  std::size_t offset = group.offset;
  for (int i = group.first; i < group.end; ++i) {
    frame_input& frame = group.set->frames[i];
    if (!read_frame_rows_holding(frame, group.joined_rows + offset, group.layout->row_bytes,
                                 group.count, group.held)) {
      group.failed = true;
      break;
    }
    if (group.plan->remapped)
      remap_indices(group.joined_rows + offset, group.layout->row_bytes, frame.row_bytes,
                    group.count, group.plan->remap_of(i));
    offset += frame.row_bytes;
  }
}

// The frames' readers of a band on the run's threads at once, each group of
// frames in its own columns; libpng's lines come out afterwards in frame
// order, up to the first failure, as one thread would have printed them.
// Frames whose rows share bytes, frames that reopen their files, animations'
// frames, and the last band, where every frame ends with its trailer in turn,
// are read on one thread.
class band_reader {
 public:
  band_reader(worker_pool& pool, frame_set& set, const strip_layout& layout,
              const conversion& plan)
      : pool_(pool), set_(set), layout_(layout), plan_(plan) {
    // Frames that give their file back between batches reopen it, which may
    // fail with a message of its own, and an animation's frames share its
    // decoder: those sets are read in frame order.
    bool in_order = layout.packed;
    // Frames decoded whole already are only copied: no work worth a thread.
    int decoding = 0;
    for (int i = 0; i < set.count; ++i) {
      in_order = in_order || set.frames[i].transient || set.frames[i].animation != nullptr;
      decoding += set.frames[i].image ? 0 : 1;
    }
    const int wanted = in_order ? 1 : std::min(pool.threads(), decoding);
    if (wanted > 1) groups_.reset(new (std::nothrow) frame_group[std::size_t(wanted)]);
    group_count_ = groups_ ? wanted : 1;
  }

  bool read(png_uint_32 count, png_bytep joined_rows, png_bytep scratch, bool last) {
    if (group_count_ == 1 || last) return join_rows(set_, layout_, plan_, count, joined_rows, scratch, last);
    std::size_t offset = 0;
    for (int g = 0, first = 0; g < group_count_; ++g) {
      frame_group& group = groups_[g];
      const int end = int(std::int64_t{set_.count} * (g + 1) / group_count_);
      group.set = &set_;
      group.layout = &layout_;
      group.plan = &plan_;
      group.first = first;
      group.end = end;
      group.offset = offset;
      group.count = count;
      group.joined_rows = joined_rows;
      group.held.length = 0;
      group.failed = false;
      for (int i = first; i < end; ++i) offset += set_.frames[i].row_bytes;
      first = end;
    }
    // Only reading: the next band waits for the caller.
    run_on_threads(pool_, std::size_t(group_count_),
                   [this](std::size_t g) { read_group(groups_[g]); });
    for (int g = 0; g < group_count_; ++g) {
      print_held(groups_[g].held, !set_.quiet);
      if (groups_[g].failed) return read_failed();
    }
    return true;
  }

 private:
  worker_pool& pool_;
  frame_set& set_;
  const strip_layout& layout_;
  const conversion& plan_;
  std::unique_ptr<frame_group[]> groups_;
  int group_count_ = 1;
};

// The longest palette among the frames: the strip's palette is frame 0's,
// padded with black, so that every frame's indices stay within it.
int longest_palette(const frame_set& set) {
  int longest = 0;
  for (int i = 0; i < set.count; ++i) longest = std::max(longest, set.frames[i].palette_entries);
  return longest;
}

std::string frame_name(int index, const char* path) {
  return "frame " + std::to_string(index) + ", \"" + path + "\"";
}

// Frame 0's header texts, without entries the strip cannot or must not carry.
std::vector<png_text> frame0_texts(const frame_input& frame0) {
  png_textp entries = nullptr;
  int count = 0;
  if (png_get_text(frame0.reader, frame0.info, &entries, &count) == 0) count = 0;
  std::vector<png_text> carried;
  add_carried_texts(carried, entries, count, frame_name(0, frame0.path).c_str());
  return carried;
}

// What the strip's header section carries besides its header: frame 0's
// chunks, in the strip's format where the frames are converted, and texts.
struct strip_chunks final : header_chunks {
  const frame_input* frame0 = nullptr;
  const conversion* converted = nullptr;
  carry_choice carry;
  png_textp texts = nullptr;
  int text_count = 0;

  void set(png_structp writer, png_infop info) const override {
    carry_ancillary_chunks(frame0->reader, frame0->info, *frame0->source, writer, info, carry);
    if (converted != nullptr) set_converted_chunks(*frame0, *converted, writer, info, carry.origin);
    if (text_count > 0) png_set_text(writer, info, texts, text_count);
  }
};

strip_chunks chunks_of(const frame_set& set, const conversion& plan, const char* origin,
                       std::vector<png_text>& texts) {
  strip_chunks chunks;
  chunks.frame0 = &set.frames[0];
  chunks.converted = plan.needed ? &plan : nullptr;
  chunks.carry.palette_entries = plan.needed ? 0 : longest_palette(set);
  chunks.carry.leave_format_chunks = plan.needed;
  chunks.carry.origin = origin;
  chunks.texts = texts.data();
  chunks.text_count = int(texts.size());
  return chunks;
}

// What the strip's header section holds: frame 0's chunks in the strip's
// format, its texts and the format tag last.
struct header_section {
  const frame_set* set = nullptr;
  const conversion* plan = nullptr;
  bool one_byte_samples = false;
  png_uint_32 width = 0;
  std::vector<png_text> texts;
  char format_tag[256] = {};
  std::string origin;
  strip_chunks chunks;
};

void plan_header_section(header_section& section, const frame_set& set, const conversion& plan,
                         bool one_byte_samples, png_uint_32 strip_width, int duration) {
  const frame_input& frame0 = set.frames[0];
  const frame_header& h = set.reference_header;
  section.set = &set;
  section.plan = &plan;
  section.one_byte_samples = one_byte_samples;
  section.width = strip_width;
  section.texts = frame0_texts(frame0);
  std::snprintf(section.format_tag, sizeof section.format_tag, "Quenstra %d %d %d", duration,
                static_cast<int>(h.width), set.count);
  png_text tag;
  std::memset(&tag, 0, sizeof tag);
  tag.compression = PNG_TEXT_COMPRESSION_NONE;
  tag.key = const_cast<char*>(format_tag_keyword);
  tag.text = section.format_tag;
  tag.text_length = std::strlen(section.format_tag);
  section.texts.push_back(tag);
  section.origin = frame_name(0, frame0.path);
  section.chunks = chunks_of(set, plan, section.origin.c_str(), section.texts);
}

// Sets the header and the chunks on `strip_writer` and writes them to
// `output`, for an image of `height` rows; rows that libpng compresses
// itself go at its own settings. False when libpng failed.
bool write_header_section(png_structp strip_writer, png_infop header_info,
                          const header_section& section, png_uint_32 height,
                          pending_output& output) {
  const frame_header& h = section.set->reference_header;
  const strip_chunks* carried = &section.chunks;
  const int color_type = section.plan->format.color_type;
  const int bit_depth = section.plan->format.bit_depth;
  const bool pack_samples = section.one_byte_samples;
  const png_uint_32 strip_width = section.width;
  pending_output* out = &output;
  return png_guarded(strip_writer, [&] {
    png_write_to(strip_writer, *out);
    png_set_write_status_fn(strip_writer, nullptr);
    // PNG itself allows 2^31 - 1 pixels; libpng's default stops at a million.
    png_set_user_limits(strip_writer, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    // Indices pass as the frames hold them, even past their palette.
    png_set_check_for_invalid_index(strip_writer, 0);
    png_set_IHDR(strip_writer, header_info, strip_width, height, bit_depth, color_type,
                 PNG_INTERLACE_NONE, h.compression_type, h.filter_type);
    carried->set(strip_writer, header_info);
    png_write_info(strip_writer, header_info);
    if (pack_samples) png_set_packing(strip_writer);
  });
}

// Creates the writer and writes the header section. False after the message.
bool start_writing(strip_writer_state& state, pending_output& output, chunk_memory& memory,
                   const header_section& section) {
  const png_uint_32 height = section.set->reference_header.height;
  state.strip_writer = create_png_writer(memory);
  if (state.strip_writer == nullptr) {
    std::printf("png_create_write_struct() failed\n");
    return false;
  }
  state.header_info = png_create_info_struct(state.strip_writer);
  state.trailer_info = png_create_info_struct(state.strip_writer);
  if (state.header_info == nullptr || state.trailer_info == nullptr) {
    std::printf("png_create_info_struct() failed\n");
    return false;
  }
  return write_header_section(state.strip_writer, state.header_info, section, height, output) ||
         png_write_failed(output);
}

// Joins every strip row with `reader`, batch by batch, into `whole` (every
// row, each at its place) or else a batch's room of its own, and hands each
// batch to `use` (rows, count), which returns false after a message to
// stop. In the last batch each frame hands over its trailing chunks after
// its last row.
template <class Use>
bool join_batches(band_reader& reader, const frame_set& set, const strip_layout& layout,
                  png_bytep whole, const Use& use) {
  const std::size_t row_bytes = layout.row_bytes;
  const png_uint_32 height = set.reference_header.height;
  const png_uint_32 batch = rows_per_batch(row_bytes, height);
  std::unique_ptr<png_byte[]> batch_rows;
  if (whole == nullptr) batch_rows.reset(new (std::nothrow) png_byte[row_bytes * batch]);
  // Packed rows go through a batch of frame rows before their bits are joined.
  std::unique_ptr<png_byte[]> scratch;
  if (layout.packed) scratch.reset(new (std::nothrow) png_byte[set.frames[0].row_bytes * batch]);
  if ((whole == nullptr && !batch_rows) || (layout.packed && !scratch)) {
    std::printf("png_malloc() failed\n");
    return false;
  }
  for (png_uint_32 done = 0; done < height;) {
    const png_uint_32 count = std::min(batch, height - done);
    png_bytep rows = whole != nullptr ? whole + std::size_t{done} * row_bytes : batch_rows.get();
    if (!reader.read(count, rows, scratch.get(), done + count == height) || !use(rows, count))
      return false;
    done += count;
  }
  return true;
}

// Packs samples or palette indices, one to a byte, `depth` bits each as PNG
// stores them.
void pack_samples_row(png_const_bytep samples, std::size_t count, int depth, png_bytep packed) {
  const unsigned per_byte = 8 / unsigned(depth);
  std::memset(packed, 0, (count * unsigned(depth) + 7) / 8);
  for (std::size_t x = 0; x < count; ++x)
    packed[x / per_byte] |=
        png_byte(samples[x] << (8 - unsigned(depth) * (x % per_byte + 1)));
}

bool packs_indices(const conversion& plan) { return plan.remapped && plan.format.bit_depth < 8; }

// The strip's image as the band encoder takes it: rows as PNG stores them.
image_layout band_image(const strip_format& format, const strip_layout& layout,
                        png_uint_32 height) {
  image_layout image;
  image.width = static_cast<png_uint_32>(layout.width);
  image.height = height;
  image.bit_depth = format.bit_depth;
  image.color_type = format.color_type;
  const std::uint64_t pixel_bits =
      std::uint64_t(png_channels(format.color_type)) * unsigned(format.bit_depth);
  image.row_bytes = std::size_t((layout.width * pixel_bits + 7) / 8);
  return image;
}

// Rows are converted, and surveyed, in pieces of about this many bytes on
// the run's threads; the pieces depend on the rows alone.
constexpr std::size_t row_piece_bytes = std::size_t{256} << 10;

std::size_t pieces_of(png_uint_32 count, std::size_t row_bytes) {
  const std::size_t rows_in_piece = std::max<std::size_t>(1, row_piece_bytes / row_bytes);
  return (std::size_t{count} + rows_in_piece - 1) / rows_in_piece;
}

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
    if (pack_depth != 0) pack_samples_row(samples, width, pack_depth, row);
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
    if (changed) std::printf("a frame changed while it was read\n");
    return !changed;
  }
};

// Surveys `count` rows in pieces on the threads, merged in row order.
void survey_rows(worker_pool& pool, pixel_survey& survey, png_const_bytep rows, png_uint_32 count,
                 const strip_layout& layout, const row_format& format) {
  const std::size_t pieces = pieces_of(count, layout.row_bytes);
  std::vector<pixel_survey> parts(pieces, pixel_survey(format));
  run_on_threads(pool, pieces, [&](std::size_t piece) {
    const std::size_t end = count * (piece + 1) / pieces;
    for (std::size_t k = count * piece / pieces; k < end; ++k)
      parts[piece].add_row(rows + k * layout.row_bytes, layout.width);
  });
  for (const pixel_survey& part : parts) survey.merge(part);
}

// Where the survey found one colour for every transparent pixel: whether no
// opaque pixel of the `count` rows has it, in pieces on the threads.
void check_colour_key(worker_pool& pool, pixel_survey& survey, png_const_bytep rows,
                      png_uint_32 count, const strip_layout& layout, const row_format& format) {
  std::uint16_t key[3];
  if (!survey.one_transparent_colour(key)) return;
  const std::size_t pieces = pieces_of(count, layout.row_bytes);
  std::atomic<bool> used{false};
  run_on_threads(pool, pieces, [&](std::size_t piece) {
    const std::size_t first = count * piece / pieces, end = count * (piece + 1) / pieces;
    if (!key_is_free(format, rows + first * layout.row_bytes, end - first, layout.row_bytes,
                     layout.width, key))
      used = true;
  });
  if (!used) survey.set_key_free();
}

// Joins the strip's rows band by band for the band encoder, which filters and
// compresses them on the run's threads, reduced first where `reduced` says
// so; in the last band each frame hands over its trailing chunks after its
// last row. With `held`, the rows joined already, the frames are not read.
// `whole_image`, when not null, receives a copy of every row as joined, for
// the preview.
bool write_banded_rows(strip_writer_state& state, const pending_output& output, frame_set& set,
                       const conversion& plan, const strip_layout& layout,
                       const reduction& reduced, int level, worker_pool& pool,
                       png_const_bytep held, png_bytep whole_image) {
  const png_uint_32 height = set.reference_header.height;
  const strip_format& format = reduced.reduces ? reduced.plan.format : plan.format;
  const image_layout image = band_image(format, layout, height);
  image_data_chunks sink(state.strip_writer, output);
  const band_ways ways = level_band_ways(level, image);
  band_encoder encoder(image, pool, sink, &ways);
  const png_uint_32 band_rows = encoder.band_rows();
  band_rows_from_joined converter;
  converter.reduced = reduced.reduces ? &reduced : nullptr;
  converter.pack_depth = reduced.reduces ? (reduced.one_byte_samples ? format.bit_depth : 0)
                         : packs_indices(plan) ? format.bit_depth
                                               : 0;
  converter.width = layout.width;
  converter.joined_bytes = layout.row_bytes;
  converter.reduced_bytes = reduced.row_bytes;
  // Rows to convert are joined a part of a band at a time, of about a band's
  // bytes as joined: reduced or packed rows are narrower.
  const png_uint_32 part_rows =
      converter.direct() ? band_rows : std::min(band_rows, rows_per_band(layout.row_bytes, height));
  // Packed frame rows go through a part of their own first.
  std::unique_ptr<png_byte[]> scratch;
  std::unique_ptr<png_byte[]> joined_part;
  if (layout.packed && held == nullptr)
    scratch.reset(new (std::nothrow) png_byte[set.frames[0].row_bytes * part_rows]);
  if (!converter.direct() && held == nullptr)
    joined_part.reset(new (std::nothrow) png_byte[layout.row_bytes * part_rows]);
  if (converter.packs_reduced())
    converter.reduced_rows.reset(
        new (std::nothrow) png_byte[reduced.row_bytes * pieces_of(band_rows, layout.row_bytes)]);
  if ((layout.packed && held == nullptr && !scratch) ||
      (!converter.direct() && held == nullptr && !joined_part) ||
      (converter.packs_reduced() && !converter.reduced_rows)) {
    std::printf("malloc() failed\n");
    return false;
  }
  band_reader reader(pool, set, layout, plan);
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
        if (!reader.read(part, joined, scratch.get(), done + k + part == height) ||
            !take(joined, done + k, part, row_part))
          return false;
        k += part;
      }
    }
    encoder.submit();
    done += count;
  }
  return encoder.finish();
}

// Writes every strip row through libpng's own stream. `whole_image` as for
// write_banded_rows.
bool write_rows(strip_writer_state& state, const pending_output& output, frame_set& set,
                const conversion& plan, const strip_layout& layout, png_bytep whole_image) {
  png_structp strip_writer = state.strip_writer;
  const std::size_t stride = layout.row_bytes;
  // One thread: the frames are read in order, as libpng takes the rows.
  worker_pool pool(1);
  band_reader reader(pool, set, layout, plan);
  return join_batches(reader, set, layout, whole_image, [&](png_bytep rows, png_uint_32 count) {
    if (!png_guarded(strip_writer, [&] {
          for (png_uint_32 k = 0; k < count; ++k) png_write_row(strip_writer, rows + k * stride);
        }))
      return png_write_failed(output);
    return true;
  });
}

bool is_interlaced(const frame_input& frame) {
  return frame.animation == nullptr &&
         png_get_interlace_type(frame.reader, frame.info) != PNG_INTERLACE_NONE;
}

// Sets the conversion on every frame and decodes interlaced frames whole:
// their rows only exist after all passes.
bool prepare_frames(frame_set& set, const conversion& plan) {
  if (set.converting && !apply_conversion(set, plan)) return false;
  for (int i = 0; i < set.count; ++i) {
    const bool interlaced = set.converting
                                ? is_interlaced(set.frames[i])
                                : set.reference_header.interlace_type != PNG_INTERLACE_NONE;
    if (interlaced && !decode_interlaced_frame(set.frames[i])) return false;
  }
  return true;
}

// Frames read twice must be the same files both times: a pipe is read once.
// An animation's frames are composited once.
bool frames_read_twice(const frame_set& set) {
  for (int i = 0; i < set.count; ++i) {
    if (set.frames[i].animation != nullptr) return false;
    struct stat status;
    if (stat(set.frames[i].path, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  }
  return true;
}

// Strips of at most this many raw bytes are joined once, into memory, when
// their format is searched: the search and the writing both read them
// there, and the frames are decoded once.
constexpr std::uint64_t held_strip_bytes = std::uint64_t{32} << 20;

row_format joined_format(const conversion& plan) {
  return {plan.format.color_type, plan.format.bit_depth, plan.remapped};
}

// The smallest format that holds the pixels of `survey`, which has seen every row.
reduction reduction_of(const frame_set& set, const conversion& plan, const strip_layout& layout,
                       pixel_survey& survey) {
  const row_format from = joined_format(plan);
  std::uint16_t background[4];
  if (background_samples(set, plan, from, background)) survey.add_pixel(background);
  return plan_reduction(set, plan, from, survey, static_cast<png_uint_32>(layout.width));
}

// Joins every row of `set` on the run's threads, into `held` or else batch
// by batch, and surveys each batch. False after the message.
bool survey_joined(worker_pool& pool, frame_set& set, const conversion& plan,
                   const strip_layout& layout, png_bytep held, pixel_survey& survey) {
  band_reader reader(pool, set, layout, plan);
  return join_batches(reader, set, layout, held, [&](png_const_bytep rows, png_uint_32 count) {
    survey_rows(pool, survey, rows, count, layout, joined_format(plan));
    return true;
  });
}

// A first pass over every frame's pixels, in a second set of the same files,
// and the smallest format that holds them. False after a message when the
// pass failed.
bool plan_strip_reduction(worker_pool& pool, const frame_set& set, const conversion& plan,
                          const strip_layout& layout, reduction& reduced) {
  std::vector<char*> paths;
  for (int i = 0; i < set.count; ++i) paths.push_back(const_cast<char*>(set.frames[i].path));
  pixel_survey survey(joined_format(plan));
  {
    // What reading the frames says was said on the first reading.
    notes_muted muted(true);
    frame_set again;
    again.quiet = true;
    again.files_held_elsewhere = set.files_open;
    frame_loading how;
    how.converting = set.converting;
    how.keep_indices = set.indices_kept;
    if (!load_frames(again, paths.data(), set.count, how) || !prepare_frames(again, plan) ||
        !survey_joined(pool, again, plan, layout, nullptr, survey))
      return false;
  }
  reduced = reduction_of(set, plan, layout, survey);
  return true;
}

// The trailer: every frame's trailing texts that the strip may carry, in frame
// order, and the first time stamp. Nothing else (an eXIf, say) comes along.
bool write_trailer(strip_writer_state& state, const pending_output& output, frame_set& set,
                   bool banded) {
  png_textp entries = nullptr;
  if (png_get_text(set.frames[0].reader, set.trailer_info, &entries, nullptr) == 0)
    entries = nullptr;
  std::vector<png_text> texts;
  frame_notes notes;
  for (int i = 0, begin = 0; i < set.count && entries != nullptr; ++i) {
    const int end = set.frames[i].trailer_texts_end;
    std::vector<std::string> dropped;
    add_carried_texts(texts, entries + begin, end - begin, dropped);
    for (const std::string& text : dropped) notes.add(i, set.frames[i].path, text);
    begin = end;
  }
  notes.print();
  png_timep time = nullptr;
  if (png_get_tIME(set.frames[0].reader, set.trailer_info, &time) == 0) time = nullptr;

  png_textp text_list = texts.data();
  const int text_count = int(texts.size());
  if (banded) {
    trailer_content trailer;
    trailer.texts = text_list;
    trailer.text_count = text_count;
    trailer.time = time;
    return end_with_trailer_chunks(state.strip_writer, set.memory, trailer, output);
  }
  png_structp strip_writer = state.strip_writer;
  png_infop trailer_info = state.trailer_info;
  if (!png_guarded(strip_writer, [&] {
        if (text_count > 0) png_set_text(strip_writer, trailer_info, text_list, text_count);
        if (time != nullptr) png_set_tIME(strip_writer, trailer_info, time);
        png_write_end(strip_writer, trailer_info);
      }))
    return png_write_failed(output);
  return true;
}

// Says on standard error, in one line, which palette frames bring a palette
// or transparency other than frame 0's, and how the strip holds them: joined
// in one format, each in its own colours, or with their indices as stored,
// in frame 0's colours.
void note_palette_differences(const frame_set& set, const conversion& plan) {
  if ((set.converting && !set.palettes_joined) ||
      set.reference_header.color_type != PNG_COLOR_TYPE_PALETTE)
    return;
  std::vector<int> others;
  for (int i = 1; i < set.count; ++i)
    if (set.frames[i].other_palette) others.push_back(i);
  if (others.empty()) return;
  const bool one = others.size() == 1;
  const std::string frames =
      (one ? frame_name(others[0], set.frames[others[0]].path) + "," : frame_list(others)) +
      (one ? " has" : " have") + " another palette or transparency than frame 0";
  const char* their = one ? "its" : "their";
  if (set.palettes_joined)
    note("%s: joined %s, every frame in its own colours (--keep-indices keeps the indices as "
         "stored)",
         frames.c_str(), joined_format_text(plan.format).c_str());
  else if (set.read_once != nullptr)
    note("%s: the strip shows %s indices in frame 0's colours, as \"%s\" cannot be read twice "
         "(--convert keeps every frame's own colours)",
         frames.c_str(), their, set.read_once);
  else
    note("%s: the strip shows %s indices in frame 0's colours; --convert keeps every frame's "
         "own colours",
         frames.c_str(), their);
}

// The sides of the largest textures GPUs and engines load, from the smallest:
// many phones, then desktops. Unity imports at 2048 by default, but its
// setting goes higher.
struct texture_limit {
  std::uint64_t side;
  const char* who;
};
const texture_limit texture_limits[] = {
    {4096, "many phones load textures of at most 4096 pixels a side"},
    {8192, "many GPUs and engines load textures of at most 8192 pixels a side, many phones 4096"},
    {16384, "most GPUs and engines load textures of at most 16384 pixels a side, many phones 4096"},
};

// Names the largest texture limit the strip's width passes, if any.
void note_texture_limit(std::uint64_t width) {
  const texture_limit* passed = nullptr;
  for (const texture_limit& limit : texture_limits)
    if (width > limit.side) passed = &limit;
  if (passed == nullptr) return;
  note("the strip is %llu pixels wide, more than %llu: %s", static_cast<unsigned long long>(width),
       static_cast<unsigned long long>(passed->side), passed->who);
}

// The strip's frames for its preview: the copy of its rows, with the palette
// and transparency its header section holds.
strip_image image_of(strip_writer_state& state, const frame_set& set, const conversion& plan,
                     const strip_layout& layout, png_const_bytep rows) {
  strip_image image;
  image.rows = rows;
  image.stride = layout.row_bytes;
  image.frame_width = set.reference_header.width;
  image.height = set.reference_header.height;
  image.frame_count = png_uint_32(set.count);
  image.bit_depth = plan.format.bit_depth;
  image.color_type = plan.format.color_type;
  image.pixel_bits = stored_pixel_bits(plan);
  png_colorp palette = nullptr;
  if (png_get_PLTE(state.strip_writer, state.header_info, &palette, &image.palette_entries) != 0)
    image.palette = palette;
  png_bytep trans_alpha = nullptr;
  png_color_16p trans_color = nullptr;
  if (png_get_tRNS(state.strip_writer, state.header_info, &trans_alpha, &image.trans_entries,
                   &trans_color) != 0) {
    image.trans_alpha = trans_alpha;
    image.trans_color = trans_color;
  }
  return image;
}

// The frames of a strip made of animations alone, rebuilt from the frames'
// store a few at a time for the preview, which then needs no copy of the
// strip's rows.
struct stored_frames final : frame_supply {
  frame_set* set = nullptr;
  const conversion* plan = nullptr;
  animation_source* last = nullptr;

  bool load(png_uint_32 index, png_bytep out, std::size_t stride) override {
    frame_input& frame = set->frames[index];
    const png_uint_32 height = set->reference_header.height;
    // One canvas at a time: the animation before gives its own back.
    if (last != nullptr && last != frame.animation) {
      std::vector<unsigned char>().swap(last->shown);
      last->shown_rows = 0;
    }
    last = frame.animation;
    frame.next_row = 0;
    if (!read_animation_rows(frame, out, stride, height)) return false;
    if (plan->remapped)
      remap_indices(out, stride, frame.row_bytes, height, plan->remap_of(int(index)));
    return true;
  }
};

// Whether the preview is of animations' frames alone, of whole bytes a
// pixel: those the store gives again.
bool preview_from_store(const strip_request& request, const frame_set& set,
                        const conversion& plan) {
  if (request.animation_path == nullptr || stored_pixel_bits(plan) % 8 != 0) return false;
  for (int i = 0; i < set.count; ++i)
    if (set.frames[i].animation == nullptr) return false;
  return true;
}

// Writes the preview of the strip just written, with the strip's header
// chunks but the tag; what carrying them notes was said for the strip.
bool write_preview(animation_preview& preview, const strip_image& image, frame_set& set,
                   const conversion& plan, const strip_request& request,
                   pending_output& output) {
  if (!preview.take_pixels(image, std::uint32_t(request.duration), request.output_path))
    return false;
  progress("opening file \"%s\"\n", preview.path());
  if (!output.open(preview.path())) return false;
  notes_muted muted(true);
  std::vector<png_text> texts = frame0_texts(set.frames[0]);
  const std::string origin = frame_name(0, set.frames[0].path);
  const strip_chunks chunks = chunks_of(set, plan, origin.c_str(), texts);
  return preview.write(chunks, set.memory, output, unsigned(request.threads));
}

// The frames' own format, when they are joined as stored.
conversion as_stored(const frame_set& set) {
  conversion plan;
  plan.format.color_type = set.reference_header.color_type;
  plan.format.bit_depth = set.reference_header.bit_depth;
  return plan;
}

}  // namespace

bool assemble_strip(const strip_request& request, frame_set& set) {
  const frame_header& reference_header = set.reference_header;
  const conversion plan = set.converting ? plan_conversion(set) : as_stored(set);
  const strip_layout layout = plan_strip(plan, set.count, reference_header.width);
  if (layout.row_bytes == 0) {
    std::printf("strip is too wide\n");
    return false;
  }
  std::optional<animation_preview> preview;
  std::unique_ptr<png_byte[]> preview_rows;
  const bool from_store = preview_from_store(request, set, plan);
  if (request.animation_path != nullptr) {
    preview.emplace(request.animation_path);
    if (!preview->header_fits(plan.format.bit_depth, reference_header.width,
                              reference_header.height, request.output_path))
      return false;
    // Frames from animations alone: their colours were counted as they were read.
    const known_colours colours = colours_of_animations(set);
    if (colours.known &&
        !preview->colours_fit(colours.count, colours.more, colours.transparent,
                              colours.partly_transparent, request.output_path))
      return false;
    // The preview is made from the strip's rows, kept as they are written,
    // or from the frames' store.
    if (!from_store)
      preview_rows.reset(new (std::nothrow) png_byte[layout.row_bytes * reference_header.height]);
    if (!from_store && !preview_rows) {
      std::printf("malloc() failed\n");
      return false;
    }
  }
  if (!prepare_frames(set, plan)) return false;
  // -O 0 and -O 2 compress in bands their own ways; at the default level
  // large strips go out in bands, at libpng's settings, and small ones as
  // libpng's own stream.
  const png_uint_32 height = reference_header.height;
  const bool own_ways = !request.single_stream && request.optimize != default_level;
  const bool banded = own_ways || (!request.single_stream &&
                                   uses_bands(band_image(plan.format, layout, height)));
  std::optional<worker_pool> pool;
  if (banded) pool.emplace(request.threads);
  reduction reduced;
  std::unique_ptr<png_byte[]> held;
  // What libpng says of the frames held comes where their rows are written,
  // as when they stream; a failed reading says its error alone, as the
  // quiet second reading does.
  std::optional<warnings_kept> held_warnings;
  // The preview takes the strip's rows as joined, in the format before any
  // reduction; frames read twice must be the same files both times.
  if (own_ways && request.optimize >= smallest_level && !preview && frames_read_twice(set)) {
    if (std::uint64_t{layout.row_bytes} * height <= held_strip_bytes)
      held.reset(new (std::nothrow) png_byte[layout.row_bytes * height]);
    if (held) {
      held_warnings.emplace();
      pixel_survey survey(joined_format(plan));
      const bool joined = survey_joined(*pool, set, plan, layout, held.get(), survey);
      held_warnings->stop();
      if (!joined) return false;
      // Only the rows held tell whether the transparent pixels' colour is free.
      check_colour_key(*pool, survey, held.get(), height, layout, joined_format(plan));
      reduced = reduction_of(set, plan, layout, survey);
    } else if (!plan_strip_reduction(*pool, set, plan, layout, reduced)) {
      return false;
    }
  }
  note_palette_differences(set, plan);
  // Frames joined for their palettes have the note above.
  if (!set.palettes_joined) note_conversion(plan);
  if (reduced.reduces) note_reduction(reduced.plan.format);
  note_texture_limit(layout.width);

  progress("opening file \"%s\"\n", request.output_path);
  pending_output output;
  if (!output.open(request.output_path)) return false;
  pending_output side_file;
  if (request.side_file_path != nullptr) {
    progress("opening file \"%s\"\n", request.side_file_path);
    if (!side_file.open(request.side_file_path)) return false;
  }
  pending_output stylesheet;
  if (request.css_path != nullptr) {
    progress("opening file \"%s\"\n", request.css_path);
    if (!stylesheet.open(request.css_path)) return false;
  }
  pending_output depfile;
  if (request.depfile_path != nullptr) {
    progress("opening file \"%s\"\n", request.depfile_path);
    if (!depfile.open(request.depfile_path)) return false;
  }

  strip_writer_state state;
  const conversion& written = reduced.reduces ? reduced.plan : plan;
  const bool one_byte_samples =
      reduced.reduces ? reduced.one_byte_samples : plan.remapped && plan.format.bit_depth < 8;
  header_section section;
  plan_header_section(section, set, written, one_byte_samples,
                      static_cast<png_uint_32>(layout.width), request.duration);
  if (!start_writing(state, output, set.memory, section)) return false;
  if (held_warnings) held_warnings->print();
  if (!(banded ? write_banded_rows(state, output, set, plan, layout, reduced, request.optimize,
                                   *pool, held.get(), preview_rows.get())
               : write_rows(state, output, set, plan, layout, preview_rows.get())) ||
      !write_trailer(state, output, set, banded))
    return false;
  pending_output animation;
  strip_image image = image_of(state, set, plan, layout, preview_rows.get());
  stored_frames stored;
  stored.set = &set;
  stored.plan = &plan;
  if (from_store) image.supply = &stored;
  if (preview && !write_preview(*preview, image, set, plan, request, animation)) return false;

  std::vector<pending_output*> outputs{&output};
  if (request.side_file_path != nullptr) {
    write_side_file_text(side_file.stream(), set, request.output_path, request.side_file_path,
                         request.duration, request.json_layout, request.animations);
    outputs.push_back(&side_file);
  }
  if (request.css_path != nullptr) {
    write_strip_css_text(stylesheet.stream(), set, request.output_path, request.css_path,
                         request.duration, request.animations);
    outputs.push_back(&stylesheet);
  }
  if (preview) outputs.push_back(&animation);
  if (request.depfile_path != nullptr) {
    // A failed write shows when the file is finished.
    std::fwrite(request.depfile_text.data(), 1, request.depfile_text.size(), depfile.stream());
    outputs.push_back(&depfile);
  }
  for (pending_output* finished : outputs)
    if (!finished->finish(true)) return false;
  return place_outputs(outputs.data(), outputs.size(), true);
}

}  // namespace vostrel
