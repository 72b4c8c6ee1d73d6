// zopfli's deflate of one band of a longer deflate stream: the bytes before
// the band are its window, so the band's matches reach back into them as they
// would in one stream, and a band before the last ends byte-aligned, so that
// the next band's bytes follow it as they are. A band goes in parts, each
// deflated on its own from bit 0 and joined bit by bit after the part before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vostrel {

// The parts, of equal length, a band of `length` bytes is cut in, each on a
// thread, where zlib's strongest level deflates it to `deflated` bytes. A
// part's blocks end at its end: a part has 128 KiB at least (at 64 KiB, zopfli
// deflates small strips 0.2 to 0.5 per cent larger than in one run, at 16 KiB
// 1 to 2), and no more parts than `deflated` holds 2 KiB, so that a band
// deflated to little, as of pixel art, whose parts' code tables would weigh,
// stays whole.
std::size_t zopfli_part_count(std::size_t length, std::size_t deflated);

// One part's deflate as zopfli writes it from bit 0, and where its stored
// blocks' three header bits end: there zopfli pads to the byte's end, so
// that padding is the only part of its bits that depends on where it starts.
struct zopfli_bits {
  zopfli_bits() = default;
  ~zopfli_bits();
  zopfli_bits(const zopfli_bits&) = delete;
  zopfli_bits& operator=(const zopfli_bits&) = delete;
  unsigned char* data = nullptr;  // zopfli's own allocation
  std::size_t size = 0;
  std::size_t bits = 0;
  std::unique_ptr<std::size_t[]> stored_headers;  // bit places, in order
  std::size_t stored_count = 0;
};

// zopfli's iterations for an image of `image_bytes` filtered bytes: as
// zopflipng's defaults, 15, or 5 from 200,000 bytes on.
int zopfli_iterations(std::uint64_t image_bytes);

// Deflates in[start, end), with in[0, start) the bytes before it (zopfli uses
// their last 32 KiB), at zopfli's default settings but its `iterations`; with
// `last` its final block says so (BFINAL). False without memory: also where
// zopfli might not find the memory it needs, as it ends the process then.
bool zopfli_deflate_bits(const unsigned char* in, std::size_t start, std::size_t end, bool last,
                         int iterations, zopfli_bits& part);

// The parts one after another, as zopfli would have written them in one run
// each from where the one before ended; without `last`, where they end
// inside a byte, an empty stored block follows, as deflate's sync flush
// writes one, to the byte's end. `out` becomes `head` bytes of room, the
// deflated bytes, and `tail` bytes of room; `length`, the deflated bytes.
// False without memory.
bool join_zopfli_bits(const zopfli_bits* parts, std::size_t count, bool last, std::size_t head,
                      std::size_t tail, std::unique_ptr<unsigned char[]>& out,
                      std::size_t& length);

// One part alone at zopfli's default settings, joined.
bool zopfli_deflate_part(const unsigned char* in, std::size_t start, std::size_t end, bool last,
                         std::size_t head, std::size_t tail, std::unique_ptr<unsigned char[]>& out,
                         std::size_t& length);

}  // namespace vostrel
