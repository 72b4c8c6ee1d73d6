/*
 * Joins small PNG frames with the tool and compares the strip's chunks with those of the frames.
 * The fixture writes each frame with chosen header chunks, runs the tool, and reads the strip's
 * header section back without the image header and the strip's own "format" tag. Frame 0 decides
 * the header section: its ancillary chunks, palette and texts are expected in the strip, those of
 * later frames are not, while texts after the image data come from every frame. Frames with chunks
 * that libpng's writer would refuse are put together chunk by chunk. Where the tool drops or
 * overrides something, its notes on standard error are checked too.
 */
#include "support/png_fixture.h"
#include "support/run_tool.h"
#include "support/strip_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace fixture;

namespace {

// A test builds its frames with frame(), runs join(), sets tag_payload to the tag it expects and
// then compares carried() with frame 0's chunks. All runs write to the same strip path, so a
// loop's later round replaces the strip of the one before.
class carry_over : public scratch_test {
 protected:
  tool_result join(const std::vector<std::string>& paths,
                   const std::vector<std::string>& options = {}) {
    // Options go before the arguments of the strip command.
    std::vector<std::string> args = options;
    for (const std::string& arg : strip_command("40", paths, strip())) args.push_back(arg);
    return run_tool(args);
  }
  // Palette frames that differ in palette keep their indices, as stored.
  const std::vector<std::string> keep_indices{"--keep-indices"};
  std::string strip() const { return path("strip.png"); }
  std::string frame(const std::string& name, const image& picture,
                    std::function<void(png_structp, png_infop)> header_section = {}) {
    // Without a header_section the frame gets no chunks beyond those write_png() adds by itself.
    png_options options;
    options.header_section = std::move(header_section);
    write_png(path(name), picture, options);
    return path(name);
  }
  // The strip's header section without the image header and the tag.
  std::vector<chunk> carried() const {
    // The tag is recognised by its whole payload, so tag_payload has to be set first. A tag with
    // another value stays in the list and makes the comparison fail, which means that each use of
    // carried() also checks the tag.
    std::vector<chunk> found;
    for (auto& c : chunks_before_image_data(strip()))
      if (c.type != "IHDR" && !(c.type == "tEXt" && c.data == tag_payload)) found.push_back(c);
    return found;
  }
  // The expected tag: the keyword "format" and a text that ends in the first argument, the frame
  // width and the number of frames. Three frames of 4 x 3 joined with "40" give "Quenstra 40 4 3".
  std::vector<unsigned char> tag_payload;
};

// The chunks of `source` before its image data whose type is among `types`, in file order.
std::vector<chunk> header_chunks(const std::string& source, const std::set<std::string>& types) {
  return select(chunks_before_image_data(source), types);
}

// Chunks for a later frame. A gamma of 100000 stands for 1.0, as libpng's fixed-point values are
// scaled by 100000. If any of these chunks turned up in the strip, the comparison with frame 0's
// would show it.
void other_colour_chunks(png_structp png, png_infop info) {
  png_set_gAMA_fixed(png, info, 100000);
  png_set_pHYs(png, info, 1, 1, PNG_RESOLUTION_UNKNOWN);
  png_color_16 background{0, 1, 2, 3, 0};
  png_set_bKGD(png, info, &background);
  add_text(png, info, "Title", "frame 1 only");
}

TEST_F(carry_over, frame_0s_ancillary_chunks_reach_the_strip_byte_for_byte_and_later_frames_do_not) {
  const std::string f0 = frame("f0.png", pattern(4, 3, 16, PNG_COLOR_TYPE_RGB, 1), add_colour_chunks);
  const std::string f1 =
      frame("f1.png", pattern(4, 3, 16, PNG_COLOR_TYPE_RGB, 2), other_colour_chunks);
  const tool_result result = join({f0, f1, f0});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  tag_payload = text_payload("format", "Quenstra 40 4 3");
  const auto expected = header_chunks(f0, carried_kinds());
  // Keeps the comparison from passing on a short or empty list, should the fixture stop writing
  // some kind.
  ASSERT_EQ(expected.size(), 9u);  // every kind a colour image can carry
  expect_same_chunks(carried(), expected);
}

TEST_F(carry_over, palette_histogram_transparency_and_background_of_frame_0_are_carried) {
  auto palette_chunks = [](png_structp png, png_infop info) {
    // The palette has to be set before the histogram, because libpng takes the number of histogram
    // entries from the palette and skips the histogram without one.
    auto palette = palette_of(16, 5);
    png_set_PLTE(png, info, palette.data(), 16);
    png_uint_16 histogram[16];
    // The values run from 7 to 15007, so most need both bytes and a swapped byte order would show.
    for (int i = 0; i < 16; ++i) histogram[i] = png_uint_16(i * 1000 + 7);
    png_set_hIST(png, info, histogram);
    // Five alpha values for sixteen entries: the other eleven are opaque by the PNG rules, and the
    // chunk must reach the strip in this short form.
    png_byte alpha[5] = {0, 50, 100, 150, 200};
    png_set_tRNS(png, info, alpha, 5, nullptr);
    // For a palette image the background is the index in the first field, here 9; the colour
    // fields are not used.
    png_color_16 background{9, 0, 0, 0, 0};
    png_set_bKGD(png, info, &background);
    png_color_8 bits{5, 6, 5, 0, 0};
    png_set_sBIT(png, info, &bits);
  };
  const std::string f0 = frame("f0.png", pattern(5, 3, 4, PNG_COLOR_TYPE_PALETTE, 1), palette_chunks);
  const std::string f1 = frame("f1.png", pattern(5, 3, 4, PNG_COLOR_TYPE_PALETTE, 2));
  ASSERT_EQ(join({f0, f1}, keep_indices).status, 0);
  tag_payload = text_payload("format", "Quenstra 40 5 2");
  const auto expected = header_chunks(f0, carried_kinds());
  // PLTE, hIST, tRNS, bKGD and sBIT.
  ASSERT_EQ(expected.size(), 5u);
  expect_same_chunks(carried(), expected);
}

TEST_F(carry_over, a_frame_0_without_ancillary_chunks_gives_only_the_header_and_the_tag) {
  const std::string f0 = frame("f0.png", pattern(4, 3, 8, PNG_COLOR_TYPE_RGB_ALPHA, 1));
  const std::string f1 =
      frame("f1.png", pattern(4, 3, 8, PNG_COLOR_TYPE_RGB_ALPHA, 2), other_colour_chunks);
  ASSERT_EQ(join({f0, f1}).status, 0);
  // Looks at the whole header section, not at carried(), so that any extra chunk at all changes
  // the count.
  const auto header_section = chunks_before_image_data(strip());
  ASSERT_EQ(header_section.size(), 2u);
  EXPECT_EQ(header_section[0].type, "IHDR");
  EXPECT_EQ(header_section[1].data, text_payload("format", "Quenstra 40 4 2"));
}

TEST_F(carry_over, a_rendering_intent_alone_adds_no_gamma_or_chromaticities) {
  // libpng reports sRGB's implied gamma and end points as if they had been read.
  const std::string f0 = frame("f0.png", pattern(4, 3, 8, PNG_COLOR_TYPE_RGB, 1),
                               [](png_structp png, png_infop info) {
                                 png_set_sRGB(png, info, PNG_sRGB_INTENT_SATURATION);
                               });
  ASSERT_EQ(join({f0}).status, 0);
  tag_payload = text_payload("format", "Quenstra 40 4 1");
  // The sRGB chunk is a single byte, the intent. A gAMA or cHRM chunk written from the implied
  // values would make the list longer.
  expect_same_chunks(carried(), {{"sRGB", {PNG_sRGB_INTENT_SATURATION}}});
}

TEST_F(carry_over, header_texts_of_frame_0_come_first_in_their_order_with_every_field) {
  auto texts = [](png_structp png, png_infop info) {
    // png_text has pointers to non-const char, so the strings are arrays and not literals; sizeof
    // less one then gives their length without the final zero.
    static char k0[] = "Title", t0[] = "walk cycle", k1[] = "format", t1[] = "frame 0's own",
                k2[] = "Description", t2[] = "a long, long description to be compressed",
                k3[] = "Author", t3[] = "J\xc3\xb6rg", lang[] = "de-AT", lang_key[] = "Urheber";
    png_text entries[4] = {};
    entries[0] = {PNG_TEXT_COMPRESSION_NONE, k0, t0, sizeof t0 - 1, 0, nullptr, nullptr};
    entries[1] = {PNG_TEXT_COMPRESSION_NONE, k1, t1, sizeof t1 - 1, 0, nullptr, nullptr};
    entries[2] = {PNG_TEXT_COMPRESSION_zTXt, k2, t2, sizeof t2 - 1, 0, nullptr, nullptr};
    // An international text gives its length in the second length field and leaves the first at 0,
    // and it alone has a language and a translated keyword. The text holds a UTF-8 letter of two
    // bytes.
    entries[3] = {PNG_ITXT_COMPRESSION_NONE, k3, t3, 0, sizeof t3 - 1, lang, lang_key};
    png_set_text(png, info, entries, 4);
  };
  const std::string f0 = frame("f0.png", pattern(4, 3, 8, PNG_COLOR_TYPE_GRAY, 1), texts);
  const std::string f1 =
      frame("f1.png", pattern(4, 3, 8, PNG_COLOR_TYPE_GRAY, 2), other_colour_chunks);
  ASSERT_EQ(join({f0, f1}).status, 0);

  // Frame 0's own "format" entry is not carried: the strip has one tag, its own.
  std::vector<text_entry> expected = header_texts(f0);
  ASSERT_EQ(expected.size(), 4u);
  expected.erase(expected.begin() + 1);
  expected.push_back({PNG_TEXT_COMPRESSION_NONE, "format", "Quenstra 40 4 2", "", ""});
  EXPECT_EQ(header_texts(strip()), expected);
  // Uncompressed entries keep their bytes; the compressed one its text (checked above).
  expect_same_chunks(header_chunks(strip(), {"tEXt", "iTXt"}),
                     [&] {
                       // With the compressed entry left out, frame 0 has Title, format and Author,
                       // so index 1 is again its own "format".
                       auto chunks = header_chunks(f0, {"tEXt", "iTXt"});
                       chunks.erase(chunks.begin() + 1);
                       chunks.push_back({"tEXt", text_payload("format", "Quenstra 40 4 2")});
                       return chunks;
                     }());
  // Counted but not compared byte for byte, since compressing the same text again may give other
  // bytes.
  EXPECT_EQ(header_chunks(strip(), {"zTXt"}).size(), 1u);
}

TEST_F(carry_over, palette_frames_of_every_depth_keep_frame_0s_palette_and_their_own_indices) {
  for (int depth : {1, 2, 4, 8})
    for (bool transparency : {false, true}) {
      SCOPED_TRACE("depth " + std::to_string(depth) + (transparency ? " with tRNS" : ""));
      // 2, 4, 16 or 256 entries, the most each depth can address, so no index can fall outside the
      // palette.
      const int entries = 1 << depth;
      auto palette_with = [=](int seed) {
        // Captures by value: the returned function runs later, inside write_png(), when the seed
        // parameter of the outer one is gone.
        return [=](png_structp png, png_infop info) {
          auto palette = palette_of(entries, seed);
          png_set_PLTE(png, info, palette.data(), entries);
          if (transparency) {
            // Two values, as many as the two-entry palette of depth 1 can take. The seed changes
            // them too, so frame 1 differs from frame 0 in palette and transparency alike: 10 and
            // 245 against 20 and 235.
            png_byte alpha[2] = {png_byte(seed), png_byte(255 - seed)};
            png_set_tRNS(png, info, alpha, 2, nullptr);
          }
        };
      };
      const image a = pattern(3, 4, depth, PNG_COLOR_TYPE_PALETTE, depth);
      const image b = pattern(3, 4, depth, PNG_COLOR_TYPE_PALETTE, depth + 50);
      const std::string f0 = frame("f0.png", a, palette_with(10));
      const std::string f1 = frame("f1.png", b, palette_with(20));
      const std::string f2 = frame("f2.png", a, palette_with(10));
      const tool_result result = join({f0, f1, f2}, keep_indices);
      ASSERT_EQ(result.status, 0) << result.out << result.err;
      // The stored indices are compared here, not colours: frame 1 keeps its own although the
      // strip has frame 0's palette.
      EXPECT_TRUE(frames_side_by_side(decode_png(strip()), {a, b, a}));
      tag_payload = text_payload("format", "Quenstra 40 3 3");
      // The palette and, where present, the transparency must be frame 0's, unchanged by the other
      // palette of frame 1.
      expect_same_chunks(carried(), header_chunks(f0, carried_kinds()));
      // One note for frame 1, none for frame 2, whose palette is frame 0's.
      EXPECT_EQ(result.err,
                "vostrel: frame 1, \"" + f1 +
                    "\", has another palette or transparency than frame 0: the strip shows its "
                    "indices in frame 0's colours; --convert keeps every frame's own colours\n");
    }
}

TEST_F(carry_over, palette_frames_with_other_palettes_get_one_note_that_lists_them_as_ranges) {
  const auto palette_with = [](int seed) {
    return [=](png_structp png, png_infop info) {
      auto palette = palette_of(16, seed);
      png_set_PLTE(png, info, palette.data(), 16);
    };
  };
  const image a = pattern(3, 2, 4, PNG_COLOR_TYPE_PALETTE, 1);
  const image b = pattern(3, 2, 4, PNG_COLOR_TYPE_PALETTE, 2);
  const std::string f0 = frame("f0.png", a, palette_with(10));
  // "other" and "same" hold the same picture and differ in palette alone, so the note can depend
  // on nothing but the palette.
  const std::string other = frame("other.png", b, palette_with(20));
  const std::string same = frame("same.png", b, palette_with(10));
  const tool_result result =
      join({f0, other, other, same, other, other, other, same, other}, keep_indices);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(frames_side_by_side(decode_png(strip()), {a, b, b, b, b, b, b, b, b}));
  EXPECT_EQ(result.err,
            "vostrel: frames 1-2, 4-6, 8 have another palette or transparency than frame 0: the "
            "strip shows their indices in frame 0's colours; --convert keeps every frame's own "
            "colours\n");
}

TEST_F(carry_over, a_transparent_colour_of_a_grey_frame_is_carried) {
  const std::string f0 = frame("f0.png", pattern(4, 3, 4, PNG_COLOR_TYPE_GRAY, 1),
                               [](png_structp png, png_infop info) {
                                 // For a grey image the last field counts, the grey level 9. The
                                 // chunk stores it in two bytes whatever the bit depth, hence the
                                 // 0 and 9 expected below.
                                 png_color_16 transparent{0, 0, 0, 0, 9};
                                 png_set_tRNS(png, info, nullptr, 0, &transparent);
                               });
  ASSERT_EQ(join({f0}).status, 0);
  tag_payload = text_payload("format", "Quenstra 40 4 1");
  expect_same_chunks(carried(), {{"tRNS", {0, 9}}});
}

TEST_F(carry_over, the_palette_is_padded_with_black_to_the_longest_and_indices_pass_as_they_are) {
  struct frame_palette {
    int entries;
    int highest_index;  // the frame uses every index up to this one
  };
  // The strip's palette length follows from the longest palette among the frames, not from the
  // indices: in the third case it stays at 4 entries although the picture uses indices up to 255.
  struct {
    const char* name;
    int depth;
    std::vector<frame_palette> frames;
  } cases[] = {
      {"a later frame's palette is longer", 8, {{4, 3}, {256, 255}}},
      {"the middle frame's palette is longest", 4, {{2, 1}, {16, 15}, {4, 3}}},
      {"indices past the frame's own palette", 8, {{4, 255}}},
      {"frame 0's palette is longest", 8, {{200, 199}, {3, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<image> pictures;
    std::vector<std::string> paths;
    int longest = 0;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      const frame_palette f = c.frames[i];
      longest = std::max(longest, f.entries);
      image picture = pattern(16, 16, c.depth, PNG_COLOR_TYPE_PALETTE, int(i) + 1);
      // The first sample is set to the highest index so that it surely occurs; the others are
      // brought into range by the remainder. With a highest index of 3, a sample of 6 becomes 2.
      for (std::size_t k = 0; k < picture.samples.size(); ++k)
        picture.samples[k] = std::uint16_t(k == 0 ? f.highest_index
                                                  : picture.samples[k] % (f.highest_index + 1));
      pictures.push_back(picture);
      paths.push_back(frame("f" + std::to_string(i) + ".png", picture,
                            [f, i](png_structp png, png_infop info) {
                              // libpng's writer refuses indices past the palette unless told.
                              png_set_check_for_invalid_index(png, 0);
                              auto palette = palette_of(f.entries, int(i) * 7 + 1);
                              png_set_PLTE(png, info, palette.data(), f.entries);
                              // Frame 0 alone gets a histogram, as its header chunks are the ones
                              // carried.
                              if (i != 0) return;
                              std::vector<png_uint_16> histogram(f.entries);
                              for (int k = 0; k < f.entries; ++k) histogram[k] = png_uint_16(k + 1);
                              png_set_hIST(png, info, histogram.data());
                            }));
    }
    const tool_result result = join(paths, keep_indices);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(frames_side_by_side(decode_png(strip()), pictures));
    auto padded = [&](const char* type, int entry_bytes) {
      // Frame 0's own chunk, filled up with zeros to the longest palette: in the first case PLTE
      // grows from 4 x 3 = 12 bytes to 768 and hIST from 4 x 2 = 8 to 512. Zeros are black in the
      // palette and a count of nothing in the histogram. When frame 0 has the longest palette the
      // data stays as it is.
      auto data = header_chunks(paths[0], {type}).at(0).data;
      data.resize(std::size_t(longest) * entry_bytes, 0);
      return data;
    };
    const auto header_section = chunks_before_image_data(strip());
    EXPECT_EQ(chunks_of_type(header_section, "PLTE").at(0).data, padded("PLTE", 3));
    // The histogram has to grow with the palette, because PNG wants one value for each palette
    // entry.
    EXPECT_EQ(chunks_of_type(header_section, "hIST").at(0).data, padded("hIST", 2));
  }
}

TEST_F(carry_over, texts_whose_keyword_libpng_cannot_write_are_dropped_each_with_a_note) {
  // libpng's writer refuses these keywords or alters them: the frames are
  // assembled chunk by chunk.
  struct bad_keyword {
    std::string key;
    std::string shown;
  };
  // One case for each keyword rule: not empty, no space at either end, no two spaces in a row, no
  // control byte, no 0x7f or 0xa0, and at most 79 bytes, which 80 letters just exceed.
  const bad_keyword header_keys[] = {
      {"", ""},
      {"   ", "   "},
      {" lead", " lead"},
      {"trail ", "trail "},
      {"two  spaces", "two  spaces"},
      {"tab\there", "tab\\x09here"},
      {"del\x7f", "del\\x7f"},
      {"nbsp\xa0", "nbsp\\xa0"},
      {std::string(80, 'k'), std::string(80, 'k')},
  };
  auto itxt_payload = [](const std::string& key, const std::string& text) {
    auto payload = bytes(key);
    // Keyword end, no compression, method 0, no language, no translated keyword.
    for (int i = 0; i < 5; ++i) payload.push_back(0);
    payload.insert(payload.end(), text.begin(), text.end());
    return payload;
  };
  // These must survive. The second keyword uses Latin-1 letters and 0xa1, the first code allowed
  // after the refused 0xa0.
  const std::vector<chunk> title{{"tEXt", text_payload("Title", "kept")},
                                 {"tEXt", text_payload("Latin-1 \xe9t\xe9 \xa1", "kept too")}};
  // One good entry between two bad ones, the last an international text, so that dropping an entry
  // must not disturb its neighbours and covers both chunk types.
  const std::vector<chunk> trailer0{{"tEXt", text_payload("", "empty")},
                                    {"tEXt", text_payload("Comment", "frame 0")},
                                    {"iTXt", itxt_payload("two  spaces", "international")}};
  const std::vector<chunk> trailer1{{"tEXt", text_payload("Author", "frame 1")},
                                    {"tEXt", text_payload("tab\there", "frame 1's")}};

  auto assemble = [&](const std::string& name, int seed, const std::vector<chunk>& before,
                      const std::vector<chunk>& after) {
    write_png(path(name), pattern(4, 3, 8, PNG_COLOR_TYPE_RGB, seed));
    auto chunks = read_chunks(path(name));
    // end() - 1 is the end chunk, so these land after the image data; begin() + 1 below is the
    // place right after the image header.
    chunks.insert(chunks.end() - 1, after.begin(), after.end());
    chunks.insert(chunks.begin() + 1, before.begin(), before.end());
    write_file(path(name), assemble_png(chunks));
    return path(name);
  };
  std::vector<chunk> header0 = title;
  // The bad entries follow the good ones in frame 0's header section, in the order the notes are
  // expected.
  for (const auto& bad : header_keys) header0.push_back({"tEXt", text_payload(bad.key, "dropped")});
  const std::string f0 = assemble("f0.png", 1, header0, trailer0);
  const std::string f1 = assemble("f1.png", 2, {}, trailer1);

  const tool_result result = join({f0, f1});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(frames_side_by_side(decode_png(strip()), {decode_png(f0), decode_png(f1)}));
  auto dropped = [](const std::string& frame_path, int index, const std::string& shown) {
    return "vostrel: frame " + std::to_string(index) + ", \"" + frame_path + "\": text entry \"" +
           shown + "\" dropped: libpng cannot write its keyword\n";
  };
  // Standard error is compared whole, so order and number count: frame 0's header entries, then
  // its trailing ones, then frame 1's. The empty keyword and "two  spaces" stand in both sections
  // of frame 0 and get a note for each.
  std::string notes;
  for (const auto& bad : header_keys) notes += dropped(f0, 0, bad.shown);
  notes += dropped(f0, 0, "") + dropped(f0, 0, "two  spaces") + dropped(f1, 1, "tab\\x09here");
  EXPECT_EQ(result.err, notes);

  // The other entries reach the strip byte for byte.
  tag_payload = text_payload("format", "Quenstra 40 4 2");
  // The kept texts come first and the strip's tag after them.
  std::vector<chunk> header_texts = title;
  header_texts.push_back({"tEXt", tag_payload});
  expect_same_chunks(header_chunks(strip(), {"tEXt", "zTXt", "iTXt"}), header_texts);
  // Trailing texts are gathered from all frames in frame order: the one good entry of frame 0,
  // then that of frame 1, whereas header texts come from frame 0 alone.
  expect_same_chunks(select(chunks_after_image_data(strip()), {"tEXt", "zTXt", "iTXt"}),
                     {trailer0[1], trailer1[0]});
}

TEST_F(carry_over, a_trailing_text_dropped_from_many_frames_gets_one_note_that_lists_them) {
  const chunk tab{"tEXt", text_payload("tab\there", "dropped")};
  const chunk spaces{"tEXt", text_payload("two  spaces", "dropped")};
  const chunk kept{"tEXt", text_payload("Comment", "kept")};
  auto assemble = [&](const std::string& name, int seed, const std::vector<chunk>& after) {
    write_png(path(name), pattern(4, 3, 8, PNG_COLOR_TYPE_RGB, seed));
    auto chunks = read_chunks(path(name));
    chunks.insert(chunks.end() - 1, after.begin(), after.end());
    write_file(path(name), assemble_png(chunks));
    return path(name);
  };
  // Only frame 1 has the second bad entry and the one to keep, so one run covers a note for
  // several frames and a note for a single one.
  const std::string f0 = assemble("f0.png", 1, {tab});
  const std::string f1 = assemble("f1.png", 2, {tab, spaces, kept});
  const std::string plain = assemble("plain.png", 3, {});
  // f0 and f1 stand at 0, 1, 2, 4 and 5 and all have the bad "tab" entry; the plain frame at 3
  // breaks the run, which gives "0-2, 4-5".
  const tool_result result = join({f0, f1, f0, plain, f0, f0});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(frames_side_by_side(decode_png(strip()),
                                  {decode_png(f0), decode_png(f1), decode_png(f0),
                                   decode_png(plain), decode_png(f0), decode_png(f0)}));
  // A note for several frames lists their numbers, while a note for one frame also gives its path.
  // The notes stand in the order in which the entries first occurred.
  EXPECT_EQ(result.err,
            "vostrel: frames 0-2, 4-5: text entry \"tab\\x09here\" dropped: libpng cannot write "
            "its keyword\n"
            "vostrel: frame 1, \"" + f1 + "\": text entry \"two  spaces\" dropped: libpng cannot "
            "write its keyword\n");
  expect_same_chunks(select(chunks_after_image_data(strip()), {"tEXt", "zTXt", "iTXt"}), {kept});
}

// FAULT, not mended: libpng writes a pCAL's name through the same keyword
// check as a text's, so frame 0's pCAL with an empty or all-space name ends
// the run with "libpng write error", and one with a space at an end, two
// spaces, a byte outside Latin-1 or more than 79 bytes reaches the strip
// altered. Fails until mended.
// A calibration and a suggested palette are named by keywords, which libpng's
// writer checks as it checks text keywords: such a chunk is dropped with a
// note, the rest of the strip written.
TEST_F(carry_over, chunks_named_by_a_keyword_libpng_cannot_write_are_dropped_with_a_note) {
  // Builds the chunk's data by hand: the name, its closing zero and then the fixed fields, numbers
  // with the high byte first.
  const auto calibration = [](const std::string& name) {
    auto data = bytes(name);
    // X0 -100, X1 5000, linear with two parameters, unit K.
    const unsigned char fields[] = {0, 0xff, 0xff, 0xff, 0x9c, 0, 0, 0x13, 0x88, 0, 2, 'K', 0};
    data.insert(data.end(), fields, fields + sizeof fields);
    // The length 8 is given because the two parameters, "1.5" and "-2e3", are parted by a zero
    // byte at which a plain string would end.
    for (unsigned char c : std::string("1.5\0-2e3", 8)) data.push_back(c);
    return data;
  };
  const auto suggested_palette = [](const std::string& name) {
    auto data = bytes(name);
    // The zero that ends the name, a sample depth of 8, then one entry: red 10, green 20, blue 30,
    // alpha 255 and a frequency of 7 in two bytes.
    const unsigned char entry[] = {0, 8, 10, 20, 30, 255, 0, 7};
    data.insert(data.end(), entry, entry + sizeof entry);
    return data;
  };
  for (const char* type : {"pCAL", "sPLT"})
    for (const std::string& name :
         {std::string(), std::string("   "), std::string(" lead"), std::string("trail "),
          std::string("two  spaces"), std::string("tab\there"), std::string(80, 'k')}) {
      SCOPED_TRACE(std::string(type) + " named \"" + name + "\"");
      write_png(path("f0.png"), pattern(4, 3, 8, PNG_COLOR_TYPE_RGB, 1));
      auto chunks = read_chunks(path("f0.png"));
      const auto data = std::string(type) == "pCAL" ? calibration(name) : suggested_palette(name);
      // Placed right after the image header, as both kinds of chunk have to come before the image
      // data.
      chunks.insert(chunks.begin() + 1, {type, data});
      write_file(path("f0.png"), assemble_png(chunks));

      const tool_result result = join({path("f0.png"), path("f0.png")});
      ASSERT_EQ(result.status, 0) << result.out << result.err;
      const image picture = decode_png(path("f0.png"));
      EXPECT_TRUE(frames_side_by_side(decode_png(strip()), {picture, picture}));
      EXPECT_TRUE(chunks_of_type(chunks_before_image_data(strip()), type).empty());
      EXPECT_NE(result.err.find("vostrel: frame 0, \"" + path("f0.png") + "\": chunk \"" + type +
                                "\" dropped: libpng cannot write its name"),
                std::string::npos)
          << result.err;
    }
}

}  // namespace
