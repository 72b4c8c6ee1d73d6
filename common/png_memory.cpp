/*
 * Gives libpng an allocator that counts chunk memory against the run's limit. Each block has a
 * header in front of it recording its size and whether it was counted, so release subtracts
 * exactly what allocate added, even after charging has ended. The chunk_memory passed at creation
 * must outlive the structures.
 */
#include "common/png_memory.h"

#include "common/messages.h"

#include <cstdlib>
#include <new>

namespace vostrel {

namespace {

// The alignment makes the header's size a multiple of it, so the block that follows is aligned for
// any ordinary type.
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
  // Small blocks can push the total past the limit, so the first test keeps the subtraction from
  // wrapping. With 33550000 of 33554432 bytes charged, 4432 remain: a request for 5000 is refused,
  // one for 4096 is granted.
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
  if (header->charged) {
    auto* memory = static_cast<chunk_memory*>(png_get_mem_ptr(png));
    if (memory != nullptr) memory->charged -= header->size;
  }
  std::free(header);
}

void warn(png_structp, png_const_charp text) { warn_once(text); }

}  // namespace

png_structp create_png_reader(chunk_memory& memory) {
  png_structp reader = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, nullptr, warn,
                                                &memory, allocate, release);
  if (reader != nullptr) png_set_chunk_malloc_max(reader, chunk_memory::per_chunk_limit);
  return reader;
}

// A null error handler selects libpng's default, which jumps to the point png_guarded sets.
void restore_png_messages(png_structp png) { png_set_error_fn(png, nullptr, nullptr, warn); }

png_structp create_png_writer(chunk_memory& memory) {
  return png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, nullptr, warn, &memory,
                                   allocate, release);
}

}  // namespace vostrel
