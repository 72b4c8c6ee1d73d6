// vostrel-split: the round trip both ways, for every format and every kind of
// chunk and text, and the bits cut from each row.
#include "split/frame_writer.h"
#include "support/png_fixture.h"
#include "support/run_tool.h"
#include "support/split_tool.h"
#include "support/strip_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace fixture;

namespace {

// ---------------------------------------------------------------------------
// The round trip

class split_conformance : public split_tool, public ::testing::WithParamInterface<std::string> {};

TEST_P(split_conformance, gives_back_each_copy_and_joins_again_to_the_same_strip) {
  const std::string original = suite_file(GetParam());
  const image picture = decode_png(original);
  const auto carried = select(chunks_before_image_data(original), carried_kinds());
  const auto texts = without_format_entries(header_texts(original));
  // One copy makes a strip that is a single frame; three also give a middle frame, with a
  // neighbour on both sides.
  for (int copies : {1, 3}) {
    SCOPED_TRACE(std::to_string(copies) + " copies");
    join(std::vector<std::string>(copies, original), "7");
    // The frames stay under frame_names() afterwards, and the loop below reads them. The duration
    // has to be the one given to join(), or the strip joined again would carry another tag.
    expect_round_trip(copies, "7");
    // Each frame is the original's pixels, not interlaced, with its header metadata.
    for (const std::string& frame : frame_names(copies)) {
      EXPECT_TRUE(frames_side_by_side(decode_png(frame), {picture}));
      expect_same_chunks(select(chunks_before_image_data(frame), carried_kinds()), carried);
      EXPECT_EQ(header_texts(frame), texts);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(all, split_conformance, ::testing::ValuesIn(readable_suite_files()),
                         suite_test_name());


class split_format : public split_tool, public ::testing::WithParamInterface<format> {};

TEST_P(split_format, frames_of_odd_widths_come_back_pixel_for_pixel_and_join_again) {
  const format f = GetParam();
  // Below 8 bits a pixel these widths end a frame's row inside a byte. At 1 bit, frames of 13
  // pixels start at bits 0, 13 and 26, so the second and third are cut at different shifts, 5 and
  // 2.
  for (png_uint_32 width : {1u, 3u, 5u, 13u})
    for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7}) {
      SCOPED_TRACE("width " + std::to_string(width) + (interlace ? " interlaced" : ""));
      std::vector<image> pictures;
      // The seed mixes frame and width, giving 5, 15 and 25 for width 5, so that frames swapped or
      // repeated by the split show up.
      for (int i = 0; i < 3; ++i)
        pictures.push_back(pattern(width, 7, f.bit_depth, f.color_type, 10 * i + int(width)));
      png_options options;
      options.interlace_type = interlace;
      join(write_frames(pictures, options));
      expect_round_trip(3, "40");
      const auto frames = frame_names(3);
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(frames_side_by_side(decode_png(frames[i]), {pictures[i]}));
    }
}

INSTANTIATE_TEST_SUITE_P(every, split_format, ::testing::ValuesIn(every_format),
                         format_test_name());

// Four texts, one for each way PNG stores them: tEXt, zTXt, and iTXt both plain and compressed.
// iTXt holds UTF-8, hence the two-byte letter in one of them.
void every_carried_chunk(png_structp png, png_infop info) {
  add_colour_chunks(png, info);
  add_entry(png, info, PNG_TEXT_COMPRESSION_NONE, "Title", "walk cycle");
  add_entry(png, info, PNG_TEXT_COMPRESSION_zTXt, "Description",
            "a long, long description, long enough to be worth compressing");
  add_entry(png, info, PNG_ITXT_COMPRESSION_NONE, "Author", "J\xc3\xb6rg");
  add_entry(png, info, PNG_ITXT_COMPRESSION_zTXt, "Comment", "compressed and international");
}


TEST_F(split_tool, every_carried_chunk_and_text_survives_both_ways) {
  png_options first, last;
  first.header_section = every_carried_chunk;
  first.trailer = trailing_texts;
  last.trailer = [](png_structp png, png_infop info) {
    add_entry(png, info, PNG_TEXT_COMPRESSION_NONE, "Copyright", "frame 2's own");
  };
  // Frames 0 and 2 share the pixels of `a`, but only a.png is given a header section. What frames
  // 1 and 2 carry after the split can therefore come from nowhere but the strip's header.
  const image a = pattern(5, 4, 16, PNG_COLOR_TYPE_RGB, 1), b = pattern(5, 4, 16, PNG_COLOR_TYPE_RGB, 2);
  write_png(path("a.png"), a, first);
  write_png(path("b.png"), b);
  write_png(path("c.png"), a, last);
  join({path("a.png"), path("b.png"), path("c.png")});
  // Checked on the strip before it is split: if the join had already dropped chunks or trailing
  // texts, the split would have less to lose.
  ASSERT_EQ(select(chunks_before_image_data(strip()), carried_kinds()).size(), 9u);  // all a colour image can have
  ASSERT_EQ(trailer_texts(strip()).size(), 4u);
  expect_round_trip(3, "40");
  // The frames carry frame 0's header metadata again, byte for byte.
  for (const std::string& frame : frame_names(3))
    expect_same_chunks(select(chunks_before_image_data(frame), carried_kinds()),
                       select(chunks_before_image_data(path("a.png")), carried_kinds()));
}

// A time stamp with no text beside it: the trailer has it alone, at every
// level, in the strip and in the last frame split from it.
TEST_F(split_tool, a_time_stamp_alone_after_the_image_data_stays_after_it_at_every_level) {
  png_options stamped;
  stamped.trailer = [](png_structp png, png_infop info) {
    png_time time{2023, 7, 14, 8, 9, 10};
    png_set_tIME(png, info, &time);
  };
  std::vector<image> pictures;
  for (int i = 0; i < 3; ++i) pictures.push_back(pattern(5, 4, 8, PNG_COLOR_TYPE_RGB, i));
  const std::vector<std::string> frames = write_frames(pictures);
  // Replaces the plain frame 0 with a stamped one. The time goes in with frame 0 but has to come
  // out in frame 2, the last.
  write_png(frames[0], pictures[0], stamped);
  const chunk time = chunks_of_type(read_chunks(frames[0]), "tIME").at(0);
  // The time stamp and IEND. If the stamp stood before the image data, the checks below would
  // start from the wrong place.
  ASSERT_EQ(chunks_after_image_data(frames[0]).size(), 2u);
  const std::vector<chunk> trailer{time, {"IEND", {}}};
  for (const char* level : {"0", "1", "2"}) {
    SCOPED_TRACE(std::string("-O ") + level);
    std::vector<std::string> args{"-q", "-O", level};
    for (auto& arg : strip_command("40", frames, strip())) args.push_back(arg);
    const tool_result joined = run_tool(args);
    ASSERT_EQ(joined.status, 0) << joined.out << joined.err;
    EXPECT_TRUE(frames_side_by_side(decode_png(strip()), pictures));
    expect_same_chunk_bytes(chunks_after_image_data(strip()), trailer);
    EXPECT_TRUE(chunks_of_type(chunks_before_image_data(strip()), "tIME").empty());

    // -f because levels 1 and 2 write over the frames left by the level before.
    const tool_result split = run_split({"-q", "-f", "-O", level, strip(), prefix()});
    ASSERT_EQ(split.status, 0) << split.out << split.err;
    const std::vector<std::string> parts = frame_names(3);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      EXPECT_TRUE(frames_side_by_side(decode_png(parts[i]), {pictures[i]}));
      expect_same_chunk_bytes(chunks_after_image_data(parts[i]),
                              i == 2 ? trailer : std::vector<chunk>{{"IEND", {}}});
      EXPECT_TRUE(chunks_of_type(chunks_before_image_data(parts[i]), "tIME").empty());
    }
  }
}

TEST_F(split_tool, a_palette_with_its_histogram_and_transparency_survives_both_ways) {
  png_options options;
  options.header_section = [](png_structp png, png_infop info) {
    // The palette goes first, as libpng needs its size to take the histogram, which has one count
    // for each entry: 7, 1007 and so on up to 12007.
    auto palette = palette_of(13, 5);
    png_set_PLTE(png, info, palette.data(), 13);
    png_uint_16 histogram[13];
    for (int i = 0; i < 13; ++i) histogram[i] = png_uint_16(i * 1000 + 7);
    png_set_hIST(png, info, histogram);
    // Five alpha values for 13 colours: entries 5 to 12 have none and so are opaque.
    png_byte alpha[5] = {0, 50, 100, 150, 200};
    png_set_tRNS(png, info, alpha, 5, nullptr);
    png_color_16 background{9, 0, 0, 0, 0};
    png_set_bKGD(png, info, &background);
    png_set_sRGB(png, info, PNG_sRGB_INTENT_SATURATION);
  };
  std::vector<image> pictures;
  for (int i = 0; i < 4; ++i) {
    image picture = pattern(7, 3, 4, PNG_COLOR_TYPE_PALETTE, i);
    // Four bits allow indices up to 15, but the palette ends at 12. The remainder turns 13, 14 and
    // 15 into 0, 1 and 2.
    for (auto& index : picture.samples) index %= 13;
    pictures.push_back(picture);
  }
  join(write_frames(pictures, options));
  expect_round_trip(4, "40");
}

TEST_F(split_tool, an_interlaced_strip_gives_frames_of_its_real_pixels_never_interlaced) {
  // Five pixels of four bits: the frames' rows end inside a byte.
  const image whole = pattern(15, 11, 4, PNG_COLOR_TYPE_PALETTE, 3);
  png_options options = tagged("Quenstra 40 5 3");
  options.interlace_type = PNG_INTERLACE_ADAM7;
  write_png(strip(), whole, options);
  const tool_result result = run_split({"-q", strip(), prefix()});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  expect_frames_of_strip(frame_names(3));
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(frames_side_by_side(decode_png(frame_names(3)[i]), {frame_of(whole, i, 5)}));
  // Its rows only exist after all seven passes: it is decoded whole, whatever its size.
  std::string out;
  // A second split under another prefix, with in_passes(1), must give the same files byte for
  // byte, not just the same pixels.
  ASSERT_TRUE(split_here(strip(), path("small-"), in_passes(1), out)) << out;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(read_file(frame_names(3, path("small-"))[i]), read_file(frame_names(3)[i]));
}

TEST_F(split_tool, texts_around_the_tag_keep_their_order_and_only_the_tag_is_left_out) {
  write_png(strip(), pattern(6, 2, 8, PNG_COLOR_TYPE_RGB, 1),
            tagged("Quenstra 40 2 3", [](png_structp png, png_infop info) {
              add_text(png, info, "Title", "before the tag");
            }));
  // One more entry after the tag, written into the file's header section.
  auto chunks = read_chunks(strip());
  const auto tag_at = std::find_if(chunks.begin(), chunks.end(), keyed_format);
  ASSERT_NE(tag_at, chunks.end());
  // Spliced in right behind the tag, so that the tag stands between two texts and leaving it out
  // must disturb neither. The insert invalidates tag_at, which is not used again.
  chunks.insert(tag_at + 1, {"tEXt", text_payload("Author", "after the tag")});
  write_file(strip(), assemble_png(chunks));

  const tool_result result = run_split({"-q", strip(), prefix()});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  expect_frames_of_strip(frame_names(3));
  EXPECT_EQ(header_texts(frame_names(3)[1]),
            (std::vector<text_entry>{{PNG_TEXT_COMPRESSION_NONE, "Title", "before the tag", "", ""},
                                     {PNG_TEXT_COMPRESSION_NONE, "Author", "after the tag", "", ""}}));
}

TEST_F(split_tool, a_text_libpng_cannot_write_is_dropped_with_a_note) {
  write_png(strip(), pattern(4, 2, 8, PNG_COLOR_TYPE_GRAY, 1), tagged("Quenstra 40 2 2"));
  auto chunks = read_chunks(strip());
  // Inserted by hand right after IHDR, because libpng does not write a keyword with two spaces in
  // a row.
  chunks.insert(chunks.begin() + 1, {"tEXt", text_payload("two  spaces", "unwritable keyword")});
  write_file(strip(), assemble_png(chunks));
  const tool_result result = run_split({"-q", strip(), prefix()});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  // The whole of stderr is compared, so the note must come once for the strip and not once for
  // each of its 2 frames.
  EXPECT_EQ(result.err, "vostrel-split: strip \"" + strip() +
                            "\": text entry \"two  spaces\" dropped: libpng cannot write its keyword\n");
  for (const std::string& frame : frame_names(2)) EXPECT_TRUE(header_texts(frame).empty());
}

TEST_F(split_tool, safe_to_copy_private_chunks_go_to_every_frame_and_the_rest_is_noted_once) {
  write_png(strip(), pattern(6, 2, 4, PNG_COLOR_TYPE_PALETTE, 1), tagged("Quenstra 40 2 3"));
  auto chunks = read_chunks(strip());
  // Looked up anew for each insert, since inserting moves PLTE and invalidates iterators into the
  // vector.
  const auto palette_at = [&] {
    return std::find_if(chunks.begin(), chunks.end(),
                        [](const chunk& c) { return c.type == "PLTE"; });
  };
  // PNG marks a chunk as safe to copy by a lowercase fourth letter: 'e' in saFe and 'h' in boTh
  // qualify, 'F' in unSF does not. The lowercase second letter marks all three as private.
  chunks.insert(palette_at(), {{"saFe", bytes("before the palette")}, {"unSF", bytes("not safe")}});
  chunks.insert(palette_at() + 1, {"boTh", bytes("after the palette")});
  write_file(strip(), assemble_png(chunks));

  const tool_result result = run_split({"-q", strip(), prefix()});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "vostrel-split: strip \"" + strip() +
                            "\": chunk \"unSF\" dropped: it is not safe to copy\n");
  for (const std::string& frame : frame_names(3)) {
    SCOPED_TRACE(frame);
    std::vector<std::string> order;
    for (const chunk& c : chunks_before_image_data(frame)) order.push_back(c.type);
    // A copied chunk must stay on its own side of PLTE. The exact list also shows that unSF and
    // the format tag's text are gone.
    EXPECT_EQ(order, (std::vector<std::string>{"IHDR", "saFe", "PLTE", "boTh"}));
    const auto frame_chunks = chunks_before_image_data(frame);
    EXPECT_EQ(chunks_of_type(frame_chunks, "saFe").at(0).data, bytes("before the palette"));
    EXPECT_EQ(chunks_of_type(frame_chunks, "boTh").at(0).data, bytes("after the palette"));
  }
}


// ---------------------------------------------------------------------------
// Bit cutting against a bit-at-a-time reference

TEST(extract_bits, matches_a_bit_by_bit_copy_at_every_offset_and_length) {
  // A fixed seed gives the same rows on each run, so a failure can be repeated.
  std::mt19937 random(11);
  auto bit = [](const std::vector<png_byte>& bytes, std::uint64_t i) {
    // Bit 0 is the top bit of byte 0, PNG's order for packed pixels: bit 10 is found in byte 1,
    // shifted right by 5.
    return (bytes[i / 8] >> (7 - i % 8)) & 1;
  };
  // 24 offsets go through the 8 positions in a byte three times, and lengths of 1 to 39 bits run
  // from part of a byte to several bytes.
  for (std::uint64_t offset = 0; offset < 24; ++offset)
    for (std::uint64_t count = 1; count < 40; ++count) {
      // The row ends with the last bit cut: nothing past it may be read.
      std::vector<png_byte> row((offset + count + 7) / 8);
      for (auto& b : row) b = png_byte(random());
      // Zeroed, so the unused low bits of the last byte must be zero in the result too. For 10
      // bits those are the low 6 bits of byte 1.
      std::vector<png_byte> expected((count + 7) / 8, 0);
      for (std::uint64_t i = 0; i < count; ++i)
        if (bit(row, offset + i)) expected[i / 8] |= png_byte(0x80 >> (i % 8));
      // Filled with 0xff so that a byte left unwritten, or padding bits left uncleared, differ
      // from the expected row.
      std::vector<png_byte> bits(expected.size(), 0xff);
      vostrel::extract_bits(bits.data(), row.data(), offset, count);
      ASSERT_EQ(bits, expected) << "offset " << offset << " count " << count;
    }
}

}  // namespace
