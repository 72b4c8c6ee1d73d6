// The -O 2 search: the smallest format that holds every pixel of the strip,
// found from its rows as joined, before the strip is written.
#pragma once

#include "frames/frame_input.h"
#include "os/messages.h"
#include "os/worker_pool.h"
#include "strip/strip_plan.h"

#include <png.h>

#include <memory>
#include <optional>

namespace vostrel {

// The rows the search joined into memory, for the writing to take instead of
// reading the frames again.
struct held_strip {
  std::unique_ptr<png_byte[]> rows;
  // What libpng says of the frames held comes where their rows are written,
  // as when they stream; a failed reading says its error alone, as the
  // quiet second reading does.
  std::optional<warnings_kept> warnings;
};

// Frames read twice must be the same files both times: a pipe is read once.
// An animation's frames are composited once.
bool frames_read_twice(const frame_set& set);

// Sets `plan.reduced` to the smallest format that holds the strip's pixels,
// surveyed on the rows joined into `held` where the strip is small enough to
// be held, or else in a first pass over a second set of the same files.
// False after the message.
bool search_smallest_format(worker_pool& pool, frame_set& set, strip_plan& plan,
                            held_strip& held);

}  // namespace vostrel
