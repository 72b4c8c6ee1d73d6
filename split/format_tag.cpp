/*
 * Picks one text out of a PNG's text entries and turns it into the three numbers that describe a
 * strip. find_format_tag yields a pointer and a length, the pair parse_format_tag takes. The
 * parser moves one position through the bytes with two small readers and never looks for a
 * terminating null.
 */
#include "split/format_tag.h"

#include "common/metadata.h"

#include <cstring>

namespace vostrel {

namespace {

const char tag_word[] = "Quenstra";

// Reads a number from `at` up to `end`; the digits stop at the first other byte.
bool read_number(const char*& at, const char* end, std::uint32_t& value) {
  const char* start = at;
  std::uint64_t number = 0;
  for (; at != end && *at >= '0' && *at <= '9'; ++at) {
    // The limit is tested after each digit, so number is at most 2147483647 before the next one
    // and the product cannot overflow 64 bits, however many digits follow.
    number = number * 10 + std::uint64_t(*at - '0');
    if (number > PNG_UINT_31_MAX) return false;
  }
  // Leading zeros pass, as "007" gives 7, but "0" and a missing number both fail.
  if (at == start || number == 0) return false;
  value = std::uint32_t(number);
  return true;
}

bool read_space(const char*& at, const char* end) {
  if (at == end || *at != ' ') return false;
  ++at;
  return true;
}

}  // namespace

bool parse_format_tag(const char* text, std::size_t length, format_tag& tag) {
  const std::size_t word_length = sizeof tag_word - 1;
  if (length < word_length || std::memcmp(text, tag_word, word_length) != 0) return false;
  const char* at = text + word_length;
  const char* end = text + length;
  format_tag read;
  std::uint32_t* const fields[] = {&read.duration, &read.frame_width, &read.frame_count};
  for (std::uint32_t* field : fields)
    if (!read_space(at, end) || !read_number(at, end, *field)) return false;
  if (at != end) return false;
  // Assigned only once the whole text has matched, so a failed parse leaves the caller's tag as it
  // was.
  tag = read;
  return true;
}

const char* find_format_tag(png_const_textp entries, int count, std::size_t& length) {
  for (int i = 0; i < count; ++i) {
    const png_text& entry = entries[i];
    if (std::strcmp(entry.key, format_tag_keyword) != 0) continue;
    // libpng gives the length of an international entry's text apart.
    length = entry.compression >= PNG_ITXT_COMPRESSION_NONE ? entry.itxt_length
                                                           : entry.text_length;
    return entry.text != nullptr ? entry.text : "";
  }
  return nullptr;
}

}  // namespace vostrel
