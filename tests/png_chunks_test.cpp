/*
 * Exercises the functions that read, build and traverse PNG chunks, on byte arrays made in memory
 * and no files. The number, type-letter and CRC checks use fixed values. The traversal checks
 * share one chunk list: the fixture turns it into file bytes, and a helper adds up the offsets and
 * contents a correct traversal must report. Those expectations are held against both ways of going
 * through a file, the callback one over a complete buffer and the stepping one that sees eight
 * header bytes at a time.
 */
#include "png/chunks.h"

#include "support/png_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vostrel {
namespace {

using fixture::assemble_png;
using fixture::chunk;

TEST(png_chunks, big_endian_numbers_are_read_and_written_most_significant_byte_first) {
  const unsigned char stored[4] = {0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(read_u32(stored), 0x89abcdefu);
  EXPECT_EQ(read_u16(stored), 0x89abu);
  EXPECT_EQ(read_u16(stored + 2), 0xcdefu);

  // The two 0x55 bytes are guards: they would change if the 32-bit write ran past its four bytes.
  unsigned char written[6] = {0, 0, 0, 0, 0x55, 0x55};
  write_u32(written, 0xfedcba98u);
  EXPECT_EQ(std::vector<unsigned char>(written, written + 6),
            (std::vector<unsigned char>{0xfe, 0xdc, 0xba, 0x98, 0x55, 0x55}));
  write_u16(written + 4, 0x0180);
  EXPECT_EQ(written[4], 0x01);
  EXPECT_EQ(written[5], 0x80);
  for (const std::uint32_t value : {0u, 1u, 0x7fffffffu, 0x80000000u, 0xffffffffu}) {
    write_u32(written, value);
    EXPECT_EQ(read_u32(written), value);
  }
}

TEST(png_chunks, a_types_letters_say_whether_it_is_critical_and_safe_to_copy) {
  struct type_case {
    const char* type;
    bool critical;
    bool safe;
    bool text;
  };
  // A lowercase first letter makes a chunk ancillary, a lowercase fourth one makes it safe to
  // copy. The last two rows differ from tEXt in the case of one letter, and that is enough to stop
  // them counting as text.
  const type_case cases[] = {
      {"IHDR", true, false, false}, {"IDAT", true, false, false}, {"PLTE", true, false, false},
      {"gAMA", false, false, false}, {"tRNS", false, false, false}, {"tEXt", false, true, true},
      {"zTXt", false, true, true},  {"iTXt", false, true, true},   {"prVt", false, true, false},
      {"fdAT", false, false, false}, {"tEXT", false, false, false}, {"TEXt", true, true, false},
  };
  for (const type_case& c : cases) {
    const auto* type = reinterpret_cast<const unsigned char*>(c.type);
    EXPECT_EQ(critical_chunk(type), c.critical) << c.type;
    EXPECT_EQ(safe_to_copy(type), c.safe) << c.type;
    EXPECT_EQ(text_chunk(type), c.text) << c.type;
  }
  EXPECT_TRUE(same_type("IDAT", chunk_type::IDAT));
  EXPECT_FALSE(same_type("IDAt", chunk_type::IDAT));
}

TEST(png_chunks, a_built_chunk_is_its_length_type_data_and_crc) {
  // An empty IEND always carries the CRC AE 42 60 82.
  EXPECT_EQ(chunk_crc(chunk_type::IEND, nullptr, 0), 0xae426082u);
  const std::vector<unsigned char> data = {1, 2, 3, 250};
  const std::vector<unsigned char> built = build_chunk("prVt", data.data(), data.size());
  const std::vector<unsigned char> file = assemble_png({{"prVt", data}});
  // The first 8 bytes of the file are the PNG signature, which a chunk built alone does not have.
  EXPECT_EQ(built, std::vector<unsigned char>(file.begin() + 8, file.end()));
  // Four bytes of length, four of type and four of data put the CRC at offset 12.
  EXPECT_EQ(read_u32(built.data() + 8 + data.size()), chunk_crc("prVt", data.data(), data.size()));
  EXPECT_NE(chunk_crc("prVt", data.data(), data.size()), chunk_crc("prVT", data.data(), data.size()));
}

struct seen_chunk {
  std::uint64_t offset;
  std::string type;
  std::vector<unsigned char> data;
  bool operator==(const seen_chunk& other) const {
    return offset == other.offset && type == other.type && data == other.data;
  }
};

// The size is at least 1 when it is compared, so the default of 0 never stops the walk; 2 stops it
// at the second visit.
std::vector<seen_chunk> walk(const std::vector<unsigned char>& file, std::size_t stop_after = 0) {
  std::vector<seen_chunk> seen;
  for_each_chunk(file.data(), file.size(), [&](const chunk_header& c, const unsigned char* data) {
    seen.push_back({c.offset, std::string(reinterpret_cast<const char*>(c.type), 4),
                    std::vector<unsigned char>(data, data + c.length)});
    return seen.size() != stop_after;
  });
  return seen;
}

const std::vector<chunk> walked_chunks = {{"IHDR", std::vector<unsigned char>(13, 7)},
                                          {"tEXt", fixture::text_payload("key", "value")},
                                          {"IDAT", {}},
                                          {"IDAT", std::vector<unsigned char>(300, 9)},
                                          {"IEND", {}}};

std::vector<seen_chunk> expected_walk(std::size_t count) {
  std::vector<seen_chunk> expected;
  std::uint64_t offset = 8;
  for (std::size_t i = 0; i < count; ++i) {
    expected.push_back({offset, walked_chunks[i].type, walked_chunks[i].data});
    // The 12 bytes are length, type and CRC: the 13-byte IHDR at 8 puts the next chunk at 8 + 12 +
    // 13 = 33.
    offset += 12 + walked_chunks[i].data.size();
  }
  return expected;
}

TEST(png_chunks, the_walk_visits_every_chunk_in_order_with_its_offset_and_data) {
  const std::vector<unsigned char> file = assemble_png(walked_chunks);
  EXPECT_EQ(walk(file), expected_walk(walked_chunks.size()));
  // A visit that says stop ends the walk there, and the walk says so.
  EXPECT_EQ(walk(file, 2), expected_walk(2));
  EXPECT_FALSE(for_each_chunk(file.data(), file.size(),
                              [](const chunk_header&, const unsigned char*) { return false; }));
}

TEST(png_chunks, the_walk_stops_before_a_chunk_the_bytes_cut_short) {
  const std::vector<unsigned char> file = assemble_png(walked_chunks);
  // Cut inside the long IDAT's data, then inside its header.
  const std::uint64_t long_idat = expected_walk(4).back().offset;
  // The last cut takes one byte off IEND's CRC, so a chunk counts as whole only with its CRC
  // there; four chunks remain, against three for the cuts in the long IDAT.
  for (const std::uint64_t cut : {long_idat + 100, long_idat + 5, std::uint64_t{file.size() - 1}}) {
    const std::vector<unsigned char> cut_file(file.begin(), file.begin() + cut);
    EXPECT_EQ(walk(cut_file), expected_walk(cut == file.size() - 1 ? 4 : 3)) << cut;
  }
}

TEST(png_chunks, the_walker_follows_headers_handed_to_it_from_anywhere) {
  const std::vector<unsigned char> file = assemble_png(walked_chunks);
  chunk_walker walker;
  EXPECT_EQ(walker.next(), 8u);
  for (const seen_chunk& expected : expected_walk(walked_chunks.size())) {
    ASSERT_EQ(walker.next(), expected.offset);
    // A copy of the eight bytes, as a stream's reader gathers them.
    const std::vector<unsigned char> header(file.begin() + walker.next(),
                                            file.begin() + walker.next() + 8);
    const chunk_header c = walker.take(header.data());
    EXPECT_EQ(c.offset, expected.offset);
    EXPECT_EQ(c.length, expected.data.size());
    // No length is given here, so the type in the header must end in a zero after its four
    // letters.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.type)), expected.type);
    EXPECT_EQ(c.data_offset(), expected.offset + 8);
    EXPECT_EQ(walker.next(), c.end());
  }
  // IEND is the last chunk, so its end is the file's size.
  EXPECT_EQ(walker.next(), file.size());
}

}  // namespace
}  // namespace vostrel
