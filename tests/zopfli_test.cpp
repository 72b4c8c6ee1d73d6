// -O 3: zopfli's deflate of -O 2's filtering, band by band, as one zlib
// stream: a band's matches reach into the band before, a band before the
// last ends byte-aligned, and zlib's inflate and libpng read every level's
// stream; the same bytes on any number of threads, never larger than -O 2.
#include "support/png_fixture.h"
#include "support/run_tool.h"
#include "support/strip_checks.h"

#include "encoder/band_encoder.h"
#include "encoder/zopfli_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zopfli/deflate.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace fixture;

namespace {

// Raw deflate of `stream` after `window`: the bytes it inflates to, and
// whether it ended (its final block) exactly at the stream's end.
struct inflated {
  std::vector<unsigned char> bytes;
  bool ended_at_the_end = false;
};

inflated inflate_raw(const std::vector<unsigned char>& window,
                     const std::vector<unsigned char>& stream) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  inflated result;
  if (inflateInit2(&z, -15) != Z_OK) return result;
  if (!window.empty()) inflateSetDictionary(&z, window.data(), uInt(window.size()));
  z.next_in = const_cast<unsigned char*>(stream.data());
  z.avail_in = uInt(stream.size());
  unsigned char buffer[1 << 14];
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    result.bytes.insert(result.bytes.end(), buffer, buffer + (sizeof buffer - z.avail_out));
  }
  result.ended_at_the_end = status == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return result;
}

// Noise, then the noise again with a byte changed here and there: the second
// part deflates small only where its matches reach back into the first.
std::vector<unsigned char> noise_then_again(std::size_t window, std::size_t part) {
  std::vector<unsigned char> bytes(window + part);
  std::uint32_t state = 2027;
  for (std::size_t i = 0; i < window; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<unsigned char>(state >> 24);
  }
  for (std::size_t i = 0; i < part; ++i)
    bytes[window + i] = static_cast<unsigned char>(bytes[i % window] + (i % 97 == 0));
  return bytes;
}

TEST(zopfli_deflate_part, a_band_before_the_last_ends_byte_aligned_its_matches_in_its_window) {
  const std::size_t window = 3000, head = 2, tail = 4;
  // Many lengths, so that zopfli's last block ends at each place in a byte.
  int ended_inside_a_byte = 0;
  for (std::size_t part = 600; part < 640; ++part) {
    SCOPED_TRACE(part);
    const std::vector<unsigned char> bytes = noise_then_again(window, part);
    std::unique_ptr<unsigned char[]> out;
    std::size_t length = 0;
    ASSERT_TRUE(vostrel::zopfli_deflate_part(bytes.data(), window, window + part, false, head,
                                             tail, out, length));
    std::vector<unsigned char> stream(out.get() + head, out.get() + head + length);
    ASSERT_GE(stream.size(), 4u);
    const bool stored_end = std::vector<unsigned char>(stream.end() - 4, stream.end()) ==
                            std::vector<unsigned char>{0, 0, 0xff, 0xff};
    if (stored_end) ++ended_inside_a_byte;
    // Matches into the window: far smaller than the noise itself.
    EXPECT_LT(length, part / 4);
    // A final empty stored block after it, as the next band's stream starts
    // on a byte, reads back as the part alone.
    stream.insert(stream.end(), {0x01, 0x00, 0x00, 0xff, 0xff});
    const inflated read =
        inflate_raw(std::vector<unsigned char>(bytes.begin(), bytes.begin() + window), stream);
    EXPECT_TRUE(read.ended_at_the_end);
    EXPECT_TRUE(read.bytes == std::vector<unsigned char>(bytes.begin() + window, bytes.end()));
  }
  EXPECT_GT(ended_inside_a_byte, 0) << "no part ended inside a byte: the case is untested";
}

// zopfli's own runs over the same cuts, one after another, each from the bit
// the one before ended at: what the parts deflated alone must join to.
std::vector<unsigned char> zopfli_one_after_another(const std::vector<unsigned char>& bytes,
                                                    const std::vector<std::size_t>& cuts) {
  ZopfliOptions options;
  ZopfliInitOptions(&options);
  unsigned char bit = 0;
  unsigned char* out = nullptr;
  std::size_t size = 0;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i)
    ZopfliDeflatePart(&options, 2, i + 2 == cuts.size(), bytes.data(), cuts[i], cuts[i + 1], &bit,
                      &out, &size);
  std::vector<unsigned char> stream(out, out + size);
  std::free(out);
  return stream;
}

// Bytes zopfli keeps as they are: a stored block, whose padding to the
// byte's end depends on the bit it starts at.
std::vector<unsigned char> noise(std::size_t length, std::uint32_t state) {
  std::vector<unsigned char> bytes(length);
  for (unsigned char& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<unsigned char>(state >> 24);
  }
  return bytes;
}

// A part ending at each place in a byte, then noise zopfli stores and a part
// that matches into both: deflated each alone from bit 0, the parts join to
// zopfli's own runs one after another, bit for bit, and inflate reads them.
TEST(zopfli_parts, joined_after_a_part_ending_at_every_bit_are_zopflis_runs_one_after_another) {
  const std::size_t window = 3000, stored = 2000, after = 900;
  std::size_t length_ending_at[8] = {};
  std::size_t found = 0;
  for (std::size_t length = 600; length < 1400 && found < 8; ++length) {
    const std::vector<unsigned char> bytes = noise_then_again(window, length);
    vostrel::zopfli_bits part;
    ASSERT_TRUE(vostrel::zopfli_deflate_bits(bytes.data(), window, window + length, false, 0, part));
    if (length_ending_at[part.bits % 8] == 0) {
      length_ending_at[part.bits % 8] = length;
      ++found;
    }
  }
  for (unsigned end_bit = 0; end_bit < 8; ++end_bit) {
    SCOPED_TRACE(end_bit);
    const std::size_t first = length_ending_at[end_bit];
    ASSERT_NE(first, 0u) << "no first part ends at this bit: the case is untested";
    std::vector<unsigned char> bytes = noise_then_again(window, first);
    const std::vector<unsigned char> stored_bytes = noise(stored, end_bit);
    bytes.insert(bytes.end(), stored_bytes.begin(), stored_bytes.end());
    for (std::size_t i = 0; i < after; ++i) bytes.push_back(bytes[i % (window + first + stored)]);
    const std::vector<std::size_t> cuts{window, window + first, window + first + stored,
                                        bytes.size()};
    vostrel::zopfli_bits parts[3];
    for (std::size_t p = 0; p < 3; ++p)
      ASSERT_TRUE(vostrel::zopfli_deflate_bits(bytes.data(), cuts[p], cuts[p + 1], p == 2, 0,
                                               parts[p]));
    EXPECT_EQ(parts[0].bits % 8, end_bit);
    EXPECT_GE(parts[1].stored_count, 1u) << "the noise is not stored: the padding is untested";
    std::unique_ptr<unsigned char[]> out;
    std::size_t length = 0;
    ASSERT_TRUE(vostrel::join_zopfli_bits(parts, 3, true, 2, 4, out, length));
    const std::vector<unsigned char> stream(out.get() + 2, out.get() + 2 + length);
    EXPECT_TRUE(stream == zopfli_one_after_another(bytes, cuts));
    const inflated read =
        inflate_raw(std::vector<unsigned char>(bytes.begin(), bytes.begin() + window), stream);
    EXPECT_TRUE(read.ended_at_the_end);
    EXPECT_TRUE(read.bytes == std::vector<unsigned char>(bytes.begin() + window, bytes.end()));
  }
}

// A band is cut in parts of 128 KiB at least, and only where zlib deflates
// it to 2 KiB a part: rows deflated to little stay whole.
TEST(zopfli_parts, a_band_is_cut_by_its_length_and_what_zlib_deflates_it_to) {
  struct band_case {
    std::size_t length, deflated, parts;
  };
  const band_case cases[] = {
      {1 << 20, 200 << 10, 8}, {1 << 20, 5 << 10, 2}, {1 << 20, 1000, 1},
      {300 << 10, 200 << 10, 2}, {100 << 10, 50 << 10, 1}, {1, 0, 1},
  };
  for (const band_case& c : cases)
    EXPECT_EQ(vostrel::zopfli_part_count(c.length, c.deflated), c.parts)
        << c.length << " bytes deflated to " << c.deflated;
}

TEST(zopfli_deflate_part, the_last_band_ends_the_stream) {
  const std::size_t window = 3000, part = 700;
  const std::vector<unsigned char> bytes = noise_then_again(window, part);
  std::unique_ptr<unsigned char[]> out;
  std::size_t length = 0;
  ASSERT_TRUE(
      vostrel::zopfli_deflate_part(bytes.data(), window, window + part, true, 0, 0, out, length));
  const inflated read = inflate_raw(std::vector<unsigned char>(bytes.begin(), bytes.begin() + window),
                                    std::vector<unsigned char>(out.get(), out.get() + length));
  EXPECT_TRUE(read.ended_at_the_end);
  EXPECT_TRUE(read.bytes == std::vector<unsigned char>(bytes.begin() + window, bytes.end()));
}

// Under a limit of 24 MiB more than the process holds, zopfli's deflate of
// `part` bytes: exits 3 where it says it found no memory, 4 where it went on.
[[noreturn]] void deflate_short_of_memory(const std::vector<unsigned char>& bytes,
                                          std::size_t window) {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) std::_Exit(2);
  const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t{24} << 20);
  const rlimit address_space{limit, limit};
  if (setrlimit(RLIMIT_AS, &address_space) != 0) std::_Exit(2);
  std::unique_ptr<unsigned char[]> out;
  std::size_t length = 0;
  const bool deflated =
      vostrel::zopfli_deflate_part(bytes.data(), window, bytes.size(), false, 0, 0, out, length);
  std::_Exit(deflated ? 4 : 3);
}

// zopfli ends the process where its memory runs out; short of memory, a band
// fails as any other allocation does, and the run says so. A MiB takes
// zopfli more than 24.
TEST(zopfli_deflate_part, short_of_memory_it_fails_instead_of_ending_the_process) {
#ifdef VOSTREL_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::size_t window = 32768;
  const std::vector<unsigned char> bytes = noise_then_again(window, std::size_t{1} << 20);
  EXPECT_EXIT(deflate_short_of_memory(bytes, window), ::testing::ExitedWithCode(3), "");
#endif
}

// The image data of a PNG file, joined, and the filtered rows zlib's own
// inflate makes of it: uncompress2 takes only a whole stream with its Adler-32.
::testing::AssertionResult zlib_reads_image_data(const std::string& file, std::size_t& size) {
  std::vector<unsigned char> data;
  for (const chunk& c : chunks_of_type(read_chunks(file), "IDAT"))
    data.insert(data.end(), c.data.begin(), c.data.end());
  size = data.size();
  const image decoded = decode_png(file);
  const std::size_t row_bytes =
      (std::size_t{decoded.width} * unsigned(channels_of(decoded.color_type) * decoded.bit_depth) + 7) / 8;
  const std::size_t expected = std::size_t{decoded.height} * (row_bytes + 1);
  std::vector<unsigned char> filtered(expected + 1);
  uLongf filtered_size = uLongf(filtered.size());
  uLong given = uLong(data.size());
  const int status = uncompress2(filtered.data(), &filtered_size, data.data(), &given);
  if (status != Z_OK) return ::testing::AssertionFailure() << "zlib: " << status;
  if (given != data.size() || filtered_size != expected)
    return ::testing::AssertionFailure() << "read " << given << " of " << data.size()
                                         << " bytes into " << filtered_size << " of " << expected;
  for (std::size_t y = 0; y < decoded.height; ++y)
    if (filtered[y * (row_bytes + 1)] > PNG_FILTER_VALUE_PAETH)
      return ::testing::AssertionFailure() << "row " << y << " has filter "
                                           << int(filtered[y * (row_bytes + 1)]);
  return ::testing::AssertionSuccess();
}

// The bytes zlib's strongest level makes of a file's filtered rows.
std::size_t deflated_at_level_9(const std::string& file) {
  std::vector<unsigned char> data;
  for (const chunk& c : chunks_of_type(read_chunks(file), "IDAT"))
    data.insert(data.end(), c.data.begin(), c.data.end());
  std::vector<unsigned char> filtered(std::size_t{64} << 20);
  uLongf filtered_size = uLongf(filtered.size());
  uLong given = uLong(data.size());
  if (uncompress2(filtered.data(), &filtered_size, data.data(), &given) != Z_OK) return 0;
  std::vector<unsigned char> again(compressBound(filtered_size));
  uLongf again_size = uLongf(again.size());
  if (compress2(again.data(), &again_size, filtered.data(), filtered_size, 9) != Z_OK) return 0;
  return again_size;
}

std::vector<image> decoded(const std::vector<std::string>& files) {
  std::vector<image> images;
  for (const std::string& file : files) images.push_back(decode_rgba16(file));
  return images;
}

// A strip of four RGB frames, `rows` high: one band, or several of small
// rows; with `parts`, zopfli deflates its first band in several parts.
struct strip_set {
  const char* name;
  png_uint_32 frame_width;
  png_uint_32 rows;
  std::uint64_t bands;
  bool parts = false;
};

// Frames of 16 pixels: strip rows of 192 bytes, a band of 5462 rows.
const strip_set one_band{"one_band", 16, 300, 1};
const strip_set three_bands{"three_bands", 16, 2 * 5462 + 40, 3};
// Frames of 96 pixels: strip rows of 1152 bytes, a band of 911 rows.
const strip_set parts_in_a_band{"parts_in_a_band", 96, 600, 1, true};

class zopfli_level : public scratch_test {
 protected:
  std::vector<std::string> frames(const strip_set& set) {
    std::vector<image> pictures;
    for (int i = 0; i < 4; ++i)
      pictures.push_back(pattern(set.frame_width, set.rows, 8, PNG_COLOR_TYPE_RGB, i));
    return write_frames(folder_, pictures);
  }
  // Joins `frames` at `level` on `threads` into a file of its own.
  std::string join(const std::vector<std::string>& frames, int level, int threads) {
    const std::string strip = path("strip-" + std::to_string(level) + "-" + std::to_string(threads) + ".png");
    std::vector<std::string> args{"-q", "-O", std::to_string(level), "-j", std::to_string(threads)};
    for (auto& arg : strip_command("40", frames, strip)) args.push_back(arg);
    const tool_result run = run_tool(args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    return strip;
  }
};

class zopfli_strips : public zopfli_level, public ::testing::WithParamInterface<strip_set> {};

TEST_P(zopfli_strips, every_levels_strip_reads_back_through_zlib_and_libpng_and_3_is_smallest) {
  const std::vector<std::string> files = frames(GetParam());
  const std::size_t row_bytes = std::size_t{GetParam().frame_width} * 4 * 3;
  const png_uint_32 band_rows = vostrel::rows_per_band(row_bytes, GetParam().rows);
  ASSERT_EQ((GetParam().rows + band_rows - 1) / band_rows, GetParam().bands);
  std::size_t sizes[4] = {};
  for (int level = 0; level <= 3; ++level) {
    SCOPED_TRACE(level);
    const std::string strip = join(files, level, 4);
    EXPECT_TRUE(zlib_reads_image_data(strip, sizes[level]));
    EXPECT_TRUE(frames_side_by_side(decode_rgba16(strip), decoded(files)));
  }
  // zopfli finds smaller than zlib's strongest level on these rows.
  EXPECT_LT(sizes[3], sizes[2]);
  if (GetParam().parts) {
    EXPECT_GT(vostrel::zopfli_part_count(std::size_t{band_rows} * (row_bytes + 1),
                                         deflated_at_level_9(path("strip-3-4.png"))),
              1u);
  }
  EXPECT_TRUE(read_file(join(files, 3, 1)) == read_file(path("strip-3-4.png")))
      << "other bytes on one thread";
}

INSTANTIATE_TEST_SUITE_P(sets, zopfli_strips, ::testing::Values(one_band, three_bands, parts_in_a_band),
                         [](const ::testing::TestParamInfo<strip_set>& info) {
                           return std::string(info.param.name);
                         });

// vostrel-split's frames, each one band.
TEST_F(zopfli_level, every_levels_split_frames_read_back_and_3s_are_smallest) {
  const std::vector<std::string> files = frames(one_band);
  const std::string strip = join(files, 1, 4);
  std::size_t total[4] = {};
  for (int level = 0; level <= 3; ++level) {
    SCOPED_TRACE(level);
    for (int threads : {4, 1}) {
      if (threads == 1 && level != 3) continue;
      const std::string prefix = path("l" + std::to_string(level) + "-j" + std::to_string(threads) + "-");
      const tool_result run = run_split(
          {"-q", "-O", std::to_string(level), "-j", std::to_string(threads), strip, prefix});
      ASSERT_EQ(run.status, 0) << run.out << run.err;
    }
    for (int i = 0; i < 4; ++i) {
      const std::string frame = path("l" + std::to_string(level) + "-j4-0" + std::to_string(i) + ".png");
      std::size_t size = 0;
      EXPECT_TRUE(zlib_reads_image_data(frame, size)) << frame;
      total[level] += size;
      EXPECT_TRUE(decode_rgba16(frame).samples == decode_rgba16(files[std::size_t(i)]).samples)
          << frame;
      if (level == 3) {
        EXPECT_TRUE(read_file(frame) == read_file(path("l3-j1-0" + std::to_string(i) + ".png")))
            << "other bytes on one thread";
      }
    }
  }
  EXPECT_LT(total[3], total[2]);
}

}  // namespace
