// Recovery from libpng's fatal errors, which arrive as a longjmp.
#pragma once

#include <png.h>

#include <csetjmp>
#include <type_traits>

namespace vostrel {

// Runs `step` under a recovery point on `png` and returns false when libpng
// jumped back to it. Only this frame and the step's own frames are skipped by
// the jump, so the step must hold nothing but plain data: no object with a
// destructor, no allocation that could throw. Owning objects are created by
// the caller before the call.
template <class Step>
bool png_guarded(png_structp png, const Step& step) noexcept {
  static_assert(std::is_trivially_destructible_v<Step>,
                "a guarded step may only capture plain data");
  if (setjmp(png_jmpbuf(png))) return false;
  step();
  return true;
}

}  // namespace vostrel
