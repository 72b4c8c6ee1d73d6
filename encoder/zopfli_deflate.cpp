#include "encoder/zopfli_deflate.h"

#include <zopfli/deflate.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vostrel {

namespace {

// Zopfli's output, which it grows with malloc and realloc.
struct zopfli_bytes {
  ~zopfli_bytes() { std::free(data); }
  unsigned char* data = nullptr;
  std::size_t size = 0;
};

// Dynamic Huffman blocks: zopfli picks stored or fixed ones itself where smaller.
constexpr int dynamic_blocks = 2;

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

}  // namespace

bool zopfli_deflate_part(const unsigned char* in, std::size_t start, std::size_t end, bool last,
                         std::size_t head, std::size_t tail, std::unique_ptr<unsigned char[]>& out,
                         std::size_t& length) {
  if (!room_for_zopfli(end - start)) return false;
  ZopfliOptions options;
  ZopfliInitOptions(&options);
  zopfli_bytes deflated;
  unsigned char bit = 0;  // the next bit's place in the last byte; 0 when it is full
  ZopfliDeflatePart(&options, dynamic_blocks, last ? 1 : 0, in, start, end, &bit, &deflated.data,
                    &deflated.size);
  if (end > start && deflated.data == nullptr) return false;
  // The empty stored block: its three header bits, zero (not the final
  // block, stored), in the last byte where they fit, else in one more; the
  // byte's rest unused; then LEN 0 and NLEN, its complement.
  static const unsigned char empty_stored[] = {0, 0, 0, 0xff, 0xff};
  const std::size_t stored_bytes = last || bit == 0 ? 0 : bit <= 5 ? 4 : 5;
  length = deflated.size + stored_bytes;
  out.reset(new (std::nothrow) unsigned char[head + length + tail]);
  if (!out) return false;
  std::memcpy(out.get() + head, deflated.data, deflated.size);
  std::memcpy(out.get() + head + deflated.size, empty_stored + 5 - stored_bytes, stored_bytes);
  return true;
}

}  // namespace vostrel
