#include "encoder/zopfli_deflate.h"

#include <zlib.h>
#include <zopfli/deflate.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vostrel {

namespace {

// Dynamic Huffman blocks: zopfli picks stored or fixed ones itself where smaller.
constexpr int dynamic_blocks = 2;
constexpr std::size_t zopfli_window = 32768;

// zopfli ends the process where an allocation fails. Its peak, about 36
// bytes for each byte it deflates (its match cache, costs and symbol
// counts), is asked for first, untouched, and given back: a run short of
// memory, under a limit on address space, then fails with its message.
bool room_for_zopfli(std::size_t length) {
  constexpr std::size_t bytes_a_byte = 48, fixed_bytes = std::size_t{4} << 20;
  if (length > (SIZE_MAX - fixed_bytes) / bytes_a_byte) return false;
  // Through a volatile pointer, so that the compiler keeps the call.
  void* volatile room = std::malloc(fixed_bytes + bytes_a_byte * length);
  const bool found = room != nullptr;
  std::free(room);
  return found;
}

bool bit_at(const unsigned char* bytes, std::size_t place) {
  return (bytes[place / 8] >> (place % 8) & 1) != 0;
}

// Notes the places where the part's stored blocks' headers end: zlib's
// inflate, given the part's window, stops at each block's end, where the
// next block's header starts; BTYPE 00 there is a stored block.
bool find_stored_blocks(const unsigned char* in, std::size_t start, zopfli_bits& part) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit2(&z, -15) != Z_OK) return false;
  const std::size_t window = std::min(start, zopfli_window);
  bool ok = window == 0 || inflateSetDictionary(&z, in + start - window, uInt(window)) == Z_OK;
  z.next_in = part.data;
  z.avail_in = uInt(part.size);
  std::size_t capacity = 0;
  std::unique_ptr<unsigned char[]> sink(new (std::nothrow) unsigned char[zopfli_window]);
  ok = ok && sink;
  for (std::size_t header = 0; ok && header + 3 <= part.bits;) {
    if (!bit_at(part.data, header + 1) && !bit_at(part.data, header + 2)) {
      if (part.stored_count == capacity) {
        capacity = 2 * capacity + 8;
        std::unique_ptr<std::size_t[]> grown(new (std::nothrow) std::size_t[capacity]);
        if (!grown) return inflateEnd(&z), false;
        std::copy(part.stored_headers.get(), part.stored_headers.get() + part.stored_count,
                  grown.get());
        part.stored_headers = std::move(grown);
      }
      part.stored_headers[part.stored_count++] = header + 3;
    }
    if (bit_at(part.data, header)) break;  // the final block
    // Inflates to the block's end.
    for (;;) {
      z.next_out = sink.get();
      z.avail_out = uInt(zopfli_window);
      const uLong before = z.total_in + z.total_out;
      const int status = inflate(&z, Z_BLOCK);
      if ((status != Z_OK && status != Z_BUF_ERROR) || z.total_in + z.total_out == before) {
        ok = false;
        break;
      }
      if ((z.data_type & 128) != 0) break;
    }
    header = std::size_t{z.total_in} * 8 - unsigned(z.data_type & 7);
  }
  inflateEnd(&z);
  return ok;
}

// Bits appended after each other, the first bit of a byte its lowest, as
// deflate has them.
struct bit_writer {
  unsigned char* out;
  std::size_t length = 0;  // bytes begun
  unsigned used = 0;       // bits of the last byte begun; 0 when it is full
  // `bits` bits from the start of `from`, a byte's start.
  void append(const unsigned char* from, std::size_t bits) {
    const std::size_t whole = bits / 8;
    if (used == 0) {
      std::memcpy(out + length, from, whole);
      length += whole;
    } else {
      for (std::size_t i = 0; i < whole; ++i) {
        out[length - 1] |= static_cast<unsigned char>(from[i] << used);
        out[length++] = static_cast<unsigned char>(from[i] >> (8 - used));
      }
    }
    for (std::size_t b = whole * 8; b < bits; ++b) add_bit(bit_at(from, b) ? 1 : 0);
  }
  void add_bit(unsigned bit) {
    if (used == 0) out[length++] = 0;
    out[length - 1] |= static_cast<unsigned char>(bit << used);
    used = (used + 1) % 8;
  }
  void pad() { used = 0; }
};

}  // namespace

zopfli_bits::~zopfli_bits() { std::free(data); }

std::size_t zopfli_part_count(std::size_t length, std::size_t deflated) {
  constexpr std::size_t least_part = std::size_t{128} << 10, deflated_part = std::size_t{2} << 10;
  return std::clamp<std::size_t>(deflated / deflated_part, 1,
                                 std::max<std::size_t>(1, length / least_part));
}

int zopfli_iterations(std::uint64_t image_bytes) { return image_bytes < 200000 ? 15 : 5; }

bool zopfli_deflate_bits(const unsigned char* in, std::size_t start, std::size_t end, bool last,
                         int iterations, zopfli_bits& part) {
  if (!room_for_zopfli(end - start)) return false;
  ZopfliOptions options;
  ZopfliInitOptions(&options);
  if (iterations > 0) options.numiterations = iterations;
  unsigned char bit = 0;  // the next bit's place in the last byte; 0 when it is full
  ZopfliDeflatePart(&options, dynamic_blocks, last ? 1 : 0, in, start, end, &bit, &part.data,
                    &part.size);
  if (end > start && part.data == nullptr) return false;
  part.bits = part.size * 8 - (bit == 0 ? 0 : 8 - bit);
  return find_stored_blocks(in, start, part);
}

bool join_zopfli_bits(const zopfli_bits* parts, std::size_t count, bool last, std::size_t head,
                      std::size_t tail, std::unique_ptr<unsigned char[]>& out,
                      std::size_t& length) {
  // Each stored block's padding at most a byte more; the empty stored block.
  std::size_t most = 5;
  for (std::size_t p = 0; p < count; ++p) most += parts[p].size + parts[p].stored_count + 1;
  out.reset(new (std::nothrow) unsigned char[head + most + tail]);
  if (!out) return false;
  bit_writer writer{out.get() + head};
  for (std::size_t p = 0; p < count; ++p) {
    const zopfli_bits& part = parts[p];
    std::size_t from = 0;
    for (std::size_t s = 0; s < part.stored_count; ++s) {
      writer.append(part.data + from / 8, part.stored_headers[s] - from);
      writer.pad();
      from = (part.stored_headers[s] + 7) / 8 * 8;
    }
    writer.append(part.data + from / 8, part.bits - from);
  }
  if (!last && writer.used != 0) {
    // The empty stored block: its three header bits, zero (not the final
    // block, stored), the byte's rest unused; then LEN 0 and NLEN, its complement.
    for (int b = 0; b < 3; ++b) writer.add_bit(0);
    writer.pad();
    static const unsigned char empty_stored[] = {0, 0, 0xff, 0xff};
    writer.append(empty_stored, 32);
  }
  length = writer.length;
  return true;
}

bool zopfli_deflate_part(const unsigned char* in, std::size_t start, std::size_t end, bool last,
                         std::size_t head, std::size_t tail, std::unique_ptr<unsigned char[]>& out,
                         std::size_t& length) {
  zopfli_bits part;
  return zopfli_deflate_bits(in, start, end, last, 0, part) &&
         join_zopfli_bits(&part, 1, last, head, tail, out, length);
}

}  // namespace vostrel
