/*
 * Pairs each failure line with its printed text and keeps track of which record a failure goes to.
 * The table is indexed by the enum's value, and a compile-time check ties the two together.
 * say_failure prints the text, then passes the line to the record that the living
 * recording_failures object put in `current`; with none alive, the line is printed and nothing is
 * recorded.
 */
#include "os/failures.h"

#include <cstdio>
#include <iterator>

namespace vostrel {

namespace {

struct catalogued {
  failure_line line;
  const char* text;
};

// In the enum's order, each text once.
constexpr catalogued catalogue[] = {
    {failure_line::none, ""},
    {failure_line::fopen_failed, "fopen() failed"},
    {failure_line::open_failed, "open() failed"},
    {failure_line::read_failed, "read() failed"},
    {failure_line::write_failed, "write() failed"},
    {failure_line::fclose_failed, "fclose() failed"},
    {failure_line::rename_failed, "rename() failed"},
    {failure_line::malloc_failed, "malloc() failed"},
    {failure_line::png_malloc_failed, "png_malloc() failed"},
    {failure_line::png_create_read_struct_failed, "png_create_read_struct() failed"},
    {failure_line::png_create_write_struct_failed, "png_create_write_struct() failed"},
    {failure_line::png_create_info_struct_failed, "png_create_info_struct() failed"},
    {failure_line::png_get_ihdr_failed, "png_get_IHDR() failed"},
    {failure_line::not_a_png_file, "not a PNG file"},
    {failure_line::libpng_read_error, "libpng read error"},
    {failure_line::libpng_write_error, "libpng write error"},
    {failure_line::giflib_write_error, "giflib write error"},
    {failure_line::strip_too_wide, "strip is too wide"},
    {failure_line::no_format_tag, "no format tag"},
    {failure_line::format_tag_incorrect, "format tag is incorrect"},
    {failure_line::format_tag_mismatch, "format tag does not match the strip"},
    {failure_line::strip_changed, "strip changed while it was read"},
    {failure_line::frame_changed, "a frame changed while it was read"},
    {failure_line::no_space_for_frames, "not enough space for the frames"},
};
// The loop catches entries that are swapped or missing in the middle. The size comparison catches
// a line added just before `count` without a text, which the loop alone would pass.
constexpr bool in_order() {
  for (std::size_t i = 0; i < std::size(catalogue); ++i)
    if (catalogue[i].line != failure_line(i)) return false;
  return std::size(catalogue) == std::size_t(failure_line::count);
}
static_assert(in_order(), "one text for every line, in the enum's order");

std::atomic<failure_record*> current{nullptr};

}  // namespace

const char* failure_text(failure_line line) {
  const std::size_t at = std::size_t(line);
  // `count` itself, or a value cast from beyond it, gives "" and does not index past the table.
  return at < std::size(catalogue) ? catalogue[at].text : "";
}

void failure_record::record(failure_line line) {
  failure_line none = failure_line::none;
  // The exchange succeeds while first_ is still none, so of several threads failing together one
  // wins and later lines leave first_ unchanged.
  first_.compare_exchange_strong(none, line);
}

bool say_failure(failure_line line) {
  std::printf("%s\n", failure_text(line));
  if (failure_record* record = current.load()) record->record(line);
  return false;
}

// The exchange hands back the record in force before, which the destructor restores. Nested
// objects must therefore end in reverse order of their making.
recording_failures::recording_failures(failure_record& record) : previous_(current.exchange(&record)) {}

recording_failures::~recording_failures() { current = previous_; }

}  // namespace vostrel
