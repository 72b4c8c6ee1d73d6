#include "common/held_messages.h"

#include <algorithm>
#include <cstdio>

namespace vostrel {

namespace {

void hold(png_structp png, const char* kind, png_const_charp message) {
  auto& held = *static_cast<held_messages*>(png_get_error_ptr(png));
  const std::size_t room = sizeof held.text - held.length;
  const int written = std::snprintf(held.text + held.length, room, "libpng %s: %s\n", kind, message);
  if (written > 0) held.length += std::min(room - 1, std::size_t(written));
}

void hold_error(png_structp png, png_const_charp message) {
  hold(png, "error", message);
  png_longjmp(png, 1);
}

void hold_warning(png_structp png, png_const_charp message) { hold(png, "warning", message); }

}  // namespace

holding_messages::holding_messages(png_structp png, held_messages& held) : png_(png) {
  png_set_error_fn(png_, &held, hold_error, hold_warning);
}

holding_messages::~holding_messages() { png_set_error_fn(png_, nullptr, nullptr, nullptr); }

void print_held(const held_messages& held) {
  if (held.length > 0) std::fwrite(held.text, 1, held.length, stderr);
}

}  // namespace vostrel
