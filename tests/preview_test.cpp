// --animation: the APNG and GIF previews both tools write, read back here
// independently of the tool (the APNG chunks by hand, their image data and the
// GIF through libpng and giflib), frame by frame as a viewer shows them.
#include "animation/preview.h"
#include "os/messages.h"
#include "os/output_files.h"
#include "support/png_fixture.h"
#include "support/run_checks.h"
#include "support/run_tool.h"
#include "support/strip_checks.h"

#include <gif_lib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

using namespace fixture;

namespace {

// Reads a big-endian 16-bit number: bytes 0x01 0x80 give 384. at() throws on data too short, so a
// cut fcTL fails the test instead of being read past its end.
unsigned be16(const std::vector<unsigned char>& data, std::size_t at) {
  return unsigned(data.at(at)) << 8 | data.at(at + 1);
}

// The rectangle, delay and operations are as the fcTL stores them, while `shown` is the full
// canvas, copied once the rectangle is pasted, so a frame that stores one pixel can still be
// compared with a whole strip frame.
struct apng_frame {
  png_uint_32 x = 0, y = 0, width = 0, height = 0;
  unsigned delay_num = 0, delay_den = 0, dispose = 0, blend = 0;
  image shown;  // the canvas after this frame
};

struct apng {
  // frame_count is what acTL claims and `frames` holds what was found, kept apart so that a test
  // can hold one against the other; a `plays` of 0 means looping without end.
  std::uint32_t frame_count = 0, plays = 0;
  std::vector<apng_frame> frames;
};

// The rectangle's pixels: its image data under the animation's header, decoded by libpng.
image decode_region(const std::vector<chunk>& chunks, const apng_frame& frame,
                    const std::vector<unsigned char>& image_data, const std::string& scratch) {
  // libpng decodes a still PNG, so the region is wrapped as one: the animation's own IHDR with the
  // rectangle's size written over the first eight bytes, which leaves bit depth, colour type and
  // interlacing as they were.
  std::vector<chunk> single;
  chunk header = chunks.at(0);
  put_be32(header.data, 0, frame.width);
  put_be32(header.data, 4, frame.height);
  single.push_back(header);
  // An indexed image cannot be decoded without its palette, and the frame chunks do not carry one.
  for (const chunk& c : chunks)
    if (c.type == "PLTE") single.push_back(c);
  single.push_back({"IDAT", image_data});
  single.push_back({"IEND", {}});
  write_file(scratch, assemble_png(single));
  return decode_png(scratch);
}

// Reads the animation as the APNG rules have a viewer show it: every
// sequence number in turn, each region pasted over the canvas (the tool
// writes dispose NONE and blend SOURCE only; anything else fails here).
apng read_apng(const std::string& path, const std::string& scratch) {
  const std::vector<chunk> chunks = read_chunks(path);
  apng animation;
  // fcTL and fdAT chunks draw on one sequence, which starts at 0 and has no gaps: frame 0's fcTL
  // is 0, frame 1's fcTL is 1 and its first fdAT is 2.
  std::uint32_t next_sequence = 0;
  std::vector<unsigned char> image_data;
  bool default_image_seen = false;
  const chunk& ihdr = chunks.at(0);
  image canvas{get_be32(ihdr.data, 0), get_be32(ihdr.data, 4), ihdr.data[8], ihdr.data[9], {}};
  // The canvas starts with zero samples and keeps the animation's own bit depth and channels, so
  // the result can be compared with the strip without a conversion.
  canvas.samples.assign(std::size_t(canvas.width) * canvas.height * canvas.channels(), 0);
  // Completes the newest frame. Its data may be spread over several chunks, so it can be decoded
  // only when the next fcTL or the end of the file shows that no more follows.
  auto finish_frame = [&] {
    if (animation.frames.empty()) return;
    apng_frame& frame = animation.frames.back();
    const image region = decode_region(chunks, frame, image_data, scratch);
    EXPECT_EQ(frame.dispose, 0u);
    EXPECT_EQ(frame.blend, 0u);
    // Coordinates in the region start at 0, those on the canvas at the frame's offset. For a
    // one-channel canvas 13 wide and a rectangle at 3,2, the region's first sample lands at 2 * 13
    // + 3 = 29.
    for (png_uint_32 y = 0; y < frame.height; ++y)
      for (png_uint_32 x = 0; x < frame.width; ++x)
        for (int c = 0; c < canvas.channels(); ++c)
          canvas.samples[((std::size_t(frame.y) + y) * canvas.width + frame.x + x) *
                             canvas.channels() + c] = region.sample(x, y, c);
    frame.shown = canvas;
    image_data.clear();
  };
  for (const chunk& c : chunks) {
    if (c.type == "acTL") {
      animation.frame_count = get_be32(c.data, 0);
      animation.plays = get_be32(c.data, 4);
    } else if (c.type == "fcTL") {
      // Must come before the new frame is appended, because the closure works on the last element
      // of the list.
      finish_frame();
      // The 26 bytes are four of sequence number, sixteen of rectangle, four of delay and the two
      // operations.
      EXPECT_EQ(c.data.size(), 26u);
      EXPECT_EQ(get_be32(c.data, 0), next_sequence++);
      apng_frame frame;
      frame.width = get_be32(c.data, 4);
      frame.height = get_be32(c.data, 8);
      frame.x = get_be32(c.data, 12);
      frame.y = get_be32(c.data, 16);
      frame.delay_num = be16(c.data, 20);
      frame.delay_den = be16(c.data, 22);
      frame.dispose = c.data[24];
      frame.blend = c.data[25];
      EXPECT_LE(frame.x + frame.width, canvas.width);
      EXPECT_LE(frame.y + frame.height, canvas.height);
      animation.frames.push_back(frame);
    } else if (c.type == "IDAT") {
      // Frame 0 is the default image: its fcTL stands before the IDAT.
      EXPECT_EQ(animation.frames.size(), 1u);
      default_image_seen = true;
      image_data.insert(image_data.end(), c.data.begin(), c.data.end());
    } else if (c.type == "fdAT") {
      EXPECT_TRUE(default_image_seen);
      EXPECT_EQ(get_be32(c.data, 0), next_sequence++);
      // The first four bytes of an fdAT are its sequence number; what follows is image data as an
      // IDAT would hold it.
      image_data.insert(image_data.end(), c.data.begin() + 4, c.data.end());
    }
  }
  finish_frame();
  return animation;
}

// A GIF frame as a viewer shows it: 8-bit RGBA, transparent pixels all zero.
struct rgba_image {
  png_uint_32 width = 0, height = 0;
  std::vector<png_byte> pixels;
  bool operator==(const rgba_image& o) const {
    return width == o.width && height == o.height && pixels == o.pixels;
  }
};

rgba_image cleared(png_uint_32 width, png_uint_32 height) {
  return {width, height, std::vector<png_byte>(std::size_t(width) * height * 4, 0)};
}

// The strip's frames in 8-bit RGBA, by libpng's simplified reader, a fully
// transparent pixel all zero.
std::vector<rgba_image> strip_frames_rgba(const std::string& strip, png_uint_32 frame_width) {
  // libpng's simplified interface wants the structure zeroed and its version set before the first
  // call, and the format chosen between the two reads, since the buffer size is worked out from
  // it.
  png_image picture;
  std::memset(&picture, 0, sizeof picture);
  picture.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&picture, strip.c_str()))
    throw std::runtime_error(picture.message);
  picture.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(picture));
  if (!png_image_finish_read(&picture, nullptr, pixels.data(), 0, nullptr))
    throw std::runtime_error(picture.message);
  std::vector<rgba_image> frames;
  // The strip holds its frames side by side, so frame k starts k * frame_width pixels into a row.
  // In a strip of five 13-pixel frames, pixel 3,2 of frame 1 is pixel 2 * 65 + 13 + 3 = 146 of the
  // picture.
  for (png_uint_32 k = 0; k < picture.width / frame_width; ++k) {
    rgba_image frame = cleared(frame_width, picture.height);
    for (png_uint_32 y = 0; y < picture.height; ++y)
      for (png_uint_32 x = 0; x < frame_width; ++x) {
        const png_byte* from = &pixels[(std::size_t(y) * picture.width + k * frame_width + x) * 4];
        // A transparent pixel may hide any colour in a PNG, and a GIF cannot keep it, so such
        // pixels stay zero and compare equal.
        if (from[3] != 0) std::memcpy(&frame.pixels[(std::size_t(y) * frame_width + x) * 4], from, 4);
      }
    frames.push_back(frame);
  }
  return frames;
}

// The four lists run in parallel, one entry for each stored image. Only the numbers of a region
// may be used: its colour map pointer belongs to the giflib file, which read_gif closes before it
// returns.
struct gif_shown {
  std::vector<rgba_image> frames;
  std::vector<int> delays;
  std::vector<GifImageDesc> regions;
  std::vector<int> disposals;
  bool loops_forever = false;
  int colour_count = 0;
};

// Reads the GIF with giflib and composites it as browsers do: a canvas that
// starts transparent; disposal 2 clears the frame's rectangle to transparent,
// 3 restores the canvas from before the frame.
gif_shown read_gif(const std::string& path) {
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  if (gif == nullptr) throw std::runtime_error("giflib cannot open " + path);
  if (DGifSlurp(gif) != GIF_OK) {
    DGifCloseFile(gif, &error);
    throw std::runtime_error("giflib cannot read " + path);
  }
  gif_shown shown;
  shown.colour_count = gif->SColorMap != nullptr ? gif->SColorMap->ColorCount : 0;
  const png_uint_32 width = png_uint_32(gif->SWidth), height = png_uint_32(gif->SHeight);
  rgba_image canvas = cleared(width, height);
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& frame = gif->SavedImages[i];
    // Endless looping is stored as an application extension named NETSCAPE2.0, whose following
    // sub-block is 1 and a 16-bit count, 0 for no end. That sub-block is the next entry in
    // giflib's list, hence the check that one exists.
    for (int e = 0; e < frame.ExtensionBlockCount; ++e) {
      const ExtensionBlock& block = frame.ExtensionBlocks[e];
      if (block.Function == APPLICATION_EXT_FUNC_CODE && block.ByteCount == 11 &&
          std::memcmp(block.Bytes, "NETSCAPE2.0", 11) == 0 && e + 1 < frame.ExtensionBlockCount) {
        const ExtensionBlock& data = frame.ExtensionBlocks[e + 1];
        shown.loops_forever = data.ByteCount == 3 && data.Bytes[0] == 1 && data.Bytes[1] == 0 &&
                              data.Bytes[2] == 0;
      }
    }
    // A frame without a graphics control block leaves these values as they are: no delay, no
    // disposal and no transparent index. Left at zero, the transparent field would make colour 0
    // see-through.
    GraphicsControlBlock control{};
    control.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(gif, i, &control);
    const GifImageDesc& d = frame.ImageDesc;
    const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
    // Taken before the frame is drawn, since disposal 3 goes back to the canvas as it was without
    // the frame.
    const rgba_image before = canvas;
    for (int y = 0; y < d.Height; ++y)
      for (int x = 0; x < d.Width; ++x) {
        const int index = frame.RasterBits[y * d.Width + x];
        // A transparent index does not erase: what the canvas showed before stays. This is why a
        // GIF has to clear by disposal when a pixel turns transparent.
        if (index == control.TransparentColor) continue;
        const GifColorType& c = map->Colors[index];
        png_byte* to = &canvas.pixels[((std::size_t(d.Top) + y) * width + d.Left + x) * 4];
        to[0] = c.Red, to[1] = c.Green, to[2] = c.Blue, to[3] = 255;
      }
    // The canvas is recorded before the disposal below, which takes effect only after the frame's
    // time is over and so shows in the next frame.
    shown.frames.push_back(canvas);
    shown.delays.push_back(control.DelayTime);
    shown.regions.push_back(d);
    shown.disposals.push_back(control.DisposalMode);
    if (control.DisposalMode == DISPOSE_BACKGROUND) {
      for (int y = 0; y < d.Height; ++y)
        std::memset(&canvas.pixels[((std::size_t(d.Top) + y) * width + d.Left) * 4], 0,
                    std::size_t(d.Width) * 4);
    } else if (control.DisposalMode == DISPOSE_PREVIOUS) {
      canvas = before;
    }
  }
  DGifCloseFile(gif, &error);
  return shown;
}

// The largest sample value of the format.
std::uint16_t top_value(const image& picture) {
  // A bit depth of 1 gives 1, 4 gives 15 and 16 gives 65535; the shift is done in unsigned int,
  // before the cast narrows the result.
  return std::uint16_t((1u << picture.bit_depth) - 1);
}

// Changes the first sample of every pixel in the rectangle.
void change(image& picture, png_uint_32 x0, png_uint_32 y0, png_uint_32 width, png_uint_32 height) {
  for (png_uint_32 y = y0; y < y0 + height; ++y)
    for (png_uint_32 x = x0; x < x0 + width; ++x) {
      std::uint16_t& value = picture.samples[(std::size_t(y) * picture.width + x) * picture.channels()];
      // The value goes up by one and wraps to 0 at the top, so it differs from the old one at any
      // bit depth and stays in the format's range: at 4 bits 7 becomes 8 and 15 becomes 0.
      value = std::uint16_t(value == top_value(picture) ? 0 : value + 1);
    }
}

// Frames of 13 x 9 whose changes the smallest rectangles show: frame 1
// changes a rectangle at odd offsets, frame 2 nothing, frame 3 one pixel in
// the corner, frame 4 everything.
std::vector<image> mostly_still_frames(int bit_depth, int color_type) {
  std::vector<image> frames{pattern(13, 9, bit_depth, color_type, 1)};
  // The copy is made before `change` runs on the new last frame, so the change in frame 1 carries
  // on into frames 2 and 3, and only the step from one frame to the next is small.
  frames.push_back(frames.back());
  change(frames.back(), 3, 2, 5, 4);
  frames.push_back(frames.back());
  frames.push_back(frames.back());
  change(frames.back(), 12, 8, 1, 1);
  frames.push_back(pattern(13, 9, bit_depth, color_type, 2));
  return frames;
}

struct expected_region {
  png_uint_32 x, y, width, height;
};
// An animation frame cannot be empty, so the unchanged frame 2 is expected as the single pixel at
// 0,0. Frame 4 has no entry: its rectangle depends on where the two patterns happen to differ, and
// the loops over this table stop before it.
const expected_region mostly_still_regions[] = {{0, 0, 13, 9}, {3, 2, 5, 4}, {0, 0, 1, 1},
                                                {12, 8, 1, 1}};

// With VOSTREL_BROWSER_CHECK_DIR set, every animation checked here goes
// there with its strip, as NAME.strip.png and NAME.gif or NAME.apng.png, for
// scripts/browser-check.sh to have a browser decode them.
void keep_for_browser(const std::string& strip, const std::string& animation, bool gif) {
  const char* folder = std::getenv("VOSTREL_BROWSER_CHECK_DIR");
  if (folder == nullptr) return;
  // One test can check several animations; the counter, which runs on for the whole process, keeps
  // their names apart.
  static int kept = 0;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "." + test->name() + "." +
                     std::to_string(kept++);
  // Parameterized tests have slashes in their suite and test names, as in fitting/gif_preview, and
  // those would be read as folders.
  for (char& c : name)
    if (c == '/') c = '_';
  const std::string base = std::string(folder) + "/" + name;
  write_file(base + ".strip.png", read_file(strip));
  write_file(base + (gif ? ".gif" : ".apng.png"), read_file(animation));
}

// Runs the tools in a scratch folder. join_with builds the strip at one fixed path together with a
// preview, and the expect_ methods then compare a preview with the strip found at that path, so
// they judge the latest join and not an earlier one.
class preview_tool : public scratch_test {
 protected:
  std::string strip() const { return path("strip.png"); }
  std::vector<std::string> write_frames(const std::vector<image>& pictures,
                                        const png_options& options = {}) {
    // The qualification is needed: this member hides the fixture's function of the same name.
    return fixture::write_frames(folder_, pictures, options);
  }
  tool_result join_with(const std::string& animation, const std::vector<std::string>& frames,
                        const std::string& duration = "40", std::vector<std::string> more = {}) {
    std::vector<std::string> args = more;
    args.insert(args.end(), {"-q", "--animation", animation});
    for (const std::string& a : strip_command(duration, frames, strip())) args.push_back(a);
    return run_tool(args);
  }

  // Every frame of the APNG, composited, is the strip's frame, pixel for pixel.
  apng expect_apng_shows_strip(const std::string& animation, png_uint_32 frame_width,
                               std::size_t count) {
    keep_for_browser(strip(), animation, false);
    const apng shown = read_apng(animation, path("region.png"));
    EXPECT_TRUE(well_formed_png(animation));
    EXPECT_EQ(shown.frame_count, count);
    EXPECT_EQ(shown.plays, 0u);
    EXPECT_EQ(shown.frames.size(), count);
    std::vector<image> frames;
    for (const apng_frame& frame : shown.frames) frames.push_back(frame.shown);
    // A wrong count has already failed above; the pixel comparison is skipped then, and the
    // animation is still returned for the caller's own checks.
    if (frames.size() == count) {
      EXPECT_TRUE(frames_side_by_side(decode_png(strip()), frames));
      EXPECT_EQ(frames.front().width, frame_width);
    }
    return shown;
  }

  // The header section: the strip's chunks but the tag, then acTL and frame 0's fcTL.
  void expect_strip_header_section(const std::string& animation, png_uint_32 frame_width) {
    std::vector<chunk> expected;
    // The seven bytes compared include the zero that ends the keyword, so a text under a longer
    // keyword that begins with "format" is kept.
    for (const chunk& c : chunks_before_image_data(strip()))
      if (!(c.type == "tEXt" && c.data.size() > 7 && std::memcmp(c.data.data(), "format\0", 7) == 0))
        expected.push_back(c);
    // Apart from the width, the preview's IHDR must equal the strip's, so the expected one is
    // patched rather than the comparison loosened.
    put_be32(expected[0].data, 0, frame_width);
    std::vector<chunk> actual = chunks_before_image_data(animation);
    ASSERT_GE(actual.size(), 2u);
    EXPECT_EQ(actual[actual.size() - 2].type, "acTL");
    EXPECT_EQ(actual.back().type, "fcTL");
    actual.resize(actual.size() - 2);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
      EXPECT_EQ(actual[i].type, expected[i].type);
      EXPECT_EQ(actual[i].data, expected[i].data) << actual[i].type;
    }
  }

  void expect_gif_shows_strip(const std::string& animation, png_uint_32 frame_width,
                              std::size_t count, int delay) {
    keep_for_browser(strip(), animation, true);
    const gif_shown shown = read_gif(animation);
    EXPECT_TRUE(shown.loops_forever);
    ASSERT_EQ(shown.frames.size(), count);
    // Both sides are 8-bit RGBA, because a GIF holds palette indices whatever the strip's format.
    // The delay compared below is in hundredths of a second, so 40 ms is 4.
    const std::vector<rgba_image> expected = strip_frames_rgba(strip(), frame_width);
    for (std::size_t k = 0; k < count; ++k) {
      EXPECT_TRUE(shown.frames[k] == expected[k]) << "frame " << k;
      EXPECT_EQ(shown.delays[k], delay) << "frame " << k;
    }
  }
};

// ---------------------------------------------------------------------------
// APNG

class apng_format : public preview_tool, public ::testing::WithParamInterface<format> {};

TEST_P(apng_format, shows_every_frame_exactly_and_stores_only_the_changed_rectangles) {
  const format f = GetParam();
  const std::vector<image> pictures = mostly_still_frames(f.bit_depth, f.color_type);
  const tool_result result = join_with(path("a.png"), write_frames(pictures));
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const apng shown = expect_apng_shows_strip(path("a.png"), 13, pictures.size());
  ASSERT_EQ(shown.frames.size(), pictures.size());
  // The table covers frames 0 to 3. Frame 4 is judged by its pixels and delay, not by its
  // rectangle.
  for (std::size_t k = 0; k < std::size(mostly_still_regions); ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    const apng_frame& frame = shown.frames[k];
    const expected_region& r = mostly_still_regions[k];
    EXPECT_EQ(frame.x, r.x);
    EXPECT_EQ(frame.y, r.y);
    EXPECT_EQ(frame.width, r.width);
    EXPECT_EQ(frame.height, r.height);
  }
  for (const apng_frame& frame : shown.frames) {
    EXPECT_EQ(frame.delay_num, 1u);  // 40 ms: 1/25 s
    EXPECT_EQ(frame.delay_den, 25u);
  }
  expect_strip_header_section(path("a.png"), 13);

  // vostrel-split makes the same animation from the strip, byte for byte.
  const tool_result split = run_split({"-q", "--animation", path("b.png"), strip()});
  ASSERT_EQ(split.status, 0) << split.out << split.err;
  EXPECT_EQ(read_file(path("b.png")), read_file(path("a.png")));
}

INSTANTIATE_TEST_SUITE_P(every, apng_format, ::testing::ValuesIn(every_format),
                         format_test_name());

TEST_F(preview_tool, apng_carries_the_strips_colour_chunks_and_texts_but_the_tag) {
  png_options options;
  options.header_section = [](png_structp png, png_infop info) {
    add_colour_chunks(png, info);
    add_text(png, info, "Title", "walk cycle");
  };
  const std::vector<image> pictures = mostly_still_frames(8, PNG_COLOR_TYPE_RGB);
  const tool_result result = join_with(path("a.png"), write_frames(pictures, options));
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  expect_strip_header_section(path("a.png"), 13);
  expect_apng_shows_strip(path("a.png"), 13, pictures.size());
}

TEST_F(preview_tool, apng_of_converted_frames_keeps_the_remapped_palette_strip_exactly) {
  // Two palettes of four colours each: one palette of eight, three bits,
  // stored at four, the indices remapped one to a byte before packing.
  png_options first, second;
  const std::vector<png_color> a = palette_of(4, 0), b = palette_of(4, 100);
  first.header_section = [&](png_structp png, png_infop info) {
    png_set_PLTE(png, info, a.data(), 4);
  };
  second.header_section = [&](png_structp png, png_infop info) {
    png_set_PLTE(png, info, b.data(), 4);
  };
  std::vector<image> pictures = mostly_still_frames(2, PNG_COLOR_TYPE_PALETTE);
  std::vector<std::string> frames;
  // Even frames take the first palette and odd ones the second, so neighbouring frames show
  // different colours for the same index, and a preview taken from the indices before remapping
  // would be wrong.
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    frames.push_back(path("in-" + std::to_string(i) + ".png"));
    write_png(frames.back(), pictures[i], i % 2 == 0 ? first : second);
  }
  const tool_result result = join_with(path("a.png"), frames, "40", {"--convert"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  expect_apng_shows_strip(path("a.png"), 13, pictures.size());
  expect_strip_header_section(path("a.png"), 13);
}

TEST_F(preview_tool, apng_delay_is_the_duration_exactly_where_16_bits_hold_it) {
  struct delay_case {
    const char* duration;
    unsigned num, den;
  };
  // The fraction is the milliseconds over 1000 in lowest terms: 80/1000 is 2/25, and 65535/1000
  // divided by 5 is 13107/200.
  const delay_case cases[] = {{"1", 1, 1000}, {"80", 2, 25}, {"1000", 1, 1}, {"65535", 13107, 200}};
  const std::vector<std::string> frames = write_frames(mostly_still_frames(8, PNG_COLOR_TYPE_GRAY));
  for (const delay_case& c : cases) {
    SCOPED_TRACE(c.duration);
    const tool_result result = join_with(path("a.png"), frames, c.duration);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    for (const apng_frame& frame : read_apng(path("a.png"), path("region.png")).frames) {
      EXPECT_EQ(frame.delay_num, c.num);
      EXPECT_EQ(frame.delay_den, c.den);
    }
  }
  // 65537 ms has no fraction of 16-bit numbers: whole seconds, with a note.
  const tool_result result = join_with(path("a.png"), frames, "65537");
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  // 65537 has no factor of 2 or 5, so over 1000 it does not reduce, and the numerator is above the
  // 65535 that 16 bits hold. 65.537 s rounds up to 66.
  EXPECT_NE(result.err.find("an APNG delay holds 65537 ms only as 66 s"), std::string::npos)
      << result.err;
  for (const apng_frame& frame : read_apng(path("a.png"), path("region.png")).frames) {
    EXPECT_EQ(frame.delay_num, 66u);
    EXPECT_EQ(frame.delay_den, 1u);
  }
}

// Sets nothing: the in-process animations below need no header chunks.
struct no_chunks final : vostrel::header_chunks {
  void set(png_structp, png_infop) const override {}
};

TEST_F(preview_tool, apng_bytes_are_the_same_on_any_number_of_threads) {
  // 30 frames of 8-bit grey, each changing a band the frame before did not.
  const png_uint_32 width = 24, height = 10, count = 30;
  // The layout is a strip's: a pixel row runs through all 30 frames before the next begins, so the
  // stride is 24 * 30 = 720 bytes and frame k starts at byte k * 24 of a row.
  std::vector<png_byte> rows(std::size_t(width) * count * height);
  // The band is up to three columns at 200 + k, at most 229, while the background reaches only 23
  // * 7 + 9 = 170, so the band stands out wherever it is. It moves on a column a frame and starts
  // over at column 0 in frame 24.
  for (png_uint_32 y = 0; y < height; ++y)
    for (png_uint_32 k = 0; k < count; ++k)
      for (png_uint_32 x = 0; x < width; ++x)
        rows[(std::size_t(y) * count + k) * width + x] =
            png_byte(x >= k % width && x < k % width + 3 ? 200 + k : x * 7 + y);
  vostrel::strip_image image;
  // The image only points at `rows`, which lives to the end of the test, past the last preview.
  image.rows = rows.data();
  image.stride = std::size_t(width) * count;
  image.frame_width = width;
  image.height = height;
  image.frame_count = count;
  image.bit_depth = 8;
  image.color_type = PNG_COLOR_TYPE_GRAY;
  image.pixel_bits = 8;
  vostrel::set_run_messages("vostrel", false);
  same_bytes_as_the_first_run previews;
  // The run on one thread comes first, so its bytes are what the later ones are held against. 64
  // threads are more than the 30 frames, so not all can have a frame of their own.
  for (unsigned threads : {1u, 2u, 3u, 8u, 64u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const std::string name = path("t" + std::to_string(threads) + ".png");
    vostrel::animation_preview preview(name.c_str());
    ASSERT_TRUE(preview.take_pixels(image, 40, "strip"));
    vostrel::chunk_memory memory;
    {
      vostrel::pending_output output;
      ASSERT_TRUE(output.open(name.c_str()));
      ASSERT_TRUE(preview.write(no_chunks(), memory, output, threads));
      vostrel::pending_output* outputs[] = {&output};
      // The file has to be finished before it is placed, and && skips placing one that failed to
      // finish.
      ASSERT_TRUE(output.finish(false) && vostrel::place_outputs(outputs, 1, false));
    }
    // Equal bytes alone could be equally wrong, so the pixels are also compared with the source
    // rows.
    const apng shown = read_apng(name, path("region.png"));
    ASSERT_EQ(shown.frames.size(), count);
    for (png_uint_32 k = 0; k < count; ++k)
      for (png_uint_32 y = 0; y < height; ++y)
        for (png_uint_32 x = 0; x < width; ++x)
          ASSERT_EQ(shown.frames[k].shown.sample(x, y, 0),
                    rows[(std::size_t(y) * count + k) * width + x]) << k << " " << x << "," << y;
    previews.expect({name});
  }
}

// ---------------------------------------------------------------------------
// GIF

struct gif_case {
  const char* name;
  int color_type;
  int bit_depth;
  bool transparent;  // a tRNS that makes one entry or value fully transparent
};

const gif_case gif_cases[] = {
    {"grey1", PNG_COLOR_TYPE_GRAY, 1, false},   {"grey4_trns", PNG_COLOR_TYPE_GRAY, 4, true},
    {"grey8", PNG_COLOR_TYPE_GRAY, 8, false},   {"palette2", PNG_COLOR_TYPE_PALETTE, 2, false},
    {"palette8_trns", PNG_COLOR_TYPE_PALETTE, 8, true},
    {"rgb_trns", PNG_COLOR_TYPE_RGB, 8, true},  {"rgba", PNG_COLOR_TYPE_RGB_ALPHA, 8, false},
    {"grey_alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false},
};

// Samples of few values, so that colour frames fit 256 colours; alpha only
// 0 or full; pixels turning transparent and back, so that the GIF must clear.
std::vector<image> gif_frames_of(const gif_case& c) {
  std::vector<image> frames = mostly_still_frames(c.bit_depth, c.color_type);
  for (image& frame : frames) {
    const int channels = frame.channels();
    const bool alpha = (c.color_type & PNG_COLOR_MASK_ALPHA) != 0;
    for (std::size_t i = 0; i < frame.samples.size(); ++i) {
      std::uint16_t& value = frame.samples[i];
      const bool is_alpha = alpha && int(i % channels) == channels - 1;
      // Colour samples become 0, 60, 120, 180 or 240, which makes at most 5 * 5 * 5 = 125 colours
      // and leaves room in a table of 256 for a transparent entry. The key value 1 is not among
      // them, so only the block below matches the tRNS of the RGB case.
      if (is_alpha) value = value % 3 == 0 ? 0 : 255;
      else if (c.color_type == PNG_COLOR_TYPE_RGB || c.color_type == PNG_COLOR_TYPE_RGB_ALPHA)
        value = std::uint16_t(value % 5 * 60);
    }
  }
  // A block that turns transparent in frame 2, over pixels that were not.
  image& third = frames[2];
  // Only frame 2 gets the block. Frame 3 was copied from it beforehand, so these twelve pixels
  // return to their old values one frame later.
  for (png_uint_32 y = 5; y < 8; ++y)
    for (png_uint_32 x = 8; x < 12; ++x) {
      std::uint16_t* p = &third.samples[(std::size_t(y) * third.width + x) * third.channels()];
      // With an alpha channel the last sample is set to 0; without one, the value 1 is the colour
      // key or the transparent palette entry that gif_options declares. A case with neither keeps
      // its pixels.
      if (c.color_type & PNG_COLOR_MASK_ALPHA) p[third.channels() - 1] = 0;
      else if (c.transparent) for (int s = 0; s < third.channels(); ++s) p[s] = 1;
    }
  return frames;
}

png_options gif_options(const gif_case& c) {
  png_options options;
  if (!c.transparent) return options;
  // The closure runs after this function has returned, so it holds its own copy of the case.
  options.header_section = [c](png_structp png, png_infop info) {
    if (c.color_type == PNG_COLOR_TYPE_PALETTE) {
      png_byte alpha[2] = {255, 0};  // entry 1 fully transparent
      png_set_tRNS(png, info, alpha, 2, nullptr);
    } else {
      // The fields are index, red, green, blue and grey; with 1 in the last four, the same key
      // serves grey and RGB.
      png_color_16 colour{0, 1, 1, 1, 1};
      png_set_tRNS(png, info, nullptr, 0, &colour);
    }
  };
  return options;
}

class gif_preview : public preview_tool, public ::testing::WithParamInterface<gif_case> {};

TEST_P(gif_preview, shows_every_frame_exactly_as_browsers_composite_it) {
  const gif_case c = GetParam();
  const std::vector<image> pictures = gif_frames_of(c);
  const tool_result result = join_with(path("a.gif"), write_frames(pictures, gif_options(c)));
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  expect_gif_shows_strip(path("a.gif"), 13, pictures.size(), 4);

  const gif_shown shown = read_gif(path("a.gif"));
  // An unchanged frame is one pixel, unless the frame after clears its own.
  EXPECT_EQ(shown.regions[0].Width, 13);
  EXPECT_EQ(shown.regions[0].Height, 9);
  // Only an upper bound: frame 1's rectangle can grow from 5 x 4 when it has to be cleared before
  // the block in frame 2 turns transparent.
  EXPECT_LE(shown.regions[1].Width * shown.regions[1].Height, 13 * 9);

  const tool_result split = run_split({"-q", "--animation", path("b.GIF"), strip()});
  ASSERT_EQ(split.status, 0) << split.out << split.err;
  EXPECT_EQ(read_file(path("b.GIF")), read_file(path("a.gif")));
}

INSTANTIATE_TEST_SUITE_P(fitting, gif_preview, ::testing::ValuesIn(gif_cases),
                         [](const ::testing::TestParamInfo<gif_case>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(preview_tool, gif_of_a_mostly_still_animation_stores_the_changed_rectangles) {
  // Opaque grey has nothing to clear, so the disposals stay at "leave in place" and the rectangles
  // are as tight as an APNG's.
  const std::vector<image> pictures = mostly_still_frames(8, PNG_COLOR_TYPE_GRAY);
  const tool_result result = join_with(path("a.gif"), write_frames(pictures));
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const gif_shown shown = read_gif(path("a.gif"));
  ASSERT_EQ(shown.regions.size(), pictures.size());
  for (std::size_t k = 0; k < std::size(mostly_still_regions); ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    const expected_region& r = mostly_still_regions[k];
    EXPECT_EQ(shown.regions[k].Left, int(r.x));
    EXPECT_EQ(shown.regions[k].Top, int(r.y));
    EXPECT_EQ(shown.regions[k].Width, int(r.width));
    EXPECT_EQ(shown.regions[k].Height, int(r.height));
    EXPECT_EQ(shown.disposals[k], DISPOSE_DO_NOT);
  }
  expect_gif_shows_strip(path("a.gif"), 13, pictures.size(), 4);
}

TEST_F(preview_tool, gif_clears_where_a_pixel_turns_transparent) {
  // Frame 1 makes a pixel transparent that frame 0 showed: frame 0's
  // rectangle is cleared after it is shown, and frame 1 draws it all again.
  image a = pattern(6, 4, 8, PNG_COLOR_TYPE_RGB_ALPHA, 3);
  // The colours become multiples of 80 up to 240 and the alpha full, so that the one pixel changed
  // in `b` is the only transparent one.
  for (std::size_t i = 0; i < a.samples.size(); ++i)
    a.samples[i] = i % 4 == 3 ? 255 : std::uint16_t(a.samples[i] % 4 * 80);
  image b = a;
  // Row 1, column 2 of a picture six wide, four samples a pixel with the alpha last: index (6 + 2)
  // * 4 + 3 = 35.
  b.samples[(1 * 6 + 2) * 4 + 3] = 0;
  const tool_result result = join_with(path("a.gif"), write_frames({a, b, b, a}));
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const gif_shown shown = read_gif(path("a.gif"));
  ASSERT_EQ(shown.frames.size(), 4u);
  // Frame 0's clearing leaves an empty canvas, so frame 1 has to draw all 6 x 4 pixels. Frame 2
  // repeats it and needs one pixel; frame 3 fills only the hole at 2,1, which drawing alone can
  // do.
  EXPECT_EQ(shown.disposals[0], DISPOSE_BACKGROUND);
  EXPECT_EQ(shown.disposals[1], DISPOSE_DO_NOT);
  EXPECT_EQ(shown.regions[1].Width * shown.regions[1].Height, 6 * 4);
  EXPECT_EQ(shown.regions[2].Width * shown.regions[2].Height, 1);
  EXPECT_EQ(shown.regions[3].Left, 2);
  EXPECT_EQ(shown.regions[3].Top, 1);
  expect_gif_shows_strip(path("a.gif"), 6, 4, 4);
}

TEST_F(preview_tool, gif_delay_is_rounded_to_hundredths_with_a_note) {
  struct delay_case {
    const char* duration;
    int delay;
    const char* note;  // empty: none
  };
  // Halves round up: 85 ms is 8.5 hundredths and becomes 9, while 84 becomes 8. 3 ms would round
  // to 0 but is stored as 1. The line break at the end of the note for 84 shows that no remark
  // about browsers follows, as one does below 20 ms.
  const delay_case cases[] = {
      {"80", 8, ""},
      {"85", 9, "a GIF counts delays in hundredths of a second: each frame shows for 90 ms, not 85"},
      {"84", 8, "each frame shows for 80 ms, not 84\n"},
      {"20", 2, ""},
      {"10", 1, "browsers show GIF delays under 20 ms slower, most as 100 ms"},
      {"3", 1, "each frame shows for 10 ms, not 3; browsers show delays under 20 ms slower"},
  };
  const std::vector<std::string> frames = write_frames(mostly_still_frames(8, PNG_COLOR_TYPE_GRAY));
  for (const delay_case& c : cases) {
    SCOPED_TRACE(c.duration);
    const tool_result result = join_with(path("a.gif"), frames, c.duration);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    if (*c.note == '\0') {
      EXPECT_EQ(result.err, "");
    } else {
      // The search from the end, limited to position 0, tests that the message starts with the
      // tool's name and the preview's path.
      EXPECT_EQ(result.err.rfind("vostrel: \"" + path("a.gif") + "\": ", 0), 0u) << result.err;
      EXPECT_NE(result.err.find(c.note), std::string::npos) << result.err;
    }
    for (int delay : read_gif(path("a.gif")).delays) EXPECT_EQ(delay, c.delay);
  }
}

TEST_F(preview_tool, a_strip_of_one_frame_gives_animations_of_one_frame) {
  // The frame count stays the strip's: browsers show such an animation still.
  const std::vector<std::string> frames = write_frames({pattern(5, 3, 8, PNG_COLOR_TYPE_RGB, 4)});
  ASSERT_EQ(join_with(path("a.png"), frames, "80").status, 0);
  const apng shown = expect_apng_shows_strip(path("a.png"), 5, 1);
  ASSERT_EQ(shown.frames.size(), 1u);
  EXPECT_EQ(shown.frames[0].delay_num, 2u);
  EXPECT_EQ(shown.frames[0].delay_den, 25u);
  ASSERT_EQ(join_with(path("a.gif"), frames, "80").status, 0);
  expect_gif_shows_strip(path("a.gif"), 5, 1, 8);
}

TEST_F(preview_tool, gif_of_exactly_256_opaque_colours_fills_the_table_and_shows_them_all) {
  // Every colour in each frame, the second in another order: the last entry
  // of the table is used, and no colour lands on another's.
  image first{16, 16, 8, PNG_COLOR_TYPE_RGB, {}}, second = first;
  // i itself is the red sample, which makes the 256 colours distinct. 5 is odd, so i * 5 + 3
  // modulo 256 hits each number once, and the second frame is a reordering: it starts with 3, 8,
  // 13.
  for (int i = 0; i < 256; ++i) {
    for (int c : {i, (i * 7) & 255, 255 - i}) first.samples.push_back(std::uint16_t(c));
    const int j = (i * 5 + 3) & 255;
    for (int c : {j, (j * 7) & 255, 255 - j}) second.samples.push_back(std::uint16_t(c));
  }
  const tool_result result = join_with(path("a.gif"), write_frames({first, second}));
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  expect_gif_shows_strip(path("a.gif"), 16, 2, 4);
  EXPECT_EQ(read_gif(path("a.gif")).colour_count, 256);
}

// ---------------------------------------------------------------------------
// What a GIF cannot hold, refused before anything is written

struct refusal_case {
  const char* name;
  std::vector<image> frames;
  const char* cause;
};

std::vector<refusal_case> refusal_cases() {
  image many = pattern(20, 20, 8, PNG_COLOR_TYPE_RGB, 1);  // 400 pixels, nearly all distinct
  image partly = pattern(4, 4, 8, PNG_COLOR_TYPE_GRAY_ALPHA, 1);
  // In grey with alpha the odd samples are the alpha values, so `partly` becomes fully opaque and
  // the half transparent pixel appears only in the second frame.
  for (std::size_t i = 0; i < partly.samples.size(); ++i)
    partly.samples[i] = i % 2 == 1 ? 255 : partly.samples[i];
  image later = partly;
  // Index 17 is the alpha of the first pixel in row 2: two rows of four pixels, two samples each,
  // plus one.
  later.samples[2 * 4 * 2 + 1] = 128;  // one pixel half transparent
  std::vector<refusal_case> cases;
  cases.push_back({"sixteen_bits", {pattern(4, 4, 16, PNG_COLOR_TYPE_GRAY, 1)},
                   "has 16-bit samples; a GIF holds 8 bits at most"});
  cases.push_back({"partly_transparent", {partly, later},
                   "has partly transparent pixels; a GIF's are opaque or fully transparent"});
  // The two frames are the same, so a colour is counted once for the whole strip: 400, not 800.
  cases.push_back({"colours", {many, many}, "has 400 colours; a GIF holds 256 at most"});
  image more = pattern(60, 50, 8, PNG_COLOR_TYPE_RGB, 7);
  cases.push_back({"thousands", {more}, "has 3,000 colours; a GIF holds 256 at most"});
  // 256 colours fill the table: transparent pixels need an entry of their own.
  image full{16, 17, 8, PNG_COLOR_TYPE_RGB_ALPHA, {}};
  // Of the 272 pixels the first 256 are opaque and distinct, the last 16 have alpha 0. Their
  // colours repeat earlier ones and do not matter, so all 16 count as one, which gives 257.
  for (int i = 0; i < 16 * 17; ++i)
    for (int c : {i, i * 7, 255 - i, i < 256 ? 255 : 0}) full.samples.push_back(std::uint16_t(c & 255));
  cases.push_back({"transparent_too", {full},
                   "has 257 colours (transparent counting as one); a GIF holds 256 at most"});
  return cases;
}

TEST_F(preview_tool, gif_refusals_name_the_strip_and_the_first_cause_and_leave_nothing) {
  for (const refusal_case& c : refusal_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> frames = write_frames(c.frames);
    // Taken after the frames are written and before a strip exists, so the comparison after the
    // join also shows that the strip was held back.
    std::vector<std::string> before = listing();
    const tool_result result = join_with(path("a.gif"), frames);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(last_line(result.out), "\"" + strip() + "\" " + c.cause + ": write an APNG instead");
    EXPECT_EQ(listing(), before);

    // From a strip, the same; no frame is written either.
    ASSERT_EQ(run_tool(strip_command("40", frames, strip())).status, 0);
    before = listing();
    const tool_result split = run_split({"-q", "--animation", path("a.gif"), strip(), path("f-")});
    EXPECT_EQ(split.status, 1);
    EXPECT_EQ(split.out, "\"" + strip() + "\" " + c.cause + ": write an APNG instead\n");
    EXPECT_EQ(listing(), before);
    // Without this the next case would start with a strip in its listing, and a join that wrongly
    // left one would go unnoticed.
    std::remove(strip().c_str());
  }
}

// ---------------------------------------------------------------------------
// The command lines and the outputs' rules

TEST_F(preview_tool, a_preview_that_cannot_be_made_leaves_no_strip_and_the_old_files) {
  const std::vector<std::string> frames = write_frames(mostly_still_frames(8, PNG_COLOR_TYPE_RGB));
  // An older strip at the output path shows that a failing preview also keeps the new strip from
  // replacing it.
  write_file(strip(), bytes("old strip"));
  const tool_result result = join_with(path("no-such-folder/a.png"), frames);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(last_line(result.out), "fopen() failed");
  EXPECT_EQ(read_file(strip()), bytes("old strip"));
}

TEST_F(preview_tool, an_animation_at_the_strips_or_a_frames_path_is_refused_before_anything) {
  const std::vector<std::string> frames = write_frames(mostly_still_frames(8, PNG_COLOR_TYPE_RGB));
  write_file(strip(), bytes("old strip"));
  const std::vector<std::string> before = listing();
  struct refusal {
    std::string animation;
    std::vector<std::string> more;  // options before --animation
    std::string note;
  };
  // The same file under another spelling: the text of the two paths differs, so comparing them as
  // strings would let it through.
  const std::string same = folder_ + "/./strip.png";
  const refusal cases[] = {
      {same, {}, "is the output file \"" + strip() + "\""},
      {frames[2], {}, "is frame 2, \"" + frames[2] + "\""},
      {path("s.json"), {"--json", path("s.json")}, "is the side file \"" + path("s.json") + "\""},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.animation);
    const tool_result result = join_with(c.animation, frames, "40", c.more);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vostrel: the animation \"" + c.animation + "\" " + c.note +
                              ": nothing written\n");
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(read_file(strip()), bytes("old strip"));
  }

  ASSERT_EQ(run_tool(strip_command("40", frames, strip())).status, 0);
  const std::vector<std::string> made = listing();
  // f-03.png is the name split gives frame 3 under the prefix f-, so the clash must be worked out
  // from names it has yet to write.
  for (const std::string& animation : {path("f-03.png"), strip()}) {
    SCOPED_TRACE(animation);
    const tool_result split = run_split({"-q", "--animation", animation, strip(), path("f-")});
    EXPECT_EQ(split.status, 1);
    const std::string what = animation == strip() ? "the strip \"" + strip() + "\""
                                                  : "frame 3, \"" + animation + "\"";
    EXPECT_EQ(split.err, "vostrel-split: the animation \"" + animation + "\" is " + what +
                             ": nothing written\n");
    EXPECT_EQ(split.out, "");
    EXPECT_EQ(listing(), made);
  }
}

TEST_F(preview_tool, a_preview_in_its_frames_folder_is_no_frame_the_next_time) {
  const std::string folder = path("walk");
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  const std::vector<image> pictures = mostly_still_frames(8, PNG_COLOR_TYPE_RGB);
  for (std::size_t i = 0; i < pictures.size(); ++i)
    write_png(folder + "/walk_" + std::to_string(i) + ".png", pictures[i]);
  // The second run finds walk.png and strip.png from the first one among the frames. Taking either
  // for a frame would raise the count above 5.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const tool_result result = run_tool({"-q", "--animation", folder + "/walk.png", "-o",
                                         folder + "/strip.png", "40", folder});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const tool_result info = run_split({"--info", folder + "/strip.png"});
    EXPECT_NE(info.out.find("frame count: 5\n"), std::string::npos) << info.out;
  }
}

TEST_F(preview_tool, frames_and_their_animation_are_placed_all_or_nothing) {
  vostrel::set_run_messages("vostrel-split", false);
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "the animation refused" : "all placed");
    // Only frame 1 has an older file, so a rollback has to do two things: put this one back and
    // leave no new frames 0 and 2.
    write_file(path("f-01.png"), bytes("old frame"));
    bool placed = false;
    std::string out;
    {
      vostrel::output_series frames;
      frames.name(path("f-"), 2, ".png", 3);
      ASSERT_TRUE(frames.begin());
      for (std::uint32_t i = 0; i < 3; ++i) {
        // This object is gone by the end of its turn, while the files are put in place only later,
        // by the series.
        vostrel::pending_output frame;
        ASSERT_TRUE(frame.open(frames, i));
        std::fputs(("frame " + std::to_string(i)).c_str(), frame.stream());
        ASSERT_TRUE(frame.finish(false));
      }
      vostrel::pending_output animation;
      ASSERT_TRUE(animation.open(path("a.png").c_str()));
      std::fputs("animation", animation.stream());
      ASSERT_TRUE(animation.finish(false));
      // A folder that took the animation's place since it was opened.
      if (refused) {
        // A file cannot be renamed over a folder, so the animation fails at the last moment, after
        // opening and writing went well.
        ASSERT_EQ(mkdir(path("a.png").c_str(), 0777), 0);
      }
      vostrel::pending_output* also[] = {&animation};
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      placed = frames.place(also, 1);
      out = ::testing::internal::GetCapturedStdout();
      ::testing::internal::GetCapturedStderr();
    }
    // Checked after the block has closed, so that the outputs' destructors have run and a
    // temporary file left behind would show in the listing.
    EXPECT_EQ(placed, !refused);
    if (refused) {
      EXPECT_EQ(out, "rename() failed\n");
      EXPECT_EQ(listing(), (std::vector<std::string>{"a.png", "f-01.png"}));
      EXPECT_EQ(read_file(path("f-01.png")), bytes("old frame"));
      // The folder must go, or the next pass could not put its animation there.
      rmdir(path("a.png").c_str());
    } else {
      EXPECT_EQ(listing(),
                (std::vector<std::string>{"a.png", "f-00.png", "f-01.png", "f-02.png"}));
      EXPECT_EQ(read_file(path("f-01.png")), bytes("frame 1"));
      EXPECT_EQ(read_file(path("a.png")), bytes("animation"));
    }
  }
}

TEST_F(preview_tool, progress_names_the_preview_after_the_strip) {
  const std::vector<std::string> frames = write_frames(mostly_still_frames(8, PNG_COLOR_TYPE_RGB));
  // join_with always passes -q, which would silence the lines this test is about, so the command
  // is put together here.
  std::vector<std::string> args{"--animation", path("a.gif")};
  for (const std::string& a : strip_command("40", frames, strip())) args.push_back(a);
  const tool_result result = run_tool(args);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const std::string tail =
      "opening file \"" + strip() + "\"\nopening file \"" + path("a.gif") + "\"\n";
  // Without this guard the subtraction below would wrap around on a shorter output.
  ASSERT_GE(result.out.size(), tail.size());
  EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail);

  const tool_result split = run_split({"--animation", path("b.png"), strip(), path("f-")});
  ASSERT_EQ(split.status, 0) << split.out << split.err;
  EXPECT_EQ(split.out, "opening file \"" + strip() + "\"\n" +
                           "writing file 0, \"" + path("f-00.png") + "\"\n" +
                           "writing file 1, \"" + path("f-01.png") + "\"\n" +
                           "writing file 2, \"" + path("f-02.png") + "\"\n" +
                           "writing file 3, \"" + path("f-03.png") + "\"\n" +
                           "writing file 4, \"" + path("f-04.png") + "\"\n" +
                           "writing file \"" + path("b.png") + "\"\n");
  expect_apng_shows_strip(path("b.png"), 13, 5);
}

TEST_F(preview_tool, split_needs_a_prefix_only_without_an_animation) {
  const std::vector<std::string> frames = write_frames(mostly_still_frames(8, PNG_COLOR_TYPE_RGB));
  ASSERT_EQ(run_tool(strip_command("40", frames, strip())).status, 0);
  const std::vector<std::string> before = listing();
  // With neither a prefix nor an animation there is nothing to make, so the run prints text that
  // opens with its name and version, and exits with 1.
  const tool_result alone = run_split({strip()});
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(alone.out.rfind("vostrel-split 0.2.0\n", 0), 0u) << alone.out;
  EXPECT_EQ(listing(), before);

  const tool_result preview = run_split({"-q", "--animation", path("a.png"), strip()});
  ASSERT_EQ(preview.status, 0) << preview.out << preview.err;
  std::vector<std::string> expected = before;
  expected.push_back("a.png");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listing(), expected);

  const tool_result missing = run_split({"-q", "--animation"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "option \"--animation\" needs a file\n");
}

TEST_F(preview_tool, the_gif_suffix_is_known_in_any_case_and_anything_else_is_an_apng) {
  const std::vector<std::string> frames = write_frames(mostly_still_frames(8, PNG_COLOR_TYPE_GRAY));
  // The suffix counts only at the very end and with its dot: f.gif.png and the bare name gif both
  // have to come out as an APNG.
  for (const char* name : {"a.gif", "b.GIF", "c.Gif", "d.png", "e.apng", "f.gif.png", "gif"}) {
    SCOPED_TRACE(name);
    const tool_result result = join_with(path(name), frames);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const std::vector<unsigned char> data = read_file(path(name));
    const std::string lower = [&] {
      std::string n(name);
      // The cast matters because tolower is undefined for a negative char.
      for (char& ch : n) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      return n;
    }();
    const bool gif = lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".gif") == 0;
    ASSERT_GE(data.size(), 6u);
    // The file's first bytes decide: the six of a GIF signature or the first four of a PNG's. The
    // \x89 escape ends before the P, which is no hexadecimal digit.
    EXPECT_EQ(std::string(data.begin(), data.begin() + (gif ? 6 : 4)),
              gif ? "GIF89a" : "\x89PNG");
  }
}


// ---------------------------------------------------------------------------
// Round trips: a strip's preview joined again gives the strip back

struct round_trip_case {
  const char* name;
  int color_type;
  int bit_depth;
  bool transparent;  // a tRNS: a colour key, or palette entries transparent and half so
  enum { plain, suggested_palette, every_chunk } extra = plain;
};

const round_trip_case round_trip_cases[] = {
    {"grey1", PNG_COLOR_TYPE_GRAY, 1, false},
    {"grey2", PNG_COLOR_TYPE_GRAY, 2, false},
    {"grey4", PNG_COLOR_TYPE_GRAY, 4, false},
    {"grey8", PNG_COLOR_TYPE_GRAY, 8, false},
    {"grey16", PNG_COLOR_TYPE_GRAY, 16, false},
    {"grey1_trns", PNG_COLOR_TYPE_GRAY, 1, true},
    {"grey4_trns", PNG_COLOR_TYPE_GRAY, 4, true},
    {"grey8_trns", PNG_COLOR_TYPE_GRAY, 8, true},
    {"grey16_trns", PNG_COLOR_TYPE_GRAY, 16, true},
    {"grey_alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false},
    {"grey_alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false},
    {"rgb8", PNG_COLOR_TYPE_RGB, 8, false},
    {"rgb16", PNG_COLOR_TYPE_RGB, 16, false},
    {"rgb8_trns", PNG_COLOR_TYPE_RGB, 8, true},
    {"rgb16_trns", PNG_COLOR_TYPE_RGB, 16, true},
    {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false},
    {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false},
    {"rgb8_suggested_palette", PNG_COLOR_TYPE_RGB, 8, false, round_trip_case::suggested_palette},
    {"rgba16_suggested_palette", PNG_COLOR_TYPE_RGB_ALPHA, 16, false,
     round_trip_case::suggested_palette},
    // Colour chunks of every kind, a colour key no pixel has, a profile and trailing texts.
    {"rgb16_every_chunk", PNG_COLOR_TYPE_RGB, 16, false, round_trip_case::every_chunk},
    {"palette1", PNG_COLOR_TYPE_PALETTE, 1, false},
    {"palette2", PNG_COLOR_TYPE_PALETTE, 2, false},
    {"palette4", PNG_COLOR_TYPE_PALETTE, 4, false},
    {"palette8", PNG_COLOR_TYPE_PALETTE, 8, false},
    {"palette2_trns", PNG_COLOR_TYPE_PALETTE, 2, true},
    {"palette8_trns", PNG_COLOR_TYPE_PALETTE, 8, true},
};

// The colour key of a grey or RGB case: the value 1 in every sample.
const std::uint16_t round_trip_key = 1;

// The mostly still frames, with pixels at the colour key in frame 0 and a
// block that turns transparent in frame 2 and back in frame 4.
std::vector<image> round_trip_frames(const round_trip_case& c) {
  std::vector<image> frames = mostly_still_frames(c.bit_depth, c.color_type);
  // Indexed frames have no colour key: their transparency comes from the alpha list in
  // round_trip_options.
  if (!c.transparent || c.color_type == PNG_COLOR_TYPE_PALETTE) return frames;
  const auto key = [](image& frame, png_uint_32 x, png_uint_32 y) {
    for (int s = 0; s < frame.channels(); ++s)
      frame.samples[(std::size_t(y) * frame.width + x) * frame.channels() + s] = round_trip_key;
  };
  // These two are set in frame 0 only. The later frames were copied before, so frame 1 shows the
  // pattern's values there again.
  key(frames[0], 0, 0);
  key(frames[0], 7, 3);
  // Frames 2 and 3 both get the block, so it stays through an otherwise small change; frame 4
  // comes from the other pattern and replaces it.
  for (image* frame : {&frames[2], &frames[3]})
    for (png_uint_32 y = 5; y < 8; ++y)
      for (png_uint_32 x = 8; x < 12; ++x) key(*frame, x, y);
  return frames;
}

// Colour chunks and a text, so that the header section is more than the format.
png_options round_trip_options(const round_trip_case& c) {
  png_options options;
  options.header_section = [c](png_structp png, png_infop info) {
    png_set_gAMA_fixed(png, info, 45455);
    png_set_cHRM_fixed(png, info, 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000);
    png_set_pHYs(png, info, 2835, 3780, PNG_RESOLUTION_METER);
    add_text(png, info, "Title", "walk cycle");
    // In an RGB image a PLTE is only a suggestion to viewers that no pixel refers to, but as a
    // header chunk it has to survive both joins.
    if (c.extra == round_trip_case::suggested_palette) {
      const std::vector<png_color> palette = palette_of(5, 9);
      png_set_PLTE(png, info, palette.data(), int(palette.size()));
    }
    if (c.extra == round_trip_case::every_chunk) {
      add_colour_chunks(png, info);
      const std::vector<png_byte> profile = icc_profile("RGB ");
      png_set_iCCP(png, info, "profile", 0, profile.data(), png_uint_32(profile.size()));
    }
    if (!c.transparent) return;
    if (c.color_type == PNG_COLOR_TYPE_PALETTE) {
      png_byte alpha[3] = {255, 0, 128};
      png_set_tRNS(png, info, alpha, 3, nullptr);
    } else {
      png_color_16 colour{0, round_trip_key, round_trip_key, round_trip_key, round_trip_key};
      png_set_tRNS(png, info, nullptr, 0, &colour);
    }
  };
  if (c.extra == round_trip_case::every_chunk)
    options.trailer = [](png_structp png, png_infop info) {
      add_text(png, info, "Comment", "after the image data");
    };
  return options;
}

class round_trip : public preview_tool, public ::testing::WithParamInterface<round_trip_case> {
 protected:
  // Joins the animation alone, at its own delay, into `again`.
  void join_again(const std::string& animation, const std::string& again) {
    // The duration auto takes over the delay stored in the animation, which is what lets the tag
    // come out the same.
    const tool_result result = run_tool({"-q", "auto", animation, again});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
  }

  // The same pixels in the same format, and the same header section (the
  // tag too), byte for byte and in order. (Texts after the image data do not
  // travel in an animation.)
  void expect_same_strip(const std::string& again) {
    const image first = decode_png(strip()), second = decode_png(again);
    EXPECT_EQ(second.color_type, first.color_type);
    EXPECT_EQ(second.bit_depth, first.bit_depth);
    // The first strip is passed as a single frame, which turns the side-by-side check into a
    // comparison of the two whole pictures.
    EXPECT_TRUE(frames_side_by_side(second, {first}));
    // Here the tag takes part, unlike in expect_strip_header_section: its text must be rebuilt
    // from the animation, which does not carry it.
    const std::vector<chunk> expected = chunks_before_image_data(strip());
    const std::vector<chunk> actual = chunks_before_image_data(again);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
      EXPECT_EQ(actual[i].type, expected[i].type) << "chunk " << i;
      EXPECT_EQ(actual[i].data, expected[i].data) << actual[i].type;
    }
  }
};

TEST_P(round_trip, an_apng_preview_joins_into_the_strip_again) {
  const round_trip_case c = GetParam();
  const std::vector<image> pictures = round_trip_frames(c);
  const tool_result result = join_with(path("a.png"), write_frames(pictures, round_trip_options(c)));
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  keep_for_browser(strip(), path("a.png"), false);
  {
    SCOPED_TRACE("vostrel --animation");
    join_again(path("a.png"), path("again.png"));
    expect_same_strip(path("again.png"));
  }
  {
    SCOPED_TRACE("vostrel-split --animation");
    const tool_result split = run_split({"-q", "--animation", path("b.png"), strip()});
    ASSERT_EQ(split.status, 0) << split.out << split.err;
    join_again(path("b.png"), path("again-b.png"));
    expect_same_strip(path("again-b.png"));
  }
}

INSTANTIATE_TEST_SUITE_P(every, round_trip, ::testing::ValuesIn(round_trip_cases),
                         [](const ::testing::TestParamInfo<round_trip_case>& info) {
                           return std::string(info.param.name);
                         });

class gif_round_trip : public preview_tool, public ::testing::WithParamInterface<gif_case> {};

// A GIF keeps no format: the strip joined again holds the same colours,
// frame by frame, and the same tag.
TEST_P(gif_round_trip, a_gif_preview_joins_into_a_strip_of_the_same_frames) {
  const gif_case c = GetParam();
  const tool_result result =
      join_with(path("a.gif"), write_frames(gif_frames_of(c), gif_options(c)));
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const std::vector<rgba_image> expected = strip_frames_rgba(strip(), 13);
  const auto tag_of = [](const std::string& file) {
    for (const chunk& t : chunks_of_type(chunks_before_image_data(file), "tEXt"))
      if (t.data.size() > 7 && std::memcmp(t.data.data(), "format\0", 7) == 0) return t.data;
    return std::vector<unsigned char>{};
  };
  // Two strips without a tag would compare equal below, so the first is checked to have one.
  EXPECT_FALSE(tag_of(strip()).empty());
  for (const bool split : {false, true}) {
    SCOPED_TRACE(split ? "vostrel-split --animation" : "vostrel --animation");
    std::string animation = path("a.gif");
    if (split) {
      animation = path("b.gif");
      const tool_result made = run_split({"-q", "--animation", animation, strip()});
      ASSERT_EQ(made.status, 0) << made.out << made.err;
    }
    const tool_result again = run_tool({"-q", "auto", animation, path("again.png")});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    const std::vector<rgba_image> shown = strip_frames_rgba(path("again.png"), 13);
    ASSERT_EQ(shown.size(), expected.size());
    for (std::size_t k = 0; k < shown.size(); ++k)
      EXPECT_TRUE(shown[k] == expected[k]) << "frame " << k;
    EXPECT_EQ(tag_of(path("again.png")), tag_of(strip()));
  }
}

INSTANTIATE_TEST_SUITE_P(fitting, gif_round_trip, ::testing::ValuesIn(gif_cases),
                         [](const ::testing::TestParamInfo<gif_case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
