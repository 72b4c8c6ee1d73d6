/*
 * Brings a PNG from its signature to decoded rows. The header section is read and checked first,
 * then the same reader and info serve to decode the image whole, or a caller sizes its batches of
 * rows. The reads run inside png_guarded, whose false result becomes the function's own.
 */
#include "png/png_reading.h"

#include "os/failures.h"
#include "png/metadata.h"
#include "png/png_guard.h"

#include <cstdio>
#include <new>

namespace vostrel {

// Any value but the four listed, valid or not, comes out as "palette".
const char* color_type_name(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY: return "grey";
    case PNG_COLOR_TYPE_GRAY_ALPHA: return "grey with alpha";
    case PNG_COLOR_TYPE_RGB: return "RGB";
    case PNG_COLOR_TYPE_RGB_ALPHA: return "RGBA";
    default: return "palette";
  }
}

bool read_png_header(png_structp reader, png_infop info, png_source& source,
                     chunk_memory& memory, image_header& header, const header_reading& how) {
  png_uint_32 got_header = 0;
  bool read = false;
  {
    // Lives only to the end of this block, so the charging is over before the second guarded step.
    charging_chunks charging(memory);
    read = png_guarded(reader, [&] {
      source.attach(reader);
      if (how.keep_unknown_chunks) keep_unknown_chunks(reader);
      png_read_info(reader, info);
      if (how.keep_unknown_chunks) stop_keeping_unknown_chunks(reader);
    });
  }
  // Not charged: the row buffers of an interlaced image are no chunk data.
  read = read && png_guarded(reader, [&] {
    got_header = png_get_IHDR(reader, info, &header.width, &header.height, &header.bit_depth,
                              &header.color_type, &header.interlace_type,
                              &header.compression_type, &header.filter_type);
    // A 10000 x 10000 RGB image of 8 bits has 300,000,000 bytes, so the file must hold at least
    // 290,697. The error raised here makes `read` false and ends as a libpng read error.
    if (got_header != 0 && !source.image_fits_file(reader, info))
      png_error(reader, "image data is too short for the image size");
    // An eXIf after the image data would describe the whole image.
    static const png_byte exif[] = {'e', 'X', 'I', 'f', 0};
    // Set after png_read_info, so an eXIf met before the image data is already in `info`. The
    // final 1 counts chunk names, not bytes.
    png_set_keep_unknown_chunks(reader, PNG_HANDLE_CHUNK_NEVER, exif, 1);
    if (got_header != 0 && how.interlace_handling && header.interlace_type != PNG_INTERLACE_NONE) {
      // The handling must be requested before the update, which applies it to `info`.
      png_set_interlace_handling(reader);
      png_read_update_info(reader, info);
    }
  });
  if (!read) {
    say_failure(failure_line::libpng_read_error);
    return false;
  }
  if (got_header == 0) {
    say_failure(failure_line::png_get_ihdr_failed);
    return false;
  }
  return true;
}

bool decode_png_whole(png_structp reader, png_infop info, std::size_t row_bytes,
                      png_uint_32 height, std::unique_ptr<png_byte[]>& image) {
  image.reset();
  // Dividing keeps the product below from wrapping; the zero test keeps the division valid.
  if (row_bytes != 0 && height > PNG_SIZE_MAX / row_bytes) return false;
  const std::size_t image_bytes = row_bytes * height;
  // Zeroed for interlaced images: libpng merges the early passes into the
  // bytes already there.
  const bool interlaced = png_get_interlace_type(reader, info) != PNG_INTERLACE_NONE;
  image.reset(interlaced ? new (std::nothrow) png_byte[image_bytes]()
                         : new (std::nothrow) png_byte[image_bytes]);
  std::unique_ptr<png_bytep[]> rows(new (std::nothrow) png_bytep[height]);
  if (!image || !rows) {
    // Null tells the caller that memory ran out; after a libpng failure `image` keeps its buffer.
    image.reset();
    return false;
  }
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.get() + y * row_bytes;
  return png_guarded(reader, [&] { png_read_image(reader, rows.get()); });
}

png_uint_32 rows_per_batch(std::size_t row_bytes, png_uint_32 height) {
  // `row_bytes` must not be zero. Rows of 3000 bytes give 1048576 / 3000 = 349 a batch, and a row
  // larger than the budget gives 0, raised to 1.
  const std::size_t rows = row_batch_budget / row_bytes;
  if (rows == 0) return 1;
  return rows < height ? static_cast<png_uint_32>(rows) : height;
}

}  // namespace vostrel
