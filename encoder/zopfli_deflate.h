// zopfli's deflate of one band of a longer deflate stream: the bytes before
// the band are its window, so the band's matches reach back into them as they
// would in one stream, and a band before the last ends byte-aligned, so that
// the next band's bytes follow it as they are.
#pragma once

#include <cstddef>
#include <memory>

namespace vostrel {

// Deflates in[start, end), with in[0, start) the bytes before it (zopfli uses
// their last 32 KiB), at zopfli's default settings. With `last` the final
// block says so (BFINAL); otherwise, where zopfli's last block ends inside a
// byte, an empty stored block follows, as deflate's sync flush writes one, to
// the byte's end. `out` becomes `head` bytes of room, the deflated bytes, and
// `tail` bytes of room; `length`, the deflated bytes. False without memory: also where zopfli
// might not find the memory it needs, as it ends the process then.
bool zopfli_deflate_part(const unsigned char* in, std::size_t start, std::size_t end, bool last,
                         std::size_t head, std::size_t tail, std::unique_ptr<unsigned char[]>& out,
                         std::size_t& length);

}  // namespace vostrel
