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

// A reader and a writer, each warning printed once in a run, allocating
// through `memory`. A reader's fatal error names its file, the png_source it
// reads (`PROGRAM: "PATH": TEXT`); a writer's is libpng's default line. Null
// when libpng yields none.
png_structp create_png_reader(chunk_memory& memory);
png_structp create_png_writer(chunk_memory& memory);

// Gives a reader or writer made here its error and warning handlers back,
// `error_pointer` being the error pointer it was made with.
void restore_png_messages(png_structp png, png_voidp error_pointer);

// The path of the file a reader made here reads, while its own handlers are
// set; null for a writer or before it reads a file.
const char* png_reader_path(png_structp png);

// A reader made here says no warnings from now on; its errors it still says.
void mute_png_warnings(png_structp reader);

// libpng's fatal error `text` on the file at `path` as a reader's handler
// prints it, whatever -q says; without a path, as libpng's own handler does.
void report_png_error(const char* path, const char* text);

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
