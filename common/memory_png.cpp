/*
 * Collects what libpng writes in one growing heap block that the struct owns. The installed
 * callback finds the struct through libpng's I/O pointer, so the struct must stay in place until
 * the last write.
 */
#include "common/memory_png.h"

#include <cstdlib>
#include <cstring>

namespace vostrel {

memory_png::~memory_png() { std::free(bytes); }

namespace {

void write_memory(png_structp writer, png_bytep data, std::size_t length) {
  auto* output = static_cast<memory_png*>(png_get_io_ptr(writer));
  if (length > output->capacity - output->size) {
    std::size_t capacity = output->capacity < memory_png_least_bytes ? memory_png_least_bytes : output->capacity;
    // With 4096 bytes full, 5000 more double the room to 8192, then to 16384.
    while (capacity - output->size < length) {
      if (capacity > PNG_SIZE_MAX / 2) png_error(writer, "out of memory");
      capacity *= 2;
    }
    // A failed realloc leaves the old block valid, still owned by `output`.
    auto* grown = static_cast<png_bytep>(std::realloc(output->bytes, capacity));
    if (grown == nullptr) png_error(writer, "out of memory");
    output->bytes = grown;
    output->capacity = capacity;
  }
  std::memcpy(output->bytes + output->size, data, length);
  output->size += length;
}

void flush_memory(png_structp) {}

}  // namespace

void png_write_to_memory(png_structp writer, memory_png& output) {
  png_set_write_fn(writer, &output, write_memory, flush_memory);
}

}  // namespace vostrel
