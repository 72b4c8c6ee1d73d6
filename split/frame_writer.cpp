#include "split/frame_writer.h"

#include "common/messages.h"
#include "common/metadata.h"
#include "common/png_guard.h"
#include "common/png_reading.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace vostrel {

void frame_writer::release() {
  search.clear();
  if (writer == nullptr) return;
  png_destroy_info_struct(writer, &trailer_info);
  png_destroy_write_struct(&writer, &header_info);
}

bool create_frame_writer(frame_writer& frame, chunk_memory& memory, int level) {
  if (level >= smallest_level) {
    frame.searching = true;
    return true;
  }
  frame.writer = create_png_writer(memory);
  if (frame.writer == nullptr) {
    std::printf("png_create_write_struct() failed\n");
    return false;
  }
  frame.header_info = png_create_info_struct(frame.writer);
  frame.trailer_info = png_create_info_struct(frame.writer);
  if (frame.header_info == nullptr || frame.trailer_info == nullptr) {
    std::printf("png_create_info_struct() failed\n");
    return false;
  }
  return true;
}

namespace {

// Sets the frame's header and chunks on `writer` and writes them; `output`
// is where it writes, with `way`, unless it was told already. False when
// libpng failed.
bool set_frame_header(png_structp writer, png_infop header_info, const strip_input& strip,
                      png_uint_32 width, png_uint_32 height, const std::vector<png_text>& texts,
                      pending_output* output, const compression_way* way) {
  const strip_input* from = &strip;
  const image_header& h = strip.header;
  png_textp text_list = const_cast<png_textp>(texts.data());
  const int text_count = int(texts.size());
  carry_choice choice;
  choice.origin = strip.origin.c_str();
  return png_guarded(writer, [&] {
    if (output != nullptr) {
      png_write_to(writer, *output);
      set_compression_way(writer, *way);
    }
    png_set_write_status_fn(writer, nullptr);
    // A frame may be as wide as its strip, which PNG lets reach 2^31 - 1.
    png_set_user_limits(writer, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    // Indices pass as the strip holds them, even past its palette.
    png_set_check_for_invalid_index(writer, 0);
    png_set_IHDR(writer, header_info, width, height, h.bit_depth, h.color_type,
                 PNG_INTERLACE_NONE, h.compression_type, h.filter_type);
    carry_ancillary_chunks(from->first.reader, from->first.info, from->source, writer, header_info,
                           choice);
    if (text_count > 0) png_set_text(writer, header_info, text_list, text_count);
    png_write_info(writer, header_info);
  });
}

// The frame's pixel bytes as filters count them, at least 1.
std::size_t filter_pixel_bytes(const image_header& h) {
  return std::size_t(std::max(1, h.bit_depth * png_channels(h.color_type) / 8));
}

}  // namespace

bool write_frame_header(frame_writer& frame, pending_output& output, const strip_input& strip,
                        png_uint_32 width, const std::vector<png_text>& texts, bool first,
                        int level, png_uint_32 probe_rows, chunk_memory& memory) {
  // The same chunks go to every frame.
  notes_muted muted(!first);
  if (frame.searching) {
    frame.pixel_bytes = filter_pixel_bytes(strip.header);
    int written = 0;
    return frame.search.start(
        strip.header.bit_depth, probe_rows, strip.header.height,
        [&memory] { return create_png_writer(memory); },
        [&strip, width, &texts, &output, written](png_structp writer, png_infop info,
                                                  png_uint_32 height) mutable {
          // The probes and final ways write the same chunks: notes once.
          notes_muted again(written++ > 0);
          return set_frame_header(writer, info, strip, width, height, texts, nullptr, nullptr) ||
                 write_failed(output);
        });
  }
  const compression_way way = level_way(level, strip.header.color_type, strip.header.bit_depth);
  return set_frame_header(frame.writer, frame.header_info, strip, width, strip.header.height, texts,
                          &output, &way) ||
         write_failed(output);
}

bool write_frame_rows(frame_writer& frame, const pending_output& output, png_const_bytep strip_rows,
                      std::size_t stride, png_uint_32 count, const frame_cut& cut,
                      png_bytep scratch, held_messages* held) {
  if (frame.searching) {
    const std::size_t row_bytes = std::size_t((cut.row_bits + 7) / 8);
    const std::size_t pixel_bytes = frame.pixel_bytes;
    if (!cut.packed)
      return frame.search.write_rows(strip_rows + cut.bit_offset / 8, stride, count, row_bytes,
                                     pixel_bytes) ||
             (held == nullptr && write_failed(output));
    frame.cut_rows.resize(row_bytes * count);
    for (png_uint_32 k = 0; k < count; ++k)
      extract_bits(frame.cut_rows.data() + k * row_bytes, strip_rows + k * stride, cut.bit_offset,
                   cut.row_bits);
    return frame.search.write_rows(frame.cut_rows.data(), row_bytes, count, row_bytes,
                                   pixel_bytes) ||
           (held == nullptr && write_failed(output));
  }
  png_structp writer = frame.writer;
  const frame_cut* c = &cut;
  std::optional<holding_messages> holding;
  if (held != nullptr) holding.emplace(writer, *held);
  if (!png_guarded(writer, [&] {
        png_const_bytep row = strip_rows;
        for (png_uint_32 k = 0; k < count; ++k, row += stride) {
          if (c->packed) {
            extract_bits(scratch, row, c->bit_offset, c->row_bits);
            png_write_row(writer, scratch);
          } else {
            png_write_row(writer, row + c->bit_offset / 8);
          }
        }
      }))
    return held != nullptr ? false : write_failed(output);
  return true;
}

namespace {

bool end_image(png_structp writer, png_infop trailer_info, const pending_output& output,
               const frame_trailer* trailer) {
  if (!png_guarded(writer, [&] {
        if (trailer != nullptr && trailer->text_count > 0)
          png_set_text(writer, trailer_info, trailer->texts, trailer->text_count);
        if (trailer != nullptr && trailer->time != nullptr)
          png_set_tIME(writer, trailer_info, trailer->time);
        png_write_end(writer, trailer_info);
      }))
    return write_failed(output);
  return true;
}

}  // namespace

bool write_frame_end(frame_writer& frame, const pending_output& output,
                     const frame_trailer* trailer) {
  if (!frame.searching) return end_image(frame.writer, frame.trailer_info, output, trailer);
  for (std::size_t i = 0; i < frame.search.size(); ++i)
    if (!end_image(frame.search[i].writer, frame.search[i].trailer_info, output, trailer))
      return false;
  // A failed write shows when the file is finished.
  const memory_png& best = frame.search.smallest().output;
  std::fwrite(best.bytes, 1, best.size, output.stream());
  return true;
}

}  // namespace vostrel
