#include "png/held_messages.h"

#include "os/messages.h"
#include "png/png_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vostrel {

namespace {

// Appends `part` and its zero, cut short to what `room` leaves (at least one byte).
void append(held_messages& held, std::size_t room, const char* part) {
  const std::size_t length = std::min(std::strlen(part), room - held.length - 1);
  std::memcpy(held.text + held.length, part, length);
  held.text[held.length + length] = '\0';
  held.length += length + 1;
}

// Each line held as its kind, its text and a zero. An error on a file is held
// as 'F', the path, a zero and the text. Warnings that do not fit their room
// are dropped; the error is held whole, or cut short at the end of the buffer.
void hold(png_structp png, char kind, png_const_charp message) {
  auto& held = *static_cast<held_messages*>(png_get_error_ptr(png));
  if (kind == 'W') {
    const std::size_t length = std::strlen(message);
    if (held.length > held.warning_room || length + 2 > held.warning_room - held.length) return;
    held.text[held.length++] = kind;
    append(held, held.warning_room, message);
    return;
  }
  // The kind, a path's zero and the text's: the least an error takes.
  if (held.length + 4 > sizeof held.text) return;
  const bool named = held.path != nullptr;
  held.text[held.length++] = named ? 'F' : 'E';
  const std::size_t end = sizeof held.text;
  if (named) append(held, end - 2, held.path);
  append(held, end, message);
}

void hold_error(png_structp png, png_const_charp message) {
  hold(png, 'E', message);
  png_longjmp(png, 1);
}

void hold_warning(png_structp png, png_const_charp message) { hold(png, 'W', message); }

}  // namespace

holding_messages::holding_messages(png_structp png, held_messages& held)
    : png_(png), error_pointer_(png_get_error_ptr(png)) {
  held.path = png_reader_path(png);
  png_set_error_fn(png_, &held, hold_error, hold_warning);
}

holding_messages::~holding_messages() { restore_png_messages(png_, error_pointer_); }

void print_held(const held_messages& held, bool warnings) {
  for (std::size_t at = 0; at < held.length;) {
    const char kind = held.text[at];
    const char* text = held.text + at + 1;
    std::size_t length = std::strlen(text);
    if (kind == 'F') {
      const char* message = text + length + 1;
      report_png_error(text, message);
      length += 1 + std::strlen(message);
    } else if (kind != 'W') {
      report_png_error(nullptr, text);
    } else if (warnings) {
      warn_once(text);
    }
    at += length + 2;
  }
}

}  // namespace vostrel
