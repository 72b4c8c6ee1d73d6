#include "png/format_tag.h"

#include "png/chunks.h"

#include "png/png_guard.h"
#include "png/png_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vostrel {

namespace {

const char tag_word[] = "Quenstra";

// A format tag is a few dozen bytes: a longer text chunk holds none, and only
// the first few of them can be the one libpng reports.
constexpr std::uint32_t kept_text_bytes = 4096;
constexpr std::size_t kept_format_texts = 8;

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

void keep_format_text_bytes(chunk_watch& watch, const unsigned char* data, std::uint64_t start,
                            std::size_t length) noexcept {
  const std::uint64_t from = std::max(watch.kept_from, start);
  const std::uint64_t to = std::min(watch.kept_to, start + length);
  if (from >= to) return;
  std::vector<unsigned char>& kept = watch.kept.data;
  bool done = to == watch.kept_to;
  try {
    kept.insert(kept.end(), data + (from - start), data + (to - start));
    const std::size_t key_bytes = std::min(kept.size(), sizeof format_tag_keyword);
    const bool keyed = std::memcmp(kept.data(), format_tag_keyword, key_bytes) == 0;
    if (keyed && done && kept.size() >= sizeof format_tag_keyword)
      watch.format_texts.push_back(watch.kept);
    done = done || !keyed;
  } catch (...) {
    done = true;
  }
  if (done) {
    watch.kept_to = 0;
    kept.clear();
  }
}

void begin_keeping_format_text(chunk_watch& watch, const chunk_header& chunk) {
  watch.kept_to = 0;
  watch.kept.data.clear();
  if (!watch.in_header_section || !text_chunk(chunk.type) || chunk.length > kept_text_bytes ||
      watch.format_texts.size() >= kept_format_texts)
    return;
  std::memcpy(watch.kept.type, chunk.type, 4);
  watch.kept_from = chunk.data_offset();
  watch.kept_to = watch.kept_from + chunk.length;
}

std::string format_tag_text(int duration, int frame_width, int frame_count) {
  char text[256];
  std::snprintf(text, sizeof text, "%s %d %d %d", tag_word, duration, frame_width, frame_count);
  return text;
}

png_text format_tag_entry(std::string& text) {
  png_text entry;
  std::memset(&entry, 0, sizeof entry);
  entry.compression = PNG_TEXT_COMPRESSION_NONE;
  entry.key = const_cast<char*>(format_tag_keyword);
  entry.text = &text[0];
  entry.text_length = text.size();
  return entry;
}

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

namespace {

// The tag in text chunk `chunk` of `source`, keyed "format": none when it
// is keyed otherwise.
tag_found tag_in_chunk(png_source& source, const chunk_header& chunk, format_tag& tag) {
  if (chunk.length > kept_text_bytes || chunk.length < sizeof format_tag_keyword)
    return tag_found::none;
  stored_text_chunk stored;
  std::memcpy(stored.type, chunk.type, 4);
  stored.data.resize(chunk.length);
  if (!source.peek(chunk.data_offset(), stored.data.data(), chunk.length) ||
      std::memcmp(stored.data.data(), format_tag_keyword, sizeof format_tag_keyword) != 0)
    return tag_found::none;
  std::string text;
  int compression = 0;
  if (!stored_text(stored, text, compression)) return tag_found::incorrect;
  return parse_format_tag(text.data(), text.size(), tag) ? tag_found::read : tag_found::incorrect;
}

}  // namespace

tag_found find_tag_after_image_data(png_source& source, format_tag& tag) {
  if (!source.regular()) return tag_found::none;
  chunk_walker walker;
  bool after_image_data = false;
  unsigned char bytes[chunk_header_size];
  while (source.peek(walker.next(), bytes, sizeof bytes)) {
    const chunk_header chunk = walker.take(bytes);
    if (same_type(chunk.type, chunk_type::IEND)) break;
    if (same_type(chunk.type, chunk_type::IDAT)) after_image_data = true;
    else if (after_image_data && text_chunk(chunk.type))
      if (const tag_found found = tag_in_chunk(source, chunk, tag); found != tag_found::none)
        return found;
  }
  return tag_found::none;
}

void allow_strip_size(png_structp reader) {
  png_set_user_limits(reader, PNG_UINT_31_MAX, PNG_USER_HEIGHT_MAX);
}

tag_found find_tag(png_structp reader, png_infop info, format_tag& tag,
                   const std::vector<stored_text_chunk>* stored) {
  png_textp entries = nullptr;
  int count = 0;
  if (png_get_text(reader, info, &entries, &count) == 0) count = 0;
  const png_text* entry = find_format_tag(entries, count);
  if (entry == nullptr) return tag_found::none;
  std::string text;
  if (stored == nullptr) {
    text = entry->text != nullptr ? entry->text : "";
  } else if (!whole_text_of(*entry, *stored, text)) {
    return tag_found::incorrect;
  }
  return parse_format_tag(text.data(), text.size(), tag) ? tag_found::read : tag_found::incorrect;
}

namespace {

// A reader that only looks at a header section; released on every path.
struct looking_reader {
  png_structp reader = nullptr;
  png_infop info = nullptr;

  ~looking_reader() {
    if (reader != nullptr) png_destroy_read_struct(&reader, &info, nullptr);
  }
};

// For a file that is only looked at: libpng says nothing, and its errors
// end the reading.
void stop_reading(png_structp reader, png_const_charp) { png_longjmp(reader, 1); }
void say_nothing(png_structp, png_const_charp) {}

// Whether the header section of the PNG file at `path` holds a tag, judged
// as a split judges it: by its chunk's whole text.
bool holds_format_tag(const char* path) {
  chunk_memory memory;
  png_source source;
  if (!source.open_silently(path)) return false;
  looking_reader r;
  r.reader = create_png_reader(memory);
  if (r.reader == nullptr) return false;
  r.info = png_create_info_struct(r.reader);
  if (r.info == nullptr) return false;
  png_structp reader = r.reader;
  png_infop info = r.info;
  png_set_error_fn(reader, nullptr, stop_reading, say_nothing);
  allow_strip_size(reader);
  charging_chunks charging(memory);
  png_source* from = &source;
  format_tag tag;
  return png_guarded(reader, [&] {
           from->attach(reader);
           png_read_info(reader, info);
         }) &&
         find_tag(reader, info, tag, &source.format_texts()) == tag_found::read;
}

}  // namespace

bool is_png_without_format_tag(const char* path) {
  struct stat status;
  if (stat(path, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  png_byte signature[8];
  const bool png = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                   ::read(fd, signature, 8) == 8 && png_sig_cmp(signature, 0, 8) == 0;
  ::close(fd);
  return png && !holds_format_tag(path);
}

}  // namespace vostrel
