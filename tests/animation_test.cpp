// Animated PNGs and GIFs as frame sources: the frames a browser shows, the
// format, the timing options, and broken animations refused cleanly.
#include "support/png_fixture.h"
#include "support/run_checks.h"
#include "support/run_tool.h"
#include "support/strip_checks.h"

#include <gif_lib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

using namespace fixture;

namespace {

// ---- decoding and building animations for the tests -----------------------

// A PNG decoded to 8-bit RGBA by libpng's simplified reader.
struct rgba_image {
  // Both stay 0 when the header cannot be read, while a failure later, in the pixels, leaves the
  // size set and the pixels empty. The width alone therefore does not show that decoding worked;
  // check the size of pixels before indexing into it.
  png_uint_32 width = 0, height = 0;
  std::vector<unsigned char> pixels;
};

// Turns a PNG of whatever colour type and depth into four bytes a pixel, so a strip can be
// compared by what it shows, however it is stored. Palette strips and RGB strips of the same
// picture give the same bytes here. Tests about the stored format use decode_png and the chunk
// readers instead.
rgba_image decode_rgba(const std::string& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  rgba_image out;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return out;
  image.format = PNG_FORMAT_RGBA;
  out.width = image.width;
  out.height = image.height;
  // PNG_IMAGE_SIZE works from the format and the size in the structure, so the format must be set
  // to RGBA before this. A 3x1 image then takes 12 bytes.
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows packed without padding, from the top. Pixel (x, y) thus starts at
  // byte (y * width + x) * 4, which the tests below rely on when they index by hand.
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) out.pixels.clear();
  return out;
}

// PNG stores its integers with the highest byte first, whatever the machine's own order. The value
// 45455, which is 0xB18F, becomes 00 00 B1 8F.
std::vector<unsigned char> be32(std::uint32_t v) {
  return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
          static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

// Joins byte strings, so that a chunk's payload can be written as the sum of its fields in file
// order. The left side is taken by value and returned, which lets a chain of sums extend one
// growing vector.
std::vector<unsigned char> operator+(std::vector<unsigned char> a,
                                     const std::vector<unsigned char>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The 13 bytes of an IHDR: width at 0, height at 4, depth at 8, colour type at 9, then
// compression, filter and interlace methods, all 0 here. Tests that read byte 9 of a strip's IHDR
// are after the colour type.
std::vector<unsigned char> ihdr(std::uint32_t w, std::uint32_t h, int depth, int type) {
  return be32(w) + be32(h) +
         std::vector<unsigned char>{static_cast<unsigned char>(depth),
                                    static_cast<unsigned char>(type), 0, 0, 0};
}

// Raw rows (no filter bytes yet) deflated as PNG image data.
std::vector<unsigned char> image_data(const std::vector<unsigned char>& rows, std::size_t row_bytes) {
  // A PNG row starts with a byte naming its filter; 0 is none, so the raw bytes follow unchanged.
  // The size of rows must be a multiple of row_bytes, or the last copy would run past the end. Two
  // rows of 2 bytes become 6 bytes: 0 a b 0 c d.
  std::vector<unsigned char> filtered;
  for (std::size_t at = 0; at < rows.size(); at += row_bytes) {
    filtered.push_back(0);
    filtered.insert(filtered.end(), rows.begin() + at, rows.begin() + at + row_bytes);
  }
  // compressBound gives the largest size zlib may need. compress then replaces size with the
  // length it wrote, and the buffer is cut to that, since leftover bytes would otherwise end up in
  // the chunk.
  uLongf size = compressBound(filtered.size());
  std::vector<unsigned char> out(size);
  compress(out.data(), &size, filtered.data(), filtered.size());
  out.resize(size);
  return out;
}

// The tests fill this with braces, so the order of the members matters: x, y, w, h, delay
// numerator and denominator, dispose, blend, rows. Dispose is 0 to keep the canvas, 1 to clear the
// region, 2 to put back what was there; blend is 0 to replace pixels and 1 to draw over them. The
// default delay is 1/10 s, or 100 ms.
struct apng_frame {
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
  std::uint16_t delay_num = 1, delay_den = 10;
  unsigned char dispose = 0, blend = 0;
  std::vector<unsigned char> rows;  // raw, w pixels a row
};

// The fcTL payload puts the size before the offsets, unlike apng_frame. Its bytes are: sequence
// 0-3, width 4-7, height 8-11, x 12-15, y 16-19, delay 20-23, dispose 24, blend 25. The damage
// cases further down patch these offsets directly, for example byte 15 for the low byte of x, so a
// change of layout here breaks them.
std::vector<unsigned char> fctl(std::uint32_t sequence, const apng_frame& f) {
  return be32(sequence) + be32(f.w) + be32(f.h) + be32(f.x) + be32(f.y) +
         std::vector<unsigned char>{static_cast<unsigned char>(f.delay_num >> 8),
                                    static_cast<unsigned char>(f.delay_num),
                                    static_cast<unsigned char>(f.delay_den >> 8),
                                    static_cast<unsigned char>(f.delay_den), f.dispose, f.blend};
}

// An APNG's chunks: the first frame is the default image unless `hidden` is
// given, which then stands as the default image.
std::vector<chunk> apng_chunks(std::uint32_t w, std::uint32_t h, int depth, int type,
                               std::size_t pixel_bits, const std::vector<apng_frame>& frames,
                               const std::vector<chunk>& format_chunks = {},
                               const std::vector<unsigned char>* hidden = nullptr) {
  // The format chunks go in before acTL and the image data, because PLTE, tRNS, gAMA and their
  // like must precede the first IDAT. They are passed through unchecked, which lets tests put in
  // damaged or doubled ones.
  std::vector<chunk> chunks{{"IHDR", ihdr(w, h, depth, type)}};
  chunks.insert(chunks.end(), format_chunks.begin(), format_chunks.end());
  // The frame count is followed by the number of plays, where 0 means that the animation loops
  // without end.
  chunks.push_back({"acTL", be32(std::uint32_t(frames.size())) + be32(0)});
  // One counter serves both fcTL and fdAT, as APNG asks; IDAT carries no number. Three frames
  // without a hidden image give fcTL 0, IDAT, fcTL 1, fdAT 2, fcTL 3, fdAT 4.
  std::uint32_t sequence = 0;
  // Rows end on a byte boundary, so the bits are rounded up: 2 pixels of 4 bits take 1 byte, and 3
  // pixels of 1 bit take 1 byte as well. The width is the frame's own, not the canvas's, for a
  // frame that covers part of it.
  const auto row_bytes = [&](std::uint32_t width) { return (width * pixel_bits + 7) / 8; };
  // A default image without an fcTL before it is not part of the animation. The frames that follow
  // are then all stored as fdAT, the first one included.
  if (hidden != nullptr) chunks.push_back({"IDAT", image_data(*hidden, row_bytes(w))});
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const apng_frame& f = frames[i];
    chunks.push_back({"fcTL", fctl(sequence++, f)});
    const auto data = image_data(f.rows, row_bytes(f.w));
    // The first frame doubles as the image that plain PNG readers show, so its data goes in an
    // IDAT. An fdAT holds the same kind of data behind a sequence number of its own.
    if (i == 0 && hidden == nullptr) chunks.push_back({"IDAT", data});
    else chunks.push_back({"fdAT", be32(sequence++) + data});
  }
  chunks.push_back({"IEND", {}});
  return chunks;
}

// One frame for write_gif. With local_colours empty it uses the file's global table, and indices
// must hold width * height entries, as the writer takes the rows from it without checking its
// size.
struct gif_frame {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<GifByteType> indices;  // rows in display order
  std::vector<GifColorType> local_colours;
  int disposal = DISPOSAL_UNSPECIFIED;
  int transparent = NO_TRANSPARENT_COLOR;
  int delay = 10;  // hundredths
  bool interlaced = false;
  bool control = true;  // a graphic control block before the frame
};

// Writes a GIF with giflib: the rows of an interlaced frame go in pass order.
void write_gif(const std::string& path, int width, int height,
               const std::vector<GifColorType>& global_colours,
               const std::vector<gif_frame>& frames) {
  int error = 0;
  // The false lets giflib overwrite a file of that name, so a test can write the same path again
  // with other contents. The ASSERT below ends this helper alone, not the test that called it.
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  ASSERT_NE(gif, nullptr);
  // Asks for the GIF89a signature, which the graphic control blocks need. It has to be set before
  // the screen descriptor, as the signature is written ahead of it.
  EGifSetGifVersion(gif, true);
  auto colour_map = [](const std::vector<GifColorType>& colours) -> ColorMapObject* {
    if (colours.empty()) return nullptr;
    // GifMakeMapObject refuses a size that is no power of two, so the table is padded with black:
    // three colours become a table of four, and one colour a table of two. An index into the
    // padding shows black and is not past the table.
    int size = 2;
    while (size < int(colours.size())) size *= 2;
    std::vector<GifColorType> padded = colours;
    padded.resize(std::size_t(size), GifColorType{0, 0, 0});
    // giflib copies the colours into the new object, so the padded vector may go at the return.
    // The caller owns the object and frees it; null, for no colours, means that no table is
    // written.
    return GifMakeMapObject(size, padded.data());
  };
  ColorMapObject* global = colour_map(global_colours);
  // The last 0 is the background index, which is black in four_colours. A reader that cleared to
  // the background colour would leave opaque black where the tests below expect transparent
  // pixels.
  EGifPutScreenDesc(gif, width, height, 8, 0, global);
  for (const gif_frame& f : frames) {
    // The fields are the disposal mode, the user input flag, the delay in hundredths of a second
    // and the transparent index. giflib packs them into the 4 bytes of the extension.
    GraphicsControlBlock gcb{f.disposal, false, f.delay, f.transparent};
    GifByteType extension[4];
    const std::size_t length = EGifGCBToExtension(&gcb, extension);
    if (f.control) EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(length), extension);
    ColorMapObject* local = colour_map(f.local_colours);
    EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlaced, local);
    std::vector<int> order;
    if (f.interlaced) {
      // The four passes of GIF interlacing, by first row and step. A frame of 9 rows is stored as
      // 0, 8, then 4, then 2, 6, then 1, 3, 5, 7. giflib writes lines in the order it is given
      // them, so the reordering has to be done here.
      const int starts[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = starts[pass]; y < f.height; y += steps[pass]) order.push_back(y);
    } else {
      for (int y = 0; y < f.height; ++y) order.push_back(y);
    }
    for (int y : order)
      EGifPutLine(gif, const_cast<GifByteType*>(f.indices.data()) + y * f.width, f.width);
    GifFreeMapObject(local);
  }
  GifFreeMapObject(global);
  // Closing the file writes the trailer byte that ends a GIF. Until then the file is incomplete.
  EGifCloseFile(gif, &error);
}

gif_frame solid_gif_frame(int left, int top, int width, int height, GifByteType index) {
  gif_frame f;
  f.left = left;
  f.top = top;
  f.width = width;
  f.height = height;
  f.indices.assign(std::size_t(width * height), index);
  return f;
}

// Index 0 is black, 1 red, 2 green and 3 blue. The count matters too: four entries make a global
// table of 12 bytes after the 13 bytes of header and screen descriptor, and the tests that patch
// GIF bytes compute their offsets from that.
const std::vector<GifColorType> four_colours = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

std::string animations_dir() { return std::string(VOSTREL_TEST_DATA) + "/animations/"; }

// The tests that use join write to the same strip.png in the test's folder. A test that first
// makes a strip and then expects a refusal has to unlink it in between, since expect_refused takes
// a strip that is there as a failure.
class animation_sources : public scratch_test {
 protected:
  std::string strip() const { return path("strip.png"); }

  tool_result join(const std::vector<std::string>& options, const std::string& duration,
                   const std::vector<std::string>& frames) {
    // The command line is the options, the duration, the frames and last the output. The limit on
    // processor time turns an endless loop in the tool into a failed check, where the test run
    // would otherwise hang.
    std::vector<std::string> args = options;
    args.push_back(duration);
    args.insert(args.end(), frames.begin(), frames.end());
    args.push_back(strip());
    run_options limits;
    limits.cpu_seconds_limit = 60;
    return run_tool(args, limits);
  }

  // A refused run: status 1, the message, nothing written.
  void expect_refused(const tool_result& result, const std::string& message) {
    // A signal is checked apart from the status, so that a crash is not taken for a refusal. The
    // message must be the whole last line of the output, not just part of it.
    EXPECT_EQ(result.signal_number, 0);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_EQ(last_line(result.out), message) << result.out;
    EXPECT_FALSE(exists(strip()));
    // Looks for leftovers as well as the strip itself: a temporary output whose name contains
    // "strip" would show in the folder after a run that should have cleaned up.
    for (const std::string& name : listing())
      EXPECT_EQ(name.find("strip"), std::string::npos) << name;
  }
};

// ---- files other tools wrote -------------------------------------------------

TEST_F(animation_sources, pillow_files_join_into_the_frames_a_browser_shows) {
  // Each name stands for three files in the data folder: the animation, the strip of its frames as
  // ".expected.png", and its frames' delays in milliseconds as ".delays". A new fixture needs the
  // three of them.
  const char* const fixtures[] = {"gif-disposals.gif",        "gif-local-tables.gif",
                                  "gif-interlaced-still.gif", "gif-grown-screen.gif",
                                  "gif-zero-screen.gif",      "gif-disposal-4.gif",
                                  "gif-index-past-table.gif", "apng-blends.png",
                                  "apng-palette-hidden-default.png"};
  for (const char* name : fixtures) {
    SCOPED_TRACE(name);
    const std::string file = animations_dir() + name;
    const std::string base = file.substr(0, file.rfind('.'));
    std::vector<double> delays;
    std::ifstream delay_lines(base + ".delays");
    for (double d; delay_lines >> d;) delays.push_back(d);
    ASSERT_FALSE(delays.empty());

    const tool_result result = join({"-q"}, "40", {file});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const rgba_image expected = decode_rgba(base + ".expected.png");
    const rgba_image joined = decode_rgba(strip());
    ASSERT_EQ(joined.width, expected.width);
    ASSERT_EQ(joined.height, expected.height);
    EXPECT_TRUE(joined.pixels == expected.pixels);
    // The expected strip holds the frames side by side and there is one delay to a frame, so
    // dividing its width by the number of delays gives the frame width that the tag must name.
    const std::uint32_t frame_width = expected.width / std::uint32_t(delays.size());
    EXPECT_EQ(tag_text(strip()), "Quenstra 40 " + std::to_string(frame_width) + " " +
                                     std::to_string(delays.size()));

    // At 10 ms each frame shows round(delay / 10) times, at least once.
    std::size_t copies = 0;
    // Halves round up and a frame is shown at least once: 100 ms gives 10 copies, 25 ms gives 3,
    // and 4 ms, which rounds to 0, still gives 1.
    for (double d : delays) copies += std::max<std::size_t>(1, std::size_t(std::lround(d / 10)));
    ASSERT_EQ(join({"-q", "--timed"}, "10", {file}).status, 0);
    EXPECT_EQ(tag_text(strip()), "Quenstra 10 " + std::to_string(frame_width) + " " +
                                     std::to_string(copies));
  }
}

// ---- compositing -------------------------------------------------------------

std::vector<unsigned char> rgba16(std::initializer_list<std::uint16_t> samples) {
  // 16-bit PNG samples are stored high byte first: 1000, which is 0x03E8, becomes 03 E8.
  std::vector<unsigned char> out;
  for (std::uint16_t s : samples) {
    out.push_back(static_cast<unsigned char>(s >> 8));
    out.push_back(static_cast<unsigned char>(s));
  }
  return out;
}

TEST_F(animation_sources, apng_over_blends_in_integers_at_16_bits_and_disposes_each_way) {
  // 2x1 canvas. Frame 0: opaque red | half-transparent blue.
  // Frame 1: 40% green over both (blend OVER), then the canvas before it put back.
  // Frame 2: the right pixel (SOURCE), then its region cleared.
  // Frame 3: the left pixel (SOURCE).
  apng_frame f0{0, 0, 2, 1, 1, 10, 0, 0, rgba16({65535, 0, 0, 65535, 0, 0, 65535, 32768})};
  // The alpha 26214 is 0.4 of 65535. Dispose 2 makes this frame vanish again before frame 2, so
  // frame 2 must show frame 0's left pixel without a trace of green.
  apng_frame f1{0, 0, 2, 1, 1, 10, 2, 1,
                rgba16({0, 65535, 0, 26214, 0, 65535, 0, 26214})};
  apng_frame f2{1, 0, 1, 1, 1, 10, 1, 0, rgba16({1000, 2000, 3000, 4000})};
  apng_frame f3{0, 0, 1, 1, 1, 10, 0, 0, rgba16({5, 6, 7, 8})};
  write_file(path("a.png"), assemble_png(apng_chunks(2, 1, 16, PNG_COLOR_TYPE_RGB_ALPHA, 64,
                                                     {f0, f1, f2, f3})));
  ASSERT_EQ(join({"-q"}, "100", {path("a.png")}).status, 0);
  const image strip_image = decode_png(strip());
  ASSERT_EQ(strip_image.color_type, PNG_COLOR_TYPE_RGB_ALPHA);
  ASSERT_EQ(strip_image.bit_depth, 16);
  // OVER: u = af*M, v = (M-af)*ab, alpha = (u+v)/M, colour = (cf*u + cb*v)/(u+v), rounded.
  const auto over = [](std::vector<std::uint64_t> f, std::vector<std::uint64_t> b) {
    // Products such as f[i] * u reach 65535 cubed, about 2.8e14, so 64 bits are needed. The total
    // w must not be 0; the foreground alpha of 26214 ensures that here. Adding half the divisor
    // before dividing rounds to the nearest value.
    const std::uint64_t M = 65535, u = f[3] * M, v = (M - f[3]) * b[3], w = u + v;
    std::vector<std::uint16_t> out;
    for (int i = 0; i < 3; ++i) out.push_back(std::uint16_t((f[i] * u + b[i] * v + w / 2) / w));
    out.push_back(std::uint16_t((w + M / 2) / M));
    return out;
  };
  // Two pixels for each of four frames, from left to right. The last one is transparent because
  // frame 2 cleared its region, the right pixel, after it was shown, and frame 3 draws the left
  // pixel alone.
  const std::vector<std::vector<std::uint16_t>> expected = {
      {65535, 0, 0, 65535}, {0, 0, 65535, 32768},
      over({0, 65535, 0, 26214}, {65535, 0, 0, 65535}),
      over({0, 65535, 0, 26214}, {0, 0, 65535, 32768}),
      // Frame 0's canvas again, under frame 2.
      {65535, 0, 0, 65535}, {1000, 2000, 3000, 4000},
      {5, 6, 7, 8}, {0, 0, 0, 0}};
  // Checks the formula itself against numbers worked by hand: green at 0.4 over opaque red leaves
  // red 65535 - 26214 = 39321 and green 26214, with full alpha. Without this a mistake in the
  // helper could hide behind the same mistake in the tool.
  ASSERT_EQ(expected[2], (std::vector<std::uint16_t>{39321, 26214, 0, 65535}));
  for (png_uint_32 x = 0; x < 8; ++x)
    EXPECT_EQ(strip_image.pixel(x, 0), expected[x]) << "pixel " << x;
}

TEST_F(animation_sources, a_palette_apng_keeps_its_own_palette_and_depth) {
  const std::vector<png_color> palette = palette_of(5, 3);
  std::vector<unsigned char> plte;
  for (const png_color& c : palette) plte.insert(plte.end(), {c.red, c.green, c.blue});
  // 4-bit indices, two pixels a byte, 4x2 frames.
  apng_frame f0{0, 0, 4, 2, 1, 25, 0, 0, {0x01, 0x23, 0x40, 0x12}};
  // The byte 0x44 is two pixels of index 4, drawn at x 2 and 3 of row 1. The offset falls on a
  // byte boundary of the canvas: two 4-bit pixels come before it.
  apng_frame f1{2, 1, 2, 1, 1, 25, 0, 0, {0x44}};
  // The gAMA and PLTE are compared byte for byte in the strip later. No disposal clears anything
  // in this animation, so the frames need no colour beyond the palette and it can stay as it is.
  const std::vector<chunk> format = {{"gAMA", be32(45455)}, {"PLTE", plte}};
  write_file(path("p.png"),
             assemble_png(apng_chunks(4, 2, 4, PNG_COLOR_TYPE_PALETTE, 4, {f0, f1}, format)));
  // Pixel by pixel: 4 per row, half a byte each.
  ASSERT_EQ(join({"-q"}, "auto", {path("p.png")}).status, 0);
  // A delay of 1/25 s is 40 ms for both frames, which auto takes as the strip's duration.
  EXPECT_EQ(tag_text(strip()), "Quenstra 40 4 2");
  const image strip_image = decode_png(strip());
  EXPECT_EQ(strip_image.color_type, PNG_COLOR_TYPE_PALETTE);
  EXPECT_EQ(strip_image.bit_depth, 4);
  const auto header = chunks_before_image_data(strip());
  EXPECT_EQ(chunks_of_type(header, "PLTE").at(0).data, plte);
  EXPECT_EQ(chunks_of_type(header, "gAMA").at(0).data, be32(45455));
  // The strip is a still image. An acTL or fcTL carried over from the source would make readers
  // take it for an animation.
  EXPECT_TRUE(chunks_of_type(header, "acTL").empty());
  EXPECT_TRUE(chunks_of_type(header, "fcTL").empty());
  // Row 0 is the same in both frames. In row 1 frame 0 has 4 0 1 2, and frame 1 replaces its last
  // two pixels: 4 0 4 4.
  const std::vector<int> rows[2] = {{0, 1, 2, 3, 0, 1, 2, 3}, {4, 0, 1, 2, 4, 0, 4, 4}};
  for (png_uint_32 y = 0; y < 2; ++y)
    for (png_uint_32 x = 0; x < 8; ++x) EXPECT_EQ(strip_image.sample(x, y, 0), rows[y][x]);
}

TEST_F(animation_sources, a_grey_apng_keeps_its_colour_key_where_it_holds_the_transparency) {
  // 3x1 grey frames, value 7 transparent. Frame 1 makes the middle pixel transparent.
  const std::vector<chunk> key = {{"tRNS", {0, 7}}};
  apng_frame f0{0, 0, 3, 1, 1, 25, 0, 0, {7, 20, 30}};
  apng_frame f1{1, 0, 1, 1, 1, 25, 0, 0, {7}};
  write_file(path("k.png"), assemble_png(apng_chunks(3, 1, 8, PNG_COLOR_TYPE_GRAY, 8, {f0, f1}, key)));
  ASSERT_EQ(join({"-q"}, "auto", {path("k.png")}).status, 0);
  const image kept = decode_png(strip());
  EXPECT_EQ(kept.color_type, PNG_COLOR_TYPE_GRAY);
  EXPECT_EQ(kept.bit_depth, 8);
  // Frame 1 replaces the middle pixel, 20, with the key's value. Blend 0 copies the 7 although it
  // is transparent; drawn over the canvas, it would have left the 20.
  EXPECT_EQ(kept.samples, (std::vector<std::uint16_t>{7, 20, 30, 7, 7, 30}));
  const auto transparency = chunks_of_type(chunks_before_image_data(strip()), "tRNS");
  ASSERT_EQ(transparency.size(), 1u);
  EXPECT_EQ(transparency[0].data, key[0].data);

  // Frame 0 opaque, its region cleared after it shows: transparent black,
  // which the key cannot stand for, so the strip takes alpha.
  f0.rows = {20, 30, 40};
  // Frame 0 covers the canvas, so this clears all three pixels before frame 1 draws its 50 in the
  // middle. The result is clear, 50, clear.
  f0.dispose = 1;
  f1.rows = {50};
  write_file(path("k.png"), assemble_png(apng_chunks(3, 1, 8, PNG_COLOR_TYPE_GRAY, 8, {f0, f1}, key)));
  ASSERT_EQ(join({"-q"}, "auto", {path("k.png")}).status, 0);
  // The strip may have no tRNS or one that suits another format, so the check is just that the old
  // key is gone. What the pixels show is compared afterwards through decode_rgba, whatever the
  // format.
  for (const chunk& c : chunks_of_type(chunks_before_image_data(strip()), "tRNS")) {
    EXPECT_NE(c.data, key[0].data);
  }
  const rgba_image shown = decode_rgba(strip());
  ASSERT_EQ(shown.pixels.size(), 6u * 4);
  const int alphas[] = {255, 255, 255, 0, 255, 0};
  const int greys[] = {20, 30, 40, 0, 50, 0};
  for (int x = 0; x < 6; ++x) {
    EXPECT_EQ(shown.pixels[x * 4 + 3], alphas[x]) << "pixel " << x;
    // A fully transparent pixel shows no colour, so its grey value is not held to a number.
    if (alphas[x] != 0) {
      EXPECT_EQ(shown.pixels[x * 4], greys[x]) << "pixel " << x;
    }
  }

  // A key of the wrong size, or past the depth, which libpng ignores: no
  // transparency, and none in the strip.
  f0.dispose = 0;
  // The first key has one byte where grey needs two. The second is 1 * 256 + 7 = 263, more than
  // the 255 that 8-bit samples reach.
  for (const std::vector<unsigned char>& broken :
       {std::vector<unsigned char>{7}, std::vector<unsigned char>{1, 7}}) {
    write_file(path("k.png"), assemble_png(apng_chunks(3, 1, 8, PNG_COLOR_TYPE_GRAY, 8, {f0, f1},
                                                       {{"tRNS", broken}})));
    ASSERT_EQ(join({"-q"}, "auto", {path("k.png")}).status, 0);
    EXPECT_TRUE(chunks_of_type(chunks_before_image_data(strip()), "tRNS").empty());
    const image plain = decode_png(strip());
    EXPECT_EQ(plain.color_type, PNG_COLOR_TYPE_GRAY);
    EXPECT_EQ(plain.samples, (std::vector<std::uint16_t>{20, 30, 40, 20, 50, 40}));
  }

  // A second tRNS, which libpng ignores: the first key holds, and 20 stays opaque.
  write_file(path("k.png"), assemble_png(apng_chunks(3, 1, 8, PNG_COLOR_TYPE_GRAY, 8, {f0, f1},
                                                     {{"tRNS", {0, 7}}, {"tRNS", {0, 20}}})));
  ASSERT_EQ(join({"-q"}, "auto", {path("k.png")}).status, 0);
  // All six pixels must be opaque. If the second key were used, the 20 at the left of both frames
  // would turn transparent.
  const rgba_image opaque = decode_rgba(strip());
  ASSERT_EQ(opaque.pixels.size(), 6u * 4);
  for (int x = 0; x < 6; ++x) EXPECT_EQ(opaque.pixels[x * 4 + 3], 255) << "pixel " << x;
}

TEST_F(animation_sources, gif_disposals_clear_to_transparent_and_restore) {
  // 3x1 screen with a background colour that must not show.
  std::vector<gif_frame> frames;
  // The screen is three pixels in a row, and the frames test one disposal after another. What a
  // frame leaves behind shows in the frame after it, so the last one draws nothing and just
  // reveals what the restore did.
  frames.push_back(solid_gif_frame(0, 0, 3, 1, 1));  // red everywhere, kept
  frames.back().disposal = DISPOSE_DO_NOT;
  frames.push_back(solid_gif_frame(1, 0, 1, 1, 2));  // green in the middle, then cleared
  frames.back().disposal = DISPOSE_BACKGROUND;
  frames.push_back(solid_gif_frame(2, 0, 1, 1, 3));  // blue on the right, then restored
  frames.back().disposal = DISPOSE_PREVIOUS;
  frames.push_back(solid_gif_frame(0, 0, 2, 1, 0));  // all transparent index: nothing drawn
  frames.back().transparent = 0;
  write_gif(path("d.gif"), 3, 1, four_colours, frames);
  ASSERT_EQ(join({"-q"}, "100", {path("d.gif")}).status, 0);
  const rgba_image joined = decode_rgba(strip());
  const std::vector<unsigned char> expected = {
      255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255,  // frame 0
      255, 0, 0, 255, 0, 255, 0, 255, 255, 0, 0, 255,  // frame 1
      255, 0, 0, 255, 0, 0, 0, 0,     0, 0, 255, 255,  // frame 2: the middle cleared
      255, 0, 0, 255, 0, 0, 0, 0,     255, 0, 0, 255,  // frame 3: the right restored
  };
  EXPECT_EQ(joined.pixels, expected);
}

TEST_F(animation_sources, interlaced_gif_frames_with_local_tables_and_offsets) {
  // The frame covers columns 1-2 and rows 2-10 of a 4x12 screen. Nine rows reach all four
  // interlace passes, and neighbouring rows differ because the indices repeat after three, so a
  // wrong row order shows.
  gif_frame f;
  f.left = 1;
  f.top = 2;
  f.width = 2;
  f.height = 9;
  f.interlaced = true;
  f.local_colours = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
  for (int y = 0; y < 9; ++y) f.indices.insert(f.indices.end(), {GifByteType(y % 3), GifByteType((y + 1) % 3)});
  write_gif(path("i.gif"), 4, 12, four_colours, {solid_gif_frame(0, 0, 4, 12, 3), f});
  ASSERT_EQ(join({"-q"}, "100", {path("i.gif")}).status, 0);
  const rgba_image joined = decode_rgba(strip());
  ASSERT_EQ(joined.width, 8u);
  const auto pixel = [&](int x, int y) {
    // The strip is 8 pixels wide, two frames of 4. The loop below adds 4 to x to look at the
    // second frame.
    const unsigned char* p = &joined.pixels[std::size_t(y * 8 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 4; ++x) {
      std::vector<int> want = {0, 0, 255, 255};
      if (x >= 1 && x <= 2 && y >= 2 && y <= 10) {
        // Goes back from screen to frame coordinates. Screen pixel (2, 3) is frame pixel (1, 1),
        // entry 1 * 2 + 1 = 3 of the indices, whose value is (1 + 1) % 3 = 2: the colour 70, 80,
        // 90.
        const int index = f.indices[std::size_t((y - 2) * 2 + (x - 1))];
        const GifColorType& c = f.local_colours[std::size_t(index)];
        want = {c.Red, c.Green, c.Blue, 255};
      }
      EXPECT_EQ(pixel(4 + x, y), want) << x << "," << y;
    }
}

TEST_F(animation_sources, gif_frames_off_the_logical_screen_show_only_their_part_on_it) {
  // The screen is 2x2. The second frame starts at x 5, past its right edge, and the third is 4x4
  // from (1, 1), of which one pixel is on the screen.
  std::vector<gif_frame> frames = {solid_gif_frame(0, 0, 2, 2, 1), solid_gif_frame(5, 0, 2, 2, 2),
                                   solid_gif_frame(1, 1, 4, 4, 3)};
  frames[1].disposal = DISPOSE_PREVIOUS;  // wholly off the screen: nothing to keep or put back
  frames[2].disposal = DISPOSE_BACKGROUND;
  write_gif(path("off.gif"), 2, 2, four_colours, frames);
  ASSERT_EQ(join({"-q"}, "100", {path("off.gif")}).status, 0);
  const rgba_image joined = decode_rgba(strip());
  const std::vector<unsigned char> red = {255, 0, 0, 255}, blue = {0, 0, 255, 255};
  ASSERT_EQ(joined.width, 6u);
  for (std::size_t i = 0; i < 12; ++i) {
    const std::size_t x = i % 6, y = i / 6;
    // Frames 0 and 1 are wholly red. In frame 2, which takes columns 4-5 of the strip, its pixel
    // (1, 1) is strip pixel (5, 1).
    const std::vector<unsigned char>& want = (x == 5 && y == 1) ? blue : red;
    EXPECT_EQ(std::vector<unsigned char>(joined.pixels.begin() + std::ptrdiff_t(4 * i),
                                         joined.pixels.begin() + std::ptrdiff_t(4 * i + 4)),
              want)
        << x << "," << y;
  }
}

// The GIF's bytes with its logical screen's size set to `width` x `height`,
// which giflib would not write.
void set_logical_screen(const std::string& file, int width, int height) {
  // The screen's width and height follow the 6-byte signature, with the low byte first, the
  // reverse of PNG's order.
  std::vector<unsigned char> bytes = read_file(file);
  bytes[6] = static_cast<unsigned char>(width);
  bytes[7] = static_cast<unsigned char>(width >> 8);
  bytes[8] = static_cast<unsigned char>(height);
  bytes[9] = static_cast<unsigned char>(height >> 8);
  write_file(file, bytes);
}

// The GIF's global colour table of four entries cut to two: its frames'
// indices 2 and 3 then lie past the table.
void cut_global_table_to_two(const std::string& file) {
  std::vector<unsigned char> bytes = read_file(file);
  // Bit 7 says that there is a global table, and the low three bits hold n for a table of 2^(n+1)
  // entries: 1 means 4. The check stops the edit below from cutting into other bytes if the file
  // is laid out differently.
  ASSERT_EQ(bytes[10] & 0x87, 0x81);
  // With the low bits cleared, n is 0 and the table has 2 entries. Entries 2 and 3, the 6 bytes
  // from 19 to 24, must then go as well, or a reader would take them for the start of the next
  // block.
  bytes[10] = static_cast<unsigned char>(bytes[10] & ~0x07);
  bytes.erase(bytes.begin() + 13 + 6, bytes.begin() + 13 + 12);
  write_file(file, bytes);
}

TEST_F(animation_sources, gifs_are_composited_as_chromium_composites_them) {
  using pixels = std::vector<unsigned char>;
  const pixels clear = {0, 0, 0, 0}, red = {255, 0, 0, 255}, green = {0, 255, 0, 255},
               blue = {0, 0, 255, 255}, black = {0, 0, 0, 255};
  const auto row = [](std::initializer_list<pixels> parts) {
    pixels out;
    for (const pixels& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The number of frames is not stored: it follows from expected, as bytes / 4 / (width * height).
  // For the first case that is 24 / 4 / 3 = 2.
  struct compositing_case {
    const char* name;
    std::function<void(const std::string&)> write;
    png_uint_32 width, height;  // of a frame
    pixels expected;            // the strip's RGBA, row by row
  };
  const compositing_case cases[] = {
      {"a first frame past the logical screen grows the canvas to hold it",
       [&](const std::string& file) {
         // The first frame ends at column 1 + 2 = 3, which becomes the canvas width although the
         // patched screen says 1. The second frame has four columns, 2 2 3 3, and loses its last
         // one: green, green, blue.
         std::vector<gif_frame> frames = {solid_gif_frame(1, 0, 2, 1, 1),
                                          solid_gif_frame(0, 0, 4, 1, 2)};
         frames[1].indices = {2, 2, 3, 3};
         write_gif(file, 3, 1, four_colours, frames);
         set_logical_screen(file, 1, 1);
       },
       3, 1,  // the later frame clipped to it
       row({clear, red, red, green, green, blue})},
      {"a 0x0 logical screen takes the first frame's size and offsets",
       [&](const std::string& file) {
         // The 1x1 frame at (1, 1) needs a canvas of 2x2, its offset plus its size. Its red pixel
         // lands at the bottom right, and the second frame leaves it as it is.
         std::vector<gif_frame> frames = {solid_gif_frame(1, 1, 1, 1, 1),
                                          solid_gif_frame(0, 0, 2, 2, 3)};
         frames[1].transparent = 3;  // draws nothing
         write_gif(file, 2, 2, four_colours, frames);
         set_logical_screen(file, 0, 0);
       },
       2, 2,
       row({clear, clear, clear, clear, clear, red, clear, red})},
      {"disposal 4 puts back the canvas as 3 does",
       [&](const std::string& file) {
         // Green covers the right pixel in frame 1 and is taken back before frame 2 draws blue on
         // the left. The right pixel is therefore red again in frame 2; had the disposal been
         // ignored, it would be green.
         std::vector<gif_frame> frames = {solid_gif_frame(0, 0, 2, 1, 1),
                                          solid_gif_frame(1, 0, 1, 1, 2),
                                          solid_gif_frame(0, 0, 1, 1, 3)};
         frames[1].disposal = 4;
         write_gif(file, 2, 1, four_colours, frames);
       },
       2, 1,
       row({red, red, red, green, blue, red})},
      {"an index past the colour table is opaque black; the transparent one shows nothing",
       [&](const std::string& file) {
         // After the cut the table holds black and red. In frame 1, index 2 lies past it and gives
         // black; index 3 lies past it too, but is the transparent one, so the red below stays;
         // index 1 is red.
         std::vector<gif_frame> frames = {solid_gif_frame(0, 0, 3, 1, 1),
                                          solid_gif_frame(0, 0, 3, 1, 2)};
         frames[1].indices = {2, 3, 1};
         frames[1].transparent = 3;
         write_gif(file, 3, 1, four_colours, frames);
         cut_global_table_to_two(file);
       },
       3, 1,
       row({red, red, red, black, red, red})},
  };
  for (const compositing_case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write(path("c.gif"));
    const tool_result result = join({"-q"}, "100", {path("c.gif")});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // After a failed run strip.png may still be the one from the case before, and comparing it
    // would add misleading failures.
    if (result.status != 0) continue;
    const rgba_image joined = decode_rgba(strip());
    EXPECT_EQ(tag_text(strip()), "Quenstra 100 " + std::to_string(c.width) + " " +
                                     std::to_string(c.expected.size() / 4 / (c.width * c.height)));
    EXPECT_EQ(joined.height, c.height);
    EXPECT_EQ(joined.pixels, c.expected);
  }
}

TEST_F(animation_sources, an_apng_frame_0_that_disposes_to_previous_clears_to_transparent) {
  // Frame 0 covers the 2x1 canvas in red and would put back what stood before
  // it: as the first frame that is the empty canvas, as for dispose BACKGROUND.
  apng_frame f0{0, 0, 2, 1, 1, 10, 2, 0, {255, 0, 0, 255, 255, 0, 0, 255}};
  // Draws the right pixel alone, so that the left one shows what frame 0's disposal left behind.
  apng_frame f1{1, 0, 1, 1, 1, 10, 0, 0, {0, 255, 0, 255}};
  write_file(path("p.png"),
             assemble_png(apng_chunks(2, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, 32, {f0, f1}, {},
                                      nullptr)));
  ASSERT_EQ(join({"-q"}, "100", {path("p.png")}).status, 0);
  const std::vector<unsigned char> expected = {255, 0, 0, 255, 255, 0, 0, 255,  // frame 0
                                               0, 0, 0, 0, 0, 255, 0, 255};     // frame 1
  EXPECT_EQ(decode_rgba(strip()).pixels, expected);
}

TEST_F(animation_sources, a_gif_frame_without_a_graphic_control_block_has_no_delay) {
  // Frame 0 holds 500 ms; frame 1 has no control block: its delay is 0, not
  // frame 0's (nor does it take frame 0's transparent index).
  std::vector<gif_frame> frames = {solid_gif_frame(0, 0, 1, 1, 1), solid_gif_frame(0, 0, 1, 1, 2)};
  // Delays are in hundredths, so 50 is 500 ms. The transparent index 2 does nothing in frame 0,
  // which is drawn with index 1, but would make frame 1 invisible if it were carried over.
  frames[0].delay = 50;
  frames[0].transparent = 2;
  frames[1].control = false;
  write_gif(path("n.gif"), 1, 1, four_colours, frames);
  ASSERT_EQ(join({"-q", "--timed"}, "100", {path("n.gif")}).status, 0);
  EXPECT_EQ(tag_text(strip()), "Quenstra 100 1 6");  // 5 copies of frame 0, frame 1 once
  const rgba_image joined = decode_rgba(strip());
  ASSERT_EQ(joined.pixels.size(), 6u * 4);
  EXPECT_EQ(std::vector<unsigned char>(joined.pixels.end() - 4, joined.pixels.end()),
            (std::vector<unsigned char>{0, 255, 0, 255}));
  // 500 ms and 0 ms are not one delay, so auto must refuse, and its message has to list frame 1
  // under 0 ms.
  const tool_result refused = join({"-q"}, "auto", {path("n.gif")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("0 ms: frame 1"), std::string::npos) << refused.out;
}

// ---- format, sizes, names -------------------------------------------------------

TEST_F(animation_sources, a_gif_of_two_colours_gives_a_one_bit_palette_strip) {
  // The global table has four entries, but the frames draw just red and green. The strip's palette
  // holds those two, in the order in which they are first seen, and one bit is enough to index
  // them.
  write_gif(path("g.gif"), 2, 2, four_colours,
            {solid_gif_frame(0, 0, 2, 2, 1), solid_gif_frame(0, 0, 1, 1, 2)});
  const tool_result result = join({"-q"}, "50", {path("g.gif")});
  ASSERT_EQ(result.status, 0) << result.out;
  const image strip_image = decode_png(strip());
  EXPECT_EQ(strip_image.color_type, PNG_COLOR_TYPE_PALETTE);
  EXPECT_EQ(strip_image.bit_depth, 1);
  EXPECT_EQ(chunks_of_type(chunks_before_image_data(strip()), "PLTE").at(0).data,
            (std::vector<unsigned char>{255, 0, 0, 0, 255, 0}));
}

TEST_F(animation_sources, png_frames_and_animations_mix_when_their_sizes_agree) {
  image red(pattern(2, 2, 8, PNG_COLOR_TYPE_RGB, 1));
  write_png(path("f.png"), red);
  write_gif(path("g.gif"), 2, 2, four_colours, {solid_gif_frame(0, 0, 2, 2, 3)});
  // Runs without -q because the progress lines are checked: the number in them counts the inputs,
  // and the PNG given again is opened as file 2.
  const tool_result result = join({}, "50", {path("f.png"), path("g.gif"), path("f.png")});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("opening file 1, \"" + path("g.gif") + "\""), std::string::npos);
  EXPECT_NE(result.out.find("opening file 2, \"" + path("f.png") + "\""), std::string::npos);
  const image strip_image = decode_png(strip());
  EXPECT_EQ(strip_image.color_type, PNG_COLOR_TYPE_RGB);
  for (png_uint_32 y = 0; y < 2; ++y)
    for (png_uint_32 x = 0; x < 2; ++x) {
      // The strip is three frames of 2 pixels: the PNG at x 0, the GIF's blue at x 2 and the PNG
      // again at x 4.
      EXPECT_EQ(strip_image.pixel(x, y), red.pixel(x, y));
      EXPECT_EQ(strip_image.pixel(2 + x, y), (std::vector<std::uint16_t>{0, 0, 255}));
      EXPECT_EQ(strip_image.pixel(4 + x, y), red.pixel(x, y));
    }

  unlink(strip().c_str());
  // The sizes are tried in both orders because the message depends on which input differs from
  // frame 0: an animation "has frames of" a size, a still PNG "is" one.
  write_gif(path("big.gif"), 3, 2, four_colours, {solid_gif_frame(0, 0, 3, 2, 1)});
  expect_refused(join({"-q"}, "50", {path("f.png"), path("big.gif")}),
                 "\"" + path("big.gif") + "\" has frames of 3x2, frame 0 (\"" + path("f.png") +
                     "\") is 2x2");
  expect_refused(join({"-q"}, "50", {path("big.gif"), path("f.png")}),
                 "\"" + path("f.png") + "\" is 2x2, frame 0 (\"" + path("big.gif") +
                     "\") is 3x2");
}

TEST_F(animation_sources, a_stream_before_an_animation_is_read_once_converted) {
  image red(pattern(2, 2, 8, PNG_COLOR_TYPE_RGB, 1));
  write_png(path("f.png"), red);
  write_gif(path("g.gif"), 2, 2, four_colours, {solid_gif_frame(0, 0, 2, 2, 3)});
  run_options options;
  // The first frame comes through standard input, which cannot be opened a second time for its
  // pixels. The strip must come out right from a single reading, with --convert and without it.
  options.stdin_data = read_file(path("f.png"));
  for (const std::vector<std::string>& given : {std::vector<std::string>{},
                                                std::vector<std::string>{"--convert"}}) {
    std::vector<std::string> args = given;
    for (const std::string& arg : strip_command("50", {"/dev/stdin", path("g.gif")}, strip()))
      args.push_back(arg);
    const tool_result joined = run_tool(args, options);
    ASSERT_EQ(joined.status, 0) << joined.out << joined.err;
    const image strip_image = decode_png(strip());
    for (png_uint_32 y = 0; y < 2; ++y)
      for (png_uint_32 x = 0; x < 2; ++x) {
        EXPECT_EQ(strip_image.pixel(x, y), red.pixel(x, y));
        EXPECT_EQ(strip_image.pixel(2 + x, y), (std::vector<std::uint16_t>{0, 0, 255}));
      }
  }
}

TEST_F(animation_sources, the_side_file_names_frames_by_their_number_in_the_animation) {
  write_gif(path("g.gif"), 1, 1, four_colours,
            {solid_gif_frame(0, 0, 1, 1, 1), solid_gif_frame(0, 0, 1, 1, 2)});
  write_png(path("f.png"), pattern(1, 1, 8, PNG_COLOR_TYPE_RGB, 2));
  const std::string side = path("strip.json");
  ASSERT_EQ(join({"-q", "--json", side}, "50", {path("g.gif"), path("f.png")}).status, 0);
  std::ifstream in(side);
  // The ordered parser keeps the keys as they stand in the file. The default one sorts them, which
  // would put "f.png" before "g.gif#0" and hide the order of the frames.
  const nlohmann::ordered_json document = nlohmann::ordered_json::parse(in);
  std::vector<std::string> names;
  for (const auto& frame : document["frames"].items()) names.push_back(frame.key());
  EXPECT_EQ(names, (std::vector<std::string>{"g.gif#0", "g.gif#1", "f.png"}));
}

TEST_F(animation_sources, a_png_without_animation_control_stays_one_frame) {
  // An acTL after the image data does not make an animation.
  image picture = pattern(2, 2, 8, PNG_COLOR_TYPE_RGB, 4);
  write_png(path("f.png"), picture);
  auto chunks = read_chunks(path("f.png"));
  // Goes in just before IEND, so after the IDAT. It claims two frames, and the strip must still
  // have one.
  chunks.insert(chunks.end() - 1, chunk{"acTL", be32(2) + be32(0)});
  write_file(path("late.png"), assemble_png(chunks));
  ASSERT_EQ(join({"-q"}, "50", {path("late.png")}).status, 0);
  EXPECT_EQ(tag_text(strip()), "Quenstra 50 2 1");
}

// ---- timing ----------------------------------------------------------------------

TEST_F(animation_sources, auto_takes_the_one_delay_and_refuses_others) {
  std::vector<gif_frame> same = {solid_gif_frame(0, 0, 1, 1, 1), solid_gif_frame(0, 0, 1, 1, 2)};
  // 7 hundredths are 70 ms. The file is given twice, so its two frames make four in the strip.
  same[0].delay = same[1].delay = 7;
  write_gif(path("same.gif"), 1, 1, four_colours, same);
  ASSERT_EQ(join({"-q"}, "auto", {path("same.gif"), path("same.gif")}).status, 0);
  EXPECT_EQ(tag_text(strip()), "Quenstra 70 1 4");
  unlink(strip().c_str());

  std::vector<gif_frame> mixed = same;
  // The delays are 70, 20 and 70 ms. The message lists them from the smallest, each with its
  // frames, so frame 1 comes before frames 0 and 2.
  mixed[1].delay = 2;
  mixed.push_back(mixed[0]);
  write_gif(path("mixed.gif"), 1, 1, four_colours, mixed);
  expect_refused(join({"-q"}, "auto", {path("mixed.gif")}),
                 "duration \"auto\" needs one delay of at least 1 ms; the frames have 20 ms: "
                 "frame 1; 70 ms: frames 0, 2: give a duration in milliseconds, or --timed "
                 "with one to repeat frames at their own pace");
  std::vector<gif_frame> zero = same;
  zero[0].delay = zero[1].delay = 0;
  write_gif(path("zero.gif"), 1, 1, four_colours, zero);
  expect_refused(join({"-q"}, "auto", {path("zero.gif")}),
                 "duration \"auto\" needs one delay of at least 1 ms; the frames have 0 ms: "
                 "frames 0-1: give a duration in milliseconds, or --timed with one to repeat "
                 "frames at their own pace");
  write_png(path("f.png"), pattern(1, 1, 8, PNG_COLOR_TYPE_RGB, 2));
  expect_refused(join({"-q"}, "auto", {path("f.png")}),
                 "duration \"auto\" needs an animation among the inputs: give a duration in "
                 "milliseconds");

  // A third of a second is rounded, with a note.
  apng_frame third{0, 0, 1, 1, 1, 3, 0, 0, {1, 2, 3, 255}};
  write_file(path("third.png"),
             assemble_png(apng_chunks(1, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, 32, {third, third})));
  const tool_result rounded = join({"-q"}, "auto", {path("third.png")});
  ASSERT_EQ(rounded.status, 0) << rounded.out;
  EXPECT_EQ(tag_text(strip()), "Quenstra 333 1 2");
  EXPECT_NE(rounded.err.find("333.33 ms is no whole number of milliseconds"), std::string::npos)
      << rounded.err;
}

TEST_F(animation_sources, a_duration_shows_every_frame_once_with_a_note_on_other_delays) {
  std::vector<gif_frame> frames;
  // In milliseconds 40, 100, 100, 40 and 20. Frames 0 and 3 match the duration of 40, so the note
  // must name frames 1, 2 and 4 alone.
  const int delays[] = {4, 10, 10, 4, 2};
  for (int i = 0; i < 5; ++i) {
    frames.push_back(solid_gif_frame(0, 0, 1, 1, GifByteType(i % 4)));
    frames.back().delay = delays[i];
  }
  write_gif(path("g.gif"), 1, 1, four_colours, frames);
  const tool_result plain = join({"-q"}, "40", {path("g.gif")});
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(tag_text(strip()), "Quenstra 40 1 5");
  // Under -q the note on the delays stays; the one on the strip's format only informs.
  EXPECT_EQ(plain.err,
            "vostrel: delays other than 40 ms (20 ms, 100 ms): frames 1-2, 4; the strip shows "
            "every frame for 40 ms (--timed repeats frames to keep their pace)\n");

  // --timed at 20 ms: 2, 5, 5, 2 and 1 copies; the 40 ms frames are no note.
  const tool_result timed = join({"-q", "--timed"}, "20", {path("g.gif")});
  ASSERT_EQ(timed.status, 0);
  EXPECT_EQ(tag_text(strip()), "Quenstra 20 1 15");
  EXPECT_EQ(timed.err.find("delays"), std::string::npos) << timed.err;
  const rgba_image joined = decode_rgba(strip());
  // The colour of each strip frame as an index into four_colours, which is i % 4 for animation
  // frame i. The last copy is black again because it comes from frame 4.
  const int shown[] = {0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 0};
  for (int k = 0; k < 15; ++k) {
    const GifColorType& c = four_colours[std::size_t(shown[k])];
    EXPECT_EQ(joined.pixels[std::size_t(4 * k)], c.Red) << k;
    EXPECT_EQ(joined.pixels[std::size_t(4 * k + 1)], c.Green) << k;
  }
  // At 30 ms none is a multiple: 1, 3, 3, 1 and 1 copies.
  const tool_result uneven = join({"-q", "--timed"}, "30", {path("g.gif")});
  ASSERT_EQ(uneven.status, 0);
  EXPECT_EQ(tag_text(strip()), "Quenstra 30 1 9");
  EXPECT_NE(uneven.err.find("delays that are no multiple of 30 ms"), std::string::npos)
      << uneven.err;
}

// The colours of the strip's 1x1 frames, as indices into four_colours.
std::vector<int> shown_colours(const std::string& strip) {
  // Takes the strip's first row, where each pixel is a whole frame. A colour that is not in
  // four_colours gives -1 in place of an index, and alpha is not looked at.
  const rgba_image joined = decode_rgba(strip);
  std::vector<int> shown;
  for (std::size_t k = 0; k < joined.width; ++k) {
    const unsigned char* p = &joined.pixels[4 * k];
    int found = -1;
    for (std::size_t c = 0; c < four_colours.size(); ++c)
      if (p[0] == four_colours[c].Red && p[1] == four_colours[c].Green &&
          p[2] == four_colours[c].Blue)
        found = int(c);
    shown.push_back(found);
  }
  return shown;
}

TEST_F(animation_sources, timed_copies_are_rounded_and_the_note_names_the_animations_frames) {
  // 190 ms at 100 ms is 1.9 copies: 2, not 1; 140 ms is 1. At 20 ms, 30 ms
  // is 1.5 copies: 2, and no multiple.
  std::vector<gif_frame> g = {solid_gif_frame(0, 0, 1, 1, 1), solid_gif_frame(0, 0, 1, 1, 2)};
  // In milliseconds 190 and 140. At 100 ms that is two copies and one, three in all.
  g[0].delay = 19;
  g[1].delay = 14;
  write_gif(path("g.gif"), 1, 1, four_colours, g);
  const tool_result rounded = join({"-q", "--timed"}, "100", {path("g.gif")});
  ASSERT_EQ(rounded.status, 0) << rounded.out;
  EXPECT_EQ(tag_text(strip()), "Quenstra 100 1 3");
  EXPECT_EQ(shown_colours(strip()), (std::vector<int>{1, 1, 2}));

  std::vector<gif_frame> h = {solid_gif_frame(0, 0, 1, 1, 3), solid_gif_frame(0, 0, 1, 1, 0)};
  h[0].delay = 10;
  h[1].delay = 3;
  write_gif(path("h.gif"), 1, 1, four_colours, h);
  std::vector<gif_frame> k = {solid_gif_frame(0, 0, 1, 1, 1), solid_gif_frame(0, 0, 1, 1, 2)};
  k[0].delay = 4;
  k[1].delay = 3;
  write_gif(path("k.gif"), 1, 1, four_colours, k);
  // Strip frames 0-4, 5-6 and 7-8 come from h.gif; k.gif's 30 ms frame is strip frame 11.
  const tool_result timed =
      join({"-q", "--timed"}, "20", {path("h.gif"), path("h.gif"), path("k.gif")});
  ASSERT_EQ(timed.status, 0) << timed.out;
  // At 20 ms h.gif gives 5 copies of its 100 ms frame and 2 of its 30 ms one, 7 in all and 14 for
  // the two times it is named. k.gif adds 2 and 2, which makes 18.
  EXPECT_EQ(tag_text(strip()), "Quenstra 20 1 18");
  EXPECT_EQ(shown_colours(strip()),
            (std::vector<int>{3, 3, 3, 3, 3, 0, 0, 3, 3, 3, 3, 3, 0, 0, 1, 1, 2, 2}));
  // Compares the first line alone, as other notes may follow it. The frames are numbered within
  // their own animation, not by their place in the strip, and h.gif is named once although it was
  // given twice.
  EXPECT_EQ(timed.err.substr(0, timed.err.find('\n')),
            "vostrel: delays that are no multiple of 20 ms (30 ms), repeated to the nearest "
            "multiple: frame 1 of \"" + path("h.gif") + "\", frame 1 of \"" + path("k.gif") +
                "\"")
      << timed.err;
}

TEST_F(animation_sources, timed_auto_takes_the_greatest_common_divisor_of_the_delays) {
  // 40, 100, 60 and 0 ms: 20 ms, with 2, 5, 3 and 1 copies; the frame of
  // delay 0 shows once, with the note.
  std::vector<gif_frame> frames;
  const int delays[] = {4, 10, 6, 0};
  for (int i = 0; i < 4; ++i) {
    frames.push_back(solid_gif_frame(0, 0, 1, 1, GifByteType(i)));
    frames.back().delay = delays[i];
  }
  write_gif(path("g.gif"), 1, 1, four_colours, frames);
  write_png(path("f.png"), pattern(1, 1, 8, PNG_COLOR_TYPE_RGB, 2));
  // The PNG has no delay and takes one strip frame, ahead of the 2 + 5 + 3 + 1 = 11 copies from
  // the GIF, which makes 12.
  const tool_result timed = join({"-q", "--timed"}, "auto", {path("f.png"), path("g.gif")});
  ASSERT_EQ(timed.status, 0) << timed.out;
  EXPECT_EQ(tag_text(strip()), "Quenstra 20 1 12");
  std::vector<int> shown = shown_colours(strip());
  shown.erase(shown.begin());  // the PNG frame, once
  EXPECT_EQ(shown, (std::vector<int>{0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 3}));
  EXPECT_EQ(timed.err.substr(0, timed.err.find('\n')),
            "vostrel: delays that are no multiple of 20 ms (0 ms), repeated to the nearest "
            "multiple: frame 3 of \"" + path("g.gif") + "\"");

  // One delay is the duration: every frame once, as plain auto has it.
  ASSERT_EQ(join({"-q", "--timed"}, "auto", {path("f.png"), path("f.png")}).status, 1);
  frames[1].delay = frames[2].delay = frames[3].delay = 4;
  write_gif(path("even.gif"), 1, 1, four_colours, frames);
  unlink(strip().c_str());
  ASSERT_EQ(join({"-q", "--timed"}, "auto", {path("even.gif")}).status, 0);
  EXPECT_EQ(tag_text(strip()), "Quenstra 40 1 4");

  // 33 and 50 ms have 1 ms in common: refused, naming each file's frames.
  apng_frame a{0, 0, 1, 1, 33, 1000, 0, 0, {1, 2, 3, 255}};
  apng_frame b{0, 0, 1, 1, 50, 1000, 0, 0, {4, 5, 6, 255}};
  write_file(path("a.png"),
             assemble_png(apng_chunks(1, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, 32, {a, b, a})));
  unlink(strip().c_str());
  expect_refused(join({"-q", "--timed"}, "auto", {path("a.png"), path("even.gif"), path("a.png")}),
                 "duration \"auto\" with --timed needs delays whose greatest common divisor is "
                 "at least 10 ms, and theirs is 1 ms; the frames have 33 ms: frames 0, 2 of \"" +
                     path("a.png") + "\"; 40 ms: frames 0-3 of \"" + path("even.gif") +
                     "\"; 50 ms: frame 1 of \"" + path("a.png") +
                     "\": give a duration in milliseconds");
  // Only delays of 0: nothing in common.
  frames[0].delay = frames[1].delay = frames[2].delay = frames[3].delay = 0;
  write_gif(path("zero.gif"), 1, 1, four_colours, frames);
  expect_refused(join({"-q", "--timed"}, "auto", {path("zero.gif")}),
                 "duration \"auto\" with --timed needs delays whose greatest common divisor is "
                 "at least 10 ms, and theirs is 0 ms; the frames have 0 ms: frames 0-3 of \"" +
                     path("zero.gif") + "\": give a duration in milliseconds");
  expect_refused(join({"-q", "--timed"}, "auto", {path("f.png")}),
                 "duration \"auto\" needs an animation among the inputs: give a duration in "
                 "milliseconds");
}

// ---- a GIF preview of GIF sources -------------------------------------------------

// A 16x16 frame whose local table has 256 colours, pixel i of entry i.
gif_frame frame_of_256_colours(int seed) {
  // The red value runs with i, so the 256 colours of one frame differ from each other. The green
  // value is the seed, so frames with different seeds share no colour and their counts add up.
  gif_frame f = solid_gif_frame(0, 0, 16, 16, 0);
  for (int i = 0; i < 256; ++i) {
    f.indices[std::size_t(i)] = GifByteType(i);
    f.local_colours.push_back({GifByteType(i), GifByteType(seed), GifByteType(255 - i)});
  }
  return f;
}

TEST_F(animation_sources, a_gif_preview_of_counted_colours_is_refused_before_the_strip_is_made) {
  // Animations' colours are counted as they are read. 512 colours in one
  // GIF: more than a palette, so not all counted.
  write_gif(path("many.gif"), 16, 16, {}, {frame_of_256_colours(1), frame_of_256_colours(2)});
  // 200 colours each, 400 together.
  gif_frame a = frame_of_256_colours(3), b = frame_of_256_colours(4);
  a.indices.assign(a.indices.size(), 0);
  b.indices.assign(b.indices.size(), 0);
  // The first 200 pixels take entries 0 to 199 and the rest stay at entry 0. Each file then shows
  // 200 of the 256 colours in its table, which tells a count of the pixels' colours from a count
  // of the table's.
  for (int i = 0; i < 200; ++i) a.indices[std::size_t(i)] = b.indices[std::size_t(i)] = GifByteType(i);
  write_gif(path("a.gif"), 16, 16, {}, {a});
  write_gif(path("b.gif"), 16, 16, {}, {b});
  // A palette APNG with a half transparent entry, whose cleared pixel is in
  // no entry: a palette of the colours seen, the half transparent one among them.
  apng_frame first{0, 0, 2, 1, 1, 10, 1, 0, {0, 1}};  // dispose BACKGROUND
  apng_frame second{0, 0, 1, 1, 1, 10, 0, 0, {1}};
  // The tRNS has one byte, for entry 0, with alpha 128. Entry 1 has no alpha given and is opaque.
  const std::vector<chunk> palette = {{"PLTE", {1, 2, 3, 4, 5, 6}}, {"tRNS", {128}}};
  write_file(path("half.png"), assemble_png(apng_chunks(2, 1, 8, PNG_COLOR_TYPE_PALETTE, 8,
                                                        {first, second}, palette)));
  write_gif(path("small.gif"), 2, 1, four_colours, {solid_gif_frame(0, 0, 2, 1, 1)});
  struct {
    std::vector<std::string> frames;
    std::string cause;
  } cases[] = {
      {{path("many.gif")}, "more than 256 colours; a GIF holds 256 at most"},
      {{path("a.gif"), path("b.gif")}, "400 colours; a GIF holds 256 at most"},
      {{path("small.gif"), path("half.png")},
       "partly transparent pixels; a GIF's are opaque or fully transparent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    // There is no -q here. The check below that the strip's "opening file" line is missing would
    // prove nothing if progress lines were switched off anyway.
    std::vector<std::string> args = {"--animation", path("p.gif"), "40"};
    args.insert(args.end(), c.frames.begin(), c.frames.end());
    args.push_back(strip());
    const tool_result result = run_tool(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(last_line(result.out),
              "\"" + strip() + "\" has " + c.cause + ": write an APNG instead");
    // Refused once the frames are read, before the strip is begun.
    EXPECT_EQ(result.out.find("opening file \"" + strip() + "\""), std::string::npos) << result.out;
    EXPECT_FALSE(exists(strip()));
    EXPECT_FALSE(exists(path("p.gif")));
  }
  // The same colours in both: 200, which a GIF holds.
  const tool_result fits = run_tool({"-q", "--animation", path("p.gif"), "40", path("a.gif"),
                                     path("a.gif"), strip()});
  ASSERT_EQ(fits.status, 0) << fits.out;
  EXPECT_TRUE(exists(path("p.gif")));
}

// ---- memory: frames past the budget go to an unnamed file ------------------------

TEST_F(animation_sources, frames_past_the_memory_budget_are_read_back_from_an_unnamed_file) {
  // 17 frames of 1024x1024 RGBA, each drawing the whole canvas (red, with the
  // small rectangles of frames 1 to its own): 68 MiB kept, past the 64 MiB
  // budget. The frames are let go before the runs: a child's peak counts its
  // parent's memory until it starts the tool.
  const auto write_big = [&](int count) {
    // Each frame is 1024 * 1024 * 4 bytes = 4 MiB as RGBA, so 17 frames are 68 MiB and 33 are 132
    // MiB.
    std::vector<gif_frame> frames;
    frames.push_back(solid_gif_frame(0, 0, 1024, 1024, 1));
    for (int n = 1; n < count; ++n) {
      frames.push_back(solid_gif_frame(0, 0, 1024, 1024, 1));
      // Frame n has rectangles 1 to n up to frame 16; frame 17 starts again with one. Rectangle i
      // is 3 wide and 2 high at (7i, 11i), in colour 1 + i % 3.
      for (int i = 1; i <= 1 + (n - 1) % 16; ++i)
        for (int y = i * 11; y < i * 11 + 2; ++y)
          for (int x = i * 7; x < i * 7 + 3; ++x)
            frames.back().indices[std::size_t(y * 1024 + x)] = GifByteType(1 + i % 3);
    }
    write_gif(path("big.gif"), 1024, 1024, four_colours, frames);
  };
#ifndef VOSTREL_SANITIZED
  // Twice the frames take no more memory: the 64 MiB held, one canvas, a batch.
  write_big(33);
  const tool_result twice = join({"-q"}, "50", {path("big.gif")});
  ASSERT_EQ(twice.status, 0) << twice.out << twice.err;
  EXPECT_EQ(tag_text(strip()), "Quenstra 50 1024 33");
#endif
  write_big(17);
  const tool_result result = join({"-q"}, "50", {path("big.gif")});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  // The file that held the frames beyond the budget has no name, so the folder must list nothing
  // but the input and the strip.
  EXPECT_EQ(listing(), (std::vector<std::string>{"big.gif", "strip.png"}));
#ifndef VOSTREL_SANITIZED
  // Bounds the run itself. The next check compares the two runs: about twice the frames may take 8
  // MiB more at most, so that memory does not follow the number of frames.
  EXPECT_LT(result.peak_memory_kb, 100 * 1024);
  EXPECT_LT(twice.peak_memory_kb, result.peak_memory_kb + 8 * 1024);
#endif
  const rgba_image joined = decode_rgba(strip());
  ASSERT_EQ(joined.width, 17u * 1024);
  // Frame k shows the small rectangles of frames 1..k over red.
  const auto at = [&](std::uint32_t frame, std::uint32_t x, std::uint32_t y) {
    const unsigned char* p = &joined.pixels[(std::size_t(y) * joined.width + frame * 1024 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  for (std::uint32_t k = 0; k < 17; ++k)
    for (std::uint32_t i = 1; i < 17; ++i) {
      const GifColorType& c = four_colours[1 + i % 3];
      // Frame k has drawn rectangles 1 to k, so a larger i must still be red there. For i a
      // multiple of 3 the rectangle is red as well, and the two cases look alike.
      const std::vector<int> want = i <= k ? std::vector<int>{c.Red, c.Green, c.Blue, 255}
                                           : std::vector<int>{255, 0, 0, 255};
      // Looks at the far corner of the rectangle, its last column and row, so a rectangle that
      // came back too small would show.
      EXPECT_EQ(at(k, i * 7 + 2, i * 11 + 1), want) << k << " " << i;
    }
  EXPECT_EQ(at(16, 1023, 1023), (std::vector<int>{255, 0, 0, 255}));
}

TEST_F(animation_sources, a_failed_write_of_the_frames_file_ends_the_run_with_nothing_written) {
  // Whole frames: 68 MiB kept.
  std::vector<gif_frame> frames(17, solid_gif_frame(0, 0, 1024, 1024, 2));
  frames[0] = solid_gif_frame(0, 0, 1024, 1024, 1);
  write_gif(path("big.gif"), 1024, 1024, four_colours, frames);
  run_options limits;
  // At 16 MiB the write of the frames fails part of the way, long before their 68 MiB are stored.
  // The message names the output's folder because that is where the unnamed file was made.
  limits.file_size_limit = 16L << 20;  // the frames need 68 MiB
  const tool_result result = run_tool({"-q", "50", path("big.gif"), strip()}, limits);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(last_line(result.out), "write() failed");
  EXPECT_NE(result.err.find("write() failed for the composited frames in \"" + folder_ + "\""),
            std::string::npos)
      << result.err;
  EXPECT_EQ(listing(), std::vector<std::string>{"big.gif"});
}

// ---- a palette APNG's chunks in the strip's format -----------------------------

// The colour of each entry of a strip's palette, and the count its hIST gives it.
struct palette_entry_record {
  std::vector<unsigned char> colour;
  int count = -1;  // none without a hIST
};

std::vector<palette_entry_record> strip_palette(const std::vector<chunk>& header) {
  std::vector<palette_entry_record> entries;
  const auto palette = chunks_of_type(header, "PLTE");
  if (palette.empty()) return entries;
  const auto& plte = palette[0].data;
  const auto histogram = chunks_of_type(header, "hIST");
  for (std::size_t i = 0; i * 3 < plte.size(); ++i) {
    palette_entry_record e;
    e.colour.assign(plte.begin() + std::ptrdiff_t(3 * i), plte.begin() + std::ptrdiff_t(3 * i + 3));
    // A hIST has one 16-bit count for each palette entry, high byte first and in the same order,
    // so entry i has its count at bytes 2i and 2i + 1.
    if (!histogram.empty()) e.count = histogram[0].data[2 * i] << 8 | histogram[0].data[2 * i + 1];
    entries.push_back(e);
  }
  return entries;
}

// A 4 x 1 palette APNG whose frame 1 leaves three pixels transparent, a
// colour its palette lacks: the strip's palette is its own, in order of sight.
std::vector<chunk> palette_apng(int background) {
  // The palette is red, green, blue, white, with the counts 5, 7, 11 and 13. They differ so that a
  // count that ends up on the wrong colour is noticed.
  const std::vector<unsigned char> plte = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
  const std::vector<chunk> format = {{"PLTE", plte},
                                     {"bKGD", {static_cast<unsigned char>(background)}},
                                     {"hIST", {0, 5, 0, 7, 0, 11, 0, 13}}};
  // Blue is seen before green, so the strip's palette starts with entries 2 and 1 of this one. An
  // index copied without looking up its colour would then point at the wrong entry.
  apng_frame f0{0, 0, 4, 1, 1, 25, 1, 0, {2, 1, 2, 1}};  // blue, green; cleared after
  apng_frame f1{0, 0, 1, 1, 1, 25, 0, 0, {1}};
  return apng_chunks(4, 1, 8, PNG_COLOR_TYPE_PALETTE, 8, {f0, f1}, format);
}

TEST_F(animation_sources, a_palette_apngs_background_and_histogram_follow_their_colours) {
  const std::vector<unsigned char> red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255},
      white{255, 255, 255};
  struct {
    int background;
    // The first two backgrounds are colours that the pixels use; the last two are not and need an
    // entry added for them.
    std::vector<unsigned char> colour;
  } cases[] = {{2, blue}, {1, green}, {3, white}, {0, red}};
  for (const auto& c : cases) {
    SCOPED_TRACE("background entry " + std::to_string(c.background));
    write_file(path("p.png"), assemble_png(palette_apng(c.background)));
    const tool_result result = join({}, "auto", {path("p.png")});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err.find("dropped"), std::string::npos) << result.err;
    const auto header = chunks_before_image_data(strip());
    const std::vector<palette_entry_record> entries = strip_palette(header);
    // The strip's palette: the pixels' colours in order of sight, then the
    // background's where no pixel has it.
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries[0].colour, blue);
    EXPECT_EQ(entries[1].colour, green);
    const auto background = chunks_of_type(header, "bKGD").at(0).data;
    ASSERT_EQ(background.size(), 1u);
    ASSERT_LT(background[0], entries.size());
    EXPECT_EQ(entries[background[0]].colour, c.colour);
    // Each count on its own colour; red and white are in no pixel.
    const std::vector<std::pair<std::vector<unsigned char>, int>> counts = {
        {red, 5}, {green, 7}, {blue, 11}, {white, 13}};
    for (const palette_entry_record& e : entries) {
      // Stays 0 for the entry made for the transparent pixels, which the source's histogram knows
      // nothing of. Red and white have their count just when they are the background, since
      // otherwise they are not in the strip's palette.
      int expected = 0;
      for (const auto& count : counts)
        if (count.first == e.colour && (e.colour == blue || e.colour == green || e.colour == c.colour))
          expected = count.second;
      EXPECT_EQ(e.count, expected) << int(e.colour[0]) << "," << int(e.colour[1]) << "," << int(e.colour[2]);
    }
    // Frame 1 in its colours: green, then transparent.
    const rgba_image joined = decode_rgba(strip());
    ASSERT_EQ(joined.width, 8u);
    // Four bytes a pixel and four pixels a frame, so byte 16 is the start of frame 1. These are
    // its first two pixels.
    EXPECT_EQ(std::vector<unsigned char>(joined.pixels.begin() + 16, joined.pixels.begin() + 24),
              (std::vector<unsigned char>{0, 255, 0, 255, 0, 0, 0, 0}));
  }
}

TEST_F(animation_sources, an_rgb_apngs_background_joins_the_strips_palette_by_its_colour) {
  // Frame 1 leaves transparent pixels, which RGB cannot hold: a palette strip.
  apng_frame f0{0, 0, 4, 1, 1, 25, 1, 0, {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 255, 0}};
  apng_frame f1{0, 0, 1, 1, 1, 25, 0, 0, {0, 255, 0}};
  // For an RGB image the background is three 16-bit samples, here 200, 100 and 50. No pixel has
  // this colour, so it must get an entry of its own and the bKGD must become a one-byte index to
  // it.
  const std::vector<chunk> background = {{"bKGD", {0, 200, 0, 100, 0, 50}}};
  write_file(path("c.png"),
             assemble_png(apng_chunks(4, 1, 8, PNG_COLOR_TYPE_RGB, 24, {f0, f1}, background)));
  const tool_result result = join({}, "auto", {path("c.png")});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const auto header = chunks_before_image_data(strip());
  ASSERT_EQ(chunks_of_type(header, "IHDR").at(0).data[9], PNG_COLOR_TYPE_PALETTE);
  const std::vector<palette_entry_record> entries = strip_palette(header);
  const auto index = chunks_of_type(header, "bKGD").at(0).data;
  ASSERT_EQ(index.size(), 1u);
  ASSERT_LT(index[0], entries.size());
  EXPECT_EQ(entries[index[0]].colour, (std::vector<unsigned char>{200, 100, 50}));
}

TEST_F(animation_sources, a_background_without_room_in_the_strips_palette_is_dropped_with_a_note) {
  // 255 of 256 colours shown, and the transparent pixels frame 1 leaves: the
  // strip's palette is full without entry 255, the background.
  const std::vector<png_color> colours = palette_of(256, 1);
  std::vector<unsigned char> plte;
  for (const png_color& c : colours) plte.insert(plte.end(), {c.red, c.green, c.blue});
  apng_frame f0{0, 0, 16, 16, 1, 25, 1, 0, {}};
  // The last pixel would have shown entry 255 and takes entry 0 instead. That leaves 255 colours,
  // and with the transparent one 256, so there is no place for the background.
  for (int i = 0; i < 256; ++i) f0.rows.push_back(static_cast<unsigned char>(i == 255 ? 0 : i));
  apng_frame f1{0, 0, 1, 1, 1, 25, 0, 0, {5}};
  write_file(path("p.png"),
             assemble_png(apng_chunks(16, 16, 8, PNG_COLOR_TYPE_PALETTE, 8, {f0, f1},
                                      {{"PLTE", plte}, {"bKGD", {255}}})));
  const tool_result result = join({}, "auto", {path("p.png")});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const auto header = chunks_before_image_data(strip());
  // 768 bytes are 256 entries of three bytes, the most a PNG palette holds.
  EXPECT_EQ(chunks_of_type(header, "PLTE").at(0).data.size(), 768u);
  EXPECT_TRUE(chunks_of_type(header, "bKGD").empty());
  EXPECT_NE(result.err.find("vostrel: frame 0, \"" + path("p.png") +
                            "\": chunk \"bKGD\" dropped: the strip's palette has no room for its "
                            "colour\n"),
            std::string::npos)
      << result.err;
}

TEST_F(animation_sources, a_palette_apng_in_an_rgba_strip_drops_its_palette_and_histogram_with_a_note) {
  // 256 colours and the transparent pixels frame 1 leaves: 257, so RGBA.
  const std::vector<png_color> colours = palette_of(256, 1);
  std::vector<unsigned char> plte, hist;
  for (const png_color& c : colours) plte.insert(plte.end(), {c.red, c.green, c.blue});
  for (int i = 0; i < 256; ++i) hist.insert(hist.end(), {0, static_cast<unsigned char>(i)});
  apng_frame f0{0, 0, 16, 16, 1, 25, 1, 0, {}};
  // All 256 entries appear in the pixels. The transparent pixels of frame 1 are one colour more
  // than a palette holds, so the strip cannot stay a palette image.
  for (int i = 0; i < 256; ++i) f0.rows.push_back(static_cast<unsigned char>(i));
  apng_frame f1{0, 0, 1, 1, 1, 25, 0, 0, {5}};
  write_file(path("p.png"),
             assemble_png(apng_chunks(16, 16, 8, PNG_COLOR_TYPE_PALETTE, 8, {f0, f1},
                                      {{"PLTE", plte}, {"bKGD", {7}}, {"hIST", hist}})));
  const tool_result result = join({}, "auto", {path("p.png")});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const auto header = chunks_before_image_data(strip());
  EXPECT_EQ(chunks_of_type(header, "IHDR").at(0).data[9], PNG_COLOR_TYPE_RGB_ALPHA);
  EXPECT_TRUE(select(header, {"PLTE", "hIST", "tRNS"}).empty());
  EXPECT_NE(result.err.find("vostrel: frame 0, \"" + path("p.png") +
                            "\": chunk \"hIST\" dropped: the strip has no palette\n"),
            std::string::npos)
      << result.err;
  // The background: entry 7's colour, as 8-bit samples.
  const png_color c = colours[7];
  // In an RGBA strip the background is a colour, not an index: three 16-bit samples whose high
  // bytes are 0, because the strip has 8 bits a sample.
  EXPECT_EQ(chunks_of_type(header, "bKGD").at(0).data,
            (std::vector<unsigned char>{0, c.red, 0, c.green, 0, c.blue}));
}

TEST_F(animation_sources, an_8_bit_animation_beside_a_16_bit_frame_is_scaled_exactly) {
  // 255 is 65535, 1 is 257: the samples times 257, not shifted by 8 bits.
  apng_frame f0{0, 0, 2, 1, 1, 25, 0, 0, {255, 1, 128, 255, 0, 254, 255, 17}};
  write_file(path("a.png"), assemble_png(apng_chunks(2, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, 32, {f0})));
  const image deep = pattern(2, 1, 16, PNG_COLOR_TYPE_RGB_ALPHA, 3);
  write_png(path("deep.png"), deep);
  const tool_result result = join({"--convert"}, "40", {path("a.png"), path("deep.png")});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const image joined = decode_png(strip());
  ASSERT_EQ(joined.bit_depth, 16);
  ASSERT_EQ(joined.color_type, PNG_COLOR_TYPE_RGB_ALPHA);
  // 128 * 257 is 32896, where a shift by 8 bits would give 32768. Likewise 254 becomes 65278 and
  // 17 becomes 4369.
  EXPECT_EQ(joined.pixel(0, 0), (std::vector<std::uint16_t>{65535, 257, 32896, 65535}));
  EXPECT_EQ(joined.pixel(1, 0), (std::vector<std::uint16_t>{0, 65278, 65535, 4369}));
  EXPECT_EQ(joined.pixel(2, 0), deep.pixel(0, 0));
  EXPECT_EQ(joined.pixel(3, 0), deep.pixel(1, 0));
}

TEST_F(animation_sources, the_frames_file_of_an_output_that_is_no_file_goes_to_the_temporary_folder) {
  std::vector<gif_frame> frames(17, solid_gif_frame(0, 0, 1024, 1024, 2));
  frames[0] = solid_gif_frame(0, 0, 1024, 1024, 1);
  write_gif(path("big.gif"), 1024, 1024, four_colours, frames);
  // The frames take 17 MiB of indices here. They are freed before the tool is started.
  std::vector<gif_frame>().swap(frames);
  ASSERT_EQ(mkdir(path("tmp").c_str(), 0700), 0);
  run_options limits;
  // An output such as /dev/null has no folder of its own fit for the frames' file, so the tool
  // looks to TMPDIR. The folder is made inside the test's own, where the listing at the end can be
  // checked.
  limits.environment = {{"TMPDIR", path("tmp")}};
  const tool_result written = run_tool({"-q", "-o", "/dev/null", "50", path("big.gif")}, limits);
  EXPECT_EQ(written.status, 0) << written.out << written.err;
  // Where it went shows when it cannot be written: in TMPDIR, not in /dev.
  limits.file_size_limit = 16L << 20;
  const tool_result failed = run_tool({"-q", "-o", "/dev/null", "50", path("big.gif")}, limits);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(last_line(failed.out), "write() failed");
  EXPECT_NE(failed.err.find("write() failed for the composited frames in \"" + path("tmp") + "\""),
            std::string::npos)
      << failed.err;
  EXPECT_EQ(listing(), (std::vector<std::string>{"big.gif", "tmp"}));
}

}  // namespace

// ---- broken and hostile animations --------------------------------------------

namespace {

class hostile_animation : public animation_sources {
 protected:
  // The limit of 512 MiB of address space makes an allocation sized from a false header fail, so
  // that such a file shows up as a wrong status or message, not as a slow test.
  tool_result run(const std::string& file) {
    run_options limits;
    limits.address_space_limit = 512L << 20;
    limits.cpu_seconds_limit = 60;
    return run_tool(strip_command("40", {file}, strip()), limits);
  }
  void expect_broken(const std::string& file, const std::string& fault) {
    expect_refused(run(file), "animation \"" + file + "\" is broken: " + fault);
  }
};

std::vector<apng_frame> three_frames() {
  std::vector<apng_frame> frames;
  for (std::uint32_t i = 0; i < 3; ++i) {
    // Frame 0 covers the 4x3 canvas. Frames 1 and 2 are 2 wide at x 1 and x 2, so the last one
    // just touches the right edge.
    apng_frame f{i, 0, i == 0 ? 4u : 2u, 3, 1, 10, 0, 0, {}};
    for (std::uint32_t p = 0; p < f.w * f.h; ++p)
      f.rows.insert(f.rows.end(), {static_cast<unsigned char>(40 * i), 7, 9, 255});
    frames.push_back(f);
  }
  return frames;
}

std::vector<chunk> good_apng() {
  return apng_chunks(4, 3, 8, PNG_COLOR_TYPE_RGB_ALPHA, 32, three_frames());
}

std::size_t index_of_chunk(const std::vector<chunk>& chunks, const std::string& type, int nth = 0) {
  // nth counts from 0 and goes down at matching types alone, as the type is compared first. With
  // no match the result is the size of the list, past its end, so the callers must ask for chunks
  // that are there.
  for (std::size_t i = 0; i < chunks.size(); ++i)
    if (chunks[i].type == type && nth-- == 0) return i;
  return chunks.size();
}

}  // namespace

TEST_F(hostile_animation, broken_apngs_are_refused_with_the_fault) {
  ASSERT_EQ(run_tool(strip_command("40", {}, strip())).status, 1);  // usage, as a baseline
  struct fault_case {
    const char* fault;
    std::function<void(std::vector<chunk>&)> damage;
  };
  // Most of these change the low byte of a big-endian field: byte 3 for a sequence number or the
  // frame count, 7 for a width, 15 for x. With x 3 and width 2 a region ends at 5 on a canvas of
  // 4.
  const fault_case cases[] = {
      {"fcTL sequence number 3 where 1 was due",
       [](std::vector<chunk>& c) { c[index_of_chunk(c, "fcTL", 1)].data[3] = 3; }},
      {"fdAT sequence number 9 where 2 was due",
       [](std::vector<chunk>& c) { c[index_of_chunk(c, "fdAT")].data[3] = 9; }},
      {"frame 1: frame region 2x3 at 3,0 lies outside the 4x3 canvas",
       [](std::vector<chunk>& c) { c[index_of_chunk(c, "fcTL", 1)].data[15] = 3; }},
      {"frame 2: frame region 0x3 is empty",
       [](std::vector<chunk>& c) { c[index_of_chunk(c, "fcTL", 2)].data[7] = 0; }},
      {"more frames than the 2 acTL gives",
       [](std::vector<chunk>& c) { c[index_of_chunk(c, "acTL")].data[3] = 2; }},
      {"acTL gives 4 frames, the file holds 3",
       [](std::vector<chunk>& c) { c[index_of_chunk(c, "acTL")].data[3] = 4; }},
      {"the default image's frame region is not the whole image",
       [](std::vector<chunk>& c) { c[index_of_chunk(c, "fcTL")].data[7] = 3; }},
      {"frame 1 has no image data",
       [](std::vector<chunk>& c) {
         // The chunks left over are numbered anew, 1 and 2 for the fcTLs and 3 for the last fdAT.
         // The gap in the sequence would otherwise be reported before the missing image data.
         c.erase(c.begin() + std::ptrdiff_t(index_of_chunk(c, "fdAT")));
         for (int k = 1; k < 3; ++k) c[index_of_chunk(c, "fcTL", k)].data[3] = k == 1 ? 1 : 2;
         c[index_of_chunk(c, "fdAT")].data[3] = 3;
       }},
      {"the 65535x65535 canvas is larger than 67108864 pixels",
       [](std::vector<chunk>& c) { c[0].data = ihdr(65535, 65535, 8, PNG_COLOR_TYPE_RGB_ALPHA); }},
      {"fcTL dispose_op 7 is not 0, 1 or 2",
       [](std::vector<chunk>& c) { c[index_of_chunk(c, "fcTL", 1)].data[24] = 7; }},
      {"frame 1's image data cannot be decoded",
       [](std::vector<chunk>& c) { c[index_of_chunk(c, "fdAT")].data[6] ^= 0x55; }},
  };
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Starts from an undamaged list for each case, so that a file has one fault and the message
    // can be matched to it.
    std::vector<chunk> chunks = good_apng();
    c.damage(chunks);
    write_file(path("a.png"), assemble_png(chunks));
    expect_broken(path("a.png"), c.fault);
  }
  // A CRC that does not match its chunk.
  std::vector<unsigned char> file = assemble_png(good_apng());
  const std::vector<std::size_t> offsets = chunk_offsets(file);
  const std::size_t fdat = offsets[index_of_chunk(good_apng(), "fdAT")];
  // Flips one bit in the finished file, so the stored CRC is no longer that of the chunk. The
  // message counts chunks from 1: IHDR, acTL, fcTL, IDAT, fcTL, fdAT make this the sixth.
  file[fdat + 9] ^= 1;
  write_file(path("crc.png"), file);
  expect_broken(path("crc.png"), "chunk \"fdAT\" (chunk 6) fails its CRC");
}

TEST_F(hostile_animation, an_undecodable_apng_frame_names_the_file_with_libpngs_reason) {
  std::vector<chunk> chunks = good_apng();
  // The first 4 bytes of an fdAT are its sequence number and the next 2 the zlib header, so byte 6
  // is the first of the compressed data. The chunk's numbering stays right and the fault appears
  // when it is decoded.
  chunks[index_of_chunk(chunks, "fdAT")].data[6] ^= 0x55;
  // A name with a newline prints escaped on both streams.
  const std::string file = path("a\nb.png"), shown = path("a\\nb.png");
  write_file(file, assemble_png(chunks));
  for (const char* quiet : {"-q", "-qq"}) {
    SCOPED_TRACE(quiet);
    const tool_result result = run_tool({quiet, "40", file, strip()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "animation \"" + shown + "\" is broken: frame 1's image data cannot be decoded\n");
    // One line, as a PNG frame's reader gives it, not libpng's unnamed one.
    const std::string named = "vostrel: \"" + shown + "\": ";
    // rfind from position 0 finds the text at the very start or not at all, so this tests for a
    // prefix. The next check asks for something after it, the reason from libpng, whose wording is
    // not fixed here.
    EXPECT_EQ(result.err.rfind(named, 0), 0u) << result.err;
    EXPECT_GT(result.err.size(), named.size() + 1) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.err.find("libpng error"), std::string::npos) << result.err;
    EXPECT_FALSE(exists(strip()));
  }
  // --timed auto reads the delays first: the same lines.
  const tool_result timed = run_tool({"-q", "--timed", "auto", file, strip()});
  EXPECT_EQ(timed.status, 1);
  EXPECT_EQ(timed.out,
            "animation \"" + shown + "\" is broken: frame 1's image data cannot be decoded\n");
  EXPECT_EQ(timed.err.rfind("vostrel: \"" + shown + "\": ", 0), 0u) << timed.err;
}

TEST_F(hostile_animation, animation_names_with_control_bytes_print_escaped) {
  write_gif(path("one\tframe.gif"), 2, 2, four_colours, {solid_gif_frame(0, 0, 2, 2, 1)});
  write_gif(path("wide\r.gif"), 3, 2, four_colours, {solid_gif_frame(0, 0, 3, 2, 2)});
  const std::string one = path("one\\tframe.gif"), wide = path("wide\\r.gif");
  // Compares the whole output, so a raw tab or carriage return in place of the escaped one would
  // fail.
  const tool_result sizes =
      run_tool({"-q", "40", path("one\tframe.gif"), path("wide\r.gif"), strip()});
  EXPECT_EQ(sizes.status, 1);
  EXPECT_EQ(sizes.out, "\"" + wide + "\" has frames of 3x2, frame 0 (\"" + one + "\") is 2x2\n");
  // A strip whose frames a GIF cannot hold: the strip's name in the refusal.
  write_png(path("half.png"), pattern(2, 2, 8, PNG_COLOR_TYPE_RGB_ALPHA, 1));
  const std::string strip_name = path("s\nt.png");
  const tool_result refused = run_tool({"-q", "--animation", path("p.gif"), "40",
                                        path("one\tframe.gif"), path("half.png"), strip_name});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(last_line(refused.out),
            "\"" + path("s\\nt.png") +
                "\" has partly transparent pixels; a GIF's are opaque or fully transparent: write "
                "an APNG instead");
}

TEST_F(hostile_animation, an_apng_or_gif_cut_anywhere_is_refused) {
  write_file(path("whole.png"), assemble_png(good_apng()));
  std::vector<GifColorType> colours = four_colours;
  std::vector<gif_frame> frames = {solid_gif_frame(0, 0, 3, 2, 1), solid_gif_frame(1, 1, 2, 1, 2)};
  // The second frame has a table of its own, so that some of the cuts fall inside a local colour
  // table as well.
  frames[1].local_colours = colours;
  write_gif(path("whole.gif"), 3, 2, colours, frames);
  for (const char* name : {"whole.png", "whole.gif"}) {
    const std::vector<unsigned char> whole = read_file(path(name));
    // The whole file must join first. Otherwise the refusals below could come from a fault that
    // has nothing to do with the cut.
    ASSERT_EQ(run(path(name)).status, 0);
    unlink(strip().c_str());
    for (std::size_t length = 1; length < whole.size(); ++length) {
      SCOPED_TRACE(std::string(name) + " cut to " + std::to_string(length));
      const std::string cut = path("cut");
      write_file(cut, std::vector<unsigned char>(whole.begin(), whole.begin() + std::ptrdiff_t(length)));
      const tool_result result = run(cut);
      EXPECT_EQ(result.signal_number, 0);
      EXPECT_EQ(result.status, 1) << result.out;
      const std::string line = last_line(result.out);
      // Cut before the animation shows, the file is read as a PNG.
      EXPECT_TRUE(line.rfind("animation \"" + cut + "\" is broken: ", 0) == 0 ||
                  line == "not a PNG file" || line == "libpng read error" ||
                  line == "fread() failed for file \"" + cut + "\"")
          << line;
      EXPECT_FALSE(exists(strip()));
    }
  }
}

TEST_F(hostile_animation, broken_gifs_are_refused_with_the_fault) {
  // giflib writes no frame without a colour table: the global one is taken out.
  write_gif(path("none.gif"), 2, 2, four_colours, {solid_gif_frame(0, 0, 2, 2, 1)});
  std::vector<unsigned char> gif = read_file(path("none.gif"));
  ASSERT_EQ(gif[10] & 0x87, 0x81);  // a global table of 4 entries
  // Clears the bit that announces the global table. The 12 bytes of its four entries must go too,
  // or they would be read as blocks and give another fault.
  gif[10] &= 0x7f;
  gif.erase(gif.begin() + 13, gif.begin() + 13 + 12);
  write_file(path("none.gif"), gif);
  expect_broken(path("none.gif"), "frame 0 has no colour table");

  write_gif(path("huge.gif"), 65535, 65535, four_colours, {solid_gif_frame(0, 0, 1, 1, 1)});
  expect_broken(path("huge.gif"), "the 65535x65535 logical screen is larger than 67108864 pixels");

  // A frame of 0x0: its descriptor's size patched to zero.
  write_gif(path("empty.gif"), 2, 2, four_colours, {solid_gif_frame(0, 0, 2, 2, 1)});
  std::vector<unsigned char> bytes = read_file(path("empty.gif"));
  // 0x2C is the byte that starts an image descriptor. The search begins after the header and the
  // colour table, at byte 25, and the graphic control block in between does not hold that value.
  const std::size_t descriptor = std::size_t(std::find(bytes.begin() + 13 + 12, bytes.end(), 0x2C) - bytes.begin());
  ASSERT_LT(descriptor + 9, bytes.size());
  // After the separator come left and top, two bytes each, so width and height are bytes 5 to 8 of
  // the descriptor.
  for (std::size_t k = descriptor + 5; k < descriptor + 9; ++k) bytes[k] = 0;
  write_file(path("empty.gif"), bytes);
  const tool_result result = run(path("empty.gif"));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(last_line(result.out).rfind("animation \"" + path("empty.gif") + "\" is broken: ", 0), 0u)
      << result.out;
  EXPECT_FALSE(exists(strip()));
}

TEST_F(hostile_animation, timed_copies_past_a_million_frames_are_refused) {
  std::vector<gif_frame> frames(2, solid_gif_frame(0, 0, 1, 1, 1));
  // One frame of 655,350 copies stays below the million; the two together, 1,310,700, do not. The
  // limit therefore has to hold for the sum and not for a frame alone.
  frames[0].delay = frames[1].delay = 65535;  // 655.35 s: 655,350 copies each at 1 ms
  write_gif(path("long.gif"), 1, 1, four_colours, frames);
  run_options limits;
  limits.address_space_limit = 512L << 20;
  expect_refused(run_tool({"-q", "--timed", "1", path("long.gif"), strip()}, limits),
                 "strip would have more than 1000000 frames");
}

TEST_F(hostile_animation, a_gif_of_100000_frames_joins_in_bounded_memory) {
  std::vector<gif_frame> frames(100000, solid_gif_frame(0, 0, 1, 1, 1));
  // Neighbouring frames differ in colour, so a frame lost or repeated shifts the colours after it.
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i].indices[0] = GifByteType(i % 4);
  write_gif(path("many.gif"), 1, 1, four_colours, frames);
  run_options limits;
  limits.cpu_seconds_limit = 60;
  const tool_result result = run_tool({"-q", "40", path("many.gif"), strip()}, limits);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(tag_text(strip()), "Quenstra 40 1 100000");
#ifndef VOSTREL_THREAD_SANITIZED
  // ThreadSanitizer's shadow memory alone takes more.
  EXPECT_LT(result.peak_memory_kb, 200 * 1024);
#endif
  const rgba_image joined = decode_rgba(strip());
  ASSERT_EQ(joined.width, 100000u);
  for (std::size_t i : {0u, 1u, 2u, 3u, 99999u})
    EXPECT_EQ(joined.pixels[4 * i], four_colours[i % 4].Red) << i;
}

// ---- the cost of an animation is bounded by its file ------------------------------

namespace {

// Runs under a file-size limit far below canvas x frames: what is kept of the
// frames grows with what they change.
tool_result run_bounded(const std::vector<std::string>& args) {
  // The limit applies to any file the tool writes, the strip as well as a file for the kept
  // frames. Keeping 80 MiB of composited canvases would need more than it allows.
  run_options limits;
  limits.file_size_limit = 16L << 20;
  limits.cpu_seconds_limit = 60;
  return run_tool(args, limits);
}

}  // namespace

TEST_F(hostile_animation, tiny_frames_on_a_large_canvas_keep_only_what_they_change) {
  struct bound_case {
    const char* name;
    int width, height, frames;
    bool local_tables;
    // Each frame the whole screen, transparent but for its pixel, and kept.
    bool whole_screen;
    std::uint32_t peak_kb;  // the canvas and a batch of the strip's rows, not canvas x frames
  };
  // 1024 x 1024 x 20 frames is 80 MiB composited; 65535 x 1 x 300 is 75 MiB.
  const bound_case cases[] = {
      {"square", 1024, 1024, 20, false, false, 60 * 1024},
      {"one row, local tables", 65535, 1, 300, true, false, 60 * 1024},
      {"whole-screen frames that draw one pixel", 1024, 1024, 20, false, true, 60 * 1024}};
  for (const bound_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<gif_frame> frames;
    for (int i = 0; i < c.frames; ++i) {
      // The steps 97 and 89 scatter the pixels. In these sizes no two frames of a case draw the
      // same one, so each pixel can be traced to one frame later.
      const int x = (i * 97) % c.width, y = (i * 89) % c.height;
      const GifByteType index = GifByteType(1 + i % 3);
      if (c.whole_screen) {
        frames.push_back(solid_gif_frame(0, 0, c.width, c.height, 0));
        frames.back().transparent = 0;
        frames.back().indices[std::size_t(y) * std::size_t(c.width) + std::size_t(x)] = index;
      } else {
        frames.push_back(solid_gif_frame(x, y, 1, 1, index));
      }
      // Even frames stay and odd ones are cleared after they are shown. Frames of the whole screen
      // stay throughout, as clearing one would wipe the canvas.
      frames.back().disposal = i % 2 == 0 || c.whole_screen ? DISPOSE_DO_NOT : DISPOSE_BACKGROUND;
      if (c.local_tables) frames.back().local_colours = four_colours;
    }
    write_gif(path("tiny.gif"), c.width, c.height, four_colours, frames);
    std::vector<gif_frame>().swap(frames);
    const tool_result result = run_bounded({"-q", "40", path("tiny.gif"), strip()});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(tag_text(strip()), "Quenstra 40 " + std::to_string(c.width) + " " +
                                     std::to_string(c.frames));
#ifndef VOSTREL_SANITIZED
    EXPECT_LT(result.peak_memory_kb, long(c.peak_kb));
#endif
    // Each frame: its own pixel, and those of the frames before that were
    // kept (even ones).
    // Indices and the palette: the strip is wider than libpng's simplified reader takes.
    const image joined = decode_png(strip());
    ASSERT_EQ(joined.color_type, PNG_COLOR_TYPE_PALETTE);
    // The second case is 65535 * 300 = 19,660,500 pixels wide.
    ASSERT_EQ(joined.width, std::uint32_t(c.width * c.frames));
    const std::vector<chunk> header = chunks_before_image_data(strip());
    const std::vector<unsigned char> palette = chunks_of_type(header, "PLTE").at(0).data;
    const auto trns = chunks_of_type(header, "tRNS");
    const std::vector<unsigned char> alphas = trns.empty() ? std::vector<unsigned char>{} : trns[0].data;
    const auto colour_of = [&](int frame, int x, int y) {
      const std::size_t index = joined.sample(png_uint_32(frame * c.width + x), png_uint_32(y), 0);
      // A tRNS may be shorter than the palette, and the entries it does not reach are opaque.
      // Where alpha is 0 the colour is given as zeros, so the comparison does not depend on what
      // the palette holds there.
      const int alpha = index < alphas.size() ? alphas[index] : 255;
      if (alpha == 0) return std::vector<int>{0, 0, 0, 0};
      return std::vector<int>{palette[3 * index], palette[3 * index + 1], palette[3 * index + 2], alpha};
    };
    for (int k : {0, 1, 2, c.frames - 1})
      for (int i = 0; i <= k; ++i) {
        const int x = (i * 97) % c.width, y = (i * 89) % c.height;
        const GifColorType& g = four_colours[std::size_t(1 + i % 3)];
        // Frame k shows its own pixel whatever its disposal, since that acts after the frame was
        // shown. Of the earlier frames it shows the even ones, or all of them in the whole-screen
        // case.
        const bool kept = i == k || i % 2 == 0 || c.whole_screen;
        const std::vector<int> want = kept ? std::vector<int>{g.Red, g.Green, g.Blue, 255}
                                           : std::vector<int>{0, 0, 0, 0};
        EXPECT_EQ(colour_of(k, x, y), want) << "frame " << k << ", pixel of frame " << i;
      }
  }
}

TEST_F(hostile_animation, an_apng_whose_header_is_refused_is_refused_before_its_frames_are_kept) {
  // 1,000,001 pixels wide: libpng's limit refuses the header the strip takes
  // from it; 20 whole frames would keep 80 MB first.
  const std::uint32_t width = 1000001;
  // One byte a pixel, so 20 frames of a million pixels come to 20 MB of indices, and to four times
  // that as RGBA.
  std::vector<apng_frame> frames(20);
  for (apng_frame& f : frames) {
    f.w = width;
    f.h = 1;
    f.rows.assign(width, 1);
  }
  write_file(path("wide.png"),
             assemble_png(apng_chunks(width, 1, 8, PNG_COLOR_TYPE_PALETTE, 8, frames,
                                      {{"PLTE", {255, 0, 0, 0, 255, 0}}})));
  const tool_result result = run_bounded({"-q", "40", path("wide.png"), strip()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(last_line(result.out), "libpng read error");
  EXPECT_NE(result.err.find("Image width exceeds user limit"), std::string::npos) << result.err;
#ifndef VOSTREL_SANITIZED
  // The bound is half of those 80 MB: a run that kept the frames before it looked at the header
  // would pass it.
  EXPECT_LT(result.peak_memory_kb, 40 * 1024);
#endif
  EXPECT_EQ(listing(), std::vector<std::string>{"wide.png"});
}

TEST_F(hostile_animation, timed_copies_in_the_side_file_take_less_memory_than_its_text) {
  // A 1x1 GIF of one 200 s frame, at 1 ms: 200,000 strip frames of the one
  // frame kept, and a side file of 76 MB.
  std::vector<gif_frame> frames(1, solid_gif_frame(0, 0, 1, 1, 1));
  frames[0].delay = 20000;
  write_gif(path("long.gif"), 1, 1, four_colours, frames);
  run_options limits;
  limits.cpu_seconds_limit = 60;
  // The same run without a side file is the baseline. Subtracting its peak leaves the memory that
  // the side file costs.
  const tool_result plain = run_tool({"-q", "--timed", "1", path("long.gif"), strip()}, limits);
  ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
  const std::string side = path("long.json");
  const tool_result with_side_file =
      run_tool({"-q", "--timed", "--json", side, "1", path("long.gif"), strip()}, limits);
  ASSERT_EQ(with_side_file.status, 0) << with_side_file.out << with_side_file.err;
  EXPECT_EQ(tag_text(strip()), "Quenstra 1 1 200000");
  struct stat status;
  ASSERT_EQ(stat(side.c_str(), &status), 0);
  // Makes sure that the text is large enough for the comparison of memory below to mean something.
  EXPECT_GT(status.st_size, 50L << 20);
#ifndef VOSTREL_SANITIZED
  // The document is written as it is made: no tree of 200,000 objects, no
  // copy of the whole text; the names alone take less than the text.
  EXPECT_LT(with_side_file.peak_memory_kb - plain.peak_memory_kb, long(status.st_size / 1024));
#endif
  const std::vector<unsigned char> text = read_file(side);
  const std::string end(text.end() - 400, text.end());
  // The name has two numbers. The #0 is the frame's number in the animation; the copies share that
  // name, so the strip frame's index is appended to tell them apart, as frame_names describes.
  EXPECT_NE(end.find("\"long.gif#0#199999\"\n    ]\n  },\n  \"meta\": {"), std::string::npos) << end;
  EXPECT_NE(end.find("\"to\": 199999,"), std::string::npos) << end;
  EXPECT_EQ(end.substr(end.size() - 7), "\n  }\n}\n") << end;
}

TEST_F(hostile_animation, a_preview_of_tiny_frames_on_a_large_screen_holds_no_copy_of_the_strip) {
  // 32 one-pixel frames on a 4096 x 4096 screen: 512 MiB of strip rows. The
  // preview rebuilds the frames from what the animation keeps, a few at a
  // time, and a GIF indexes a row at a time: the canvas and two frames, not
  // the strip.
#ifdef VOSTREL_SANITIZED
  // The sanitizers' checks on every pixel take minutes at the full size.
  const int side = 1024, count = 8;
#else
  const int side = 4096, count = 32;
#endif
  std::vector<gif_frame> frames;
  for (int i = 0; i < count; ++i) {
    frames.push_back(solid_gif_frame((i * 97) % side, (i * 89) % side, 1, 1, GifByteType(1 + i % 3)));
    frames.back().disposal = DISPOSE_DO_NOT;
  }
  write_gif(path("tiny.gif"), side, side, four_colours, frames);
  std::vector<gif_frame>().swap(frames);
  run_options limits;
  limits.cpu_seconds_limit = 60;
  // Both kinds of preview are made, since an APNG and a GIF are written in different ways. For
  // both, preview_from_store lets start_preview leave out the copy of the rows, and stored_frames
  // supplies the frames instead.
  for (const char* preview : {"p.png", "p.gif"}) {
    SCOPED_TRACE(preview);
    const tool_result result =
        run_tool({"-q", "-f", "--animation", path(preview), "40", path("tiny.gif"), strip()},
                 limits);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
#ifndef VOSTREL_SANITIZED
    EXPECT_LT(result.peak_memory_kb, 160 * 1024);
#endif
  }
  // Frame 0 whole, then each later frame its one new pixel, in its colour.
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path("p.gif").c_str(), &error);
  ASSERT_NE(gif, nullptr);
  // Reads the whole GIF into memory with its frames as stored, not composited. That is what shows
  // that the preview kept each later frame to the part that changed.
  ASSERT_EQ(DGifSlurp(gif), GIF_OK);
  ASSERT_EQ(gif->ImageCount, count);
  EXPECT_EQ(gif->SavedImages[0].ImageDesc.Width, side);
  EXPECT_EQ(gif->SavedImages[0].ImageDesc.Height, side);
  for (int i = 1; i < count; ++i) {
    const SavedImage& shown = gif->SavedImages[i];
    EXPECT_EQ(shown.ImageDesc.Left, (i * 97) % side) << i;
    EXPECT_EQ(shown.ImageDesc.Top, (i * 89) % side) << i;
    EXPECT_EQ(shown.ImageDesc.Width, 1) << i;
    EXPECT_EQ(shown.ImageDesc.Height, 1) << i;
    // These frames are a single pixel, so their first index is the whole raster. It is looked up
    // in the preview's global table, whose order may differ from that of four_colours.
    const GifColorType& colour = gif->SColorMap->Colors[shown.RasterBits[0]];
    EXPECT_EQ(colour.Red, four_colours[std::size_t(1 + i % 3)].Red) << i;
    EXPECT_EQ(colour.Green, four_colours[std::size_t(1 + i % 3)].Green) << i;
  }
  DGifCloseFile(gif, &error);
}

TEST_F(hostile_animation, timed_copies_share_their_frames_conversion_records) {
  // One 1x1 frame of 655.35 s at 1 ms: 655,350 copies, and a second frame
  // of another colour, all in one format.
  std::vector<gif_frame> frames{solid_gif_frame(0, 0, 1, 1, 1), solid_gif_frame(0, 0, 1, 1, 2)};
  // 65535 hundredths give 655,350 copies at 1 ms, and the second frame's 10 ms give 10 more:
  // 655,360, within the million that a strip may have.
  frames[0].delay = 65535;
  frames[1].delay = 1;
  write_gif(path("long.gif"), 1, 1, four_colours, frames);
  run_options limits;
  limits.cpu_seconds_limit = 60;
  const tool_result result = run_tool({"-q", "--timed", "1", path("long.gif"), strip()}, limits);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(tag_text(strip()), "Quenstra 1 1 655360");
#ifndef VOSTREL_SANITIZED
  // Hundreds of bytes a copy would be past 200 MB.
  EXPECT_LT(result.peak_memory_kb, 120 * 1024);
#endif
  const rgba_image joined = decode_rgba(strip());
  ASSERT_EQ(joined.width, 655360u);
  // The indices lie at both ends and on both sides of the change: 655349 is the last copy of the
  // first frame and 655350 the first copy of the second.
  for (std::size_t i : {0u, 1u, 655349u, 655350u, 655359u}) {
    const GifColorType& want = four_colours[i < 655350 ? 1 : 2];
    EXPECT_EQ(joined.pixels[4 * i], want.Red) << i;
    EXPECT_EQ(joined.pixels[4 * i + 1], want.Green) << i;
  }
}

TEST_F(animation_sources, a_preview_rebuilt_from_the_animations_is_the_one_made_from_the_strip) {
  // vostrel rebuilds an animation's frames for its preview; vostrel-split
  // makes it from the strip's decoded rows: the same bytes. Among them a
  // 1-bit grey APNG whose frame rows end at a byte's end, its pixels inside bytes.
  std::vector<apng_frame> grey(3);
  for (std::uint32_t k = 0; k < 3; ++k) {
    grey[k] = apng_frame{0, 0, 16, 3, 1, 10, 0, 0, {}};
    // Sixteen pixels of one bit are exactly two bytes, so the rows need no padding. The bits vary
    // with the frame and, in the first byte, with the row, so exchanged rows or frames would show.
    // Pixels smaller than a byte are what the % 8 in preview_from_store asks about.
    for (std::uint32_t y = 0; y < 3; ++y)
      grey[k].rows.insert(grey[k].rows.end(), {png_byte(0x5a ^ (k << y)), png_byte(k * 37)});
  }
  write_file(path("grey.png"), assemble_png(apng_chunks(16, 3, 1, PNG_COLOR_TYPE_GRAY, 1, grey)));
  const std::string grey_file = path("grey.png");
  for (const std::string& file :
       {animations_dir() + "gif-disposals.gif", animations_dir() + "gif-local-tables.gif",
        animations_dir() + "gif-disposal-4.gif", animations_dir() + "gif-grown-screen.gif",
        animations_dir() + "gif-index-past-table.gif", animations_dir() + "apng-blends.png",
        grey_file}) {
    const std::string name = file.substr(file.rfind('/') + 1);
    for (const char* type : {".gif", ".png"}) {
      // Partly transparent: no GIF.
      if (std::strcmp(type, ".gif") == 0 && name == "apng-blends.png") continue;
      for (const std::vector<std::string>& options :
           {std::vector<std::string>{}, {"--timed"}, {"-O", "2"}, {"-j", "3"}}) {
        SCOPED_TRACE(name + type + (options.empty() ? "" : " " + options[0]));
        std::vector<std::string> args = {"-q", "-f", "--animation", path("joined") + type};
        args.insert(args.end(), options.begin(), options.end());
        // The file is given twice, so the second animation starts while the first one's canvas is
        // still held. That is the point where stored_frames gives the old canvas back before it
        // loads from the next.
        args.insert(args.end(), {"20", file, file, strip()});
        const tool_result joined = run_tool(args);
        ASSERT_EQ(joined.status, 0) << joined.out << joined.err;
        // At the level it was joined at: an APNG's frames follow -O.
        std::vector<std::string> split_args = {"-q", "-f", "--animation", path("split") + type};
        if (!options.empty() && options[0] == "-O")
          split_args.insert(split_args.end(), options.begin(), options.end());
        split_args.push_back(strip());
        const tool_result split = run_split(split_args);
        ASSERT_EQ(split.status, 0) << split.out << split.err;
        // The files are compared byte for byte, not by what they show, so a difference in
        // cropping, palette order or compression fails as well.
        EXPECT_EQ(read_file(path("joined") + type), read_file(path("split") + type));
      }
    }
  }
}
