/*
 * Packs libpng's messages for one PNG structure into a fixed buffer and replays them later. The
 * guard installs two handlers that append records through the error pointer, and its end gives the
 * structure other handlers back. print_held then walks the records in the order they came.
 */
#include "common/held_messages.h"

#include "common/messages.h"
#include "common/png_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vostrel {

namespace {

// Each line held as its kind, its text and a zero; what does not fit is dropped.
void hold(png_structp png, char kind, png_const_charp message) {
  auto& held = *static_cast<held_messages*>(png_get_error_ptr(png));
  const std::size_t length = std::strlen(message);
  // The 2 is the kind and the zero: "abc" takes 5 bytes. The length never passes the array's size,
  // so the subtraction cannot wrap.
  if (length + 2 > sizeof held.text - held.length) return;
  held.text[held.length] = kind;
  std::memcpy(held.text + held.length + 1, message, length + 1);
  held.length += length + 2;
}

void hold_error(png_structp png, png_const_charp message) {
  hold(png, 'E', message);
  // libpng forbids an error handler to return, so it jumps even when the text was dropped.
  png_longjmp(png, 1);
}

void hold_warning(png_structp png, png_const_charp message) { hold(png, 'W', message); }

}  // namespace

holding_messages::holding_messages(png_structp png, held_messages& held) : png_(png) {
  png_set_error_fn(png_, &held, hold_error, hold_warning);
}

holding_messages::~holding_messages() { restore_png_messages(png_); }

void print_held(const held_messages& held, bool warnings) {
  for (std::size_t at = 0; at < held.length;) {
    const char* text = held.text + at + 1;
    if (held.text[at] != 'W') std::fprintf(stderr, "libpng error: %s\n", text);
    else if (warnings) warn_once(text);
    at += std::strlen(text) + 2;
  }
}

}  // namespace vostrel
