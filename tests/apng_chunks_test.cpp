/*
 * Pins the APNG chunk helpers to exact bytes and exact fault texts. Chunk bodies are built,
 * compared with hand-written big-endian bytes and parsed back, so a mistake made alike in builder
 * and parser still shows. Parsers and checks return false on bad input and put the reason in a
 * string the caller passes. Bodies hold no length, type or CRC; build_chunk adds those around the
 * data.
 */
#include "animation/apng_chunks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vostrel {
namespace {

TEST(ApngChunks, FrameControlBytesAndBack) {
  frame_control control;
  control.sequence = 7;
  control.width = 0x01020304;
  control.height = 5;
  control.x = 6;
  // The largest integer PNG allows must parse. With height 5 the region's bottom edge passes 2^31,
  // which the parser accepts because it is given no canvas to measure against.
  control.y = 0x7fffffff;
  control.delay_num = 0x0102;
  control.delay_den = 0;
  control.dispose = frame_dispose::previous;
  control.blend = frame_blend::over;
  const std::vector<unsigned char> bytes = build_frame_control(control);
  const std::vector<unsigned char> expected = {0, 0, 0, 7, 1, 2, 3, 4, 0, 0, 0, 5, 0,
                                               0, 0, 6, 0x7f, 0xff, 0xff, 0xff, 1, 2, 0, 0, 2, 1};
  EXPECT_EQ(bytes, expected);

  frame_control back;
  std::string fault;
  ASSERT_TRUE(parse_frame_control(bytes.data(), bytes.size(), back, fault)) << fault;
  // Rebuilding compares all the fields at once, through the bytes checked above.
  EXPECT_EQ(build_frame_control(back), bytes);
  // A zero denominator counts as 100, so 0x0102 = 258 hundredths of a second gives 2580 ms.
  EXPECT_DOUBLE_EQ(frame_delay_ms(back), 1000.0 * 0x0102 / 100);
}

TEST(ApngChunks, AnimationControlBytesAndBack) {
  const std::vector<unsigned char> bytes = build_animation_control({3, 0});
  EXPECT_EQ(bytes, (std::vector<unsigned char>{0, 0, 0, 3, 0, 0, 0, 0}));
  animation_control back;
  std::string fault;
  ASSERT_TRUE(parse_animation_control(bytes.data(), bytes.size(), back, fault)) << fault;
  EXPECT_EQ(back.frame_count, 3u);
}

TEST(ApngChunks, FaultsAreNamed) {
  struct fault_case {
    std::vector<unsigned char> data;
    bool frame;  // fcTL, else acTL
    const char* fault;
  };
  std::vector<unsigned char> fctl(26, 0);
  // These are the low bytes of width and height: a valid 1x1 frame, so each copy below has a
  // single fault.
  fctl[7] = fctl[11] = 1;
  std::vector<unsigned char> bad_dispose = fctl, bad_blend = fctl, huge = fctl;
  bad_dispose[24] = 3;
  bad_blend[25] = 2;
  // With the low byte still 1, the width becomes 0x80000001 = 2147483649, above the limit of 2^31
  // - 1.
  huge[4] = 0x80;
  // The 25-byte body also has zero width and height, but the length must be the fault reported.
  const fault_case cases[] = {
      {{0, 0, 0, 1}, false, "acTL chunk has 4 bytes, not 8"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, false, "acTL gives 0 frames"},
      {std::vector<unsigned char>(25, 0), true, "fcTL chunk has 25 bytes, not 26"},
      {bad_dispose, true, "fcTL dispose_op 3 is not 0, 1 or 2"},
      {bad_blend, true, "fcTL blend_op 2 is not 0 or 1"},
      {huge, true, "fcTL width 2147483649 is beyond PNG's limit"},
  };
  for (const fault_case& c : cases) {
    std::string fault;
    bool parsed;
    if (c.frame) {
      frame_control control;
      parsed = parse_frame_control(c.data.data(), c.data.size(), control, fault);
    } else {
      animation_control control;
      parsed = parse_animation_control(c.data.data(), c.data.size(), control, fault);
    }
    EXPECT_FALSE(parsed);
    EXPECT_EQ(fault, c.fault);
  }
}

TEST(ApngChunks, RegionsInsideTheCanvasOnly) {
  frame_control control;
  control.width = 4;
  control.height = 3;
  control.x = 6;
  control.y = 7;
  std::string fault;
  // Touching the edges is allowed: 6 + 4 = 10 and 7 + 3 = 10.
  EXPECT_TRUE(frame_region_fits(control, 10, 10, fault));
  EXPECT_FALSE(frame_region_fits(control, 9, 10, fault));
  EXPECT_EQ(fault, "frame region 4x3 at 6,7 lies outside the 9x10 canvas");
  control.x = 0;
  // At x 0 an empty region lies within the canvas bounds, so it needs its own refusal.
  control.width = 0;
  EXPECT_FALSE(frame_region_fits(control, 10, 10, fault));
  EXPECT_EQ(fault, "frame region 0x3 is empty");
}

TEST(ApngChunks, WholeChunkCarriesZlibsCrc) {
  // An empty IEND chunk always carries the CRC AE 42 60 82.
  const std::vector<unsigned char> iend = build_chunk("IEND", nullptr, 0);
  EXPECT_EQ(iend, (std::vector<unsigned char>{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60,
                                              0x82}));
  const unsigned char idat[] = {1, 2, 3};
  const std::vector<unsigned char> fdat = build_frame_data(9, idat, 3);
  EXPECT_EQ(fdat, (std::vector<unsigned char>{0, 0, 0, 9, 1, 2, 3}));
  std::uint32_t sequence = 0;
  std::string fault;
  ASSERT_TRUE(parse_frame_data_sequence(fdat.data(), fdat.size(), sequence, fault));
  EXPECT_EQ(sequence, 9u);
  // Three bytes cannot hold the four-byte sequence number.
  EXPECT_FALSE(parse_frame_data_sequence(fdat.data(), 3, sequence, fault));
}

TEST(ApngChunks, SequenceNumbersRunFromZero) {
  sequence_numbers writing;
  EXPECT_EQ(writing.take(), 0u);
  EXPECT_EQ(writing.take(), 1u);
  sequence_numbers reading;
  std::string fault;
  EXPECT_TRUE(reading.accept(0, fault));
  // Accepting 0 made 1 the next number due, so a gap is refused.
  EXPECT_FALSE(reading.accept(2, fault));
  EXPECT_EQ(fault, "sequence number 2 where 1 was due");
}

}  // namespace
}  // namespace vostrel
