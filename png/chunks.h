// PNG's chunks as bytes: big-endian numbers, chunk types and what their
// letters say, the CRC, and one walk over the chunk headers of a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vostrel {

// Big-endian numbers as PNG stores them.
std::uint32_t read_u32(const unsigned char* p);
std::uint16_t read_u16(const unsigned char* p);
void write_u32(unsigned char* p, std::uint32_t value);
void write_u16(unsigned char* p, std::uint16_t value);

constexpr std::size_t png_signature_size = 8;
// A chunk's length and type before its data, its CRC after it.
constexpr std::size_t chunk_header_size = 8;
constexpr std::size_t chunk_overhead = 12;

// Chunk types, as libpng's png_write_chunk takes them (with a closing zero).
namespace chunk_type {
inline constexpr unsigned char IHDR[5] = "IHDR";
inline constexpr unsigned char PLTE[5] = "PLTE";
inline constexpr unsigned char IDAT[5] = "IDAT";
inline constexpr unsigned char IEND[5] = "IEND";
inline constexpr unsigned char tRNS[5] = "tRNS";
inline constexpr unsigned char tEXt[5] = "tEXt";
inline constexpr unsigned char zTXt[5] = "zTXt";
inline constexpr unsigned char iTXt[5] = "iTXt";
inline constexpr unsigned char acTL[5] = "acTL";
inline constexpr unsigned char fcTL[5] = "fcTL";
inline constexpr unsigned char fdAT[5] = "fdAT";
}  // namespace chunk_type

// True when the four letters at `type` are `expected`'s.
inline bool same_type(const void* type, const void* expected) {
  return std::memcmp(type, expected, 4) == 0;
}
// The fifth bit of the first letter: a critical chunk (upper case) must be
// understood to show the image.
inline bool critical_chunk(const unsigned char* type) { return (type[0] & 0x20) == 0; }
// The fifth bit of the last letter: an editor that changes critical chunks,
// as joining and cutting change IHDR, may copy only these.
inline bool safe_to_copy(const unsigned char* type) { return (type[3] & 0x20) != 0; }
// tEXt, zTXt or iTXt.
bool text_chunk(const unsigned char* type);

// The CRC a chunk of `type` with `data` must carry (zlib's crc32 over type and data).
std::uint32_t chunk_crc(const void* type, const unsigned char* data, std::size_t size);
// A whole chunk: length, type, data and CRC.
std::vector<unsigned char> build_chunk(const void* type, const unsigned char* data,
                                       std::size_t size);

// A chunk as its header describes it.
struct chunk_header {
  std::uint64_t offset = 0;  // of its length, in the file
  std::uint32_t length = 0;
  unsigned char type[5] = {};
  std::uint64_t data_offset() const { return offset + chunk_header_size; }
  // Where the next chunk's header stands.
  std::uint64_t end() const { return offset + chunk_overhead + length; }
};

// Follows the chunk headers of a PNG file from just after its signature:
// handed the eight bytes that stand at next(), it says what chunk they start
// and moves on past its data and CRC. Whoever reads the bytes (from memory,
// a file, or a stream as it arrives) checks what they need.
class chunk_walker {
 public:
  std::uint64_t next() const { return next_; }
  chunk_header take(const unsigned char* header_bytes);

 private:
  std::uint64_t next_ = png_signature_size;
};

// Each whole chunk of the PNG in `bytes` (signature included), in order, to
// `visit(const chunk_header&, const unsigned char* data)`, until it returns
// false (then false) or the bytes end.
template <class Visit>
bool for_each_chunk(const unsigned char* bytes, std::size_t size, Visit&& visit) {
  chunk_walker walker;
  while (walker.next() + chunk_overhead <= size) {
    const chunk_header chunk = walker.take(bytes + walker.next());
    if (chunk.end() > size) return true;
    if (!visit(chunk, bytes + chunk.data_offset())) return false;
  }
  return true;
}

}  // namespace vostrel
