// --animation at each -O level: the strip is reduced as without a preview,
// and the preview shows the same frames at every level, read back here
// through libpng rectangle by rectangle.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/png_fixture.h"
#include "support/run_checks.h"
#include "support/run_tool.h"

using namespace fixture;

namespace {

// One frame of an APNG as stored: its fcTL without the sequence number, and
// its rectangle's pixels decoded by libpng under the animation's header.
struct stored_frame {
  std::vector<unsigned char> control;
  std::vector<unsigned char> data;  // its image data, as IDAT or fdAT carried it
  image pixels;
};

std::vector<stored_frame> stored_frames(const std::string& path, const std::string& scratch) {
  const std::vector<chunk> chunks = read_chunks(path);
  std::vector<chunk> colours;  // what a rectangle needs of the header section
  for (const chunk& c : chunks)
    if (c.type == "PLTE" || c.type == "tRNS") colours.push_back(c);
  std::vector<stored_frame> frames;
  std::vector<unsigned char> data;
  const auto finish = [&] {
    if (frames.empty()) return;
    chunk header = chunks.at(0);
    put_be32(header.data, 0, get_be32(frames.back().control, 0));
    put_be32(header.data, 4, get_be32(frames.back().control, 4));
    std::vector<chunk> single{header};
    single.insert(single.end(), colours.begin(), colours.end());
    single.push_back({"IDAT", data});
    single.push_back({"IEND", {}});
    write_file(scratch, assemble_png(single));
    frames.back().pixels = decode_png(scratch);
    frames.back().data = data;
    data.clear();
  };
  for (const chunk& c : chunks) {
    if (c.type == "fcTL") {
      finish();
      frames.push_back({std::vector<unsigned char>(c.data.begin() + 4, c.data.end()), {}, {}});
    } else if (c.type == "IDAT" && !frames.empty()) {
      data.insert(data.end(), c.data.begin(), c.data.end());
    } else if (c.type == "fdAT") {
      data.insert(data.end(), c.data.begin() + 4, c.data.end());
    }
  }
  finish();
  return frames;
}

// Two APNGs hold the same frames: the same header section, the same
// rectangles and delays, and the same pixels in each.
void expect_same_frames(const std::string& a, const std::string& b, const std::string& scratch) {
  EXPECT_EQ(chunks_before_image_data(a).size(), chunks_before_image_data(b).size());
  const std::vector<chunk> header_a = chunks_before_image_data(a),
                           header_b = chunks_before_image_data(b);
  for (std::size_t i = 0; i < std::min(header_a.size(), header_b.size()); ++i)
    if (header_a[i].type != "fcTL") {
      EXPECT_EQ(header_a[i].type, header_b[i].type);
      EXPECT_EQ(header_a[i].data, header_b[i].data) << header_a[i].type;
    }
  const std::vector<stored_frame> frames_a = stored_frames(a, scratch + "-a.png");
  const std::vector<stored_frame> frames_b = stored_frames(b, scratch + "-b.png");
  ASSERT_EQ(frames_a.size(), frames_b.size());
  for (std::size_t i = 0; i < frames_a.size(); ++i) {
    EXPECT_EQ(frames_a[i].control, frames_b[i].control) << "frame " << i;
    EXPECT_EQ(frames_a[i].pixels.samples, frames_b[i].pixels.samples) << "frame " << i;
  }
}

// `count` square 8-bit frames of `color_type`, pixel by pixel from `pixel`
// (frame, x, y, its samples to append).
template <typename Pixel>
std::vector<image> frames_of(int count, png_uint_32 side, int color_type, const Pixel& pixel) {
  std::vector<image> frames;
  for (int f = 0; f < count; ++f) {
    image frame{side, side, 8, color_type, {}};
    for (png_uint_32 y = 0; y < side; ++y)
      for (png_uint_32 x = 0; x < side; ++x) pixel(f, x, y, frame.samples);
    frames.push_back(frame);
  }
  return frames;
}

// Frames of few colours in RGBA, all opaque, that the -O 2 search reduces
// to a palette; each frame moves a block over the one before.
std::vector<image> few_colours(int count, png_uint_32 side) {
  return frames_of(count, side, PNG_COLOR_TYPE_RGB_ALPHA,
                   [&](int f, png_uint_32 x, png_uint_32 y, std::vector<std::uint16_t>& out) {
                     const bool block = x / 4 == png_uint_32(f) % (side / 4) && y >= side / 4;
                     const int colour = block ? 3 : int((x / 8 + y / 8) % 3);
                     out.insert(out.end(),
                                {std::uint16_t(colour * 80), std::uint16_t(200 - colour * 50),
                                 std::uint16_t(colour == 1 ? 255 : 0), 255});
                   });
}

// The same as palette indices: a palette of 256 colours, four used, which
// the search shrinks to a palette of its own.
std::vector<image> few_indices(int count, png_uint_32 side) {
  std::vector<image> frames = few_colours(count, side);
  for (image& frame : frames) {
    std::vector<std::uint16_t> indices;
    for (std::size_t i = 0; i < frame.samples.size(); i += 4)
      indices.push_back(std::uint16_t(frame.samples[i] == 0 ? 200 : 17 + frame.samples[i] / 80));
    frame.color_type = PNG_COLOR_TYPE_PALETTE;
    frame.samples = indices;
  }
  return frames;
}

// How libpng is set to encode a rectangle: zlib's level and the filters it
// chooses among, -1 for its defaults.
struct encoding {
  int zlib_level = -1;
  int filters = -1;
};

// The image data libpng writes for `pixels` encoded so.
std::vector<unsigned char> image_data(const image& pixels, const encoding& way,
                                      const std::string& scratch) {
  png_options options;
  options.header_section = [&](png_structp png, png_infop) {
    if (way.zlib_level >= 0) png_set_compression_level(png, way.zlib_level);
    if (way.filters >= 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, way.filters);
  };
  write_png(scratch, pixels, options);
  std::vector<unsigned char> data;
  for (const chunk& c : chunks_of_type(read_chunks(scratch), "IDAT"))
    data.insert(data.end(), c.data.begin(), c.data.end());
  return data;
}

// Every rectangle of the APNG at `path` is, byte for byte, libpng's encoding
// of its pixels at its defaults (`searched` false), or else the smallest of
// libpng's own filter choice and each filter alone at zlib level 9.
void expect_encoded(const std::string& path, bool searched, const std::string& scratch) {
  const std::vector<encoding> ways = searched ? std::vector<encoding>{{9, -1},
                                                                      {9, PNG_FILTER_NONE},
                                                                      {9, PNG_FILTER_SUB},
                                                                      {9, PNG_FILTER_UP},
                                                                      {9, PNG_FILTER_AVG},
                                                                      {9, PNG_FILTER_PAETH}}
                                              : std::vector<encoding>{{}};
  const std::vector<stored_frame> frames = stored_frames(path, scratch + "-region.png");
  ASSERT_GT(frames.size(), 1u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::vector<std::vector<unsigned char>> candidates;
    std::size_t smallest = SIZE_MAX;
    for (const encoding& way : ways) {
      candidates.push_back(image_data(frames[i].pixels, way, scratch + "-encoded.png"));
      smallest = std::min(smallest, candidates.back().size());
    }
    EXPECT_EQ(frames[i].data.size(), smallest) << "frame " << i;
    bool found = false;
    for (const std::vector<unsigned char>& candidate : candidates)
      found = found || candidate == frames[i].data;
    EXPECT_TRUE(found) << "frame " << i << " is none of libpng's encodings";
  }
}

// Indexed frames of 16 colours scattered, each frame changing two opposite
// corners only: every later rectangle is the whole frame, nearly all of it
// what the canvas shows already.
std::vector<image> corners_changing(int count, png_uint_32 side) {
  return frames_of(count, side, PNG_COLOR_TYPE_PALETTE,
                   [&](int f, png_uint_32 x, png_uint_32 y, std::vector<std::uint16_t>& out) {
                     const bool corner = (x == 0 && y == 0) || (x == side - 1 && y == side - 1);
                     const std::uint32_t hash = (x * 2654435761u) ^ (y * 2246822519u);
                     out.push_back(std::uint16_t(corner ? 100 + f : (hash >> 13) % 16));
                   });
}

class preview_level : public scratch_test {
 protected:
  // Joins `frames` into NAME/strip.png at `level`, with NAME/NAME_OF_PREVIEW
  // when it is not empty.
  void join(const std::vector<std::string>& frames, const std::string& name, const char* level,
            const std::string& preview, const std::vector<std::string>& more = {}) {
    mkdir(path(name).c_str(), 0700);
    std::vector<std::string> args{"-q", "-O", level};
    args.insert(args.end(), more.begin(), more.end());
    if (!preview.empty()) args.insert(args.end(), {"--animation", path(name + "/" + preview)});
    for (const std::string& a : strip_command("40", frames, path(name + "/strip.png")))
      args.push_back(a);
    const tool_result result = run_tool(args);
    ASSERT_EQ(result.status, 0) << result.err;
  }

  // Two GIFs show the same frames: joined again, they give the same strip.
  void expect_same_gif_frames(const std::string& a, const std::string& b) {
    for (const std::string& gif : {a, b}) {
      const tool_result joined = run_tool({"-q", "-f", "40", path(gif), path(gif + ".png")});
      ASSERT_EQ(joined.status, 0) << joined.err;
    }
    EXPECT_EQ(read_file(path(a + ".png")), read_file(path(b + ".png")));
  }
};

// -O 2 reduces the strip whether or not a preview is asked for, and the
// preview is of the frames as joined, the same frames as at -O 1.
TEST_F(preview_level, search_reduces_the_strip_beside_its_preview) {
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "palette" : "RGBA");
    const std::vector<std::string> frames =
        fixture::write_frames(folder_, indexed ? few_indices(6, 32) : few_colours(6, 32));
    for (const char* preview : {"walk.png", "walk.gif"}) {
      SCOPED_TRACE(preview);
      for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        join(frames, "alone", "2", "", {"-j", threads});
        join(frames, "previewed", "2", preview, {"-j", threads});
        join(frames, "plain", "1", preview);
        const std::vector<chunk> header = chunks_before_image_data(path("alone/strip.png"));
        ASSERT_FALSE(header.empty());
        // Reduced, as the case is made for: to a palette, of 2 bits.
        EXPECT_EQ(header[0].data[9], PNG_COLOR_TYPE_PALETTE);
        EXPECT_EQ(header[0].data[8], 2);
        EXPECT_EQ(read_file(path("previewed/strip.png")), read_file(path("alone/strip.png")));
        if (std::string(preview) == "walk.png")
          expect_same_frames(path("previewed/walk.png"), path("plain/walk.png"), path("frames"));
        else
          expect_same_gif_frames("previewed/walk.gif", "plain/walk.gif");
      }
    }
  }
}

// A sheet too: its preview is of the frames side by side, taken from the
// rows the search held.
TEST_F(preview_level, search_reduces_a_sheet_beside_its_preview) {
  const std::vector<std::string> frames = fixture::write_frames(folder_, few_indices(6, 32));
  const auto sheet = [&](const std::string& name) {
    return std::vector<std::string>{"--max-size", "96", "--json", path(name + ".json")};
  };
  join(frames, "alone", "2", "", sheet("alone"));
  join(frames, "previewed", "2", "walk.png", sheet("previewed"));
  join(frames, "plain", "1", "walk.png", sheet("plain"));
  const chunk header = chunks_before_image_data(path("alone/strip.png")).at(0);
  EXPECT_EQ(get_be32(header.data, 0), 96u);  // a sheet of two rows
  EXPECT_EQ(header.data[8], 2);              // reduced to 2 bits
  EXPECT_EQ(read_file(path("previewed/strip.png")), read_file(path("alone/strip.png")));
  expect_same_frames(path("previewed/walk.png"), path("plain/walk.png"), path("frames"));
}

// The APNG's rectangles are encoded at libpng's defaults at -O 0 and 1, and
// the smallest way of the search at 2 and 3, on any thread count: the same
// frames, and no larger.
TEST_F(preview_level, apng_frames_are_encoded_at_the_runs_level) {
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "palette" : "RGBA");
    const std::vector<std::string> frames =
        fixture::write_frames(folder_, indexed ? few_indices(8, 48) : few_colours(8, 48));
    join(frames, "1", "1", "walk.png");
    expect_encoded(path("1/walk.png"), false, path("check"));
    for (const char* level : {"0", "2", "3"}) {
      SCOPED_TRACE(level);
      for (const char* threads : {"1", "3"}) {
        const std::string name = std::string(level) + "-" + threads;
        join(frames, name, level, "walk.png", {"-j", threads});
        const std::string preview = path(name + "/walk.png");
        expect_encoded(preview, level[0] >= '2', path("check"));
        expect_same_frames(preview, path("1/walk.png"), path("frames"));
        EXPECT_LE(read_file(preview).size(), read_file(path("1/walk.png")).size());
      }
    }
  }
}

// vostrel-split --animation encodes the APNG at its -O level too.
TEST_F(preview_level, split_writes_the_apng_at_its_level) {
  const std::vector<std::string> frames = fixture::write_frames(folder_, few_colours(8, 48));
  join(frames, "strip", "1", "");
  for (const char* level : {"1", "2"}) {
    SCOPED_TRACE(level);
    const std::string preview = path(std::string("split-") + level + ".png");
    const tool_result split =
        run_split({"-q", "-O", level, "--animation", preview, path("strip/strip.png")});
    ASSERT_EQ(split.status, 0) << split.err;
    expect_encoded(preview, level[0] == '2', path("check"));
  }
  expect_same_frames(path("split-2.png"), path("split-1.png"), path("frames"));
  EXPECT_LT(read_file(path("split-2.png")).size(), read_file(path("split-1.png")).size());
}

// The GIF preview follows the run's level too: the same bytes at -O 0 and 1,
// and from 2 on a smaller file of the same frames, the same on any -j.
TEST_F(preview_level, gif_frames_are_written_at_the_runs_level) {
  const std::vector<std::string> frames = fixture::write_frames(folder_, corners_changing(6, 40));
  join(frames, "1", "1", "walk.gif");
  join(frames, "0", "0", "walk.gif");
  EXPECT_EQ(read_file(path("0/walk.gif")), read_file(path("1/walk.gif")));
  for (const char* threads : {"1", "3"}) {
    const std::string name = std::string("2-") + threads;
    join(frames, name, "2", "walk.gif", {"-j", threads});
    EXPECT_LT(read_file(path(name + "/walk.gif")).size(), read_file(path("1/walk.gif")).size());
    expect_same_gif_frames(name + "/walk.gif", "1/walk.gif");
  }
  EXPECT_EQ(read_file(path("2-1/walk.gif")), read_file(path("2-3/walk.gif")));
}

}  // namespace
