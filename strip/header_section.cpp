/*
 * Builds the header section and the trailer of a strip and sends both to its output.
 * plan_header_section gathers frame 0's chunks, texts and the format tag into a header_section,
 * start_writing creates the writer and writes that section, and write_trailer follows once the
 * rows are out. A filled section points into the frame set, the plan and its own texts and origin,
 * so these must stay in place, unchanged, until the header is written. The libpng calls that write
 * run inside png_guarded, and a failure there ends in png_write_failed.
 */
#include "strip/header_section.h"

#include "encoder/trailer_chunks.h"
#include "os/messages.h"
#include "png/png_guard.h"
#include "png/png_outputs.h"

#include <algorithm>
#include <cstdio>

namespace vostrel {

namespace {

// The longest palette among the frames: the strip's palette is frame 0's,
// padded with black, so that every frame's indices stay within it.
int longest_palette(const frame_set& set) {
  int longest = 0;
  for (int i = 0; i < set.count; ++i) longest = std::max(longest, set.frames[i].palette_entries);
  return longest;
}

}  // namespace

std::string frame_name(int index, const char* path) {
  return "frame " + std::to_string(index) + ", \"" + path + "\"";
}

std::vector<png_text> frame0_texts(const frame_input& frame0) {
  png_textp entries = nullptr;
  int count = 0;
  if (png_get_text(frame0.reader, frame0.info, &entries, &count) == 0) count = 0;
  std::vector<png_text> carried;
  add_carried_texts(carried, entries, count, frame_name(0, frame0.path).c_str());
  return carried;
}

strip_chunks strip_header_chunks(const frame_set& set, const conversion& plan, const char* origin,
                                 std::vector<png_text>& texts) {
  strip_chunks chunks;
  chunks.frame0 = &set.frames[0];
  chunks.converted = plan.needed ? &plan : nullptr;
  // Frames with 4, 16 and 8 palette entries give 16 here. A converted strip passes 0 and leaves
  // the format chunks out of the carrying, because strip_chunks::set adds them afterwards through
  // set_converted_chunks, in the strip's format.
  chunks.carry.palette_entries = plan.needed ? 0 : longest_palette(set);
  chunks.carry.leave_format_chunks = plan.needed;
  chunks.carry.origin = origin;
  // The chunks keep just the address of the entries, so a push_back on `texts` after this could
  // leave them pointing at freed memory.
  chunks.texts = texts.data();
  chunks.text_count = int(texts.size());
  return chunks;
}

void plan_header_section(header_section& section, const frame_set& set, const conversion& plan,
                         bool one_byte_samples, png_uint_32 strip_width, int duration) {
  const frame_input& frame0 = set.frames[0];
  const frame_header& h = set.reference_header;
  section.set = &set;
  section.plan = &plan;
  section.one_byte_samples = one_byte_samples;
  section.width = strip_width;
  section.texts = frame0_texts(frame0);
  // A png_text only points at its strings, so the tag's text is stored in the section before its
  // entry is made from it.
  section.format_tag = format_tag_text(duration, static_cast<int>(h.width), set.count);
  section.texts.push_back(format_tag_entry(section.format_tag));
  section.origin = frame_name(0, frame0.path);
  section.chunks = strip_header_chunks(set, plan, section.origin.c_str(), section.texts);
}

namespace {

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
    // Between png_set_IHDR and png_write_info: the chunks go into header_info, and png_write_info
    // writes what it finds there.
    carried->set(strip_writer, header_info);
    png_write_info(strip_writer, header_info);
    // libpng wants packing set after png_write_info. Rows then come with one sample a byte, and
    // eight 1-bit samples leave as one byte.
    if (pack_samples) png_set_packing(strip_writer);
  });
}

}  // namespace

bool start_writing(strip_writer_state& state, pending_output& output, chunk_memory& memory,
                   const header_section& section) {
  const png_uint_32 height = section.set->reference_header.height;
  if (!state.create_saying(memory, true)) return false;
  return write_header_section(state.writer, state.header_info, section, height, output) ||
         png_write_failed(output);
}

bool write_trailer(strip_writer_state& state, const pending_output& output, frame_set& set,
                   bool banded) {
  png_textp entries = nullptr;
  if (png_get_text(set.frames[0].reader, set.frames[0].trailer_info, &entries, nullptr) == 0)
    entries = nullptr;
  std::vector<png_text> texts;
  frame_notes notes;
  // The frames' trailing texts sit in one list in frame 0's trailer_info, and trailer_texts_end is
  // where a frame's share stops. Ends of 2, 2 and 5 give frame 0 entries 0 and 1, frame 1 none and
  // frame 2 entries 2 to 4.
  for (int i = 0, begin = 0; i < set.count && entries != nullptr; ++i) {
    const int end = set.frames[i].trailer_texts_end;
    std::vector<std::string> dropped;
    add_carried_texts(texts, entries + begin, end - begin, dropped);
    for (const std::string& text : dropped) notes.add(i, set.frames[i].path, text);
    begin = end;
  }
  notes.print();
  png_timep time = nullptr;
  if (png_get_tIME(set.frames[0].reader, set.frames[0].trailer_info, &time) == 0) time = nullptr;

  png_textp text_list = texts.data();
  const int text_count = int(texts.size());
  // The band path hands texts and time to end_with_trailer_chunks; otherwise they are set on
  // trailer_info, and png_write_end writes them ahead of IEND.
  if (banded) {
    trailer_content trailer;
    trailer.texts = text_list;
    trailer.text_count = text_count;
    trailer.time = time;
    return end_with_trailer_chunks(state.writer, set.memory, trailer, output);
  }
  png_structp strip_writer = state.writer;
  png_infop trailer_info = state.trailer_info;
  if (!png_guarded(strip_writer, [&] {
        if (text_count > 0) png_set_text(strip_writer, trailer_info, text_list, text_count);
        if (time != nullptr) png_set_tIME(strip_writer, trailer_info, time);
        png_write_end(strip_writer, trailer_info);
      }))
    return png_write_failed(output);
  return true;
}

}  // namespace vostrel
