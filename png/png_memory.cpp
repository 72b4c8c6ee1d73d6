/*
 * Supplies the allocator and message handlers that libpng's readers and writers run with. Each
 * block is preceded by a small header recording its size and whether it was charged to the shared
 * budget, so that freeing it gives back exactly what was taken. The error pointer tells readers
 * from writers, and decides whether the I/O pointer may be read as a png_source.
 */
#include "png/png_memory.h"

#include "os/messages.h"
#include "png/png_source.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace vostrel {

namespace {

// Aligned to the maximum so that the block right after it is aligned as malloc's own would be.
struct alignas(alignof(std::max_align_t)) allocation_header {
  std::size_t size;
  bool charged;
};

// Small blocks are never refused: libpng takes a failed palette or
// transparency allocation as fatal, and its cap on the number of stored
// chunks bounds how many small ones there can be.
constexpr png_alloc_size_t refusable_size = 4096;

png_voidp allocate(png_structp png, png_alloc_size_t size) {
  auto* memory = static_cast<chunk_memory*>(png_get_mem_ptr(png));
  const bool charged = memory != nullptr && memory->charging;
  const std::size_t already = charged ? memory->charged.load() : 0;
  // With 30 MiB of the 32 charged, a 3 MiB request is refused. Small blocks are charged but not
  // refused, so `already` can pass the limit; testing that first keeps the subtraction from
  // wrapping.
  if (charged && size > refusable_size &&
      (already >= memory->limit || size > memory->limit - already))
    return nullptr;
  if (size > PNG_SIZE_MAX - sizeof(allocation_header)) return nullptr;
  auto* header = static_cast<allocation_header*>(std::malloc(sizeof(allocation_header) + size));
  if (header == nullptr) return nullptr;
  header->size = size;
  header->charged = charged;
  if (charged) memory->charged += size;
  return header + 1;
}

void release(png_structp png, png_voidp block) {
  if (block == nullptr) return;
  auto* header = static_cast<allocation_header*>(block) - 1;
  // Goes by the mark made at allocation, not by `charging`, which may have changed since.
  if (header->charged) {
    auto* memory = static_cast<chunk_memory*>(png_get_mem_ptr(png));
    if (memory != nullptr) memory->charged -= header->size;
  }
  std::free(header);
}

void warn(png_structp, png_const_charp text) { warn_once(text); }
void say_nothing(png_structp, png_const_charp) {}

// The error pointer that marks a reader made here: its input is a png_source.
char reading_mark;

const char* source_path(png_structp png) {
  const auto* source = static_cast<const png_source*>(png_get_io_ptr(png));
  return source != nullptr ? source->path() : nullptr;
}

// A reader's fatal error names the file it reads.
void reading_failed(png_structp png, png_const_charp text) {
  report_png_error(source_path(png), text);
  // libpng requires that an error handler not return; this jumps to the recovery point set on
  // `png`.
  png_longjmp(png, 1);
}

}  // namespace

const char* png_reader_path(png_structp png) {
  // The mark is compared first because a writer's I/O pointer need not be a png_source.
  return png_get_error_ptr(png) == &reading_mark ? source_path(png) : nullptr;
}

void report_png_error(const char* path, const char* text) {
  if (path != nullptr) report("\"%s\": %s", path, text);
  else std::fprintf(stderr, "libpng error: %s\n", text);
}

png_structp create_png_reader(chunk_memory& memory) {
  // libpng keeps the address of `memory` for later allocations and frees, so it must outlive the
  // reader.
  png_structp reader = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &reading_mark,
                                                reading_failed, warn, &memory, allocate, release);
  if (reader != nullptr) png_set_chunk_malloc_max(reader, chunk_memory::per_chunk_limit);
  return reader;
}

void restore_png_messages(png_structp png, png_voidp error_pointer) {
  // A null error handler selects libpng's default one.
  if (error_pointer == &reading_mark) png_set_error_fn(png, &reading_mark, reading_failed, warn);
  else png_set_error_fn(png, nullptr, nullptr, warn);
}

void mute_png_warnings(png_structp reader) {
  // png_set_error_fn replaces pointer and both handlers at once, so the mark and the error handler
  // are passed again.
  png_set_error_fn(reader, &reading_mark, reading_failed, say_nothing);
}

png_structp create_png_writer(chunk_memory& memory) {
  return png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, nullptr, warn, &memory,
                                   allocate, release);
}

}  // namespace vostrel
