// vostrel-split: the format tag, read from the first "format" entry before
// the image data, and strips without one.
#include "png/format_tag.h"
#include "support/png_fixture.h"
#include "support/run_tool.h"
#include "support/split_tool.h"
#include "support/strip_checks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace fixture;

namespace {

// Checks how the split tool finds and reads the text that tells it how to cut a strip: the word
// Quenstra, a duration, a frame width and a frame count. The strip tests write a small PNG to
// strip(), run the tool on it and compare its output, its exit status and the files left in the
// folder, while the parser test calls parse_format_tag directly. Cases in a loop share the strip's
// path and the frame names, so frames are deleted before the next case. Texts with a zero byte
// inside are built as raw chunks, since add_entry takes zero-terminated strings.
TEST_F(split_tool, a_strip_without_a_tag_is_named_and_a_tag_past_the_image_data_is_read) {
  // Builds options whose trailer callback adds a comment and then the tag text under the given
  // key. The captures are copies because the callback runs after this lambda has returned. With
  // the comment in front, the tag is not the first text after the image data.
  const auto trailing = [](int compression, const char* key) {
    png_options options;
    options.trailer = [=](png_structp png, png_infop info) {
      add_entry(png, info, PNG_TEXT_COMPRESSION_NONE, "Comment", "after the image");
      add_entry(png, info, compression, key, "Quenstra 40 2 3");
    };
    return options;
  };
  const struct {
    const char* what;
    png_options options;
    bool read;
  } cases[] = {
      {"no text at all", {}, false},
      {"a tEXt tag after the image data", trailing(PNG_TEXT_COMPRESSION_NONE, "format"), true},
      {"a zTXt tag after the image data", trailing(PNG_TEXT_COMPRESSION_zTXt, "format"), true},
      {"an iTXt tag after the image data", trailing(PNG_ITXT_COMPRESSION_NONE, "format"), true},
      {"a compressed iTXt tag after the image data", trailing(PNG_ITXT_COMPRESSION_zTXt, "format"),
       true},
      {"another keyword after the image data", trailing(PNG_TEXT_COMPRESSION_NONE, "formats"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Six columns fit the tag text 40 2 3: three frames of two pixels.
    const image picture = pattern(6, 2, 8, PNG_COLOR_TYPE_RGB, 1);
    write_png(strip(), picture, c.options);
    const tool_result result = run_split({"-q", "-f", strip(), prefix()});
    if (c.read) {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.err, "vostrel-split: the format tag of \"" + strip() +
                                "\" stands after the image data (an editor moved it there): "
                                "read from there\n");
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(decode_png(frame_names(3)[std::size_t(i)]).samples,
                  frame_of(picture, i, 2).samples);
      // The cases without a tag expect a folder holding strip.png alone, so the frames of a
      // successful case have to go first.
      for (const std::string& frame : frame_names(3)) unlink(frame.c_str());
      continue;
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "no format tag\n");
    EXPECT_EQ(result.err, "vostrel-split: \"" + strip() + "\" has no format tag\n");
    EXPECT_EQ(listing(), std::vector<std::string>{"strip.png"});
  }
}


// ---------------------------------------------------------------------------
// The format tag

TEST(format_tag, is_the_word_and_three_numbers_from_1_to_2147483647_and_nothing_else) {
  struct {
    const char* text;
    bool valid;
    vostrel::format_tag tag;
  } cases[] = {
      {"Quenstra 80 48 8", true, {80, 48, 8}},
      {"Quenstra 1 1 1", true, {1, 1, 1}},
      {"Quenstra 2147483647 2147483647 2147483647", true, {2147483647, 2147483647, 2147483647}},
      {"Quenstra 080 048 08", true, {80, 48, 8}},  // digits only, as the numbers' form says
      {"", false, {}},
      {"Quenstra", false, {}},
      {"Quenstra ", false, {}},
      {"Quenstra 80 48", false, {}},
      {"Quenstra 80 48 ", false, {}},
      {"Quenstra 80 48 8 ", false, {}},
      {"Quenstra 80 48 8 8", false, {}},
      {" Quenstra 80 48 8", false, {}},
      {"Quenstra  80 48 8", false, {}},
      {"Quenstra 80  48 8", false, {}},
      {"Quenstra\t80 48 8", false, {}},
      {"Quenstra 80 48 8\n", false, {}},
      {"quenstra 80 48 8", false, {}},
      {"QuenstraX 80 48 8", false, {}},
      {"Quenstra eighty 48 8", false, {}},
      {"Quenstra 8O 48 8", false, {}},
      {"Quenstra 80 48 8ms", false, {}},
      {"Quenstra +80 48 8", false, {}},
      {"Quenstra -80 48 8", false, {}},
      {"Quenstra 80 0x30 8", false, {}},
      {"Quenstra 8.0 48 8", false, {}},
      {"Quenstra 0 48 8", false, {}},
      {"Quenstra 80 0 8", false, {}},
      {"Quenstra 80 48 0", false, {}},
      {"Quenstra 80 48 000", false, {}},
      {"Quenstra 2147483648 48 8", false, {}},
      {"Quenstra 80 4294967297 8", false, {}},  // would wrap to 1
      {"Quenstra 80 48 99999999999999999999", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // No row expects 7 7 7, so this start value shows whether a failed read touched its output. A
    // parser storing numbers as it goes would leave 80, 48, 7 for the text that lacks its third
    // number.
    vostrel::format_tag tag{7, 7, 7};
    EXPECT_EQ(vostrel::parse_format_tag(c.text, std::strlen(c.text), tag), c.valid);
    if (c.valid) {
      EXPECT_TRUE(tag == c.tag) << tag.duration << " " << tag.frame_width << " " << tag.frame_count;
    } else {
      // The inner parentheses are needed: without them the preprocessor would split the macro's
      // argument at the commas between the braces.
      EXPECT_TRUE((tag == vostrel::format_tag{7, 7, 7})) << "changed by a failed read";
    }
  }
  // The length counts, not a terminating zero.
  vostrel::format_tag tag;
  // The text has 16 characters. Fifteen end at the space after 48, so the third number is lacking;
  // in the next check 16 of 17 characters take in one 8 of the 88, and the count reads 8.
  EXPECT_FALSE(vostrel::parse_format_tag("Quenstra 80 48 8", 15, tag));
  EXPECT_TRUE(vostrel::parse_format_tag("Quenstra 80 48 88", 16, tag));
  EXPECT_EQ(tag.frame_count, 8u);
}

// What --info prints for a strip of 12 x 2 pixels tagged 80 4 3. The height comes from the image,
// as the tag has no number for it.
const char example_info[] = "duration: 80\nframe width: 4\nframe height: 2\nframe count: 3\n";

TEST_F(split_tool, the_first_format_entry_before_the_image_data_is_the_tag_in_any_text_kind) {
  using texts = std::function<void(png_structp, png_infop)>;
  // Returns a callback that adds the listed texts in their order under one key. The list is copied
  // into the closure, which outlives this call.
  auto entries = [](std::vector<std::pair<int, const char*>> list, const char* key = "format") {
    return [=](png_structp png, png_infop info) {
      for (auto& [compression, text] : list) add_entry(png, info, compression, key, text);
    };
  };
  // Width times count has to equal the strip's 12 columns: 4 x 3 and 12 x 1 fit, 4 x 2 = 8 and 5 x
  // 3 = 15 do not. In the row with two good tags the second, 6 x 2, would fit too, so the order
  // alone decides what is printed.
  struct {
    const char* name;
    texts header, trailer;
    std::string out;  // of --info, and the message of a split that fails
  } cases[] = {
      {"tEXt", entries({{PNG_TEXT_COMPRESSION_NONE, "Quenstra 80 4 3"}}), {}, example_info},
      {"zTXt", entries({{PNG_TEXT_COMPRESSION_zTXt, "Quenstra 80 4 3"}}), {}, example_info},
      {"iTXt", entries({{PNG_ITXT_COMPRESSION_NONE, "Quenstra 80 4 3"}}), {}, example_info},
      {"compressed iTXt", entries({{PNG_ITXT_COMPRESSION_zTXt, "Quenstra 80 4 3"}}), {},
       example_info},
      {"the first of two", entries({{PNG_TEXT_COMPRESSION_NONE, "Quenstra 80 4 3"},
                                    {PNG_TEXT_COMPRESSION_NONE, "Quenstra 90 6 2"}}),
       {}, example_info},
      {"a wrong first of two", entries({{PNG_TEXT_COMPRESSION_NONE, "Quenstra 80 4"},
                                        {PNG_TEXT_COMPRESSION_NONE, "Quenstra 80 4 3"}}),
       {}, "format tag is incorrect\n"},
      {"one frame as wide as the strip", entries({{PNG_TEXT_COMPRESSION_NONE, "Quenstra 9 12 1"}}),
       {}, "duration: 9\nframe width: 12\nframe height: 2\nframe count: 1\n"},
      {"no text", {}, {}, "no format tag\n"},
      {"another keyword", entries({{PNG_TEXT_COMPRESSION_NONE, "Quenstra 80 4 3"}}, "Format"), {},
       "no format tag\n"},
      {"only after the image data", {}, entries({{PNG_TEXT_COMPRESSION_NONE, "Quenstra 80 4 3"}}),
       example_info},
      {"words", entries({{PNG_TEXT_COMPRESSION_NONE, "Quenstra eighty four three"}}), {},
       "format tag is incorrect\n"},
      {"a number out of range", entries({{PNG_TEXT_COMPRESSION_NONE, "Quenstra 80 4 2147483648"}}),
       {}, "format tag is incorrect\n"},
      {"too few frames", entries({{PNG_TEXT_COMPRESSION_NONE, "Quenstra 80 4 2"}}), {},
       "format tag does not match the strip\n"},
      {"frames too wide", entries({{PNG_TEXT_COMPRESSION_NONE, "Quenstra 80 5 3"}}), {},
       "format tag does not match the strip\n"},
      // 4 × 1073741827 is 12 in 32-bit arithmetic.
      {"a product past 32 bits", entries({{PNG_TEXT_COMPRESSION_NONE, "Quenstra 80 1073741827 4"}}),
       {}, "format tag does not match the strip\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    png_options options;
    options.header_section = c.header;
    options.trailer = c.trailer;
    write_png(strip(), pattern(12, 2, 8, PNG_COLOR_TYPE_GRAY, 1), options);
    const tool_result info = run_split({"--info", strip()});
    EXPECT_EQ(info.out, c.out);
    // Searching backwards from position 0 tests whether the expected text starts with these words,
    // so a row needs no flag for success.
    const bool valid = c.out.rfind("duration: ", 0) == 0;
    EXPECT_EQ(info.status, valid ? 0 : 1);
    EXPECT_EQ(listing(), std::vector<std::string>{"strip.png"});

    const tool_result split = run_split({"-q", strip(), prefix()});
    EXPECT_EQ(split.status, valid ? 0 : 1) << split.out;
    if (valid) {
      EXPECT_TRUE(exists(frame_names(1)[0]));
    } else {
      EXPECT_EQ(split.out, c.out);
    }
    // The split above runs without -f, so frames left here would stand in the way of the next
    // row's split and show up in its listing.
    for (const std::string& name : listing())
      if (name != "strip.png") unlink(path(name).c_str());
  }
}

// compressBound gives the worst-case size for the buffer; compress then sets the length to the
// bytes it used, and the vector is cut to that. The result is one zlib stream, used here for the
// text of compressed chunks.
std::vector<unsigned char> recompressed_image_data(const std::vector<unsigned char>& raw) {
  uLongf length = compressBound(uLong(raw.size()));
  std::vector<unsigned char> data(length);
  if (compress(data.data(), &length, raw.data(), uLong(raw.size())) != Z_OK) throw std::runtime_error("compress");
  data.resize(length);
  return data;
}

// A text chunk of `kind` keyed "format" whose text is `text` as it stands,
// zero bytes and all (libpng's entries end at the first).
chunk raw_format_chunk(const std::string& kind, const std::string& text) {
  // A length of 7 takes in the literal's own terminating zero, which ends the keyword inside the
  // chunk.
  std::vector<unsigned char> data = bytes(std::string("format", 7));
  const std::vector<unsigned char> plain = bytes(text);
  const bool compressed = kind == "zTXt" || kind == "compressed iTXt";
  // In a zTXt chunk the byte between the keyword and the data is the compression method, 0 for
  // zlib.
  if (kind == "zTXt") data.push_back(0);
  if (kind != "tEXt" && kind != "zTXt") {
    // The flag, the method, the language and the translated keyword, each
    // string with its zero byte.
    const std::vector<unsigned char> prefix = bytes(std::string("\0\0en\0format", 12));
    data.insert(data.end(), prefix.begin(), prefix.end());
    // Index 7 is the compression flag, the first byte after the seven of the keyword.
    data[7] = compressed ? 1 : 0;
  }
  const std::vector<unsigned char> stored = compressed ? recompressed_image_data(plain) : plain;
  data.insert(data.end(), stored.begin(), stored.end());
  return {kind == "zTXt" || kind == "tEXt" ? kind : "iTXt", data};
}

TEST_F(split_tool, a_tag_whose_text_goes_on_after_a_zero_byte_is_incorrect_in_any_text_kind) {
  write_png(path("plain.png"), pattern(12, 2, 8, PNG_COLOR_TYPE_GRAY, 1));
  const auto plain = read_chunks(path("plain.png"));
  const std::string tag = "Quenstra 80 4 3";
  for (const char* kind : {"tEXt", "zTXt", "iTXt", "compressed iTXt"})
    for (const std::string& text : {tag, tag + std::string(1, '\0'), tag + std::string("\0more", 5),
                                    tag + std::string("\0 1", 3)}) {
      SCOPED_TRACE(std::string(kind) + ", " + std::to_string(text.size()) + " bytes");
      auto chunks = plain;
      // Position 1 is right after IHDR, so the tag stands ahead of the image data.
      chunks.insert(chunks.begin() + 1, raw_format_chunk(kind, text));
      write_file(strip(), assemble_png(chunks));
      // std::string compares lengths and zero bytes too: the tag with one zero byte added has 16
      // bytes and differs from the bare 15.
      const bool valid = text == tag;
      const tool_result info = run_split({"--info", strip()});
      EXPECT_EQ(info.out, valid ? example_info : "format tag is incorrect\n");
      EXPECT_EQ(info.err, "");
      EXPECT_EQ(info.status, valid ? 0 : 1);
      const tool_result split = run_split({"-q", strip(), prefix()});
      EXPECT_EQ(split.out, valid ? "" : "format tag is incorrect\n");
      EXPECT_EQ(split.status, valid ? 0 : 1);
      // The first round also removes plain.png, whose chunks are already in memory.
      for (const std::string& name : listing())
        if (name != "strip.png") unlink(path(name).c_str());
    }
}

}  // namespace
