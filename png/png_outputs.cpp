/*
 * Hands libpng's output to a growing memory block or to a pending output file. Each target is
 * given to libpng as its I/O pointer together with a write and a flush callback, so it must stay
 * alive and in place while the writer writes. A failed write leaves its callback through
 * png_error.
 */
#include "png/png_outputs.h"

#include "os/failures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vostrel {

memory_png::~memory_png() { std::free(bytes); }

namespace {

void write_memory(png_structp writer, png_bytep data, std::size_t length) {
  auto* output = static_cast<memory_png*>(png_get_io_ptr(writer));
  if (length > output->capacity - output->size) {
    std::size_t capacity = output->capacity < memory_png_least_bytes ? memory_png_least_bytes : output->capacity;
    // Comparing the free room avoids a sum that could overflow. With 4000 of 4096 bytes used and
    // 5000 more coming, 8192 leaves 4192, so the capacity becomes 16384.
    while (capacity - output->size < length) {
      if (capacity > PNG_SIZE_MAX / 2) png_error(writer, "out of memory");
      capacity *= 2;
    }
    auto* grown = static_cast<png_bytep>(std::realloc(output->bytes, capacity));
    // A failed realloc leaves the old block with `output`, whose destructor frees it.
    if (grown == nullptr) png_error(writer, "out of memory");
    output->bytes = grown;
    output->capacity = capacity;
  }
  std::memcpy(output->bytes + output->size, data, length);
  output->size += length;
}

void flush_memory(png_structp) {}

void write_to_output(png_structp writer, png_bytep data, std::size_t length) {
  if (!static_cast<pending_output*>(png_get_io_ptr(writer))->write(data, length))
    png_error(writer, "Write Error");
}

// The finished file is flushed by pending_output::finish, which checks it.
void flush_output(png_structp) {}

}  // namespace

void png_write_to_memory(png_structp writer, memory_png& output) {
  png_set_write_fn(writer, &output, write_memory, flush_memory);
}

void png_write_to(png_structp writer, pending_output& output) {
  png_set_write_fn(writer, &output, write_to_output, flush_output);
}

bool png_write_failed(const pending_output& output) {
  output.report_write_error();
  say_failure(failure_line::libpng_write_error);
  return false;
}

}  // namespace vostrel
