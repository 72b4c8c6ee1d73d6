// Helpers of the vostrel-split tests: a scratch folder with a strip and its
// frames' names, strips written directly under a tag, the checks of a round
// trip, and a split in this process.
#pragma once

#include "os/messages.h"
#include "split/split.h"
#include "support/png_fixture.h"
#include "support/run_checks.h"
#include "support/run_tool.h"
#include "support/strip_checks.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace fixture {

inline const std::set<std::string> text_kinds = {"tEXt", "zTXt", "iTXt"};

// Text whose bytes libpng makes anew whenever it writes it: compressed text.
inline bool compressed_text(const chunk& c) {
  if (c.type == "zTXt") return true;
  if (c.type != "iTXt") return false;
  const auto end = std::find(c.data.begin(), c.data.end(), 0);
  return end != c.data.end() && end + 1 != c.data.end() && end[1] != 0;
}

inline bool keyed_format(const chunk& c) {
  static const std::string key("format", 7);  // with its terminating zero
  return text_kinds.count(c.type) && c.data.size() >= key.size() &&
         std::equal(key.begin(), key.end(), c.data.begin());
}

// The same chunks in the same order: plain ones byte for byte, compressed text
// by its kind only (its text is compared through libpng).
inline void expect_same_chunk_bytes(const std::vector<chunk>& actual,
                                    const std::vector<chunk>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].type, expected[i].type) << "chunk " << i;
    if (!compressed_text(expected[i])) {
      EXPECT_EQ(actual[i].data, expected[i].data) << "chunk " << i << ", " << actual[i].type;
    }
  }
}

inline std::vector<chunk> without_image_data(const std::vector<chunk>& chunks) {
  std::vector<chunk> kept;
  for (const chunk& c : chunks)
    if (c.type != "IDAT") kept.push_back(c);
  return kept;
}

inline std::vector<text_entry> without_format_entries(std::vector<text_entry> entries) {
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [](const text_entry& e) { return e.key == "format"; }),
                entries.end());
  return entries;
}

inline void add_entry(png_structp png, png_infop info, int compression, const char* key,
                      const char* text) {
  png_text entry{};
  entry.compression = compression;
  entry.key = const_cast<char*>(key);
  entry.text = const_cast<char*>(text);
  if (compression >= PNG_ITXT_COMPRESSION_NONE) {
    entry.itxt_length = std::strlen(text);
    entry.lang = const_cast<char*>("en");
    entry.lang_key = const_cast<char*>(key);
  } else {
    entry.text_length = std::strlen(text);
  }
  png_set_text(png, info, &entry, 1);
}

// Options for a strip written directly, not by vostrel: its header section
// gets `more`, then the tag text `tag`.
inline png_options tagged(const std::string& tag,
                          std::function<void(png_structp, png_infop)> more = {}) {
  png_options options;
  options.header_section = [=](png_structp png, png_infop info) {
    if (more) more(png, info);
    add_text(png, info, "format", tag.c_str());
  };
  return options;
}

// The part of `strip` that frame `index` of `width` pixels is.
inline image frame_of(const image& strip, int index, png_uint_32 width) {
  image frame{width, strip.height, strip.bit_depth, strip.color_type, {}};
  for (png_uint_32 y = 0; y < strip.height; ++y)
    for (png_uint_32 x = 0; x < width; ++x)
      for (std::uint16_t value : strip.pixel(index * width + x, y)) frame.samples.push_back(value);
  return frame;
}

// Splits in this process under `limits`; the message printed, if any, in `out`.
// Standard error, libpng's lines among them, in `err` if asked for.
inline bool split_here(const std::string& strip_path, const std::string& prefix,
                       const vostrel::split_limits& limits, std::string& out,
                       std::string* err = nullptr) {
  vostrel::set_run_messages("vostrel-split", false);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  vostrel::split_request request{strip_path.c_str(), prefix.c_str()};
  request.force = true;  // over the frames of the split before, as the tests compare them
  const bool split = vostrel::split_strip(request, limits);
  std::fflush(stdout);
  out = ::testing::internal::GetCapturedStdout();
  const std::string captured = ::testing::internal::GetCapturedStderr();
  if (err != nullptr) *err = captured;
  return split;
}

inline vostrel::split_limits in_passes(int group_frames) {
  vostrel::split_limits limits;
  limits.whole_image_bytes = 0;
  limits.group_frames = group_frames;
  return limits;
}

class split_tool : public scratch_test {
 protected:
  std::string strip() const { return path("strip.png"); }
  std::string prefix() const { return path("f-"); }
  std::vector<std::string> frame_names(int count, const std::string& start = "") const {
    return split_frame_paths(start.empty() ? prefix() : start, count);
  }
  std::vector<std::string> write_frames(const std::vector<image>& pictures,
                                        const png_options& options = {}) {
    return fixture::write_frames(folder_, pictures, options);
  }
  // Joins `frames` into strip() with vostrel.
  void join(const std::vector<std::string>& frames, const std::string& duration = "40") {
    const tool_result result = run_tool(strip_command(duration, frames, strip()));
    ASSERT_EQ(result.status, 0) << result.out << result.err;
  }

  // Every frame is its part of the strip's pixels, under the strip's header
  // section with the frame width and without the tag, and only the last one
  // carries the strip's trailer.
  void expect_frames_of_strip(const std::vector<std::string>& frames) {
    const image whole = decode_png(strip());
    std::vector<image> pictures;
    for (const std::string& frame : frames) pictures.push_back(decode_png(frame));
    EXPECT_TRUE(frames_side_by_side(whole, pictures));

    std::vector<chunk> header_section;
    for (const chunk& c : chunks_before_image_data(strip()))
      if (!keyed_format(c)) header_section.push_back(c);
    auto& header = header_section.at(0).data;
    const png_uint_32 width = whole.width / png_uint_32(frames.size());
    put_be32(header, 0, width);
    header[12] = PNG_INTERLACE_NONE;
    const auto header_entries = without_format_entries(header_texts(strip()));
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      expect_same_chunk_bytes(chunks_before_image_data(frames[i]), header_section);
      EXPECT_EQ(header_texts(frames[i]), header_entries);
      const auto trailer = chunks_after_image_data(frames[i]);
      if (i + 1 < frames.size()) {
        ASSERT_EQ(trailer.size(), 1u);
        EXPECT_EQ(trailer[0].type, "IEND");
      } else {
        expect_same_chunk_bytes(trailer, chunks_after_image_data(strip()));
        EXPECT_EQ(trailer_texts(frames[i]), trailer_texts(strip()));
      }
    }
  }

  // Splits strip(), made by vostrel, checks the frames against it, then joins
  // them again with the tag's duration: the same strip.
  void expect_round_trip(int count, const std::string& duration) {
    // Each round trip in a test splits over the frames of the one before.
    const tool_result result = run_split({"-q", "-f", strip(), prefix()});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "");
    const std::vector<std::string> frames = frame_names(count);
    expect_frames_of_strip(frames);

    const std::string again = path("again.png");
    const tool_result joined = run_tool(strip_command(duration, frames, again));
    ASSERT_EQ(joined.status, 0) << joined.out << joined.err;
    EXPECT_TRUE(frames_side_by_side(decode_png(again), {decode_png(strip())}));
    expect_same_chunk_bytes(without_image_data(read_chunks(again)),
                            without_image_data(read_chunks(strip())));
    EXPECT_EQ(header_texts(again), header_texts(strip()));
    EXPECT_EQ(trailer_texts(again), trailer_texts(strip()));
  }
};

// A time stamp and text of each kind after the image data.
inline void trailing_texts(png_structp png, png_infop info) {
  png_time time{2024, 2, 29, 23, 59, 58};
  png_set_tIME(png, info, &time);
  add_entry(png, info, PNG_TEXT_COMPRESSION_NONE, "Comment", "after the image");
  add_entry(png, info, PNG_TEXT_COMPRESSION_zTXt, "Disclaimer", "compressed after the image");
  add_entry(png, info, PNG_ITXT_COMPRESSION_zTXt, "Source", "international after the image");
}

// Old files at frame paths, to be left as they were.
inline const char* const frame_contents[] = {"the old frame 0", "the old frame 1", "the old frame 2"};

inline std::vector<unsigned char> recompressed_image_data(const std::vector<unsigned char>& raw) {
  uLongf length = compressBound(uLong(raw.size()));
  std::vector<unsigned char> data(length);
  if (compress(data.data(), &length, raw.data(), uLong(raw.size())) != Z_OK)
    throw std::runtime_error("compress");
  data.resize(length);
  return data;
}

// A text chunk of `kind` keyed "format" whose text is `text` as it stands,

}  // namespace fixture
