#include "strip/format_search.h"

#include "frames/animation_source.h"
#include "strip/reduce.h"
#include "strip/row_conversion.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

namespace vostrel {

bool frames_read_twice(const frame_set& set) {
  for (int i = 0; i < set.count; ++i) {
    if (set.frames[i].animation != nullptr) return false;
    struct stat status;
    if (stat(set.frames[i].path, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  }
  return true;
}

namespace {

// Surveys `count` rows in pieces on the threads, merged in row order.
void survey_rows(worker_pool& pool, pixel_survey& survey, png_const_bytep rows, png_uint_32 count,
                 const strip_layout& layout, const pixel_format& format) {
  const std::size_t pieces = pieces_of(count, layout.row_bytes);
  std::vector<pixel_survey> parts(pieces, pixel_survey(format));
  run_on_threads(pool, pieces, [&](std::size_t piece) {
    const std::size_t end = count * (piece + 1) / pieces;
    for (std::size_t k = count * piece / pieces; k < end; ++k)
      parts[piece].add_row(rows + k * layout.row_bytes, layout.width);
  });
  for (const pixel_survey& part : parts) survey.merge(part);
}

// Where the survey found one colour for every transparent pixel: whether no
// opaque pixel of the `count` rows has it, in pieces on the threads.
void check_colour_key(worker_pool& pool, pixel_survey& survey, png_const_bytep rows,
                      png_uint_32 count, const strip_layout& layout, const pixel_format& format) {
  std::uint16_t key[3];
  if (!survey.one_transparent_colour(key)) return;
  const std::size_t pieces = pieces_of(count, layout.row_bytes);
  std::atomic<bool> used{false};
  run_on_threads(pool, pieces, [&](std::size_t piece) {
    const std::size_t first = count * piece / pieces, end = count * (piece + 1) / pieces;
    if (!key_is_free(format, rows + first * layout.row_bytes, end - first, layout.row_bytes,
                     layout.width, key))
      used = true;
  });
  if (!used) survey.set_key_free();
}

// Strips of at most this many raw bytes are joined once, into memory, when
// their format is searched: the search and the writing both read them
// there, and the frames are decoded once.
constexpr std::uint64_t held_strip_bytes = std::uint64_t{32} << 20;

// The smallest format that holds the pixels of `survey`, which has seen every row.
reduction reduction_of(const frame_set& set, const conversion& plan, const strip_layout& layout,
                       pixel_survey& survey) {
  const pixel_format from = plan.joined_format();
  std::uint16_t background[4];
  if (background_samples(set, plan, from, background)) survey.add_pixel(background);
  return plan_reduction(set, plan, from, survey, static_cast<png_uint_32>(layout.width));
}

// Joins every row of `set` on the run's threads, into `held` or else batch
// by batch, and surveys each batch. False after the message.
bool survey_joined(worker_pool& pool, frame_set& set, const conversion& plan,
                   const strip_layout& layout, png_bytep held, pixel_survey& survey) {
  band_reader reader(pool, set, layout, plan);
  return join_batches(reader, set, layout, held, [&](png_const_bytep rows, png_uint_32 count) {
    survey_rows(pool, survey, rows, count, layout, plan.joined_format());
    return true;
  });
}

// A first pass over every frame's pixels, in a second set of the same files,
// and the smallest format that holds them. False after a message when the
// pass failed.
bool plan_strip_reduction(worker_pool& pool, const frame_set& set, const conversion& plan,
                          const strip_layout& layout, reduction& reduced) {
  std::vector<char*> paths;
  for (int i = 0; i < set.count; ++i) paths.push_back(const_cast<char*>(set.frames[i].path));
  pixel_survey survey(plan.joined_format());
  {
    // What reading the frames says was said on the first reading.
    notes_muted muted(true);
    frame_set again;
    again.quiet = true;
    again.files_held_elsewhere = set.files_open;
    frame_loading how;
    how.converting = set.converting;
    how.keep_indices = set.indices_kept;
    if (!load_frames(again, paths.data(), set.count, how) || !prepare_frames(again, plan) ||
        !survey_joined(pool, again, plan, layout, nullptr, survey))
      return false;
  }
  reduced = reduction_of(set, plan, layout, survey);
  return true;
}

}  // namespace

bool search_smallest_format(worker_pool& pool, frame_set& set, strip_plan& plan,
                            held_strip& held) {
  const conversion& joined_plan = plan.joined;
  const strip_layout& layout = plan.layout;
  const png_uint_32 height = set.reference_header.height;
  if (std::uint64_t{layout.row_bytes} * height <= held_strip_bytes)
    held.rows.reset(new (std::nothrow) png_byte[layout.row_bytes * height]);
  if (!held.rows) return plan_strip_reduction(pool, set, joined_plan, layout, plan.reduced);
  held.warnings.emplace();
  pixel_survey survey(joined_plan.joined_format());
  const bool joined = survey_joined(pool, set, joined_plan, layout, held.rows.get(), survey);
  held.warnings->stop();
  if (!joined) return false;
  // Only the rows held tell whether the transparent pixels' colour is free.
  check_colour_key(pool, survey, held.rows.get(), height, layout, joined_plan.joined_format());
  plan.reduced = reduction_of(set, joined_plan, layout, survey);
  return true;
}

}  // namespace vostrel
