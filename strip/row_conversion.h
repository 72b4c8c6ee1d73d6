// Row conversion: the joined rows as the strip is written, reduced to the
// format the -O 2 search found and with samples below 8 bits packed, through
// the band encoder on the run's threads; or as joined, through libpng's own
// stream.
#pragma once

#include "encoder/band_encoder.h"
#include "os/output_files.h"
#include "os/worker_pool.h"
#include "strip/header_section.h"
#include "strip/strip_plan.h"

#include <png.h>

#include <cstddef>

namespace vostrel {

// The strip's image as the band encoder takes it: rows as PNG stores them.
image_layout band_image(const pixel_format& format, const strip_layout& layout,
                        png_uint_32 height);

// The pieces of `count` rows of `row_bytes` each that are converted, or
// surveyed, on the run's threads; they depend on the rows alone.
std::size_t pieces_of(png_uint_32 count, std::size_t row_bytes);

// Joins the strip's rows band by band for the band encoder, which filters and
// compresses them on the run's threads, reduced first where the plan says
// so; in the last band each frame hands over its trailing chunks after its
// last row. With `held`, the rows joined already, the frames are not read.
// `whole_image`, when not null, receives a copy of every row as joined, for
// the preview.
bool write_banded_rows(strip_writer_state& state, const pending_output& output, frame_set& set,
                       const strip_plan& plan, int level, worker_pool& pool,
                       png_const_bytep held, png_bytep whole_image);

// Writes every strip row through libpng's own stream. `whole_image` as for
// write_banded_rows.
bool write_rows(strip_writer_state& state, const pending_output& output, frame_set& set,
                const conversion& plan, const strip_layout& layout, worker_pool& pool, png_bytep whole_image);

}  // namespace vostrel
