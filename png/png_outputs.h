// Where libpng writes: to memory, for encodings whose bytes are looked at or
// copied out afterwards, or to an output file.
#pragma once

#include <png.h>

#include "os/output_files.h"

#include <cstddef>

namespace vostrel {

// What a memory PNG's room grows to at least, once it holds anything.
constexpr std::size_t memory_png_least_bytes = 4096;

// Grown as libpng writes, with realloc, so that a failure can become libpng's error.
struct memory_png {
  png_bytep bytes = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;

  memory_png() = default;
  memory_png(const memory_png&) = delete;
  memory_png& operator=(const memory_png&) = delete;
  ~memory_png();
};

// Has libpng write to `output`, after what it holds.
void png_write_to_memory(png_structp writer, memory_png& output);

// Has libpng write to `output`'s stream, keeping the reason of a failed write.
void png_write_to(png_structp writer, pending_output& output);

// Prints the reason of a failed write, if there is one, and "libpng write
// error\n"; returns false.
bool png_write_failed(const pending_output& output);

}  // namespace vostrel
