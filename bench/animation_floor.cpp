// The floor of joining an animation: decode every frame with giflib (the GIF
// slurped whole) or libpng (each APNG frame's data as an image of its own),
// nothing else: no compositing, no checks, no strip. Writes the number of
// pixels decoded to the output, so that there is one.
//   vostrel_animation_floor <gif|apng> <file> <output>
#include "animation/apng_chunks.h"
#include "common/png_guard.h"

#include <gif_lib.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct memory_file {
  std::vector<unsigned char> bytes;
  std::size_t at = 0;
};

void read_memory(png_structp png, png_bytep data, std::size_t length) {
  auto* in = static_cast<memory_file*>(png_get_io_ptr(png));
  if (in->bytes.size() - in->at < length) png_error(png, "short");
  std::memcpy(data, in->bytes.data() + in->at, length);
  in->at += length;
}

std::uint64_t decode_png_frame(memory_file& image, std::vector<png_byte>& pixels) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows;
  std::uint64_t count = 0;
  memory_file* from = &image;
  std::vector<png_bytep>* row_list = &rows;
  std::vector<png_byte>* out = &pixels;
  const bool read = vostrel::png_guarded(png, [&] {
    png_set_read_fn(png, from, read_memory);
    png_read_info(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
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

std::uint64_t decode_apng(const char* path) {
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
  const auto flush = [&](std::uint32_t width, std::uint32_t height) {
    if (data.empty()) return;
    std::vector<unsigned char> header = ihdr;
    vostrel::write_u32(header.data(), width);
    vostrel::write_u32(header.data() + 4, height);
    memory_file image;
    image.bytes.assign(bytes.begin(), bytes.begin() + 8);
    for (const auto& chunk : {vostrel::build_chunk("IHDR", header.data(), header.size()),
                              vostrel::build_chunk("IDAT", data.data(), data.size()),
                              vostrel::build_chunk("IEND", nullptr, 0)})
      image.bytes.insert(image.bytes.end(), chunk.begin(), chunk.end());
    decoded += decode_png_frame(image, pixels);
    data.clear();
  };
  std::uint32_t width = 0, height = 0;
  for (std::size_t at = 8; at + 12 <= bytes.size();) {
    const std::uint32_t length = vostrel::read_u32(&bytes[at]);
    const unsigned char* body = &bytes[at + 8];
    const char* type = reinterpret_cast<const char*>(&bytes[at + 4]);
    if (std::memcmp(type, "IHDR", 4) == 0) ihdr.assign(body, body + length);
    if (std::memcmp(type, "fcTL", 4) == 0) {
      flush(width, height);
      width = vostrel::read_u32(body + 4);
      height = vostrel::read_u32(body + 8);
    }
    if (std::memcmp(type, "IDAT", 4) == 0) data.insert(data.end(), body, body + length);
    if (std::memcmp(type, "fdAT", 4) == 0) data.insert(data.end(), body + 4, body + length);
    at += 12 + length;
  }
  flush(width, height);
  return decoded;
}

std::uint64_t decode_gif(const char* path) {
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path, &error);
  if (gif == nullptr) return 0;
  std::uint64_t decoded = 0;
  if (DGifSlurp(gif) == GIF_OK)
    for (int i = 0; i < gif->ImageCount; ++i)
      decoded += std::uint64_t(gif->SavedImages[i].ImageDesc.Width) *
                 std::uint64_t(gif->SavedImages[i].ImageDesc.Height);
  DGifCloseFile(gif, &error);
  return decoded;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::uint64_t decoded =
      std::strcmp(argv[1], "gif") == 0 ? decode_gif(argv[2]) : decode_apng(argv[2]);
  std::FILE* out = std::fopen(argv[3], "w");
  if (out == nullptr || decoded == 0) return 1;
  std::fprintf(out, "%llu\n", static_cast<unsigned long long>(decoded));
  return std::fclose(out) == 0 ? 0 : 1;
}
