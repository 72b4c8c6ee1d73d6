// The one owner of libpng's handles: a reader or a writer with its info
// structs, made together with the line a failure prints and released
// together on every path.
#pragma once

#include "os/failures.h"
#include "png/png_memory.h"

#include <png.h>

namespace vostrel {

enum class png_role { reader, writer };

// The handles, named as the code of each role names them: a reader's `info`
// holds the header section, a writer's `header_info` the header it writes;
// `trailer_info`, when asked for, what follows the image data.
template <png_role>
struct png_handles;
template <>
struct png_handles<png_role::reader> {
  png_structp reader = nullptr;
  png_infop info = nullptr;
  png_infop trailer_info = nullptr;
};
template <>
struct png_handles<png_role::writer> {
  png_structp writer = nullptr;
  png_infop header_info = nullptr;
  png_infop trailer_info = nullptr;
};

// Makes `png` (create_png_reader or create_png_writer) and its info structs,
// the trailer's when `with_trailer`. None, or the line that says what failed
// (png_create_read_struct, png_create_write_struct, png_create_info_struct),
// for the caller to say: a thread other than the run's prints nothing.
failure_line create_png_handles(png_role role, chunk_memory& memory, bool with_trailer,
                                png_structp& png, png_infop& info, png_infop& trailer_info);
// Releases whatever of them exists; all null after.
void destroy_png_handles(png_role role, png_structp& png, png_infop& info,
                         png_infop& trailer_info);

template <png_role Role>
class png_handle : public png_handles<Role> {
 public:
  png_handle() = default;
  png_handle(const png_handle&) = delete;
  png_handle& operator=(const png_handle&) = delete;
  ~png_handle() { release(); }

  // None, or the line for the failure (see create_png_handles).
  failure_line create(chunk_memory& memory, bool with_trailer = false) {
    return create_png_handles(Role, memory, with_trailer, png(), header(), this->trailer_info);
  }
  // The same with the line printed; false after it.
  bool create_saying(chunk_memory& memory, bool with_trailer = false);
  void release() { destroy_png_handles(Role, png(), header(), this->trailer_info); }

 private:
  png_structp& png() {
    if constexpr (Role == png_role::reader) return this->reader;
    else return this->writer;
  }
  png_infop& header() {
    if constexpr (Role == png_role::reader) return this->info;
    else return this->header_info;
  }
};

using png_reader = png_handle<png_role::reader>;
using png_writer = png_handle<png_role::writer>;

// Prints `failure` when there is one; true without.
bool say_png_failure(failure_line failure);

template <png_role Role>
bool png_handle<Role>::create_saying(chunk_memory& memory, bool with_trailer) {
  return say_png_failure(create(memory, with_trailer));
}

}  // namespace vostrel
