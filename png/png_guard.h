// Recovery from libpng's fatal errors, which arrive as a longjmp.
//
// The rule for every call into libpng that can fail, in one place: the setjmp
// stands in png_guarded alone, a small function whose frame holds only plain
// data, and the jump back becomes its return value. The jump skips only that
// frame and the step's own, so the step holds nothing with a destructor and
// allocates nothing that could throw; whatever owns memory or handles (a
// png_handle, a buffer, a string) is made by the caller before the call and
// outlives it. The caller's frame is not the one that called setjmp: the step
// uses the caller's objects directly, captured by reference, with no copies
// into locals. Nothing is thrown through libpng: the functions libpng calls
// back (reading, writing, allocating, messages) throw nothing.
#pragma once

#include <png.h>

#include <csetjmp>
#include <type_traits>

namespace vostrel {

// Runs `step` under a recovery point on `png`; false when libpng jumped back.
template <class Step>
bool png_guarded(png_structp png, const Step& step) noexcept {
  static_assert(std::is_trivially_destructible_v<Step>,
                "a guarded step may only capture plain data");
  if (setjmp(png_jmpbuf(png))) return false;
  step();
  return true;
}

}  // namespace vostrel
