#include "png/held_messages.h"

#include "os/messages.h"
#include "png/png_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vostrel {

namespace {

constexpr std::size_t error_room = 1024;

// Each line held as its kind, its text and a zero; what does not fit is
// dropped. An error on a file is held as 'F', the path, a zero and the text.
void hold(png_structp png, char kind, png_const_charp message) {
  auto& held = *static_cast<held_messages*>(png_get_error_ptr(png));
  char named[sizeof held.text];
  const std::size_t path_length = held.path != nullptr ? std::strlen(held.path) : 0;
  if (kind == 'E' && held.path != nullptr && path_length + 2 < sizeof named) {
    std::memcpy(named, held.path, path_length + 1);
    std::snprintf(named + path_length + 1, sizeof named - path_length - 1, "%s", message);
    message = named;
    kind = 'F';
  }
  std::size_t length = std::strlen(message);
  if (kind == 'F') length += 1 + std::strlen(message + length + 1);
  // Warnings leave room for the error that may end the reading.
  const std::size_t room = kind == 'W' ? sizeof held.text - error_room : sizeof held.text;
  if (held.length > room || length + 2 > room - held.length) return;
  held.text[held.length] = kind;
  std::memcpy(held.text + held.length + 1, message, length + 1);
  held.length += length + 2;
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
