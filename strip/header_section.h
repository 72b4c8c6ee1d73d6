// The strip's writer and the chunks around its rows: the header section
// (frame 0's chunks in the strip's format, its texts and the format tag) and
// the trailer.
#pragma once

#include "animation/apng_write.h"
#include "frames/frame_input.h"
#include "os/output_files.h"
#include "png/format_tag.h"
#include "png/png_handle.h"
#include "png/metadata.h"
#include "png/png_memory.h"
#include "strip/convert.h"

#include <png.h>

#include <string>
#include <vector>

namespace vostrel {

// The strip's writer and what belongs to it; released on every path.
using strip_writer_state = png_writer;

// A frame as notes name it: frame 3, "walk-3.png".
std::string frame_name(int index, const char* path);

// Frame 0's header texts, without entries the strip cannot or must not carry.
std::vector<png_text> frame0_texts(const frame_input& frame0);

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

// The chunks the header section of a strip in the format of `plan` carries
// from frame 0 of `set`, with `texts`; notes name frame 0 as `origin`.
strip_chunks strip_header_chunks(const frame_set& set, const conversion& plan, const char* origin,
                                 std::vector<png_text>& texts);

// What the strip's header section holds: frame 0's chunks in the strip's
// format, its texts and the format tag last.
struct header_section {
  const frame_set* set = nullptr;
  const conversion* plan = nullptr;
  bool one_byte_samples = false;
  png_uint_32 width = 0;
  std::vector<png_text> texts;
  std::string format_tag;
  std::string origin;
  strip_chunks chunks;
};

// Fills `section` for a strip in the format of `plan`, `strip_width` pixels
// wide, whose frames are shown `duration` ms each; with `one_byte_samples`,
// the rows come with a sample or index to a byte, for libpng to pack.
void plan_header_section(header_section& section, const frame_set& set, const conversion& plan,
                         bool one_byte_samples, png_uint_32 strip_width, int duration);

// Creates the writer and writes the header section. False after the message.
bool start_writing(strip_writer_state& state, pending_output& output, chunk_memory& memory,
                   const header_section& section);

// The trailer: every frame's trailing texts that the strip may carry, in frame
// order, and the first time stamp. Nothing else (an eXIf, say) comes along.
// `banded`: the rows went through the band encoder. False after the message.
bool write_trailer(strip_writer_state& state, const pending_output& output, frame_set& set,
                   bool banded);

}  // namespace vostrel
