// Large strips go out in bands compressed on many threads: one zlib stream
// that libpng and zlib read, with libpng's own filtered bytes, the same bytes
// for every thread count, and the same pixels and chunks as libpng's single
// stream.
#include "support/png_fixture.h"
#include "support/run_checks.h"
#include "support/run_tool.h"
#include "support/strip_checks.h"

#include "os/messages.h"
#include "encoder/band_encoder.h"
#include "encoder/levels.h"
#include "os/worker_pool.h"
#include "frames/animation_source.h"
#include "frames/frame_input.h"
#include "split/split.h"
#include "strip/strip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <signal.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <set>

using namespace fixture;

namespace {

const int thread_counts[] = {1, 2, 3, 8};

// A title before the image data, and a comment and a time stamp after it.
png_options texts_around_image_data(const char* title) {
  png_options options;
  options.header_section = [title](png_structp png, png_infop info) {
    add_text(png, info, "Title", title);
  };
  options.trailer = [](png_structp png, png_infop info) {
    add_text(png, info, "Comment", "after the image data");
    png_time time{2026, 12, 22, 10, 30, 0};
    png_set_tIME(png, info, &time);
  };
  return options;
}


int pixel_bits(const format& f) { return f.bit_depth * channels_of(f.color_type); }

// Raw rows that call for every filter: flat runs, gradients across and down,
// and noise, in groups of rows.
std::vector<png_byte> mixed_rows(std::size_t row_bytes, png_uint_32 height) {
  std::vector<png_byte> rows(row_bytes * height);
  std::uint32_t state = 12345;
  for (png_uint_32 y = 0; y < height; ++y)
    for (std::size_t x = 0; x < row_bytes; ++x) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      png_byte value = 0;
      switch ((y / 37 + x / 500) % 5) {
        case 0: value = 17; break;
        case 1: value = png_byte(x * 3); break;
        case 2: value = png_byte(y * 5); break;
        case 3: value = png_byte(x + y + (state & 3)); break;
        default: value = png_byte(state); break;
      }
      rows[y * row_bytes + x] = value;
    }
  return rows;
}

struct memory_sink final : vostrel::image_data_sink {
  std::vector<std::vector<unsigned char>> chunks;
  bool write_image_data(png_const_bytep data, std::size_t length) override {
    chunks.emplace_back(data, data + length);
    return true;
  }
};

std::vector<unsigned char> joined(const std::vector<std::vector<unsigned char>>& parts) {
  std::vector<unsigned char> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::vector<std::vector<unsigned char>> encode_in_bands(const vostrel::image_layout& layout,
                                                        const std::vector<png_byte>& rows,
                                                        int threads,
                                                        const vostrel::band_ways* ways = nullptr) {
  vostrel::worker_pool pool(threads);
  memory_sink sink;
  vostrel::band_encoder encoder(layout, pool, sink, ways);
  for (png_uint_32 done = 0; done < layout.height;) {
    png_uint_32 count = 0;
    png_bytep band = encoder.next_band(count);
    EXPECT_NE(band, nullptr);
    if (band == nullptr) return {};
    std::memcpy(band, rows.data() + done * layout.row_bytes, count * layout.row_bytes);
    encoder.submit();
    done += count;
  }
  EXPECT_TRUE(encoder.finish());
  return sink.chunks;
}

// zlib's own inflate over the whole stream: it must end exactly at the input's
// end, its Adler-32 checked.
std::vector<unsigned char> inflate_all(const std::vector<unsigned char>& stream) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  EXPECT_EQ(inflateInit(&z), Z_OK);
  std::vector<unsigned char> out;
  unsigned char buffer[1 << 16];
  z.next_in = const_cast<unsigned char*>(stream.data());
  z.avail_in = uInt(stream.size());
  int result = Z_OK;
  while (result == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    result = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
  }
  EXPECT_EQ(result, Z_STREAM_END) << (z.msg != nullptr ? z.msg : "");
  EXPECT_EQ(z.avail_in, 0u);
  inflateEnd(&z);
  return out;
}

std::vector<chunk> header_chunks(const vostrel::image_layout& layout) {
  std::vector<unsigned char> ihdr(13, 0);
  put_be32(ihdr, 0, layout.width);
  put_be32(ihdr, 4, layout.height);
  ihdr[8] = png_byte(layout.bit_depth);
  ihdr[9] = png_byte(layout.color_type);
  std::vector<chunk> chunks{{"IHDR", ihdr}};
  if (layout.color_type == PNG_COLOR_TYPE_PALETTE) {
    std::vector<unsigned char> palette;
    for (const png_color& c : palette_of(1 << layout.bit_depth, 3))
      palette.insert(palette.end(), {c.red, c.green, c.blue});
    chunks.push_back({"PLTE", palette});
  }
  return chunks;
}

// The same rows through libpng's own writer, at its defaults.
std::string write_with_libpng(const std::string& path, const vostrel::image_layout& layout,
                              const std::vector<png_byte>& rows) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_color> palette = palette_of(1 << layout.bit_depth, 3);
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, layout.width, layout.height, layout.bit_depth, layout.color_type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (layout.color_type == PNG_COLOR_TYPE_PALETTE)
      png_set_PLTE(png, info, palette.data(), int(palette.size()));
    png_write_info(png, info);
    for (png_uint_32 y = 0; y < layout.height; ++y)
      png_write_row(png, rows.data() + y * layout.row_bytes);
    png_write_end(png, info);
  } else {
    ADD_FAILURE() << "libpng failed";
  }
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
  return path;
}

class bands : public scratch_test, public ::testing::WithParamInterface<format> {
 protected:
  // `count` frames side by side make a strip of four bands: each frame a
  // twelfth of a 3000-byte strip row, four different frames in turn, with a
  // text before and after the image data and a time stamp.
  std::vector<std::string> frames(const format& f, int count = 12, png_uint_32 height = 1100) {
    const png_uint_32 width = png_uint_32(std::max(1, 3000 * 8 / (pixel_bits(f) * count)));
    const png_options options = texts_around_image_data("band test");
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
      const std::string name = path("frame-" + std::to_string(i) + ".png");
      if (i < 4) write_png(name, pattern(width, height, f.bit_depth, f.color_type, i), options);
      else paths.push_back(paths[std::size_t(i % 4)]);
      if (i < 4) paths.push_back(name);
    }
    return paths;
  }
};

// A run stopped by a file too large for its limit: one libpng line on
// standard output, the reason once on standard error, the same text as the
// run before it (`first_err`, set by the first).
void expect_one_write_failure(const tool_result& result, std::string& first_err) {
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "libpng write error\n");
  const std::size_t reason = result.err.find("File too large");
  EXPECT_NE(reason, std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("File too large", reason + 1), std::string::npos) << result.err;
  if (first_err.empty()) first_err = result.err;
  EXPECT_EQ(result.err, first_err);
}

// libpng's single stream of the same frames, as strips were written before bands.
bool join_as_one_stream(const std::vector<std::string>& frame_paths, const std::string& output) {
  vostrel::set_run_messages("vostrel", false);
  std::vector<char*> paths;
  for (const std::string& p : frame_paths) paths.push_back(const_cast<char*>(p.c_str()));
  vostrel::frame_set set;
  vostrel::frame_loading how;
  how.duration = 40;
  how.output_path = output.c_str();
  if (!vostrel::load_frames(set, paths.data(), int(paths.size()), how)) return false;
  vostrel::strip_request request;
  request.output_path = output.c_str();
  request.duration = 40;
  request.single_stream = true;
  return vostrel::assemble_strip(request, set);
}

std::vector<chunk> all_but_image_data(const std::vector<chunk>& chunks) {
  std::vector<chunk> rest;
  for (const chunk& c : chunks)
    if (c.type != "IDAT") rest.push_back(c);
  return rest;
}

// A band goes through its slot in one order, probed only on the way with
// probes, and a written slot is filled anew; no other step is allowed.
TEST(band_stages, follow_one_order_with_probing_between_submitted_and_filtered) {
  using s = vostrel::band_stage;
  const std::set<std::pair<s, s>> allowed = {
      {s::free, s::filling},      {s::filling, s::submitted},   {s::submitted, s::probing},
      {s::submitted, s::filtered}, {s::probing, s::filtered},   {s::filtered, s::deflating},
      {s::deflating, s::compressed}, {s::compressed, s::written}, {s::written, s::filling}};
  for (int from = 0; from <= int(s::written); ++from)
    for (int to = 0; to <= int(s::written); ++to)
      EXPECT_EQ(vostrel::band_stage_follows(s(from), s(to)), allowed.count({s(from), s(to)}) == 1)
          << from << " to " << to;
}

TEST_P(bands, the_stream_is_libpngs_filtered_bytes_read_by_zlib_and_libpng_on_any_thread_count) {
  {
    const format f = GetParam();
    vostrel::image_layout layout;
    layout.bit_depth = f.bit_depth;
    layout.color_type = f.color_type;
    layout.row_bytes = 3000;
    layout.width = png_uint_32(layout.row_bytes * 8 / pixel_bits(f));
    layout.height = 1100;  // four bands
    ASSERT_TRUE(vostrel::uses_bands(layout));
    ASSERT_EQ(vostrel::rows_per_band(layout.row_bytes, layout.height), 350u);
    const std::vector<png_byte> rows = mixed_rows(layout.row_bytes, layout.height);

    const auto first = encode_in_bands(layout, rows, 1);
    for (int threads : thread_counts) {
      SCOPED_TRACE(threads);
      EXPECT_EQ(encode_in_bands(layout, rows, threads), first);
    }
    const std::vector<unsigned char> stream = joined(first);
    ASSERT_GE(stream.size(), 2u);
    EXPECT_EQ(stream[0], 0x78);  // deflate, 32 KiB window
    EXPECT_EQ(stream[1], 0x9C);  // level 6

    const std::string reference = write_with_libpng(path("libpng.png"), layout, rows);
    const std::vector<unsigned char> libpng_stream =
        joined([&] {
          std::vector<std::vector<unsigned char>> parts;
          for (const chunk& c : chunks_of_type(read_chunks(reference), "IDAT"))
            parts.push_back(c.data);
          return parts;
        }());
    const std::vector<unsigned char> filtered = inflate_all(stream);
    EXPECT_EQ(filtered.size(), layout.height * (layout.row_bytes + 1));
    EXPECT_TRUE(filtered == inflate_all(libpng_stream)) << "other filters than libpng's";
    // Within half a per cent of libpng's stream.
    EXPECT_LE(double(stream.size()), 1.005 * double(libpng_stream.size()));

    std::vector<chunk> chunks = header_chunks(layout);
    for (auto& part : first) chunks.push_back({"IDAT", part});
    chunks.push_back({"IEND", {}});
    write_file(path("bands.png"), assemble_png(chunks));
    const image decoded = decode_png(path("bands.png"));
    const image expected = decode_png(reference);
    EXPECT_TRUE(decoded.samples == expected.samples);
  }
}

// Ten rows of noise over and over, each repeat within deflate's window of the
// one before: a band that starts without the band before as its dictionary
// codes the noise again, and the stream grows by a repeat for every band.
class band_dictionary : public scratch_test {};

TEST_F(band_dictionary, rows_repeated_across_band_boundaries_stay_as_small_as_in_libpngs_one_stream) {
  vostrel::image_layout layout;
  layout.row_bytes = 3000;
  layout.width = 1000;  // 8-bit RGB
  layout.height = 1100;  // four bands
  ASSERT_EQ(vostrel::rows_per_band(layout.row_bytes, layout.height), 350u);
  std::vector<png_byte> rows(layout.row_bytes * layout.height);
  std::uint32_t state = 4321;
  for (std::size_t i = 0; i < 10 * layout.row_bytes; ++i) {
    state = state * 1103515245u + 12345u;
    rows[i] = png_byte(state >> 24);
  }
  for (std::size_t i = 10 * layout.row_bytes; i < rows.size(); ++i)
    rows[i] = rows[i - 10 * layout.row_bytes];
  const std::string reference = write_with_libpng(path("libpng.png"), layout, rows);
  std::size_t libpng_size = 0;
  for (const chunk& c : chunks_of_type(read_chunks(reference), "IDAT")) libpng_size += c.data.size();
  // -O 2 filters each band its own way, which the band before may not share.
  for (int level : {0, 1}) {
    SCOPED_TRACE("-O " + std::to_string(level));
    const vostrel::band_ways ways = vostrel::level_band_ways(level, layout);
    const std::vector<unsigned char> stream = joined(encode_in_bands(layout, rows, 3, &ways));
    EXPECT_TRUE(inflate_all(stream).size() == layout.height * (layout.row_bytes + 1));
    EXPECT_LE(double(stream.size()), 1.05 * double(libpng_size)) << libpng_size;
  }
}

TEST_P(bands, a_strip_is_the_same_bytes_on_any_thread_count_with_the_single_streams_pixels_and_chunks) {
  const format f = GetParam();
  const std::vector<std::string> paths = frames(f);
  ASSERT_TRUE(join_as_one_stream(paths, path("one-stream.png")));
  same_bytes_as_the_first_run strips;
  for (int threads : thread_counts) {
    SCOPED_TRACE(threads);
    const std::string strip = path("strip-" + std::to_string(threads) + ".png");
    std::vector<std::string> args{"-q", "-j", std::to_string(threads)};
    for (auto& arg : strip_command("40", paths, strip)) args.push_back(arg);
    const tool_result result = run_tool(args);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "");
    strips.expect({strip});
  }
  const std::string strip = path("strip-1.png");
  const std::vector<chunk> chunks = read_chunks(strip);
  // Bands go out in chunks of up to 256 KiB, libpng's single stream in 8 KiB ones.
  EXPECT_GT(chunks_of_type(chunks, "IDAT").front().data.size(), 8192u);
  EXPECT_EQ(chunks_of_type(read_chunks(path("one-stream.png")), "IDAT").front().data.size(), 8192u);
  // Every other chunk, those after the image data among them, byte for byte.
  const std::vector<chunk> expected = all_but_image_data(read_chunks(path("one-stream.png")));
  const std::vector<chunk> actual = all_but_image_data(chunks);
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].type, expected[i].type);
    EXPECT_TRUE(actual[i].data == expected[i].data) << actual[i].type;
  }
  // Every frame's text after its image data, the first time stamp, the end.
  EXPECT_EQ(chunks_after_image_data(strip).size(), paths.size() + 2);
  const image pixels = decode_png(strip);
  EXPECT_TRUE(pixels.samples == decode_png(path("one-stream.png")).samples);

  // Split again on any number of threads: the same frames, byte for byte.
  same_bytes_as_the_first_run split_frames;
  for (int threads : thread_counts) {
    SCOPED_TRACE(threads);
    const std::string prefix = path("split-" + std::to_string(threads) + "-");
    const tool_result result = run_split({"-q", "-j", std::to_string(threads), strip, prefix});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    split_frames.expect(split_frame_paths(prefix, int(paths.size())));
  }
  EXPECT_TRUE(decode_png(path("split-8-05.png")).samples == decode_png(paths[5]).samples);
}

// -O 0 and -O 2 write a strip in bands, each their own way, and split its
// frames their own way: the same bytes on any thread count.
class bands_at_other_levels : public bands {};

TEST_F(bands_at_other_levels, a_strip_and_its_frames_are_the_same_bytes_on_any_thread_count) {
  const format formats[] = {{PNG_COLOR_TYPE_RGB_ALPHA, 8}, {PNG_COLOR_TYPE_PALETTE, 4}};
  for (const format& f : formats) {
    // Two bands' worth of rows.
    const std::vector<std::string> paths = frames(f, 12, 720);
    const std::string tag = "-" + std::to_string(f.color_type) + "-" + std::to_string(f.bit_depth);
    ASSERT_TRUE(join_as_one_stream(paths, path("one-stream" + tag + ".png")));
    const image expected = decode_png(path("one-stream" + tag + ".png"));
    // At the default level these frames go out in bands.
    const std::string banded = path("banded" + tag + ".png");
    ASSERT_EQ(run_tool(strip_command("40", paths, banded)).status, 0);
    EXPECT_GT(chunks_of_type(read_chunks(banded), "IDAT").front().data.size(), 8192u);
    for (const char* level : {"0", "2"}) {
      SCOPED_TRACE(std::string("-O ") + level + " type " + std::to_string(f.color_type));
      same_bytes_as_the_first_run strips;
      std::string strip;
      for (int threads : {1, 2, 8}) {
        SCOPED_TRACE(threads);
        strip = path("strip" + tag + "-O" + level + "-j" + std::to_string(threads) + ".png");
        std::vector<std::string> args{"-q", "-O", level, "-j", std::to_string(threads)};
        for (auto& arg : strip_command("40", paths, strip)) args.push_back(arg);
        const tool_result result = run_tool(args);
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.out, "");
        strips.expect({strip});
      }
      // The band encoder's chunks, not libpng's 8 KiB ones.
      const std::vector<chunk> image_data = chunks_of_type(read_chunks(strip), "IDAT");
      ASSERT_FALSE(image_data.empty());
      EXPECT_GT(image_data.front().data.size(), 8192u);
      // -O 0 keeps the format; -O 2 may reduce it, but not the pixels.
      if (std::string(level) == "0") {
        EXPECT_TRUE(decode_png(strip).samples == expected.samples);
      }
      EXPECT_EQ(chunks_after_image_data(strip).size(), paths.size() + 2);

      same_bytes_as_the_first_run split_frames;
      for (int threads : {1, 2, 8}) {
        SCOPED_TRACE(threads);
        const std::string prefix =
            path("split" + tag + "-O" + level + "-j" + std::to_string(threads) + "-");
        const tool_result result =
            run_split({"-q", "-O", level, "-j", std::to_string(threads), strip, prefix});
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        split_frames.expect(split_frame_paths(prefix, int(paths.size())));
      }
    }
  }
}

// The band encoder with a search: each band's filterings probed, the kept ones
// deflated each final's way. Whatever each band chooses, the stream is one
// that zlib and libpng read to the rows given, the same on any thread count.
class band_search : public scratch_test, public ::testing::WithParamInterface<format> {
 protected:
  // Three bands of 3000-byte rows, the last a short one.
  static vostrel::image_layout three_bands(const format& f) {
    vostrel::image_layout layout;
    layout.bit_depth = f.bit_depth;
    layout.color_type = f.color_type;
    layout.row_bytes = 3000;
    layout.width = png_uint_32(layout.row_bytes * 8 / pixel_bits(f));
    layout.height = 720;
    return layout;
  }

  // Checks the stream of `rows` compressed `ways`: the same bytes on 1, 2 and
  // 8 threads, one zlib stream (its Adler-32 checked by zlib), a filter type
  // on every row, and the rows given as libpng reads them. Each band's filter
  // types.
  std::vector<std::set<int>> check_stream(const vostrel::image_layout& layout,
                                          const std::vector<png_byte>& rows,
                                          const vostrel::band_ways& ways) {
    const auto first = encode_in_bands(layout, rows, 1, &ways);
    for (int threads : {2, 8}) {
      SCOPED_TRACE(threads);
      EXPECT_EQ(encode_in_bands(layout, rows, threads, &ways), first);
    }
    const std::vector<unsigned char> filtered = inflate_all(joined(first));
    const std::size_t stride = layout.row_bytes + 1;
    EXPECT_EQ(filtered.size(), layout.height * stride);
    const png_uint_32 band_rows = vostrel::rows_per_band(layout.row_bytes, layout.height);
    std::vector<std::set<int>> filters((layout.height + band_rows - 1) / band_rows);
    for (png_uint_32 y = 0; y < layout.height && (y + 1) * stride <= filtered.size(); ++y) {
      const int type = filtered[y * stride];
      EXPECT_LE(type, PNG_FILTER_VALUE_PAETH) << "row " << y;
      filters[y / band_rows].insert(type);
    }
    std::vector<chunk> chunks = header_chunks(layout);
    for (auto& part : first) chunks.push_back({"IDAT", part});
    chunks.push_back({"IEND", {}});
    write_file(path("bands.png"), assemble_png(chunks));
    const std::string reference = write_with_libpng(path("libpng.png"), layout, rows);
    EXPECT_TRUE(decode_png(path("bands.png")).samples == decode_png(reference).samples)
        << "other pixels than the rows given";
    return filters;
  }
};

// A band of ramps across (sub), a band that adds a row of noise on every row
// (up: the noise over and over) and a band that goes on so but for its first
// row, which adds the row above to itself. Filtered up, the last band holds
// the bytes the band before went out as and the raw row it ends with: where
// the dictionary holds other bytes than those the band went out as, deflate
// finds one or the other in it, and inflate reads wrong bytes.
std::vector<png_byte> a_filter_for_each_band(std::size_t row_bytes, png_uint_32 height) {
  const png_uint_32 band_rows = vostrel::rows_per_band(row_bytes, height);
  std::vector<png_byte> rows(row_bytes * height);
  std::uint32_t state = 777;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  std::vector<png_byte> noise(row_bytes);
  for (png_byte& value : noise) value = png_byte(next() >> 24);
  for (png_uint_32 y = 0; y < height; ++y) {
    png_byte* row = &rows[y * row_bytes];
    if (y < band_rows) {
      const unsigned step = 101 + 2 * (next() >> 27), start = next() >> 24;
      for (std::size_t x = 0; x < row_bytes; ++x) row[x] = png_byte(start + x * step);
    } else {
      const png_byte* add = y == 2 * band_rows ? row - row_bytes : noise.data();
      for (std::size_t x = 0; x < row_bytes; ++x) row[x] = png_byte(row[x - row_bytes] + add[x]);
    }
  }
  return rows;
}

TEST_P(band_search, level_2s_bands_each_take_their_filtering_and_read_back_as_the_rows_given) {
  const vostrel::image_layout layout = three_bands(GetParam());
  const std::vector<png_byte> rows = a_filter_for_each_band(layout.row_bytes, layout.height);
  const std::vector<std::set<int>> filters =
      check_stream(layout, rows, vostrel::level_band_ways(2, layout));
  ASSERT_EQ(filters.size(), 3u);
  // The ramps go out filtered sub, the noise otherwise.
  EXPECT_EQ(filters[0].count(PNG_FILTER_VALUE_SUB), 1u);
  EXPECT_EQ(filters[1].count(PNG_FILTER_VALUE_SUB), 0u);
  EXPECT_EQ(filters[2], std::set<int>{PNG_FILTER_VALUE_UP});
}

INSTANTIATE_TEST_SUITE_P(formats, band_search,
                         ::testing::Values(format{PNG_COLOR_TYPE_RGB, 8},
                                           format{PNG_COLOR_TYPE_PALETTE, 4}),
                         format_test_name());

// Where the probes rank the filterings otherwise than the finals do, the last
// band goes out in its second filtering, with that filtering's Adler-32.
TEST_F(band_search, the_last_bands_second_filtering_wins_where_the_probes_misjudge_it_with_its_own_adler_32) {
  const vostrel::image_layout layout = three_bands({PNG_COLOR_TYPE_RGB, 8});
  // Noise of seven bits, one more on every row: without a filter deflate
  // codes it in about seven eighths, filtered up it is a row of ones.
  std::vector<png_byte> rows(layout.row_bytes * layout.height);
  std::uint32_t state = 99;
  for (std::size_t x = 0; x < layout.row_bytes; ++x) {
    state = state * 1103515245u + 12345u;
    rows[x] = png_byte(state >> 25);
  }
  for (std::size_t at = layout.row_bytes; at < rows.size(); ++at)
    rows[at] = png_byte(rows[at - layout.row_bytes] + 1);
  // Up probed stored ranks behind no filter: the bands before the last go out
  // unfiltered, and the last, which keeps both, goes out up, at either strategy.
  vostrel::band_ways ways;
  vostrel::band_choice probe;
  probe.filters = PNG_FILTER_NONE;
  probe.level = 9;
  probe.strategy = Z_DEFAULT_STRATEGY;
  ways.probes.push_back(probe);
  probe.filters = PNG_FILTER_UP;
  probe.level = 0;
  ways.probes.push_back(probe);
  vostrel::band_choice final_way;
  final_way.level = 9;
  final_way.mem_level = 9;
  final_way.strategy = Z_DEFAULT_STRATEGY;
  ways.finals.push_back(final_way);
  final_way.strategy = Z_FILTERED;
  ways.finals.push_back(final_way);
  const std::vector<std::set<int>> filters = check_stream(layout, rows, ways);
  ASSERT_EQ(filters.size(), 3u);
  EXPECT_EQ(filters[0], std::set<int>{PNG_FILTER_VALUE_NONE});
  EXPECT_EQ(filters[1], std::set<int>{PNG_FILTER_VALUE_NONE});
  EXPECT_EQ(filters[2], std::set<int>{PNG_FILTER_VALUE_UP});
}

// An image under 2 MiB that the search cuts in bands, where libpng's single
// stream comes out smaller than the bands (here, as the search's finals store
// the rows): that stream goes out instead, the very bytes of libpng's writer,
// on any thread count; where the bands are smaller, they go out.
TEST_P(band_search, a_small_image_in_bands_goes_out_as_libpngs_own_stream_where_that_is_smaller) {
  vostrel::image_layout layout = three_bands(GetParam());
  layout.height = 100;
  ASSERT_GT(vostrel::search_band_rows(layout.row_bytes, layout.height) * 2, 0u);
  ASSERT_LT(vostrel::search_band_rows(layout.row_bytes, layout.height) * 2, layout.height);
  const std::vector<png_byte> rows = mixed_rows(layout.row_bytes, layout.height);
  std::vector<unsigned char> libpngs;
  for (const chunk& c : chunks_of_type(
           read_chunks(write_with_libpng(path("libpng.png"), layout, rows)), "IDAT"))
    libpngs.insert(libpngs.end(), c.data.begin(), c.data.end());
  for (int level : {0, 9}) {
    SCOPED_TRACE(level);
    vostrel::band_ways ways = vostrel::level_band_ways(2, layout);
    for (vostrel::band_choice& way : ways.finals) way.level = level;
    ways.noisy_finals.clear();
    const std::vector<unsigned char> stream = joined(encode_in_bands(layout, rows, 1, &ways));
    EXPECT_EQ(joined(encode_in_bands(layout, rows, 4, &ways)), stream) << "other bytes on 4 threads";
    if (level == 0) EXPECT_TRUE(stream == libpngs) << stream.size() << " against " << libpngs.size();
    else EXPECT_LT(stream.size(), libpngs.size());
    const std::vector<unsigned char> filtered = inflate_all(stream);
    EXPECT_EQ(filtered.size(), layout.height * (layout.row_bytes + 1));
  }
}

INSTANTIATE_TEST_SUITE_P(every_format, bands, ::testing::ValuesIn(every_format),
                         format_test_name());

}  // namespace

namespace {

// Frames as large as a banded strip are banded when split, one after the other.
class banded_frames : public scratch_test, public ::testing::WithParamInterface<format> {
 protected:
  // Two frames of 2.5 MiB of raw rows each (three bands), rows ending
  // inside a byte below 8 bits, with a text before and after the image data
  // and a time stamp.
  std::vector<std::string> frames(const format& f) {
    const int bits = pixel_bits(f);
    const png_uint_32 width = png_uint_32(1500 * 8 / bits + 3);
    const std::size_t row_bytes = (std::size_t{width} * unsigned(bits) + 7) / 8;
    const png_uint_32 height = png_uint_32((std::size_t{5} << 19) / row_bytes);
    vostrel::image_layout layout;
    layout.width = width;
    layout.height = height;
    layout.bit_depth = f.bit_depth;
    layout.color_type = f.color_type;
    layout.row_bytes = row_bytes;
    EXPECT_TRUE(vostrel::uses_bands(layout));
    const png_uint_32 band_rows = vostrel::rows_per_band(row_bytes, height);
    EXPECT_EQ((height + band_rows - 1) / band_rows, 3u);
    const png_options options = texts_around_image_data("banded frames");
    std::vector<std::string> paths;
    for (int i = 0; i < 2; ++i) {
      paths.push_back(path("frame-" + std::to_string(i) + ".png"));
      write_png(paths.back(), pattern(width, height, f.bit_depth, f.color_type, i), options);
    }
    return paths;
  }

  // The split in this process, for limits that read the strip in passes.
  bool split_here(const std::string& strip, const std::string& prefix, int threads,
                  const vostrel::split_limits& limits, std::string* printed = nullptr,
                  int level = 1) {
    vostrel::set_run_messages("vostrel-split", false);
    vostrel::split_request request;
    request.strip_path = strip.c_str();
    request.output_prefix = prefix.c_str();
    request.threads = threads;
    request.optimize = level;
    ::testing::internal::CaptureStdout();
    const bool split = vostrel::split_strip(request, limits);
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = out;
    else EXPECT_EQ(out, "");
    return split;
  }
};

const format banded_frame_formats[] = {
    {PNG_COLOR_TYPE_GRAY, 1}, {PNG_COLOR_TYPE_PALETTE, 4}, {PNG_COLOR_TYPE_GRAY, 16},
    {PNG_COLOR_TYPE_RGB, 8},  {PNG_COLOR_TYPE_RGB_ALPHA, 16},
};

TEST_P(banded_frames, are_the_same_bytes_on_any_thread_count_whole_or_in_passes_with_the_strips_pixels_and_chunks) {
  const std::vector<std::string> paths = frames(GetParam());
  const std::string strip = path("strip.png");
  std::vector<std::string> join{"-q"};
  for (auto& arg : strip_command("40", paths, strip)) join.push_back(arg);
  const tool_result joined_strip = run_tool(join);
  ASSERT_EQ(joined_strip.status, 0) << joined_strip.out << joined_strip.err;
  // libpng's own writer for every chunk: three frames of three bands, each
  // frame on a thread of its own, have the header section the frames have
  // here; the strip as one stream has the trailer the last frame has.
  const std::string three = path("three.png");
  std::vector<std::string> join_three{"-q"};
  for (auto& arg : strip_command("40", {paths[0], paths[1], paths[0]}, three))
    join_three.push_back(arg);
  ASSERT_EQ(run_tool(join_three).status, 0);
  ASSERT_EQ(run_split({"-q", "-j", "8", three, path("three-")}).status, 0);
  EXPECT_EQ(chunks_of_type(read_chunks(path("three-00.png")), "IDAT").front().data.size(), 8192u);
  EXPECT_TRUE(decode_png(path("three-02.png")).samples == decode_png(paths[0]).samples);
  ASSERT_TRUE(join_as_one_stream(paths, path("one-stream.png")));
  std::vector<chunk> plain[2];
  for (const chunk& c : read_chunks(path("three-00.png")))
    if (c.type != "IDAT" && c.type != "IEND") plain[0].push_back(c);
  plain[1] = plain[0];
  plain[0].push_back(chunks_after_image_data(path("three-00.png")).back());
  for (const chunk& c : chunks_after_image_data(path("one-stream.png"))) plain[1].push_back(c);

  same_bytes_as_the_first_run split_frames;
  auto same_frames = [&](const std::string& prefix) {
    split_frames.expect(split_frame_paths(prefix, int(paths.size())));
  };
  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    const std::string prefix = path("split-" + std::to_string(threads) + "-");
    const tool_result result = run_split({"-q", "-j", std::to_string(threads), strip, prefix});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    same_frames(prefix);
  }
  // Read in passes over the strip's rows, one frame a pass.
  vostrel::split_limits in_passes;
  in_passes.whole_image_bytes = 0;
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    const std::string prefix = path("passes-" + std::to_string(threads) + "-");
    ASSERT_TRUE(split_here(strip, prefix, threads, in_passes));
    same_frames(prefix);
  }

  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string frame = path("split-1-0" + std::to_string(i) + ".png");
    const std::vector<chunk> chunks = read_chunks(frame);
    // Bands go out in chunks of more than libpng's 8 KiB.
    EXPECT_GT(chunks_of_type(chunks, "IDAT").front().data.size(), 8192u);
    const std::vector<chunk>& expected = plain[i];
    const std::vector<chunk> actual = all_but_image_data(chunks);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t k = 0; k < actual.size(); ++k) {
      EXPECT_EQ(actual[k].type, expected[k].type);
      EXPECT_TRUE(actual[k].data == expected[k].data) << actual[k].type;
    }
    EXPECT_TRUE(decode_png(frame).samples == decode_png(paths[i]).samples);
  }
  // The strip's trailer goes to the last frame alone.
  EXPECT_EQ(chunks_after_image_data(path("split-1-00.png")).size(), 1u);
  EXPECT_GT(chunks_after_image_data(path("split-1-01.png")).size(), 2u);
}

TEST_P(banded_frames, a_strip_damaged_near_its_end_fails_in_a_frames_last_band_once_and_leaves_nothing) {
  const std::vector<std::string> paths = frames(GetParam());
  const std::string strip = path("strip.png");
  std::vector<std::string> join{"-q"};
  for (auto& arg : strip_command("40", paths, strip)) join.push_back(arg);
  ASSERT_EQ(run_tool(join).status, 0);
  // A wrong byte in the last image data chunk: each pass reads it in its frame's last band.
  std::vector<chunk> chunks = read_chunks(strip);
  std::size_t last = 0;
  for (std::size_t k = 0; k < chunks.size(); ++k)
    if (chunks[k].type == "IDAT") last = k;
  std::vector<unsigned char> bytes = read_file(strip);
  const std::vector<std::size_t> offsets = chunk_offsets(bytes);
  bytes[offsets[last] + 8 + chunks[last].data.size() / 2] ^= 0x40;
  write_file(strip, bytes);
  const std::vector<std::string> before = listing();
  vostrel::split_limits in_passes;
  in_passes.whole_image_bytes = 0;
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    std::string out;
    EXPECT_FALSE(split_here(strip, path("f-"), threads, in_passes, &out));
    EXPECT_EQ(out, "libpng read error\n");
    EXPECT_EQ(listing(), before);
  }
}

// A full disk or an interrupt while a frame's bands are written leaves no
// frame and no temporary file, on every thread count.
class banded_frame_failure : public banded_frames {};

TEST_F(banded_frame_failure, a_full_disk_or_an_interrupt_while_a_frames_bands_are_written_leaves_nothing) {
  const std::vector<std::string> paths = frames({PNG_COLOR_TYPE_RGB_ALPHA, 16});
  const std::string strip = path("strip.png");
  std::vector<std::string> join{"-q"};
  for (auto& arg : strip_command("40", paths, strip)) join.push_back(arg);
  ASSERT_EQ(run_tool(join).status, 0);
  const std::vector<std::string> before = listing();
  std::string first_err;
  for (int threads : thread_counts) {
    SCOPED_TRACE(threads);
    run_options options;
    options.file_size_limit = 1 << 16;  // a frame's first band does not fit
    options.cpu_seconds_limit = 60;
    const tool_result result =
        run_split({"-q", "-j", std::to_string(threads), strip, path("out-")}, options);
    expect_one_write_failure(result, first_err);
    EXPECT_EQ(listing(), before);
  }
  const int pid = spawn_split({"-q", "-j", "8", strip, path("out-")});
  ASSERT_TRUE(await_output_file(pid, ".out-"));
  kill(pid, SIGINT);
  const tool_result result = wait_tool(pid);
  EXPECT_TRUE(result.signal_number == SIGINT || result.status == 0) << result.status;
  if (result.signal_number == SIGINT) {
    EXPECT_EQ(listing(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(formats, banded_frames, ::testing::ValuesIn(banded_frame_formats),
                         format_test_name());

}  // namespace

namespace {

class banded_failure : public scratch_test {
 protected:
  // Eight frames of 256 x 512 RGBA: bands of 128 strip rows. Stored without
  // compression, so that a file offset stands for a row: frame 5's image data
  // chunk holding `damaged_row` gets a wrong byte, found by its CRC. Frame 0
  // is flat, small enough to come from a pipe too. With `stamped`, frames 0
  // and 1 end with a time stamp: frame 1's draws libpng's warning as its
  // trailer is read.
  std::vector<std::string> damaged_frames(std::size_t damaged_row, bool stamped = false) {
    png_options stored;
    stored.header_section = [](png_structp png, png_infop) { png_set_compression_level(png, 0); };
    png_options flat_options;
    if (stamped)
      stored.trailer = flat_options.trailer = [](png_structp png, png_infop info) {
        png_time time{2020, 1, 2, 3, 4, 5};
        png_set_tIME(png, info, &time);
      };
    std::vector<std::string> paths;
    for (int i = 0; i < 8; ++i) {
      paths.push_back(path("frame-" + std::to_string(i) + ".png"));
      png_options options = stored;
      if (i > 1) options.trailer = nullptr;
      if (i == 0) {
        image flat = pattern(256, 512, 8, PNG_COLOR_TYPE_RGB_ALPHA, 0);
        std::fill(flat.samples.begin(), flat.samples.end(), 90);
        write_png(paths.back(), flat, flat_options);
      } else {
        write_png(paths.back(), pattern(256, 512, 8, PNG_COLOR_TYPE_RGB_ALPHA, i), options);
      }
    }
    std::vector<unsigned char> damaged = read_file(paths[5]);
    const std::vector<std::size_t> offsets = chunk_offsets(damaged);
    std::size_t image_data_start = 0;
    for (std::size_t at : offsets)
      if (std::memcmp(&damaged[at + 4], "IDAT", 4) == 0 && image_data_start == 0)
        image_data_start = at;
    damaged[image_data_start + damaged_row * (256 * 4 + 1)] ^= 0x40;
    write_file(paths[5], damaged);
    return paths;
  }
};

TEST_F(banded_failure, a_frame_damaged_in_the_third_band_fails_once_and_leaves_nothing) {
  // Frame 5's row 320 is damaged: the third band.
  const std::vector<std::string> paths = damaged_frames(320);
  const std::vector<std::string> before = listing();

  // At every level the bands under way, and at -O 2 their trials, stop. At
  // -O 2 the frames' pixels are read once before the strip is opened, to find
  // its format, unless a frame comes from a pipe: then the damage is found
  // while the bands are written.
  const struct {
    const char* level;
    bool frame_0_piped;
    bool strip_opened;
  } cases[] = {{"0", false, true}, {"1", false, true}, {"2", false, false}, {"2", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("-O ") + c.level + (c.frame_0_piped ? ", frame 0 from a pipe" : ""));
    std::vector<std::string> frames = paths;
    run_options options;
    options.cpu_seconds_limit = 60;
    if (c.frame_0_piped) {
      frames[0] = "/dev/stdin";
      options.stdin_data = read_file(paths[0]);
    }
    std::string first_out, first_err;
    for (int threads : thread_counts) {
      SCOPED_TRACE(threads);
      std::vector<std::string> args{"-O", c.level, "-j", std::to_string(threads)};
      for (auto& arg : strip_command("40", frames, path("strip.png"))) args.push_back(arg);
      const tool_result result = run_tool(args, options);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.signal_number, 0);
      const std::string opened = "opening file \"" + path("strip.png") + "\"\n";
      const std::string tail = (c.strip_opened ? opened : "") + "libpng read error\n";
      ASSERT_GE(result.out.size(), tail.size());
      EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail);
      EXPECT_EQ(result.out.find(opened) != std::string::npos, c.strip_opened) << result.out;
      // The one error line is the last.
      EXPECT_EQ(result.out.find("error"), result.out.size() - tail.size() + tail.find("error"))
          << result.out;
      // The damaged frame by its path, on any number of threads.
      EXPECT_EQ(result.err, "vostrel: \"" + paths[5] + "\": IDAT: CRC error\n");
      if (threads == 1) {
        first_out = result.out;
        first_err = result.err;
      }
      EXPECT_EQ(result.out, first_out);
      EXPECT_EQ(result.err, first_err);
      EXPECT_EQ(listing(), before);
    }
  }
}

TEST_F(banded_failure, a_frame_damaged_in_the_last_band_fails_after_the_trailers_before_it_as_on_one_thread) {
  // The last band's rows are read on the threads but each frame's last, and
  // its trailer, read frame by frame after them: frame 1's trailer warns
  // before frame 5's damage in row 500 of 512 is told, on any -j, as on one
  // thread; a frame that fails ends the reading before the trailers after it.
  const std::vector<std::string> paths = damaged_frames(500, true);
  const std::vector<std::string> before = listing();
  for (const char* level : {"0", "1"}) {
    for (int threads : thread_counts) {
      SCOPED_TRACE(std::string("-O ") + level + " -j " + std::to_string(threads));
      std::vector<std::string> args{"-O", level, "-j", std::to_string(threads)};
      for (auto& arg : strip_command("40", paths, path("strip.png"))) args.push_back(arg);
      const tool_result result = run_tool(args);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, "libpng warning: tIME: duplicate\nvostrel: \"" + paths[5] +
                                "\": IDAT: CRC error\n");
      const std::string tail = "libpng read error\n";
      ASSERT_GE(result.out.size(), tail.size());
      EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail);
      EXPECT_EQ(listing(), before);
    }
  }
}

}  // namespace

namespace {

TEST_F(banded_failure, a_full_disk_or_an_interrupt_while_bands_are_written_leaves_nothing) {
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) {
    paths.push_back(path("frame-" + std::to_string(i) + ".png"));
    write_png(paths.back(), pattern(256, 512, 8, PNG_COLOR_TYPE_RGB_ALPHA, i));
  }
  const std::vector<std::string> before = listing();
  // Noise: at every level the strip is about as large as its raw rows. The
  // search's runs are the slower: fewer of them.
  const struct {
    const char* level;
    std::vector<int> threads;
  } levels[] = {{"1", {std::begin(thread_counts), std::end(thread_counts)}}, {"2", {1, 8}}};
  for (const auto& l : levels) {
    const char* level = l.level;
    SCOPED_TRACE(std::string("-O ") + level);
    std::string first_err;
    for (int threads : l.threads) {
      SCOPED_TRACE(threads);
      std::vector<std::string> args{"-q", "-O", level, "-j", std::to_string(threads)};
      for (auto& arg : strip_command("40", paths, path("strip.png"))) args.push_back(arg);
      run_options options;
      options.file_size_limit = 1 << 20;  // the second band does not fit
      options.cpu_seconds_limit = 60;
      const tool_result result = run_tool(args, options);
      // libpng's line and the reason, once each, on every thread count.
      EXPECT_EQ(result.err.find("libpng error: Write Error\n"), 0u) << result.err;
      expect_one_write_failure(result, first_err);
      EXPECT_EQ(listing(), before);
    }
    // An interrupt while the threads are at work removes the temporary strip.
    std::vector<std::string> many;
    for (int k = 0; k < 16; ++k)
      for (const std::string& p : paths) many.push_back(p);
    std::vector<std::string> args{"-q", "-O", level, "-j", "8"};
    for (auto& arg : strip_command("40", many, path("strip.png"))) args.push_back(arg);
    const int pid = spawn_tool(args);
    ASSERT_TRUE(await_output_file(pid, ".strip.png"));
    kill(pid, SIGINT);
    const tool_result result = wait_tool(pid);
    EXPECT_TRUE(result.signal_number == SIGINT || result.status == 0) << result.status;
    if (result.signal_number == SIGINT) {
      EXPECT_EQ(listing(), before);
    } else {
      std::remove(path("strip.png").c_str());  // done before the signal came
    }
  }
}

}  // namespace

namespace {

// Many small frames at -O 0 and -O 2, each of one band, several in flight at
// once: the same bytes on any thread count, decoded whole or in passes of a
// few frames; each the pixels of its input and the chunks the plain split
// writes around them.
class small_banded_frames : public banded_frames {};

TEST_F(small_banded_frames, are_the_same_bytes_on_any_thread_count_whole_or_in_passes) {
  const format formats[] = {{PNG_COLOR_TYPE_PALETTE, 4}, {PNG_COLOR_TYPE_GRAY, 1},
                            {PNG_COLOR_TYPE_RGB_ALPHA, 8}};
  const int count = 40;
  for (const format& f : formats) {
    const std::string tag = "-" + std::to_string(f.color_type) + "-" + std::to_string(f.bit_depth);
    SCOPED_TRACE(tag);
    const png_options options = texts_around_image_data("small frames");
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
      paths.push_back(path("in" + tag + "-" + std::to_string(i) + ".png"));
      // Odd widths: rows below 8 bits end inside a byte.
      write_png(paths.back(), pattern(19, 12, f.bit_depth, f.color_type, i % 7), options);
    }
    const std::string strip = path("strip" + tag + ".png");
    std::vector<std::string> join{"-q"};
    for (auto& arg : strip_command("40", paths, strip)) join.push_back(arg);
    ASSERT_EQ(run_tool(join).status, 0);
    const std::string plain = path("plain" + tag + "-");
    ASSERT_EQ(run_split({"-q", strip, plain}).status, 0);
    vostrel::split_limits in_passes;
    in_passes.whole_image_bytes = 0;
    in_passes.group_frames = 3;
    for (int level : {0, 2}) {
      SCOPED_TRACE(level);
      same_bytes_as_the_first_run split_frames;
      const auto same_frames = [&](const std::string& prefix) {
        split_frames.expect(split_frame_paths(prefix, count));
      };
      for (int threads : {1, 2, 8}) {
        const std::string prefix =
            path("O" + std::to_string(level) + tag + "-j" + std::to_string(threads) + "-");
        const tool_result result = run_split(
            {"-q", "-O", std::to_string(level), "-j", std::to_string(threads), strip, prefix});
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        same_frames(prefix);
      }
      for (int threads : {1, 8}) {
        const std::string prefix =
            path("passes-O" + std::to_string(level) + tag + "-j" + std::to_string(threads) + "-");
        ASSERT_TRUE(split_here(strip, prefix, threads, in_passes, nullptr, level));
        same_frames(prefix);
      }
      const std::string prefix = path("O" + std::to_string(level) + tag + "-j1-");
      for (int i = 0; i < count; ++i) {
        char number[24];
        std::snprintf(number, sizeof number, "%02d.png", i);
        SCOPED_TRACE(number);
        EXPECT_TRUE(decode_png(prefix + number).samples == decode_png(paths[std::size_t(i)]).samples);
        const std::vector<chunk> expected = all_but_image_data(read_chunks(plain + number));
        const std::vector<chunk> actual = all_but_image_data(read_chunks(prefix + number));
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t k = 0; k < actual.size(); ++k) {
          EXPECT_EQ(actual[k].type, expected[k].type);
          EXPECT_TRUE(actual[k].data == expected[k].data) << actual[k].type;
        }
      }
      // Only the last frame has the strip's trailer.
      EXPECT_EQ(chunks_after_image_data(prefix + "00.png").size(), 1u);
      EXPECT_GT(chunks_after_image_data(prefix + "39.png").size(), 2u);
    }
  }
}

// Frames of three bands at -O 0, read in passes of one or of all three
// frames, on one thread two bands of each in flight: the bytes of the strip
// decoded whole, the pixels of the inputs.
TEST_F(small_banded_frames, of_three_bands_are_the_same_bytes_in_passes_of_any_size) {
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    paths.push_back(path("frame-" + std::to_string(i) + ".png"));
    write_png(paths.back(), pattern(512, 1100, 8, PNG_COLOR_TYPE_RGB_ALPHA, i));
  }
  const std::string strip = path("strip.png");
  std::vector<std::string> join{"-q"};
  for (auto& arg : strip_command("40", paths, strip)) join.push_back(arg);
  ASSERT_EQ(run_tool(join).status, 0);
  ASSERT_EQ(run_split({"-q", "-O", "0", "-j", "8", strip, path("whole-")}).status, 0);
  for (int group : {1, 3})
    for (int threads : {1, 8}) {
      SCOPED_TRACE(std::to_string(group) + " a pass, " + std::to_string(threads) + " threads");
      vostrel::split_limits in_passes;
      in_passes.whole_image_bytes = 0;
      in_passes.group_frames = group;
      const std::string prefix = path("passes-" + std::to_string(group) + "-" + std::to_string(threads) + "-");
      ASSERT_TRUE(split_here(strip, prefix, threads, in_passes, nullptr, 0));
      for (int i = 0; i < 3; ++i) {
        const std::string name = "0" + std::to_string(i) + ".png";
        EXPECT_TRUE(read_file(prefix + name) == read_file(path("whole-" + name))) << name;
      }
    }
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(decode_png(path("whole-0" + std::to_string(i) + ".png")).samples ==
                decode_png(paths[std::size_t(i)]).samples);
}

// Frames 3 and 9 of noise, too large for the file size limit, the others
// flat: frame 9 is in flight while frame 3 fails, but the failure told is
// frame 3's, once, as one thread finds it, and nothing is left.
TEST_F(small_banded_frames, the_first_frame_that_fails_to_be_written_is_told_on_any_thread_count) {
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) {
    paths.push_back(path("frame-" + std::to_string(i) + ".png"));
    image picture = pattern(64, 64, 8, PNG_COLOR_TYPE_RGB_ALPHA, i);
    if (i != 3 && i != 9) std::fill(picture.samples.begin(), picture.samples.end(), 7);
    write_png(paths.back(), picture);
  }
  const std::string strip = path("strip.png");
  std::vector<std::string> join{"-q"};
  for (auto& arg : strip_command("40", paths, strip)) join.push_back(arg);
  ASSERT_EQ(run_tool(join).status, 0);
  const std::vector<std::string> before = listing();
  for (const char* level : {"0", "2"}) {
    SCOPED_TRACE(level);
    std::string first_err;
    for (int threads : thread_counts) {
      SCOPED_TRACE(threads);
      run_options options;
      options.file_size_limit = 4096;
      options.cpu_seconds_limit = 60;
      const tool_result result = run_split(
          {"-q", "-O", level, "-j", std::to_string(threads), strip, path("out-")}, options);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "libpng write error\n");
      EXPECT_NE(result.err.find("out-03.png"), std::string::npos) << result.err;
      EXPECT_EQ(result.err.find("out-09.png"), std::string::npos) << result.err;
      const std::size_t reason = result.err.find("File too large");
      EXPECT_NE(reason, std::string::npos) << result.err;
      EXPECT_EQ(result.err.find("File too large", reason + 1), std::string::npos) << result.err;
      if (first_err.empty()) first_err = result.err;
      EXPECT_EQ(result.err, first_err);
      EXPECT_EQ(listing(), before);
    }
  }
}

}  // namespace
