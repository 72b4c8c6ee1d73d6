/*
 * Writes a frame as a PNG of its own through libpng, with the header section first, then rows in
 * one or more calls, then the trailer. Each group of libpng calls runs inside png_guarded, whose
 * false result becomes a message here, or a bare false when the caller holds the messages. The
 * writer and its two info records live in frame_writer and carry libpng's state from one step to
 * the next.
 */
#include "split/frame_writer.h"

#include "os/messages.h"
#include "png/png_outputs.h"
#include "png/metadata.h"
#include "png/png_guard.h"
#include "png/png_reading.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace vostrel {

bool create_frame_writer(frame_writer& frame, chunk_memory& memory) {
  return frame.create_saying(memory, true);
}

namespace {

// Sets the frame's header and chunks on `writer` and writes them to `output`.
// False when libpng failed.
bool set_frame_header(png_structp writer, png_infop header_info, const strip_input& strip,
                      png_uint_32 width, png_uint_32 height,
                      const std::vector<png_text>& texts, pending_output& output) {
  const strip_input* from = &strip;
  const image_header& h = strip.header;
  png_textp text_list = const_cast<png_textp>(texts.data());
  const int text_count = int(texts.size());
  pending_output* to = &output;
  carry_choice choice;
  choice.origin = strip.origin.c_str();
  return png_guarded(writer, [&] {
    png_write_to(writer, *to);
    png_set_write_status_fn(writer, nullptr);
    // A frame may be as wide as its strip, which PNG lets reach 2^31 - 1.
    png_set_user_limits(writer, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    // Indices pass as the strip holds them, even past its palette.
    png_set_check_for_invalid_index(writer, 0);
    // Depth and color type are the strip's own, so its row bytes can be handed over without
    // conversion; only the size differs. Without interlacing the rows go out in a single pass from
    // top to bottom, even for an interlaced strip.
    png_set_IHDR(writer, header_info, width, height, h.bit_depth, h.color_type,
                 PNG_INTERLACE_NONE, h.compression_type, h.filter_type);
    carry_ancillary_chunks(from->first.reader, from->first.info, from->source, writer, header_info,
                           choice);
    if (text_count > 0) png_set_text(writer, header_info, text_list, text_count);
    // Writes out what header_info holds by now, so the carried chunks and the texts have to be set
    // before it.
    png_write_info(writer, header_info);
  });
}

}  // namespace

bool write_frame_header(frame_writer& frame, pending_output& output, const strip_input& strip,
                        png_uint_32 width, png_uint_32 height, const std::vector<png_text>& texts,
                        bool first, held_messages* held) {
  // The same chunks go to every frame.
  notes_muted muted(!first);
  std::optional<holding_messages> holding;
  if (held != nullptr) holding.emplace(frame.writer, *held);
  if (set_frame_header(frame.writer, frame.header_info, strip, width, height, texts, output))
    return true;
  // With held, the caller learns of the failure from the result alone and prints the message in
  // its turn.
  return held != nullptr ? false : png_write_failed(output);
}

bool write_frame_rows(frame_writer& frame, const pending_output& output, png_const_bytep strip_rows,
                      std::size_t stride, png_uint_32 count, const row_cut& cut,
                      png_bytep scratch, held_messages* held) {
  png_structp writer = frame.writer;
  const row_cut* c = &cut;
  std::optional<holding_messages> holding;
  if (held != nullptr) holding.emplace(writer, *held);
  if (!png_guarded(writer, [&] {
        png_const_bytep row = strip_rows;
        // Successive calls continue the same image. libpng finishes the compressed data when it
        // gets the last row the header announced, so all of the frame's rows must have been given
        // before write_frame_end.
        for (png_uint_32 k = 0; k < count; ++k, row += stride) {
          if (c->packed) {
            // With 1-bit pixels and frames 3 pixels wide, frame 1 has bit_offset 3 and row_bits 3:
            // bits 3 to 5 of the strip row move to the top of scratch's first byte, and the other
            // five bits become zero.
            extract_bits(scratch, row, c->bit_offset, c->row_bits);
            png_write_row(writer, scratch);
          } else {
            // Here the offset is a whole number of bytes: frame 2 of 10-pixel frames at 24 bits a
            // pixel starts at bit 480, byte 60. libpng reads only as many bytes as the frame's
            // width needs, so the rest of the strip row is ignored.
            png_write_row(writer, row + c->bit_offset / 8);
          }
        }
      }))
    return held != nullptr ? false : png_write_failed(output);
  return true;
}

namespace {

bool end_image(png_structp writer, png_infop trailer_info, const pending_output& output,
               const trailer_content& trailer) {
  const trailer_content* t = &trailer;
  if (!png_guarded(writer, [&] {
        // Texts and time go into a record apart from the header's and must be set before
        // png_write_end, which writes them and then the end chunk. An empty trailer adds neither.
        if (t->text_count > 0) png_set_text(writer, trailer_info, t->texts, t->text_count);
        if (t->time != nullptr) png_set_tIME(writer, trailer_info, t->time);
        png_write_end(writer, trailer_info);
      }))
    return png_write_failed(output);
  return true;
}

}  // namespace

// Takes no held messages, so a failure is told at once; lines held from the rows have to be
// printed before this call to keep their order.
bool write_frame_end(frame_writer& frame, const pending_output& output,
                     const trailer_content& trailer) {
  return end_image(frame.writer, frame.trailer_info, output, trailer);
}

}  // namespace vostrel
