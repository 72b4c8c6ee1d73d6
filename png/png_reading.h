// Reading a PNG through libpng, as both tools do: the header section up to the
// image data, the image whole, and rows in batches of bounded size.
#pragma once

#include "png/png_memory.h"
#include "png/png_source.h"

#include <png.h>

#include <cstddef>
#include <memory>

namespace vostrel {

// The seven image-header values, as png_get_IHDR delivers them.
struct image_header {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int color_type = 0;
  int interlace_type = 0;
  int compression_type = 0;
  int filter_type = 0;
};

// "grey", "grey with alpha", "RGB", "RGBA" or "palette".
const char* color_type_name(int color_type);

struct header_reading {
  // Keeps the unknown ancillary chunks of a header section that is carried.
  bool keep_unknown_chunks = false;
  // Readies the reader to deliver whole rows of an interlaced image.
  bool interlace_handling = true;
};

// Reads the header section of `source` into `info`, its chunks charged to
// `memory`, as `how` says. An image larger than the file could hold is
// refused, and an eXIf after the image data ignored. False after printing
// "libpng read error\n" or "png_get_IHDR() failed\n".
bool read_png_header(png_structp reader, png_infop info, png_source& source,
                     chunk_memory& memory, image_header& header,
                     const header_reading& how = {});

// Decodes the image whole into `image`, `row_bytes` a row; false, printing
// nothing, when libpng failed or there is no memory (then `image` is null).
bool decode_png_whole(png_structp reader, png_infop info, std::size_t row_bytes,
                      png_uint_32 height, std::unique_ptr<png_byte[]>& image);

// Decoding or encoding a few rows of an image before turning to the next keeps
// each codec's state in cache; the budget keeps memory bounded whatever the height.
constexpr std::size_t row_batch_budget = std::size_t{1} << 20;

// Rows of `row_bytes` that fit the budget: at least one, at most `height`.
png_uint_32 rows_per_batch(std::size_t row_bytes, png_uint_32 height);

}  // namespace vostrel
