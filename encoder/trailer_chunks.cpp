/*
 * Puts a PNG's closing chunks behind image data that was written chunk by chunk. A second libpng
 * writer encodes the trailer into memory as the end of a tiny PNG, and what follows that PNG's
 * image data is copied to the target writer. With neither text nor time to write, that detour is
 * skipped. Encoding failures and failures on the target stay separate outcomes, because they are
 * reported differently.
 */
#include "encoder/trailer_chunks.h"

#include "png/chunks.h"
#include "os/failures.h"
#include "png/png_outputs.h"
#include "png/png_guard.h"
#include "png/png_handle.h"
#include "png/png_outputs.h"

#include <cstdio>
#include <optional>

namespace vostrel {

namespace {

// An image of one black grey pixel, then the trailer: its end is what png_write_end
// writes for `trailer` on any image.
bool encode_end(png_writer& end, memory_png& output, const trailer_content& trailer) {
  png_structp writer = end.writer;
  return png_guarded(writer, [&] {
    png_write_to_memory(writer, output);
    png_set_IHDR(writer, end.header_info, 1, 1, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(writer, end.header_info);
    png_byte row[1] = {0};
    png_write_row(writer, row);
    // Text and time are set on the trailer's info, not the header's: png_write_info would
    // otherwise write them before the image data, where the copying skips them.
    if (trailer.text_count > 0)
      png_set_text(writer, end.trailer_info, trailer.texts, trailer.text_count);
    if (trailer.time != nullptr) png_set_tIME(writer, end.trailer_info, trailer.time);
    png_write_end(writer, end.trailer_info);
  });
}

}  // namespace

trailer_outcome write_trailer_chunks(png_structp target, chunk_memory& memory,
                                     const trailer_content& trailer) {
  // Nothing but the end chunk: no writer of its own needed.
  if (trailer.text_count <= 0 && trailer.time == nullptr) {
    return png_guarded(target, [&] { png_write_chunk(target, chunk_type::IEND, nullptr, 0); })
               ? trailer_outcome::written
               : trailer_outcome::write_failed;
  }
  // The bytes the end's own writer writes, and the writer.
  memory_png output;
  // Declared after the output, so it is destroyed first and does not outlive the memory it writes
  // to.
  png_writer end;
  if (end.create(memory, true) != failure_line::none || !encode_end(end, output, trailer))
    return trailer_outcome::encoding_failed;
  // The chunks after the last image data chunk go out.
  bool after_image_data = false;
  const bool written = for_each_chunk(
      output.bytes, output.size, [&](const chunk_header& chunk, const unsigned char* data) {
        const bool image_data = same_type(chunk.type, chunk_type::IDAT);
        // For IHDR, IDAT, tIME, tEXt, IEND only the last three are carried. IEND is among them, so
        // the caller must not write another.
        const bool carried = after_image_data && !image_data;
        after_image_data = after_image_data || image_data;
        // A skipped chunk counts as success; png_write_chunk writes the length and CRC afresh for
        // a carried one.
        return !carried || png_guarded(target, [&] {
          png_write_chunk(target, chunk.type, data, chunk.length);
        });
      });
  return written ? trailer_outcome::written : trailer_outcome::write_failed;
}

bool end_with_trailer_chunks(png_structp target, chunk_memory& memory,
                             const trailer_content& trailer, const pending_output& output) {
  switch (write_trailer_chunks(target, memory, trailer)) {
    case trailer_outcome::written: return true;
    case trailer_outcome::encoding_failed: say_failure(failure_line::libpng_write_error); return false;
    case trailer_outcome::write_failed: break;
  }
  return png_write_failed(output);
}

bool image_data_chunks::write_image_data(png_const_bytep data, std::size_t length) {
  std::optional<holding_messages> holding;
  // Stays in place until the function returns, so it covers the write below.
  if (held_ != nullptr) holding.emplace(writer_, *held_);
  if (png_guarded(writer_, [&] { png_write_chunk(writer_, chunk_type::IDAT, data, length); }))
    return true;
  // Nothing here resets this: one failed chunk marks the sink for good.
  failed_ = true;
  return held_ != nullptr ? false : png_write_failed(output_);
}

}  // namespace vostrel
