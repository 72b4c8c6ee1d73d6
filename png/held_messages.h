// libpng's lines from readers and writers on other threads, kept so that they
// come out in the order one thread would have printed them.
#pragma once

#include <png.h>

#include <cstddef>

namespace vostrel {

// Warnings take at most warning_room bytes; the error that ends the reading,
// the last line, always has room after them (a path is shorter than PATH_MAX,
// libpng's text than PNG_MAX_ERROR_TEXT), cut short only past both.
struct held_messages {
  static constexpr std::size_t warning_room = 3072;
  static constexpr std::size_t error_room = 4096 + 1024;
  char text[warning_room + error_room];
  std::size_t length = 0;
  // The file of the reader holding now, which its error names.
  const char* path = nullptr;
};

// While it exists, libpng's error and warnings on `png` go to `held`; then
// the structure has the run's own handlers again. Warnings that do not fit
// are dropped, never the error. A reader's error is held with its file's path.
class holding_messages {
 public:
  holding_messages(png_structp png, held_messages& held);
  ~holding_messages();
  holding_messages(const holding_messages&) = delete;
  holding_messages& operator=(const holding_messages&) = delete;

 private:
  png_structp png_;
  png_voidp error_pointer_;
};

// Prints the held lines on standard error as the run's handlers would have;
// without `warnings`, the error alone, as a quiet reader's handlers would.
// The error prints whatever -q says.
void print_held(const held_messages& held, bool warnings = true);

}  // namespace vostrel
