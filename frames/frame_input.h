// Frame input: opening each frame, header agreement, rows, trailing chunks.
#pragma once

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace vostrel {

// The seven image-header values, as png_get_IHDR delivers them.
struct frame_header {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int color_type = 0;
  int interlace_type = 0;
  int compression_type = 0;
  int filter_type = 0;
};

// Follows the chunk headers in the bytes libpng reads. It records the chunk
// types before the first IDAT, so that the strip carries only what the frame
// really held (libpng reports gAMA and cHRM as present when only sRGB or a
// matching iCCP stood in the file), and it stops a chunk that claims more
// bytes than the file has left before libpng allocates room for it.
struct chunk_watch {
  static constexpr int capacity = 64;
  std::uint64_t file_size = 0;    // 0 when unknown (a pipe)
  std::uint64_t offset = 8;       // bytes of the stream consumed so far, signature included
  std::uint64_t next_header = 8;  // where the next chunk's length and type stand
  unsigned char header[8] = {};
  bool reached_image_data = false;
  int seen_count = 0;
  char seen[capacity][4] = {};
};

// One frame. Owns its stream and its libpng reader; the destructor releases
// both, on every path.
struct frame_input {
  std::FILE* file = nullptr;
  const char* path = nullptr;
  png_structp reader = nullptr;
  png_infop info = nullptr;
  chunk_watch chunks;
  // The stream's buffer, no larger than the file: hundreds of small frames
  // stay open together.
  std::unique_ptr<char[]> stream_buffer;
  // Interlaced frames are decoded whole before the strip is written: their
  // rows only exist after all seven passes.
  std::unique_ptr<png_byte[]> image;
  std::size_t row_bytes = 0;
  png_uint_32 next_row = 0;

  frame_input() = default;
  frame_input(const frame_input&) = delete;
  frame_input& operator=(const frame_input&) = delete;
  ~frame_input();
};

enum class load_result { accepted, failed };

// Loads frame `index` from `path`, printing its progress line and, on failure,
// its message. Frame 0's header becomes `reference_header`; later frames must
// agree with it.
load_result load_frame(frame_input& frame, int index, const char* path,
                       frame_header& reference_header);

// True when a chunk of `type` (four letters) stood before the frame's image data.
bool chunk_stood_before_image_data(const frame_input& frame, const char* type);

// Decodes an interlaced frame whole so that its rows can be handed out in order.
// Returns false after printing a message.
bool decode_interlaced_frame(frame_input& frame);

// Reads the frame's next `count` raw rows (row_bytes bytes each) to `place`,
// `place` + `stride` and so on. False, after its message, when libpng failed.
bool read_frame_rows(frame_input& frame, png_bytep place, std::size_t stride, png_uint_32 count);

// Reads the chunks after the frame's image data into `trailer_info`.
bool read_frame_trailer(frame_input& frame, png_infop trailer_info);

// Destroys the frame's reader and decoded image; safe to call again. The
// stream stays open until the frame itself goes: streams closed newest first
// cost glibc no search through its list of open streams.
void release_frame(frame_input& frame);

// Prints the system's reason for a failed OS call on `path` to standard error.
void report_os_error(const char* what, const char* path);

}  // namespace vostrel
