/*
 * Converts chunk fields to and from big-endian bytes, computes a chunk's CRC and steps from one
 * header to the next. build_chunk lays out a whole chunk with write_u32 and chunk_crc;
 * chunk_walker::take reads a header back with read_u32 and moves next_ on.
 */
#include "png/chunks.h"

#include <zlib.h>

namespace vostrel {

std::uint32_t read_u32(const unsigned char* p) {
  // Each byte is widened before its shift: promoted to a signed int, a first byte of 0x80 or more
  // would reach the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::uint16_t read_u16(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void write_u32(unsigned char* p, std::uint32_t value) {
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
}

void write_u16(unsigned char* p, std::uint16_t value) {
  p[0] = static_cast<unsigned char>(value >> 8);
  p[1] = static_cast<unsigned char>(value);
}

bool text_chunk(const unsigned char* type) {
  return same_type(type, chunk_type::tEXt) || same_type(type, chunk_type::zTXt) ||
         same_type(type, chunk_type::iTXt);
}

std::uint32_t chunk_crc(const void* type, const unsigned char* data, std::size_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, static_cast<const Bytef*>(type), 4);
  // crc32 takes a uInt length: feed large data in pieces.
  while (size > 0) {
    const uInt piece = size > 0x40000000u ? 0x40000000u : static_cast<uInt>(size);
    crc = crc32(crc, data, piece);
    data += piece;
    size -= piece;
  }
  return static_cast<std::uint32_t>(crc);
}

std::vector<unsigned char> build_chunk(const void* type, const unsigned char* data,
                                       std::size_t size) {
  std::vector<unsigned char> chunk(chunk_overhead + size);
  write_u32(chunk.data(), static_cast<std::uint32_t>(size));
  std::memcpy(chunk.data() + 4, type, 4);
  // An empty chunk may come with null data, which memcpy must not be given even for zero bytes.
  if (size != 0) std::memcpy(chunk.data() + chunk_header_size, data, size);
  write_u32(chunk.data() + chunk_header_size + size, chunk_crc(type, data, size));
  return chunk;
}

chunk_header chunk_walker::take(const unsigned char* header_bytes) {
  chunk_header chunk;
  chunk.offset = next_;
  chunk.length = read_u32(header_bytes);
  std::memcpy(chunk.type, header_bytes + 4, 4);
  // An IHDR at offset 8 with 13 bytes of data moves next_ to 8 + 12 + 13 = 33.
  next_ = chunk.end();
  return chunk;
}

}  // namespace vostrel
