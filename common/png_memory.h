// libpng structures whose ancillary chunks cannot take more memory than a run
// allows, whatever the chunks claim to expand to.
#pragma once

#include <png.h>

#include <atomic>
#include <cstddef>

namespace vostrel {

// What a run's readers may hold at once of the chunks they read outside the
// image data (texts, profiles, suggested palettes, unknown chunks), with
// libpng's own limit on each chunk. Past either, libpng drops the chunk with a
// warning. Shared by every structure of a run, which frees what another
// allocated (the trailer's texts).
struct chunk_memory {
  static constexpr std::size_t limit = std::size_t{32} << 20;
  static constexpr png_alloc_size_t per_chunk_limit = 8000000;
  // Readers on other threads free charged blocks while they read rows.
  std::atomic<std::size_t> charged{0};
  // Set while a reader reads chunks, on the run's main thread alone; only
  // then are allocations charged.
  std::atomic<bool> charging{false};
};

// A reader and a writer with libpng's default error handler, each warning
// printed once in a run, allocating through `memory`. Null when libpng yields none.
png_structp create_png_reader(chunk_memory& memory);
png_structp create_png_writer(chunk_memory& memory);

// Gives a reader or writer made here its error and warning handlers back.
void restore_png_messages(png_structp png);

// Charges what libpng allocates while it exists: for reading chunks.
class charging_chunks {
 public:
  explicit charging_chunks(chunk_memory& memory) : memory_(memory) { memory_.charging = true; }
  ~charging_chunks() { memory_.charging = false; }
  charging_chunks(const charging_chunks&) = delete;
  charging_chunks& operator=(const charging_chunks&) = delete;

 private:
  chunk_memory& memory_;
};

}  // namespace vostrel
