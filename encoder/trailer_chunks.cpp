#include "encoder/trailer_chunks.h"

#include "os/failures.h"
#include "png/png_outputs.h"
#include "png/png_guard.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace vostrel {

namespace {

// The end's own writer and the bytes it writes; released on every path.
struct end_writer {
  png_structp writer = nullptr;
  png_infop header_info = nullptr;
  png_infop trailer_info = nullptr;
  memory_png output;

  ~end_writer() {
    if (writer == nullptr) return;
    png_destroy_info_struct(writer, &trailer_info);
    png_destroy_write_struct(&writer, &header_info);
  }
};

std::uint32_t big_endian_32(png_const_bytep bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}

// An image of one black grey pixel, then the trailer: its end is what png_write_end
// writes for `trailer` on any image.
bool encode_end(end_writer& end, const trailer_content& trailer) {
  png_structp writer = end.writer;
  png_infop header_info = end.header_info;
  png_infop trailer_info = end.trailer_info;
  end_writer* into = &end;
  const trailer_content t = trailer;
  return png_guarded(writer, [&] {
    png_write_to_memory(writer, into->output);
    png_set_IHDR(writer, header_info, 1, 1, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(writer, header_info);
    png_byte row[1] = {0};
    png_write_row(writer, row);
    if (t.text_count > 0) png_set_text(writer, trailer_info, t.texts, t.text_count);
    if (t.time != nullptr) png_set_tIME(writer, trailer_info, t.time);
    png_write_end(writer, trailer_info);
  });
}

}  // namespace

trailer_outcome write_trailer_chunks(png_structp target, chunk_memory& memory,
                                     const trailer_content& trailer) {
  // Nothing but the end chunk: no writer of its own needed.
  if (trailer.text_count <= 0 && trailer.time == nullptr) {
    static const png_byte end_name[5] = {'I', 'E', 'N', 'D', 0};
    return png_guarded(target, [&] { png_write_chunk(target, end_name, nullptr, 0); })
               ? trailer_outcome::written
               : trailer_outcome::write_failed;
  }
  end_writer end;
  end.writer = create_png_writer(memory);
  if (end.writer != nullptr) {
    end.header_info = png_create_info_struct(end.writer);
    end.trailer_info = png_create_info_struct(end.writer);
  }
  if (end.trailer_info == nullptr || end.header_info == nullptr || !encode_end(end, trailer))
    return trailer_outcome::encoding_failed;
  // Past the signature: the chunks after the last image data chunk go out.
  png_const_bytep bytes = end.output.bytes;
  const std::size_t length = end.output.size;
  bool after_image_data = false;
  bool written = true;
  for (std::size_t at = 8; at + 12 <= length && written;) {
    const std::size_t data_length = big_endian_32(bytes + at);
    png_const_bytep type = bytes + at + 4;
    const bool image_data = std::memcmp(type, "IDAT", 4) == 0;
    if (after_image_data && !image_data) {
      png_byte name[5] = {type[0], type[1], type[2], type[3], 0};
      png_const_bytep data = bytes + at + 8;
      written = png_guarded(target, [&] { png_write_chunk(target, name, data, data_length); });
    }
    after_image_data = after_image_data || image_data;
    at += 12 + data_length;
  }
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
  png_structp writer = writer_;
  static const png_byte idat[5] = {'I', 'D', 'A', 'T', 0};
  std::optional<holding_messages> holding;
  if (held_ != nullptr) holding.emplace(writer, *held_);
  if (png_guarded(writer, [&] { png_write_chunk(writer, idat, data, length); })) return true;
  failed_ = true;
  return held_ != nullptr ? false : png_write_failed(output_);
}

}  // namespace vostrel
