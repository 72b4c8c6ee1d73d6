#include "frames/frame_input.h"

#include "frames/png_guard.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace vostrel {

frame_input::~frame_input() {
  release_frame(*this);
  if (file != nullptr) std::fclose(file);
}

void release_frame(frame_input& frame) {
  if (frame.reader != nullptr) png_destroy_read_struct(&frame.reader, &frame.info, nullptr);
  frame.image.reset();
}

void report_os_error(const char* what, const char* path) {
  std::fprintf(stderr, "vostrel: %s \"%s\": %s\n", what, path, std::strerror(errno));
}

namespace {

std::uint32_t big_endian_32(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

void record_chunk(chunk_watch& watch, const unsigned char* type) {
  if (std::memcmp(type, "IDAT", 4) == 0) {
    watch.reached_image_data = true;
    return;
  }
  for (int i = 0; i < watch.seen_count; ++i)
    if (std::memcmp(watch.seen[i], type, 4) == 0) return;
  if (watch.seen_count < chunk_watch::capacity)
    std::memcpy(watch.seen[watch.seen_count++], type, 4);
}

// Takes note of the chunk headers among `data`, the next `length` bytes of the
// stream. False when a chunk claims more bytes than the file has left.
// Out of line: most reads fall inside a chunk and never get here.
[[gnu::noinline]] bool watch_chunks(chunk_watch& watch, const unsigned char* data, std::size_t length) {
  const std::uint64_t start = watch.offset;
  const std::uint64_t end = start + length;
  watch.offset = end;
  for (;;) {
    const std::uint64_t from = watch.next_header > start ? watch.next_header : start;
    const std::uint64_t to = watch.next_header + 8 < end ? watch.next_header + 8 : end;
    if (from >= to) return true;
    std::memcpy(watch.header + (from - watch.next_header), data + (from - start), to - from);
    if (to != watch.next_header + 8) return true;  // the rest comes with the next read
    if (!watch.reached_image_data) record_chunk(watch, watch.header + 4);
    watch.next_header += 12 + std::uint64_t{big_endian_32(watch.header)};
    if (watch.file_size != 0 && watch.next_header > watch.file_size) return false;
  }
}

// libpng's stdio reading, with the chunk watch looking on.
void read_frame_data(png_structp reader, png_bytep data, std::size_t length) {
  auto* frame = static_cast<frame_input*>(png_get_io_ptr(reader));
  if (std::fread(data, 1, length, frame->file) != length) png_error(reader, "Read Error");
  chunk_watch& watch = frame->chunks;
  if (watch.next_header >= watch.offset + length) {  // inside a chunk's data, the usual case
    watch.offset += length;
    return;
  }
  if (!watch_chunks(watch, data, length)) png_error(reader, "chunk is longer than the file");
}

// Deflate expands its input at most 1032 times; an image that would need
// more than that of its whole file is cut short, whatever its header claims.
bool image_fits_file(png_structp reader, png_infop info, std::uint64_t file_size) {
  const std::uint64_t most_per_byte = 1032;
  const std::uint64_t image_bytes =
      std::uint64_t{png_get_rowbytes(reader, info)} * png_get_image_height(reader, info);
  return file_size == 0 || image_bytes / most_per_byte <= file_size;
}

struct header_check {
  std::int64_t (*value)(const frame_header&);
  const char* message;
};

// Every value a later frame must share with frame 0, in the order the lines are printed.
const header_check header_checks[] = {
    {[](const frame_header& h) -> std::int64_t { return h.width; }, "width is different\n"},
    {[](const frame_header& h) -> std::int64_t { return h.height; }, "height  is different\n"},
    {[](const frame_header& h) -> std::int64_t { return h.bit_depth; }, "bit depth is different\n"},
    {[](const frame_header& h) -> std::int64_t { return h.color_type; }, "color type is different\n"},
    {[](const frame_header& h) -> std::int64_t { return h.interlace_type; },
     "interlace type is different\n"},
    {[](const frame_header& h) -> std::int64_t { return h.compression_type; },
     "compression type is different\n"},
    {[](const frame_header& h) -> std::int64_t { return h.filter_type; },
     "filter type is different\n"},
};

bool headers_agree(const frame_header& frame, const frame_header& reference) {
  bool agree = true;
  for (const header_check& check : header_checks) {
    if (check.value(frame) != check.value(reference)) {
      std::printf("%s", check.message);
      agree = false;
    }
  }
  return agree;
}

}  // namespace

bool chunk_stood_before_image_data(const frame_input& frame, const char* type) {
  for (int i = 0; i < frame.chunks.seen_count; ++i)
    if (std::memcmp(frame.chunks.seen[i], type, 4) == 0) return true;
  return false;
}

load_result load_frame(frame_input& frame, int index, const char* path,
                       frame_header& reference_header) {
  frame.path = path;
  std::printf("opening file %d, \"%s\"\n", index, path);

  frame.file = std::fopen(path, "rb");
  if (frame.file == nullptr) {
    report_os_error("cannot open", path);
    std::printf("fopen() failed\n");
    return load_result::failed;
  }
  struct stat status;
  if (fstat(fileno(frame.file), &status) == 0 && S_ISREG(status.st_mode)) {
    frame.chunks.file_size = std::uint64_t(status.st_size);
    const std::size_t size = std::size_t(std::min<std::uint64_t>(status.st_size + 1, BUFSIZ));
    frame.stream_buffer.reset(new (std::nothrow) char[size]);
    if (frame.stream_buffer) std::setvbuf(frame.file, frame.stream_buffer.get(), _IOFBF, size);
  }
  png_byte signature[8];
  if (std::fread(signature, 1, 8, frame.file) != 8) {
    std::printf("fread() failed for file \"%s\"\n", path);
    return load_result::failed;
  }
  if (png_sig_cmp(signature, 0, 8) != 0) {
    std::printf("not a PNG file\n");
    return load_result::failed;
  }

  frame.reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (frame.reader == nullptr) {
    std::printf("png_create_read_struct() failed\n");
    return load_result::failed;
  }
  frame.info = png_create_info_struct(frame.reader);
  if (frame.info == nullptr) {
    std::printf("png_create_info_struct() failed\n");
    return load_result::failed;
  }

  frame_header header;
  png_structp reader = frame.reader;
  png_infop info = frame.info;
  frame_input* self = &frame;
  const std::uint64_t file_size = frame.chunks.file_size;
  png_uint_32 got_header = 0;
  const bool read = png_guarded(reader, [&] {
    png_set_read_fn(reader, self, read_frame_data);
    // The signature is checked already; going on from here spares every
    // frame a seek and a second read of its first block.
    png_set_sig_bytes(reader, 8);
    png_set_read_status_fn(reader, nullptr);
    png_read_info(reader, info);
    got_header = png_get_IHDR(reader, info, &header.width, &header.height, &header.bit_depth,
                              &header.color_type, &header.interlace_type,
                              &header.compression_type, &header.filter_type);
    if (got_header != 0 && !image_fits_file(reader, info, file_size))
      png_error(reader, "image data is too short for the image size");
    if (got_header != 0 && header.interlace_type != PNG_INTERLACE_NONE) {
      png_set_interlace_handling(reader);
      png_read_update_info(reader, info);
    }
  });
  if (!read) {
    std::printf("libpng read error\n");
    return load_result::failed;
  }
  if (got_header == 0) {
    std::printf("png_get_IHDR() failed\n");
    return load_result::failed;
  }
  frame.row_bytes = png_get_rowbytes(reader, info);

  if (index == 0) {
    reference_header = header;
    return load_result::accepted;
  }
  return headers_agree(header, reference_header) ? load_result::accepted : load_result::failed;
}

bool decode_interlaced_frame(frame_input& frame) {
  const png_uint_32 height = png_get_image_height(frame.reader, frame.info);
  if (frame.row_bytes != 0 && height > PNG_SIZE_MAX / frame.row_bytes) {
    std::printf("frame \"%s\" is too large\n", frame.path);
    return false;
  }
  // Zeroed: libpng merges the early passes into the bytes already there.
  frame.image.reset(new (std::nothrow) png_byte[frame.row_bytes * height]());
  std::unique_ptr<png_bytep[]> rows(new (std::nothrow) png_bytep[height]);
  if (!frame.image || !rows) {
    std::printf("malloc() failed\n");
    return false;
  }
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = frame.image.get() + y * frame.row_bytes;
  png_structp reader = frame.reader;
  png_bytepp row_pointers = rows.get();
  if (!png_guarded(reader, [&] { png_read_image(reader, row_pointers); })) {
    std::printf("libpng read error\n");
    return false;
  }
  return true;
}

bool read_frame_rows(frame_input& frame, png_bytep place, std::size_t stride, png_uint_32 count) {
  if (frame.image) {
    for (png_uint_32 k = 0; k < count; ++k, place += stride)
      std::memcpy(place, frame.image.get() + frame.next_row++ * frame.row_bytes, frame.row_bytes);
    return true;
  }
  png_structp reader = frame.reader;
  if (png_guarded(reader, [&] {
        for (png_uint_32 k = 0; k < count; ++k) png_read_row(reader, place + k * stride, nullptr);
      }))
    return true;
  std::printf("libpng read error\n");
  return false;
}

bool read_frame_trailer(frame_input& frame, png_infop trailer_info) {
  png_structp reader = frame.reader;
  if (png_guarded(reader, [&] { png_read_end(reader, trailer_info); })) return true;
  std::printf("libpng read error\n");
  return false;
}

}  // namespace vostrel
