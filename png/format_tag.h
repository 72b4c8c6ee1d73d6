// The format tag of a strip: "Quenstra <duration> <frame width> <frame count>".
#pragma once

#include "png/png_source.h"
#include "png/chunks.h"

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vostrel {

// The keyword of the text entry that holds the tag.
inline constexpr char format_tag_keyword[] = "format";

struct format_tag {
  std::uint32_t duration = 0;  // milliseconds
  std::uint32_t frame_width = 0;
  std::uint32_t frame_count = 0;
  bool operator==(const format_tag& other) const {
    return duration == other.duration && frame_width == other.frame_width &&
           frame_count == other.frame_count;
  }
};

// The tag's text for a strip of `frame_count` frames, each `frame_width`
// pixels wide and shown for `duration` milliseconds.
std::string format_tag_text(int duration, int frame_width, int frame_count);

// The strip's text entry for the tag `text`, which must outlive it.
png_text format_tag_entry(std::string& text);

// Reads the tag from the `length` bytes of `text`: the word, then three
// numbers of decimal digits, each from 1 to 2147483647, after single spaces,
// and nothing else. False when the text is not of that form.
bool parse_format_tag(const char* text, std::size_t length, format_tag& tag);

// The first entry keyed "format" among `count` text entries; null when there
// is none.
const png_text* find_format_tag(png_const_textp entries, int count);

// The whole text of the chunk that gave `entry`, found among `stored` (the
// header section's text chunks keyed "format"): libpng ends an entry's text at
// its first zero byte. False when none of them gave it.
bool whole_text_of(const png_text& entry, const std::vector<stored_text_chunk>& stored,
                   std::string& text);

// A strip may be as wide as PNG allows; it is as tall as a frame.
void allow_strip_size(png_structp reader);

enum class tag_found { none, incorrect, read };

// The tag among the texts of a header section read into `info`: its chunk's
// whole text, found among `stored`, the section's text chunks keyed "format"
// as the file holds them; without them, the text as libpng gives it.
tag_found find_tag(png_structp reader, png_infop info, format_tag& tag,
                   const std::vector<stored_text_chunk>* stored);

// The tag of a regular file whose editor moved it past the image data: the
// first text chunk keyed "format" after an image data chunk (tEXt; zTXt and
// iTXt inflated to a few KiB at most), found by walking the chunk headers
// without decoding the image. none for a stream or where there is none.
tag_found find_tag_after_image_data(png_source& source, format_tag& tag);

// True when `path` leads to a regular file that starts as a PNG does and whose
// header section holds no format tag, or cannot be read: a frame, not a
// strip. Reads the header section only, and prints nothing.
bool is_png_without_format_tag(const char* path);

// The whole-text capture, run by the chunk watch of a png_source as libpng
// reads: it keeps, as stored, the text chunks keyed "format" of the header
// section, for whole_text_of.

// Starts keeping the data of `chunk`, whose header `watch` just read.
void begin_keeping_format_text(chunk_watch& watch, const chunk_header& chunk);

// Copies what `data`, the `length` bytes of the file from `start`, holds of
// the text chunk being kept; keeps the chunk once whole if it is keyed
// "format", and gives it up as soon as it is not. Called from libpng's
// reading: nothing may leave it as an exception (without memory, the chunk is
// not kept, and a tag it held reads as incorrect).
void keep_format_text_bytes(chunk_watch& watch, const unsigned char* data, std::uint64_t start,
                            std::size_t length) noexcept;

}  // namespace vostrel
