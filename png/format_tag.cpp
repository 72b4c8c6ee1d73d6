#include "png/format_tag.h"

#include "png/metadata.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace vostrel {

namespace {

const char tag_word[] = "Quenstra";

// Reads a number from `at` up to `end`; the digits stop at the first other byte.
bool read_number(const char*& at, const char* end, std::uint32_t& value) {
  const char* start = at;
  std::uint64_t number = 0;
  for (; at != end && *at >= '0' && *at <= '9'; ++at) {
    number = number * 10 + std::uint64_t(*at - '0');
    if (number > PNG_UINT_31_MAX) return false;
  }
  if (at == start || number == 0) return false;
  value = std::uint32_t(number);
  return true;
}

bool read_space(const char*& at, const char* end) {
  if (at == end || *at != ' ') return false;
  ++at;
  return true;
}

// The text a compressed chunk holds, if it is no longer than a chunk kept whole.
bool inflate_text(const unsigned char* data, std::size_t length, std::string& text) {
  std::vector<unsigned char> inflated(4096);
  uLongf inflated_length = uLongf(inflated.size());
  if (uncompress(inflated.data(), &inflated_length, data, uLong(length)) != Z_OK) return false;
  text.assign(inflated.begin(), inflated.begin() + std::ptrdiff_t(inflated_length));
  return true;
}

// Where the zero byte that ends a string of `data` from `at` stands.
bool string_end(const std::vector<unsigned char>& data, std::size_t& at) {
  const auto end = std::find(data.begin() + std::ptrdiff_t(at), data.end(), 0);
  if (end == data.end()) return false;
  at = std::size_t(end - data.begin());
  return true;
}

// The whole text of a stored text chunk, and its kind as libpng reports it.
bool stored_text(const stored_text_chunk& chunk, std::string& text, int& compression) {
  const std::vector<unsigned char>& data = chunk.data;
  std::size_t at = 0;
  if (!string_end(data, at)) return false;
  ++at;  // past the keyword
  if (std::strcmp(chunk.type, "tEXt") == 0) {
    compression = PNG_TEXT_COMPRESSION_NONE;
    text.assign(data.begin() + std::ptrdiff_t(at), data.end());
    return true;
  }
  if (std::strcmp(chunk.type, "zTXt") == 0) {
    compression = PNG_TEXT_COMPRESSION_zTXt;
    return at < data.size() && data[at] == 0 &&
           inflate_text(data.data() + at + 1, data.size() - at - 1, text);
  }
  // iTXt: a flag, a method, a language and a translated keyword before the text.
  if (at + 2 > data.size()) return false;
  const bool compressed = data[at] != 0;
  compression = compressed ? PNG_ITXT_COMPRESSION_zTXt : PNG_ITXT_COMPRESSION_NONE;
  at += 2;
  if (!string_end(data, at) || !string_end(data, ++at)) return false;
  ++at;
  if (compressed) return inflate_text(data.data() + at, data.size() - at, text);
  text.assign(data.begin() + std::ptrdiff_t(at), data.end());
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
  tag = read;
  return true;
}

const png_text* find_format_tag(png_const_textp entries, int count) {
  for (int i = 0; i < count; ++i)
    if (std::strcmp(entries[i].key, format_tag_keyword) == 0) return &entries[i];
  return nullptr;
}

bool whole_text_of(const png_text& entry, const std::vector<stored_text_chunk>& stored,
                   std::string& text) {
  // libpng gives the length of an international entry's text apart.
  const std::size_t length = entry.compression >= PNG_ITXT_COMPRESSION_NONE ? entry.itxt_length
                                                                            : entry.text_length;
  const std::string shown(entry.text != nullptr ? entry.text : "", length);
  for (const stored_text_chunk& chunk : stored) {
    std::string whole;
    int compression = 0;
    if (!stored_text(chunk, whole, compression) || compression != entry.compression) continue;
    if (whole.compare(0, whole.find('\0'), shown) != 0) continue;
    text = whole;
    return true;
  }
  return false;
}

}  // namespace vostrel
