// The floors of joining an animation: decode every frame with giflib (the GIF
// slurped whole) or libpng (each APNG frame's data as an image of its own),
// nothing else: no compositing, no checks; with "strip", also join the frames
// as they were decoded and encode them once at libpng's defaults (a palette
// strip of the GIF's global table, an RGBA strip of the APNG's frames, which
// must all be whole). Without it, writes the number of pixels decoded.
//   vostrel_animation_floor <gif|apng> [strip] <file> <output>
#include "animation/apng_chunks.h"
#include "png/png_guard.h"

#include <gif_lib.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns each frame of a GIF or an APNG into pixels and adds up how many there were. main picks
// decode_gif or decode_apng by the first argument, and both fill one decoded_frames when a strip
// is wanted. decode_apng wraps each frame's data as a small PNG held in a memory_file, which
// decode_png_frame has libpng read through read_memory. write_strip then runs last, on frames that
// must all have the kept width and height. A count of 0 stands for failure throughout and ends as
// exit code 1.
struct memory_file {
  std::vector<unsigned char> bytes;
  std::size_t at = 0;
};

void read_memory(png_structp png, png_bytep data, std::size_t length) {
  auto* in = static_cast<memory_file*>(png_get_io_ptr(png));
  // png_error does not return, so the copy below runs only when the whole request can be met. `at`
  // never passes the size, so the subtraction cannot wrap.
  if (in->bytes.size() - in->at < length) png_error(png, "short");
  std::memcpy(data, in->bytes.data() + in->at, length);
  in->at += length;
}

// Every frame's pixels, when a strip is asked for.
struct decoded_frames {
  // Set by main before decoding; while false, neither decoder stores anything here.
  bool keep = false;
  // The GIF's screen size, or the size of the APNG frame decoded last; write_strip applies it to
  // every frame.
  png_uint_32 width = 0, height = 0;
  // Rows follow each other without padding: one index byte a pixel from a GIF, the file's own
  // pixel format from an APNG.
  std::vector<std::vector<png_byte>> frames;
  // Empty for an APNG, which is how write_strip tells an RGBA strip from a palette one.
  std::vector<png_color> palette;
};

// Returns width × height, or 0 when libpng fails. `pixels` is resized rather than replaced, so a
// caller passing the same vector for each frame reuses its memory.
std::uint64_t decode_png_frame(memory_file& image, std::vector<png_byte>& pixels) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng's default error exit is a longjmp, which runs no destructors, so the row table is
  // declared outside the lambda.
  std::vector<png_bytep> rows;
  std::uint64_t count = 0;
  memory_file* from = &image;
  std::vector<png_bytep>* row_list = &rows;
  std::vector<png_byte>* out = &pixels;
  const bool read = vostrel::png_guarded(png, [&] {
    png_set_read_fn(png, from, read_memory);
    png_read_info(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    // No transformation is requested, so this is the file's own row size: 100 pixels of 8-bit RGBA
    // take 400 bytes.
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    out->resize(row_bytes * height);
    row_list->resize(height);
    for (png_uint_32 y = 0; y < height; ++y) (*row_list)[y] = out->data() + y * row_bytes;
    png_read_image(png, row_list->data());
    count = std::uint64_t(png_get_image_width(png, info)) * height;
  });
  png_destroy_read_struct(&png, &info, nullptr);
  return read ? count : 0;
}

std::uint64_t decode_apng(const char* path, decoded_frames& kept) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return 0;
  std::vector<unsigned char> bytes;
  unsigned char buffer[65536];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    bytes.insert(bytes.end(), buffer, buffer + got);
  std::fclose(file);
  std::vector<unsigned char> ihdr;
  std::vector<unsigned char> data;
  std::vector<png_byte> pixels;
  std::uint64_t decoded = 0;
  // Decodes the data gathered so far as one image of the given size, then empties it for the next
  // frame.
  const auto flush = [&](std::uint32_t width, std::uint32_t height) {
    // The first fcTL normally comes before any image data, so there is no frame to finish yet.
    if (data.empty()) return;
    // A frame may be smaller than the canvas, so the first 8 bytes of the header, width and
    // height, are replaced. Bit depth, colour type and the rest stay the file's.
    std::vector<unsigned char> header = ihdr;
    vostrel::write_u32(header.data(), width);
    vostrel::write_u32(header.data() + 4, height);
    memory_file image;
    // The PNG signature, taken from the input itself.
    image.bytes.assign(bytes.begin(), bytes.begin() + 8);
    for (const auto& chunk : {vostrel::build_chunk("IHDR", header.data(), header.size()),
                              vostrel::build_chunk("IDAT", data.data(), data.size()),
                              vostrel::build_chunk("IEND", nullptr, 0)})
      image.bytes.insert(image.bytes.end(), chunk.begin(), chunk.end());
    decoded += decode_png_frame(image, pixels);
    if (kept.keep) {
      kept.width = width;
      kept.height = height;
      kept.frames.push_back(pixels);
    }
    data.clear();
  };
  std::uint32_t width = 0, height = 0;
  // Chunks start after the 8-byte signature and spend 12 bytes besides their body: length, type
  // and CRC. An IHDR at 8 with a 13-byte body puts the next chunk at 33.
  for (std::size_t at = 8; at + 12 <= bytes.size();) {
    const std::uint32_t length = vostrel::read_u32(&bytes[at]);
    const unsigned char* body = &bytes[at + 8];
    const char* type = reinterpret_cast<const char*>(&bytes[at + 4]);
    if (std::memcmp(type, "IHDR", 4) == 0) ihdr.assign(body, body + length);
    if (std::memcmp(type, "fcTL", 4) == 0) {
      // A new fcTL ends the frame before it, so that frame must be flushed before its width and
      // height are overwritten.
      flush(width, height);
      // The body's first 4 bytes are the sequence number; width and height follow.
      width = vostrel::read_u32(body + 4);
      height = vostrel::read_u32(body + 8);
    }
    if (std::memcmp(type, "IDAT", 4) == 0) data.insert(data.end(), body, body + length);
    // An fdAT body opens with a 4-byte sequence number that is not part of the compressed stream.
    if (std::memcmp(type, "fdAT", 4) == 0) data.insert(data.end(), body + 4, body + length);
    at += 12 + length;
  }
  // No fcTL follows the last frame, so it is finished here.
  flush(width, height);
  return decoded;
}

std::uint64_t decode_gif(const char* path, decoded_frames& kept) {
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path, &error);
  if (gif == nullptr) return 0;
  std::uint64_t decoded = 0;
  if (DGifSlurp(gif) == GIF_OK)
    for (int i = 0; i < gif->ImageCount; ++i) {
      const SavedImage& image = gif->SavedImages[i];
      const std::size_t pixels = std::size_t(image.ImageDesc.Width) * std::size_t(image.ImageDesc.Height);
      decoded += pixels;
      // Copied, because closing the GIF below frees the saved images. Each raster byte is one
      // palette index.
      if (kept.keep) kept.frames.emplace_back(image.RasterBits, image.RasterBits + pixels);
    }
  if (kept.keep && gif->SColorMap != nullptr) {
    kept.width = png_uint_32(gif->SWidth);
    kept.height = png_uint_32(gif->SHeight);
    for (int i = 0; i < gif->SColorMap->ColorCount; ++i) {
      const GifColorType& c = gif->SColorMap->Colors[i];
      kept.palette.push_back(png_color{c.Red, c.Green, c.Blue});
    }
  }
  DGifCloseFile(gif, &error);
  return decoded;
}

bool write_strip(const decoded_frames& kept, const char* path) {
  const bool palette = !kept.palette.empty();
  // Bytes in one frame's row: an index a pixel with a palette, else four RGBA samples.
  const std::size_t frame_row = std::size_t(kept.width) * (palette ? 1 : 4);
  const std::size_t count = kept.frames.size();
  // Row y of the strip is row y of every frame in turn. With 3 palette frames 10 pixels wide, row
  // 2 of frame 1 starts at (2 × 3 + 1) × 10 = 70.
  std::vector<png_byte> strip(frame_row * count * kept.height);
  for (png_uint_32 y = 0; y < kept.height; ++y)
    for (std::size_t i = 0; i < count; ++i)
      std::memcpy(&strip[(y * count + i) * frame_row], &kept.frames[i][y * frame_row], frame_row);
  std::vector<png_bytep> rows(kept.height);
  for (png_uint_32 y = 0; y < kept.height; ++y) rows[y] = &strip[y * frame_row * count];
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  const decoded_frames* in = &kept;
  png_bytepp row_pointers = rows.data();
  const bool written = vostrel::png_guarded(png, [&] {
    png_init_io(png, file);
    png_set_IHDR(png, info, png_uint_32(in->width * count), in->height, 8,
                 palette ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (palette)
      png_set_PLTE(png, info, const_cast<png_colorp>(in->palette.data()), int(in->palette.size()));
    png_write_info(png, info);
    png_write_image(png, row_pointers);
    png_write_end(png, info);
  });
  png_destroy_write_struct(&png, &info);
  // fclose comes first so that the file is closed even after a failed write, and its result
  // catches data that could not be flushed.
  return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::strcmp(argv[2], "strip") == 0)) return 2;
  decoded_frames kept;
  kept.keep = argc == 5;
  // Counted from the end, so the input and output are found with or without "strip".
  const char* input = argv[argc - 2];
  const std::uint64_t decoded =
      std::strcmp(argv[1], "gif") == 0 ? decode_gif(input, kept) : decode_apng(input, kept);
  // With nothing decoded, write_strip is not called and the output is not created.
  if (kept.keep) return decoded != 0 && write_strip(kept, argv[argc - 1]) ? 0 : 1;
  std::FILE* out = std::fopen(argv[argc - 1], "w");
  if (out == nullptr || decoded == 0) return 1;
  std::fprintf(out, "%llu\n", static_cast<unsigned long long>(decoded));
  return std::fclose(out) == 0 ? 0 : 1;
}
