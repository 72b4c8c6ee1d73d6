/*
 * Writes small PNG frames to scratch files, runs the strip tool on them as a separate process and
 * checks its exit status, its messages and the PNG it leaves. Pixel tests decode the strip and
 * compare it with the in-memory pictures, while metadata tests split its chunks into those before
 * and those after the image data. A strip must exist before it is read, so tests assert a zero
 * status from the run first. The last test needs no files: it calls the bit-joining routine
 * directly and compares it with a slow reference.
 */
#include "strip/strip.h"
#include "support/png_fixture.h"
#include "support/run_tool.h"
#include "support/strip_checks.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <random>

using namespace fixture;

namespace {

class strip_assembly : public scratch_test {
 protected:
  // Names depend only on the index, so a second call in the same test reuses f0.png, f1.png and so
  // on. The returned order is the left-to-right order of the strip.
  std::vector<std::string> frames(const std::vector<image>& pictures, const png_options& options = {}) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      paths.push_back(path("f" + std::to_string(i) + ".png"));
      write_png(paths.back(), pictures[i], options);
    }
    return paths;
  }
  // Each run writes to the same strip path, so later reads of strip() concern the latest run. The
  // duration is passed as text and comes back as the first number of the format tag.
  tool_result join(const std::vector<std::string>& paths, const std::string& duration = "40") {
    return run_tool(strip_command(duration, paths, strip()));
  }
  std::string strip() const { return path("strip.png"); }
};


TEST_F(strip_assembly, every_format_and_width_joins_pixel_for_pixel) {
  // Below 8 bits per pixel, the odd widths make frames start inside a byte: at one bit per pixel
  // and width 5, the three frames start at bits 0, 5 and 10 of a row. Width 8 covers the case
  // where they start on byte boundaries.
  for (const format& f : every_format)
    for (png_uint_32 width : {1u, 3u, 5u, 7u, 8u, 13u})
      for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7}) {
        SCOPED_TRACE("type " + std::to_string(f.color_type) + " depth " +
                     std::to_string(f.bit_depth) + " width " + std::to_string(width) +
                     (interlace ? " interlaced" : ""));
        std::vector<image> pictures;
        for (int i = 0; i < 3; ++i)
          pictures.push_back(pattern(width, 9, f.bit_depth, f.color_type, 10 * i + int(width)));
        png_options options;
        options.interlace_type = interlace;
        const tool_result result = join(frames(pictures, options));
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        // A plain join must be silent, so even a libpng warning with a zero status fails here.
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(frames_side_by_side(decode_png(strip()), pictures));
        // The strip is never interlaced, whatever the frames are.
        const auto header = chunks_of_type(read_chunks(strip()), "IHDR").at(0).data;
        // IHDR data is 13 bytes long and the interlace method is its last byte, hence index 12.
        EXPECT_EQ(header[12], PNG_INTERLACE_NONE);
      }
}

TEST_F(strip_assembly, wide_frames_are_joined_correctly_over_several_batches_of_rows) {
  // Rows this wide fill the tool's row batches after two rows: five rows make
  // batches of two, two and one.
  for (const format& f : {format{PNG_COLOR_TYPE_GRAY, 8}, format{PNG_COLOR_TYPE_GRAY, 1}}) {
    SCOPED_TRACE("depth " + std::to_string(f.bit_depth));
    // With one-bit pixels, 999999 is 7 more than a multiple of 8, so frame 1 starts at bit 7 of a
    // byte and frame 2 at bit 6. It also keeps each frame within libpng's default width limit of
    // 1000000.
    const png_uint_32 width = f.bit_depth == 8 ? 150000 : 999999;
    std::vector<image> pictures;
    for (int i = 0; i < 3; ++i) pictures.push_back(pattern(width, 5, f.bit_depth, f.color_type, i));
    ASSERT_EQ(join(frames(pictures)).status, 0);
    EXPECT_TRUE(frames_side_by_side(decode_png(strip()), pictures));
  }
}

TEST_F(strip_assembly, each_frame_fills_its_own_bytes_of_every_row) {
  // Three 16 x 16 RGBA frames, each one solid value: bytes 64 i .. 64 i + 63 of a row are frame i's.
  std::vector<image> pictures;
  for (int i = 0; i < 3; ++i) {
    image picture{16, 16, 8, PNG_COLOR_TYPE_RGB_ALPHA, {}};
    // One sample per channel: 16 x 16 pixels of 4 channels are 1024 samples, valued 0x40, 0x41 or
    // 0x42 by frame.
    picture.samples.assign(16 * 16 * 4, std::uint16_t(0x40 + i));
    pictures.push_back(picture);
  }
  ASSERT_EQ(join(frames(pictures)).status, 0);
  const image joined = decode_png(strip());
  // The indexing below relies on this width: 48 pixels of 4 bytes give the 192-byte row stride.
  // Byte 63 must then be 0x40 and byte 64 must be 0x41.
  ASSERT_EQ(joined.width, 48u);
  for (png_uint_32 y = 0; y < 16; ++y)
    for (int byte = 0; byte < 192; ++byte)
      ASSERT_EQ(joined.samples[y * 192 + byte], 0x40 + byte / 64) << "row " << y << " byte " << byte;
}

TEST_F(strip_assembly, the_format_tag_is_the_last_header_text_and_quotes_the_frame_width) {
  const std::vector<image> pictures(12, pattern(20, 2, 8, PNG_COLOR_TYPE_GRAY, 3));
  ASSERT_EQ(join(frames(pictures), "40").status, 0);
  const auto header_section = chunks_before_image_data(strip());
  const auto header = chunks_of_type(header_section, "IHDR").at(0).data;
  // IHDR opens with width and height as big-endian 32-bit numbers: 12 frames of 20 pixels give
  // 240, and the height stays 2.
  EXPECT_EQ(std::vector<unsigned char>(header.begin(), header.begin() + 8),
            (std::vector<unsigned char>{0, 0, 0, 240, 0, 0, 0, 2}));
  ASSERT_EQ(header_section.size(), 2u);
  EXPECT_EQ(header_section.back().type, "tEXt");
  // After the name come the duration, the width of one frame and the number of frames, so a reader
  // can cut the 240 pixels back into 12 pieces of 20.
  EXPECT_EQ(header_section.back().data, text_payload("format", "Quenstra 40 20 12"));
}

TEST_F(strip_assembly, text_after_the_image_data_of_any_frame_reaches_the_trailer_in_frame_order) {
  auto trailing_text = [](const char* key, const char* text) {
    png_options options;
    options.trailer = [=](png_structp png, png_infop info) { add_text(png, info, key, text); };
    return options;
  };
  const image picture = pattern(3, 2, 8, PNG_COLOR_TYPE_RGB, 1);
  write_png(path("a.png"), picture, trailing_text("Comment", "from frame 0"));
  // The middle frame has no text, which must neither stop the search for later text nor leave a
  // chunk of its own.
  write_png(path("b.png"), picture);
  write_png(path("c.png"), picture, trailing_text("Author", "frame 2"));
  ASSERT_EQ(join({path("a.png"), path("b.png"), path("c.png")}).status, 0);
  const auto trailer = chunks_after_image_data(strip());
  ASSERT_EQ(trailer.size(), 3u);
  EXPECT_EQ(trailer[0].data, text_payload("Comment", "from frame 0"));
  EXPECT_EQ(trailer[1].data, text_payload("Author", "frame 2"));
  EXPECT_EQ(trailer[2].type, "IEND");
  // Only the tag stands before the image data.
  EXPECT_EQ(chunks_of_type(chunks_before_image_data(strip()), "tEXt").size(), 1u);
}

TEST_F(strip_assembly, the_first_trailing_time_stamp_is_kept_and_libpng_warns_of_the_next) {
  // The flag chooses whether libpng is given the stamp for the header section or for the trailer.
  // Different years let the chunk data show which frame a surviving stamp came from.
  auto stamped = [](int year, bool after_image_data) {
    png_options options;
    auto stamp = [=](png_structp png, png_infop info) {
      png_time time{png_uint_16(year), 6, 15, 12, 30, 45};
      png_set_tIME(png, info, &time);
    };
    (after_image_data ? options.trailer : options.header_section) = stamp;
    return options;
  };
  const image picture = pattern(3, 2, 8, PNG_COLOR_TYPE_RGB, 1);
  write_png(path("a.png"), picture, stamped(2001, true));
  write_png(path("b.png"), picture, stamped(2002, true));
  const tool_result result = join({path("a.png"), path("b.png")});
  ASSERT_EQ(result.status, 0);
  const auto times = chunks_of_type(chunks_after_image_data(strip()), "tIME");
  ASSERT_EQ(times.size(), 1u);
  EXPECT_EQ(times[0].data, chunks_of_type(read_chunks(path("a.png")), "tIME").at(0).data);
  // The second stamp is dropped with a warning on standard error, yet the run still counts as a
  // success.
  EXPECT_NE(result.err.find("libpng warning: tIME: duplicate"), std::string::npos) << result.err;

  // A time stamp before frame 0's image data is not carried.
  write_png(path("a.png"), picture, stamped(2001, false));
  ASSERT_EQ(join({path("a.png"), path("b.png")}).status, 0);
  EXPECT_TRUE(chunks_of_type(chunks_before_image_data(strip()), "tIME").empty());
  const auto trailer_times = chunks_of_type(chunks_after_image_data(strip()), "tIME");
  ASSERT_EQ(trailer_times.size(), 1u);
  // b.png still holds its 2002 stamp from the first half. Frame 0's header stamp must not count as
  // the first one, so 2002 is now kept.
  EXPECT_EQ(trailer_times[0].data, chunks_of_type(read_chunks(path("b.png")), "tIME").at(0).data);
}

TEST_F(strip_assembly, a_trailing_exif_of_any_frame_is_not_carried) {
  // It would describe the whole strip, and a second one draws libpng's warning.
  auto trailer = [](const char* comment) {
    png_options options;
    options.trailer = [=](png_structp png, png_infop info) {
      png_byte exif[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
      png_set_eXIf_1(png, info, sizeof exif, exif);
      add_text(png, info, "Comment", comment);
      png_time time{2021, 3, 4, 5, 6, 7};
      png_set_tIME(png, info, &time);
    };
    return options;
  };
  const image a = pattern(3, 2, 8, PNG_COLOR_TYPE_RGB, 1), b = pattern(3, 2, 8, PNG_COLOR_TYPE_RGB, 2);
  write_png(path("a.png"), a, trailer("frame 0"));
  write_png(path("b.png"), b, trailer("frame 1"));
  // Proves that the input really has the chunk after its image data; otherwise its absence from
  // the strip would show nothing.
  ASSERT_EQ(chunks_of_type(chunks_after_image_data(path("a.png")), "eXIf").size(), 1u);
  const tool_result result = join({path("a.png"), path("b.png")});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(frames_side_by_side(decode_png(strip()), {a, b}));
  // Standard error is searched rather than required to be empty, because both frames carry a time
  // stamp and the second draws a duplicate warning.
  EXPECT_EQ(result.err.find("eXIf"), std::string::npos) << result.err;
  auto trailer_chunks = chunks_after_image_data(strip());
  ASSERT_EQ(trailer_chunks.back().type, "IEND");
  trailer_chunks.pop_back();
  // The texts and the first time stamp, nothing else.
  expect_same_chunks(trailer_chunks,
                     {{"tEXt", text_payload("Comment", "frame 0")},
                      {"tEXt", text_payload("Comment", "frame 1")},
                      chunks_of_type(read_chunks(path("a.png")), "tIME").at(0)});
}

TEST_F(strip_assembly, text_entries_keyed_format_from_any_frame_leave_the_tag_alone) {
  // Each hook adds two entries: one under the tag's own key, which must vanish, and a Comment with
  // the same text, which must survive. The Comment shows that the section was read and only the
  // key caused the drop.
  auto keyed_format = [](int compression, const char* where) {
    return [=](png_structp png, png_infop info) {
      // The key field of png_text is a non-const char pointer, so a string literal can't be
      // assigned to it directly.
      static char key[] = "format";
      png_text entry{};
      entry.compression = compression;
      entry.key = key;
      entry.text = const_cast<char*>(where);
      // png_text keeps the length of an iTXt entry in a field of its own, separate from the one
      // used for tEXt and zTXt.
      if (compression == PNG_ITXT_COMPRESSION_NONE) entry.itxt_length = std::strlen(where);
      else entry.text_length = std::strlen(where);
      png_set_text(png, info, &entry, 1);
      add_text(png, info, "Comment", where);
    };
  };
  const image a = pattern(3, 2, 8, PNG_COLOR_TYPE_RGB, 1), b = pattern(3, 2, 8, PNG_COLOR_TYPE_RGB, 2);
  png_options first, second;
  // This text has the shape of a real tag but other numbers, so it can't be mistaken for the
  // expected 40 3 2.
  first.header_section = keyed_format(PNG_TEXT_COMPRESSION_NONE, "Quenstra 1 1 1");
  first.trailer = keyed_format(PNG_TEXT_COMPRESSION_zTXt, "frame 0's trailer");
  second.trailer = keyed_format(PNG_ITXT_COMPRESSION_NONE, "frame 1's trailer");
  write_png(path("a.png"), a, first);
  write_png(path("b.png"), b, second);
  // These two checks confirm that the inputs hold the compressed and international kinds, so all
  // three text chunk types are put to the test.
  ASSERT_EQ(chunks_of_type(chunks_after_image_data(path("a.png")), "zTXt").size(), 1u);
  ASSERT_EQ(chunks_of_type(chunks_after_image_data(path("b.png")), "iTXt").size(), 1u);
  ASSERT_EQ(join({path("a.png"), path("b.png")}).status, 0);
  EXPECT_TRUE(frames_side_by_side(decode_png(strip()), {a, b}));

  // Every text chunk of the strip but the tag is one of the other entries.
  std::vector<chunk> keyed;
  // In all three chunk types the keyword runs up to the first zero byte, so one comparison serves
  // them all.
  for (const chunk& c : read_chunks(strip()))
    if ((c.type == "tEXt" || c.type == "zTXt" || c.type == "iTXt") &&
        std::string(c.data.begin(), std::find(c.data.begin(), c.data.end(), 0)) == "format")
      keyed.push_back(c);
  ASSERT_EQ(keyed.size(), 1u);
  EXPECT_EQ(keyed[0].type, "tEXt");
  EXPECT_EQ(keyed[0].data, text_payload("format", "Quenstra 40 3 2"));
  // The tag ends the header section; the other entries are all carried.
  const std::set<std::string> text_kinds{"tEXt", "zTXt", "iTXt"};
  const auto header_texts = select(chunks_before_image_data(strip()), text_kinds);
  EXPECT_EQ(header_texts.back().data, keyed[0].data);
  expect_same_chunks(header_texts, {{"tEXt", text_payload("Comment", "Quenstra 1 1 1")}, keyed[0]});
  expect_same_chunks(select(chunks_after_image_data(strip()), text_kinds),
                     {{"tEXt", text_payload("Comment", "frame 0's trailer")},
                      {"tEXt", text_payload("Comment", "frame 1's trailer")}});
}

TEST_F(strip_assembly, strips_wider_than_a_million_pixels_are_written) {
  // Each frame is within libpng's default limit of 1000000 pixels, but the joined width of 1200000
  // is not, so the limit has to be raised for writing and for decoding.
  const std::vector<image> pictures{pattern(600000, 2, 8, PNG_COLOR_TYPE_GRAY, 1),
                                    pattern(600000, 2, 8, PNG_COLOR_TYPE_GRAY, 2)};
  ASSERT_EQ(join(frames(pictures)).status, 0);
  EXPECT_TRUE(frames_side_by_side(decode_png(strip()), pictures));
}

TEST_F(strip_assembly, a_strip_wider_than_png_allows_is_refused_before_the_output_exists) {
  // 2148 frames of a million pixels: one more than 2^31 - 1 allows.
  rlimit limit;
  // A soft limit can be raised only as far as the hard limit, so a lower hard limit makes the test
  // impossible to run.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 4096)
    GTEST_SKIP() << "needs 4096 open files";
  const std::string frame = path("wide.png");
  // One row of one-bit pixels keeps the file small, and the same path is passed 2148 times, so
  // only one frame is written.
  write_png(frame, pattern(1000000, 1, 1, PNG_COLOR_TYPE_GRAY, 1));
  run_options options;
  options.open_file_soft_limit = 4096;
  const tool_result result =
      run_tool(strip_command("40", std::vector<std::string>(2148, frame), strip()), options);
  // 2147 frames make 2147000000 pixels, which still fits under 2147483647; the frame with index
  // 2147 brings 2148000000. The comparison runs to the end of standard output, so nothing may
  // follow the refusal.
  EXPECT_EQ(result.out.substr(result.out.rfind("opening file 2147")),
            "opening file 2147, \"" + frame + "\"\nstrip is too wide\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(exists(strip()));
}

// Bit joining against a bit-at-a-time reference.
TEST(append_bits, matches_a_bit_by_bit_copy_at_every_offset_and_length) {
  // A fixed seed gives the same bits on each run, so a reported offset and count can be
  // reproduced.
  std::mt19937 random(7);
  for (std::uint64_t offset = 0; offset < 24; ++offset)
    for (std::uint64_t count = 1; count < 40; ++count) {
      // The largest case ends at bit 23 + 39 = 62, well inside the 96 bits of the row, and reads
      // 39 of the 64 source bits. The spare room lets stray writes show up.
      std::vector<png_byte> source(8), row(12, 0), expected(12, 0);
      for (auto& b : source) b = png_byte(random());
      // PNG packs pixels from the high bit down, so bit 10 is in byte 1 at shift 5.
      auto bit = [](const std::vector<png_byte>& bytes, std::uint64_t i) {
        return (bytes[i / 8] >> (7 - i % 8)) & 1;
      };
      // The bits before `offset` belong to an earlier frame.
      for (std::uint64_t i = 0; i < offset; ++i)
        if (random() & 1) {
          row[i / 8] |= png_byte(0x80 >> (i % 8));
          expected[i / 8] |= png_byte(0x80 >> (i % 8));
        }
      // Row bits from the offset on start as zero, so setting the one bits is enough for the
      // reference.
      for (std::uint64_t i = 0; i < count; ++i)
        if (bit(source, i)) expected[(offset + i) / 8] |= png_byte(0x80 >> ((offset + i) % 8));
      vostrel::append_bits(row.data(), offset, source.data(), count);
      // Comparing whole rows also checks the bits outside the copied range. With offset 5 and
      // count 7, bits 5 to 11 are written; bits 0 to 4 must keep the earlier frame's values and
      // bits 12 onward must stay zero, although the source holds random bits past its seventh.
      ASSERT_EQ(row, expected) << "offset " << offset << " count " << count;
    }
}

}  // namespace
