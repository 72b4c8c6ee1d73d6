// Strip assembly: the frames side by side under a header derived from frame 0.
#pragma once

#include "frames/frame_input.h"
#include "os/worker_pool.h"
#include "png/row_bits.h"  // append_bits, with which frames' rows are joined
#include "strip/side_file.h"

#include <png.h>

#include <cstdint>
#include <string>

namespace vostrel {

struct strip_request {
  const char* output_path = nullptr;
  int duration = 0;
  const char* side_file_path = nullptr;  // the JSON side file, if one is asked for
  side_file_layout json_layout = side_file_layout::hash;
  const char* animation_path = nullptr;  // the animated preview, if one is asked for
  const char* depfile_path = nullptr;     // the dependency file, if one is asked for
  std::string depfile_text;               // and its text
  int threads = 1;                        // at most this many; the bytes never depend on it
  worker_pool* pool = nullptr;            // the run's, of `threads` threads; none: one of its own
  // libpng's one stream for the image data, at its own settings, whatever
  // the strip's size and -O, as before strips were cut into bands: for
  // comparison.
  bool single_stream = false;
  // 0: fastest; 1: libpng's defaults; 2: the smallest strip found, in the
  // smallest format that holds its pixels.
  int optimize = 1;
};

// Writes the strip of the loaded frames (and its side file) as `request` asks.
// Prints its progress lines and, on failure, one message; returns true once
// every file is complete and in place.
bool assemble_strip(const strip_request& request, frame_set& set);

}  // namespace vostrel
