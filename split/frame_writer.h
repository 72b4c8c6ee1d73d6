// Writing one frame of a strip: its header section from the strip's, its part
// of every strip row, and its end.
#pragma once

#include "png/trailer_content.h"
#include "png/held_messages.h"
#include "os/output_files.h"
#include "png/png_handle.h"
#include "png/png_memory.h"
#include "png/row_bits.h"
#include "split/strip_input.h"

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vostrel {

// A frame's libpng writer and its records; released on every path.
using frame_writer = png_writer;

// Where frame i stands in every strip row.
struct row_cut {
  std::uint64_t bit_offset = 0;  // of its first pixel: i × its row bits
  std::uint64_t row_bits = 0;
  bool packed = false;  // its rows start or end inside a byte: cut them bit by bit
};

// Creates the writer, at libpng's settings. False after the message.
bool create_frame_writer(frame_writer& frame, chunk_memory& memory);

// Writes to `output` the strip's header as `width` × `height` pixels and never
// interlaced, the strip's header-section chunks and `texts`; what carrying the
// chunks notes is said for the first frame only. False after the message;
// with `held`, libpng's lines go there and the caller prints them and the
// message (write_failed).
bool write_frame_header(frame_writer& frame, pending_output& output, const strip_input& strip,
                        png_uint_32 width, png_uint_32 height, const std::vector<png_text>& texts,
                        bool first, held_messages* held = nullptr);

// Writes the frame's part of `count` strip rows, `stride` bytes apart from
// `strip_rows` on; `scratch` holds one frame row when the cut is packed.
// False after the message; with `held`, libpng's lines go there and the
// caller prints them and the message (write_failed).
bool write_frame_rows(frame_writer& frame, const pending_output& output, png_const_bytep strip_rows,
                      std::size_t stride, png_uint_32 count, const row_cut& cut,
                      png_bytep scratch, held_messages* held = nullptr);

// Ends the image data, writes `trailer` (the strip's, for its last frame)
// and the end chunk. False after the message.
bool write_frame_end(frame_writer& frame, const pending_output& output,
                     const trailer_content& trailer);

}  // namespace vostrel
