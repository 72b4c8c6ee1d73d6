// Chunks beyond the core kinds: colour profiles, scales, suggested palettes
// and unknown chunks are carried from frame 0 where they may be; the rest is
// dropped with a note.
#include "png/png_guard.h"
#include "support/png_fixture.h"
#include "support/run_tool.h"
#include "support/strip_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace fixture;

namespace {

// A test makes its own frames in the scratch folder and joins them to one fixed path, strip.png. A
// second join in the same test writes over the first strip, so what a check needs from the first
// must be read before that.
class chunks : public scratch_test {
 protected:
  tool_result join(const std::vector<std::string>& frames) {
    return run_tool(strip_command("40", frames, strip()));
  }
  std::string strip() const { return path("strip.png"); }
};

struct profile_record {
  std::string name;
  std::vector<png_byte> bytes;
};

// libpng hands out pointers to storage it owns, so name and bytes are copied while the callback
// still runs. The getter returns 0 for a picture without a profile, and the record then stays
// empty.
profile_record read_profile(const std::string& path) {
  profile_record record;
  read_header_section(path, [&](png_structp png, png_infop info) {
    png_charp name;
    int compression;
    png_bytep profile;
    png_uint_32 length;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length)) {
      record.name = name;
      record.bytes.assign(profile, profile + length);
    }
  });
  return record;
}

TEST_F(chunks, a_colour_profile_scale_and_suggested_palettes_of_frame_0_are_carried) {
  const std::vector<png_byte> profile = icc_profile("RGB ");
  png_options with_chunks;
  // The callback captures profile by reference and runs inside write_png, so profile has to
  // outlive that call.
  with_chunks.header_section = [&](png_structp png, png_infop info) {
    png_set_iCCP(png, info, "Studio display", PNG_COMPRESSION_TYPE_BASE, profile.data(),
                 png_uint_32(profile.size()));
    // The _s form takes the two sizes as text, so no number formatting comes between these strings
    // and the chunk that is compared byte for byte below.
    png_set_sCAL_s(png, info, PNG_SCALE_METER, "0.0025", "1.5e-3");
    // An entry is red, green, blue, alpha and frequency. At sample depth 8 it takes 6 bytes in the
    // file, so "shades" with its zero byte, depth byte and two entries makes a chunk of 6 + 1 + 1
    // + 12 = 20 bytes.
    png_sPLT_entry first[2] = {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}}, second[1] = {{11, 12, 13, 14, 15}};
    png_sPLT_t palettes[2] = {{const_cast<char*>("shades"), 8, first, 2},
                              {const_cast<char*>("highlights"), 8, second, 1}};
    png_set_sPLT(png, info, palettes, 2);
  };
  const image a = pattern(5, 3, 8, PNG_COLOR_TYPE_RGB, 1), b = pattern(5, 3, 8, PNG_COLOR_TYPE_RGB, 2);
  write_png(path("a.png"), a, with_chunks);
  write_png(path("b.png"), b);
  const tool_result result = join({path("a.png"), path("b.png")});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(frames_side_by_side(decode_png(strip()), {a, b}));

  const auto frame_chunks = chunks_before_image_data(path("a.png"));
  const auto strip_chunks = chunks_before_image_data(strip());
  // sCAL and sPLT byte for byte, in order; the profile is compressed anew, so
  // its name and bytes are compared through libpng.
  expect_same_chunks(select(strip_chunks, {"sCAL", "sPLT"}), select(frame_chunks, {"sCAL", "sPLT"}));
  // The count is asserted first because the next check indexes the result.
  ASSERT_EQ(chunks_of_type(strip_chunks, "sPLT").size(), 2u);
  EXPECT_EQ(chunks_of_type(strip_chunks, "sPLT")[0].data,
            chunks_of_type(frame_chunks, "sPLT")[0].data);
  ASSERT_EQ(chunks_of_type(strip_chunks, "iCCP").size(), 1u);
  const profile_record carried = read_profile(strip());
  EXPECT_EQ(carried.name, "Studio display");
  EXPECT_EQ(carried.bytes, profile);

  // Frame 1's profile does not reach the strip.
  ASSERT_EQ(join({path("b.png"), path("a.png")}).status, 0);
  // With the frames swapped, a.png and its profile are frame 1. The earlier strip at the same path
  // gives way without --force because it carries a format tag.
  EXPECT_TRUE(chunks_of_type(chunks_before_image_data(strip()), "iCCP").empty());
}

chunk private_chunk(const char* type, const char* text) { return {type, bytes(text)}; }

TEST_F(chunks, safe_to_copy_unknown_chunks_keep_their_side_of_the_palette_and_the_rest_is_noted) {
  // A 2 x 1 palette frame with private chunks on both sides of its palette:
  // the fourth letter's case says whether an editor may copy them.
  write_png(path("plain.png"), pattern(2, 1, 8, PNG_COLOR_TYPE_PALETTE, 1));
  const auto plain = read_chunks(path("plain.png"));
  // The added types start with a small letter, so a reader that does not know them may skip them.
  // By the fourth letter saFe and boTh may be copied, unSF and alSO may not. eXIf ends in a small
  // letter too, yet is dropped for a reason of its own.
  std::vector<chunk> chunks{plain.at(0),
                            private_chunk("saFe", "before the palette"),
                            private_chunk("unSF", "not safe, before"),
                            chunks_of_type(plain, "PLTE").at(0),
                            private_chunk("boTh", "after the palette"),
                            private_chunk("alSO", "not safe, after"),
                            {"eXIf", {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0}}};
  // Image data and end come last, which keeps the added chunks in front of the image data. Other
  // chunks of the plain file are left out.
  for (const auto& c : plain)
    if (c.type == "IDAT" || c.type == "IEND") chunks.push_back(c);
  write_file(path("a.png"), assemble_png(chunks));

  // The same file is given twice, but the expected notes name frame 0 alone: frame 1's chunks are
  // passed over without a word.
  const tool_result result = join({path("a.png"), path("a.png")});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const std::string origin = "vostrel: frame 0, \"" + path("a.png") + "\": chunk ";
  EXPECT_EQ(result.err, origin + "\"unSF\" dropped: it is not safe to copy\n" + origin +
                            "\"alSO\" dropped: it is not safe to copy\n" + origin +
                            "\"eXIf\" dropped: its orientation and size would not fit\n");

  // Where the chunks stand among the others is libpng's choice; their side of
  // the palette is theirs.
  const auto strip_chunks = chunks_before_image_data(strip());
  std::vector<std::string> order;
  for (auto& c : strip_chunks) order.push_back(c.type);
  std::vector<std::string> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  // Sorting by bytes puts capitals before small letters. The frames were assembled without a tEXt
  // chunk, so the one expected here is the tool's own.
  EXPECT_EQ(sorted, (std::vector<std::string>{"IHDR", "PLTE", "boTh", "saFe", "tEXt"}));
  // A type that is missing gets the index order.size(), which would let the boTh check pass; the
  // comparison of the sorted types above catches that case.
  const auto at = [&](const char* type) { return std::find(order.begin(), order.end(), type) - order.begin(); };
  EXPECT_LT(at("saFe"), at("PLTE"));
  EXPECT_GT(at("boTh"), at("PLTE"));
  EXPECT_EQ(chunks_of_type(strip_chunks, "saFe").at(0).data, bytes("before the palette"));
  EXPECT_EQ(chunks_of_type(strip_chunks, "boTh").at(0).data, bytes("after the palette"));
  EXPECT_TRUE(frames_side_by_side(decode_png(strip()),
                                  {decode_png(path("plain.png")), decode_png(path("plain.png"))}));
}

TEST_F(chunks, an_unknown_critical_chunk_still_refuses_the_frame) {
  write_png(path("plain.png"), pattern(2, 1, 8, PNG_COLOR_TYPE_GRAY, 1));
  auto chunks = read_chunks(path("plain.png"));
  // A capital first letter marks a chunk as critical: a reader that does not know it must not go
  // on. It is put right after IHDR.
  chunks.insert(chunks.begin() + 1, private_chunk("CRiT", "must be understood"));
  write_file(path("a.png"), assemble_png(chunks));
  const tool_result result = join({path("a.png")});
  EXPECT_EQ(result.status, 1);
  // No line for opening the strip is expected, so the run has to stop before it gets to its
  // output.
  EXPECT_EQ(result.out, "opening file 0, \"" + path("a.png") + "\"\nlibpng read error\n");
  EXPECT_FALSE(exists(strip()));
}

TEST_F(chunks, unknown_chunks_after_the_image_data_are_not_carried) {
  write_png(path("plain.png"), pattern(2, 1, 8, PNG_COLOR_TYPE_GRAY, 1));
  auto chunks = read_chunks(path("plain.png"));
  // The last chunk is IEND, so inserting before it puts taIl between the image data and the end.
  chunks.insert(chunks.end() - 1, private_chunk("taIl", "after the image"));
  write_file(path("a.png"), assemble_png(chunks));
  ASSERT_EQ(join({path("a.png")}).status, 0);
  std::vector<std::string> after;
  for (auto& c : chunks_after_image_data(strip())) after.push_back(c.type);
  EXPECT_EQ(after, std::vector<std::string>{"IEND"});
}

TEST_F(chunks, known_kinds_after_many_kinds_of_unknown_chunk_are_still_carried) {
  // Seventy private kinds before the palette and the physical size.
  write_png(path("plain.png"), pattern(2, 1, 8, PNG_COLOR_TYPE_PALETTE, 1));
  const auto plain = read_chunks(path("plain.png"));
  std::vector<chunk> chunks{plain.at(0)};
  for (int i = 0; i < 70; ++i) {
    // The second and fourth letters count in base 26, so the types differ: 0 gives paVa, 27 gives
    // pbVb and 69 gives pcVr. The small fourth letter makes them safe to copy.
    const std::string type = {'p', char('a' + i / 26), 'V', char('a' + i % 26)};
    chunks.push_back(private_chunk(type.c_str(), "private"));
  }
  chunks.push_back(chunks_of_type(plain, "PLTE").at(0));
  chunks.push_back({"pHYs", {0, 0, 0x0b, 0x13, 0, 0, 0x0b, 0x13, 1}});
  for (const auto& c : plain)
    if (c.type == "IDAT" || c.type == "IEND") chunks.push_back(c);
  write_file(path("a.png"), assemble_png(chunks));

  const tool_result result = join({path("a.png"), path("a.png")});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const auto strip_chunks = chunks_before_image_data(strip());
  expect_same_chunks(select(strip_chunks, {"PLTE", "pHYs"}), select(chunks, {"PLTE", "pHYs"}));
  std::size_t carried_private = 0;
  // Both letters are needed: pHYs starts with p as well, but its third letter is Y, so it is not
  // counted.
  for (auto& c : strip_chunks) carried_private += c.type[0] == 'p' && c.type[2] == 'V';
  EXPECT_EQ(carried_private, 70u);
}

}  // namespace
