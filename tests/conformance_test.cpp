// Every readable file of the PNG conformance suite, as one frame and as three.
#include "support/png_fixture.h"
#include "support/run_tool.h"
#include "support/strip_checks.h"

#include <gtest/gtest.h>

#include <set>

using namespace fixture;

namespace {

// The strip adds a text entry of its own and repeats trailing text, so these kinds are left out of
// the byte-for-byte comparison with the frame and checked separately, before and after the image
// data.
const std::set<std::string> text_kinds = {"tEXt", "zTXt", "iTXt"};

class conformance_suite : public scratch_test, public ::testing::WithParamInterface<std::string> {};

// What the frame holds is read once, before the loop; both rounds then build the expected strip
// from it and write over the same strip.png.
TEST_P(conformance_suite, makes_a_correct_strip_of_one_and_of_three_copies) {
  const std::string frame = suite_file(GetParam());
  const image picture = decode_png(frame);
  const auto frame_header_section = chunks_before_image_data(frame);
  const auto frame_header = chunks_of_type(frame_header_section, "IHDR").at(0).data;
  std::vector<text_entry> frame_texts = header_texts(frame);
  std::vector<chunk> frame_trailer_texts = select(chunks_after_image_data(frame), text_kinds);

  for (int copies : {1, 3}) {
    SCOPED_TRACE(std::to_string(copies) + " copies");
    const tool_result result =
        run_tool(strip_command("7", std::vector<std::string>(copies, frame), path("strip.png")));
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const std::string strip = path("strip.png");

    EXPECT_TRUE(frames_side_by_side(decode_png(strip), std::vector<image>(copies, picture)));

    const auto strip_header_section = chunks_before_image_data(strip);
    auto expected_header = frame_header;
    // IHDR holds the width big-endian in bytes 0 to 3 and the interlace method in byte 12. Three
    // copies of a 32 px frame must give 96, and the strip is not interlaced even if the frame is.
    // The other header bytes must match the frame's.
    const png_uint_32 width = picture.width * copies;
    put_be32(expected_header, 0, width);
    expected_header[12] = PNG_INTERLACE_NONE;
    EXPECT_EQ(chunks_of_type(strip_header_section, "IHDR").at(0).data, expected_header);

    // The carried kinds byte for byte, in libpng's order, and nothing else but text.
    expect_same_chunks(select(strip_header_section, carried_kinds()),
                       select(frame_header_section, carried_kinds()));
    for (auto& c : strip_header_section)
      EXPECT_TRUE(c.type == "IHDR" || carried_kinds().count(c.type) || text_kinds.count(c.type))
          << c.type << " was not to be carried";

    // A fresh copy each round, or the second round would still hold the first one's "format"
    // entry. The frame's own header texts are expected once, however many copies are joined.
    std::vector<text_entry> expected_texts = frame_texts;
    // For three copies of a 32 px wide frame the text is "Quenstra 7 32 3"; the 7 is the first
    // argument given to strip_command.
    expected_texts.push_back({PNG_TEXT_COMPRESSION_NONE, "format",
                              "Quenstra 7 " + std::to_string(picture.width) + " " +
                                  std::to_string(copies),
                              "", ""});
    EXPECT_EQ(header_texts(strip), expected_texts);

    // Trailing text of every copy, then the end.
    std::vector<chunk> expected_trailer;
    for (int i = 0; i < copies; ++i)
      expected_trailer.insert(expected_trailer.end(), frame_trailer_texts.begin(),
                              frame_trailer_texts.end());
    const auto trailer = select(chunks_after_image_data(strip), text_kinds);
    // This has to stop the test on a mismatch, as the loop below indexes both lists by the length
    // of one.
    ASSERT_EQ(trailer.size(), expected_trailer.size());
    for (std::size_t i = 0; i < trailer.size(); ++i) {
      EXPECT_EQ(trailer[i].type, expected_trailer[i].type);
      if (trailer[i].type != "zTXt") {  // libpng compresses anew
        EXPECT_EQ(trailer[i].data, expected_trailer[i].data);
      }
    }
    EXPECT_EQ(chunks_after_image_data(strip).back().type, "IEND");
  }
}

INSTANTIATE_TEST_SUITE_P(all, conformance_suite, ::testing::ValuesIn(readable_suite_files()),
                         suite_test_name());

}  // namespace
