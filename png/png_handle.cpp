/*
 * Creates and releases a libpng reader or writer together with its info structs. Creation stops at
 * the first failure and leaves what was already made in the caller's references, where the release
 * finds it.
 */
#include "png/png_handle.h"

#include <cstdio>

namespace vostrel {

failure_line create_png_handles(png_role role, chunk_memory& memory, bool with_trailer,
                                png_structp& png, png_infop& info, png_infop& trailer_info) {
  const bool reader = role == png_role::reader;
  png = reader ? create_png_reader(memory) : create_png_writer(memory);
  if (png == nullptr)
    return reader ? failure_line::png_create_read_struct_failed
                  : failure_line::png_create_write_struct_failed;
  info = png_create_info_struct(png);
  if (info != nullptr && with_trailer) trailer_info = png_create_info_struct(png);
  if (info == nullptr || (with_trailer && trailer_info == nullptr))
    return failure_line::png_create_info_struct_failed;
  return failure_line::none;
}

void destroy_png_handles(png_role role, png_structp& png, png_infop& info,
                         png_infop& trailer_info) {
  if (png == nullptr) return;
  // Info structs are freed through `png`, so the trailer's must go first. The libpng calls null
  // the pointers they are given, which makes a second release harmless.
  png_destroy_info_struct(png, &trailer_info);
  if (role == png_role::reader) png_destroy_read_struct(&png, &info, nullptr);
  else png_destroy_write_struct(&png, &info);
}

bool say_png_failure(failure_line failure) {
  return failure == failure_line::none || say_failure(failure);
}

}  // namespace vostrel
