/*
 * Checks which frames the tool joins into a strip and what it says about those it refuses. Most
 * tests write small PNG files into a scratch folder, damage or vary some, run the tool and compare
 * its standard output, standard error and exit status, then make sure that a failed run left no
 * strip. Standard output carries short fixed lines, while standard error names the frame and the
 * reason. Two tests call the code directly: one the ordering of file names, the other a source
 * that is opened, read through libpng, and suspended and resumed between rows.
 */
#include "png/png_guard.h"
#include "png/png_handle.h"
#include "png/png_memory.h"
#include "png/png_reading.h"
#include "png/png_source.h"
#include "frames/frame_files.h"
#include "support/png_fixture.h"
#include "support/run_tool.h"
#include "support/strip_checks.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace fixture;

namespace {

class frame_loading : public scratch_test {
 protected:
  std::string frame(const std::string& name, const image& picture, const png_options& options = {}) {
    write_png(path(name), picture, options);
    return path(name);
  }
  // The seed is fixed, so this serves tests where the picture does not matter; a test that must
  // tell two frames apart calls frame() with a pattern of its own.
  std::string rgb(const std::string& name, png_uint_32 width = 4, png_uint_32 height = 3) {
    return frame(name, pattern(width, height, 8, PNG_COLOR_TYPE_RGB, 1));
  }
};

// Returned by value, so a caller can append broken chunks to its own copy.
std::vector<unsigned char> png_signature() { return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}; }

TEST_F(frame_loading, unreadable_frames_give_their_message_after_their_progress_line) {
  const std::string good = rgb("good.png");
  struct {
    const char* name;
    std::vector<unsigned char> content;  // empty name below: the file is not created
    // Kept apart from the content because empty content is a case of its own: with create set it
    // makes a file of 0 bytes, without it there is no file at all.
    bool create;
    std::string message;  // %s stands for the path
    std::string on_stderr;  // the whole of it, %s for the path
  } cases[] = {
      {"empty.png", {}, true, "fread() failed for file \"%s\"\n",
       "vostrel: \"%s\": not a PNG file: shorter than a PNG signature (0 of 8 bytes)\n"},
      {"seven.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a}, true,
       "fread() failed for file \"%s\"\n",
       "vostrel: \"%s\": not a PNG file: shorter than a PNG signature (7 of 8 bytes)\n"},
      {"text.png", bytes("just some words, no picture\n"), true, "not a PNG file\n",
       "vostrel: \"%s\": not a PNG file: it does not start with the PNG signature\n"},
      {"missing.png", {}, false, "fopen() failed\n",
       "vostrel: cannot open \"%s\": No such file or directory\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bad = path(c.name);
    if (c.create) write_file(bad, c.content);
    std::string message = c.message, on_stderr = c.on_stderr;
    // Some messages, such as "not a PNG file", hold no %s, and replace() throws when given npos as
    // its position. Each on_stderr text has one %s, so the next line needs no such check.
    if (message.find("%s") != std::string::npos) message.replace(message.find("%s"), 2, bad);
    on_stderr.replace(on_stderr.find("%s"), 2, bad);
    // The bad frame is tried first and second. As frame 0 it ends the run before the good frame is
    // announced, so one progress line is expected; as frame 1 it comes after both.
    for (int position = 0; position < 2; ++position) {
      std::vector<std::string> frames = position == 0 ? std::vector<std::string>{bad, good}
                                                      : std::vector<std::string>{good, bad};
      const tool_result result = run_tool({"40", frames[0], frames[1], path("strip.png")});
      std::string expected = "opening file 0, \"" + frames[0] + "\"\n";
      if (position == 1) expected += "opening file 1, \"" + frames[1] + "\"\n";
      EXPECT_EQ(result.out, expected + message);
      EXPECT_EQ(result.err, on_stderr);
      EXPECT_EQ(result.status, 1);
      EXPECT_FALSE(exists(path("strip.png")));
    }
  }
}

TEST_F(frame_loading, a_broken_header_section_gives_libpngs_text_and_a_read_error) {
  struct {
    const char* name;
    std::vector<unsigned char> content;
    const char* reason;  // libpng's text, or the reader's own
  } cases[] = {
      {"signature-only.png", png_signature(), "the file ends early"},
      {"garbage.png", [] {
         auto data = png_signature();
         // The length field says 13, so "not a header " is taken as the IHDR data and the next
         // four bytes, "at a", as its CRC, which does not match. The size comes from sizeof, less
         // the closing NUL, because the zeros at the start would end a C string at once. The \x0d
         // escape stops at the I, which is not a hex digit.
         const char chunk[] = "\0\0\0\x0dIHDRnot a header at all";
         data.insert(data.end(), chunk, chunk + sizeof chunk - 1);
         return data;
       }(), "IHDR: CRC error"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path(c.name), c.content);
    const tool_result result = run_tool({"40", path(c.name), path("strip.png")});
    EXPECT_EQ(result.out, "opening file 0, \"" + path(c.name) + "\"\nlibpng read error\n");
    // The file and the reason, on one line.
    EXPECT_EQ(result.err, "vostrel: \"" + path(c.name) + "\": " + c.reason + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(exists(path("strip.png")));
  }
}

// Each line on standard output, unchanged, is followed on standard error by
// the frame's path and both values, also under -q.
TEST_F(frame_loading, disagreeing_headers_print_a_line_for_each_value_that_differs_from_frame_0) {
  const image reference = pattern(4, 3, 8, PNG_COLOR_TYPE_RGB, 1);
  png_options interlaced;
  interlaced.interlace_type = PNG_INTERLACE_ADAM7;
  // Added to the lines on bit depth, color type and interlacing but not to those on width and
  // height, since --convert still compares the size.
  const std::string convert = "; --convert joins such frames";
  struct {
    const char* name;
    image picture;
    png_options options;
    const char* lines;
    std::vector<std::string> explanations;  // after the frame's quoted path
  } cases[] = {
      {"wider-taller", pattern(5, 4, 8, PNG_COLOR_TYPE_RGB, 1), {},
       "width is different\nheight  is different\n",
       {"is 5 px wide, frame 0 is 4 px", "is 4 px high, frame 0 is 3 px"}},
      {"taller", pattern(4, 4, 8, PNG_COLOR_TYPE_RGB, 1), {}, "height  is different\n",
       {"is 4 px high, frame 0 is 3 px"}},
      {"deeper", pattern(4, 3, 16, PNG_COLOR_TYPE_RGB, 1), {}, "bit depth is different\n",
       {"has bit depth 16, frame 0 has 8" + convert}},
      {"alpha", pattern(4, 3, 8, PNG_COLOR_TYPE_RGB_ALPHA, 1), {}, "color type is different\n",
       {"is RGBA, frame 0 is RGB" + convert}},
      {"interlaced", pattern(4, 3, 8, PNG_COLOR_TYPE_RGB, 1), interlaced,
       "interlace type is different\n", {"is interlaced, frame 0 is not interlaced" + convert}},
      {"all-but-two", pattern(2, 2, 4, PNG_COLOR_TYPE_GRAY, 1), interlaced,
       "width is different\nheight  is different\nbit depth is different\n"
       "color type is different\ninterlace type is different\n",
       {"is 2 px wide, frame 0 is 4 px", "is 2 px high, frame 0 is 3 px",
        "has bit depth 4, frame 0 has 8" + convert, "is grey, frame 0 is RGB" + convert,
        "is interlaced, frame 0 is not interlaced" + convert}},
      {"palette", pattern(4, 3, 8, PNG_COLOR_TYPE_PALETTE, 1), {}, "color type is different\n",
       {"is palette, frame 0 is RGB" + convert}},
  };
  const std::string f0 = frame("f0.png", reference), f1 = frame("f1.png", reference);
  for (auto& c : cases) {
    // -q takes away the progress lines alone: the lines on what differs, the explanations and the
    // status must be the same both times.
    for (const bool quiet : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (quiet ? " -q" : ""));
      const std::string other = frame(std::string(c.name) + ".png", c.picture, c.options);
      // The third frame is compared with frame 0, which frame 1 equals.
      std::vector<std::string> args{"40", f0, f1, other, path("strip.png")};
      if (quiet) args.insert(args.begin(), "-q");
      const tool_result result = run_tool(args);
      const std::string progress = "opening file 0, \"" + f0 + "\"\nopening file 1, \"" + f1 +
                                   "\"\nopening file 2, \"" + other + "\"\n";
      EXPECT_EQ(result.out, (quiet ? "" : progress) + c.lines);
      std::string explained;
      // Explanations follow the order width, height, bit depth, color type, interlacing, the same
      // as the lines on standard output.
      for (const std::string& e : c.explanations)
        explained += "vostrel: \"" + other + "\" " + e + "\n";
      EXPECT_EQ(result.err, explained);
      EXPECT_EQ(result.status, 1);
      EXPECT_FALSE(exists(path("strip.png")));
    }
  }
}

// Every frame's header is read before the run fails: one line names every
// differing frame, as ranges, those of one value together, and each line on
// standard output stays as it is, once.
TEST_F(frame_loading, every_frame_that_differs_from_frame_0_is_named_in_one_line) {
  const image reference = pattern(8, 3, 8, PNG_COLOR_TYPE_RGB, 1);
  std::vector<std::string> frames;
  for (int i = 0; i < 10; ++i) {
    // Frames 3, 5, 6 and 7 are 9 px wide, frame 8 is 10 px and the others 8 px. Frame 4 keeps the
    // reference width so that the range has a gap: "3, 5-7" and not "3-7". Frame 9 differs in
    // depth alone.
    png_uint_32 width = i == 3 || (i >= 5 && i <= 7) ? 9 : i == 8 ? 10 : 8;
    const int depth = i == 9 ? 16 : 8;
    frames.push_back(frame("f" + std::to_string(i) + ".png",
                           pattern(width, 3, depth, PNG_COLOR_TYPE_RGB, i)));
  }
  std::vector<std::string> args{"-q"};
  for (auto& arg : strip_command("40", frames, path("strip.png"))) args.push_back(arg);
  tool_result result = run_tool(args);
  EXPECT_EQ(result.out, "width is different\nbit depth is different\n");
  // Several frames that differ in one value are given by number; a single one, like frame 9 with
  // its depth, is given by its quoted path.
  EXPECT_EQ(result.err,
            "vostrel: frames 3, 5-7 are 9 px wide, frame 8 is 10 px wide, frame 0 is 8 px\n"
            "vostrel: \"" + frames[9] + "\" has bit depth 16, frame 0 has 8; --convert joins "
            "such frames\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(exists(path("strip.png")));

  // Frames of one width; --convert compares the size alone.
  args = {"-q", "--convert", "40", frames[0], frames[5], frames[6], frames[9], frames[8],
          path("strip.png")};
  result = run_tool(args);
  EXPECT_EQ(result.out, "width is different\n");
  // Numbers count places on this command line, not in the file names: f5 and f6 are frames 1 and
  // 2, f8 is frame 4. Frame 3 is the one of 16 bits, which --convert accepts, so it goes
  // unmentioned.
  EXPECT_EQ(result.err,
            "vostrel: frames 1-2 are 9 px wide, frame 4 is 10 px wide, frame 0 is 8 px\n");
  EXPECT_EQ(result.status, 1);

  // Past eight widths, the line counts the frames of the others.
  std::vector<std::string> widths{frames[0]};
  std::string named;
  // Ten frames with ten widths, 9 to 18 px. The first eight are spelled out, up to "frame 8 is 16
  // px wide", and the last two are only counted.
  for (int i = 1; i <= 10; ++i) {
    widths.push_back(frame("w" + std::to_string(i) + ".png",
                           pattern(png_uint_32(8 + i), 3, 8, PNG_COLOR_TYPE_RGB, i)));
    if (i <= 8) named += "frame " + std::to_string(i) + " is " + std::to_string(8 + i) + " px wide, ";
  }
  args = {"-q"};
  for (auto& arg : strip_command("40", widths, path("strip.png"))) args.push_back(arg);
  result = run_tool(args);
  EXPECT_EQ(result.err, "vostrel: " + named + "2 more frames differ, frame 0 is 8 px\n");

  // Past a difference, a later frame that cannot be read ends the reading of
  // headers with its own message; the differences found so far follow.
  write_file(path("words.png"), bytes("no picture"));
  result = run_tool({"-q", "40", frames[0], frames[3], path("words.png"), frames[5],
                     path("strip.png")});
  // The reading error is printed before the difference, although the differing frame came earlier
  // on the command line.
  EXPECT_EQ(result.out, "not a PNG file\nwidth is different\n");
  // frames[5] stands after the unreadable file and is 9 px wide too. Had its header been read, the
  // line would speak of two frames by number instead of naming frames[3] by path.
  EXPECT_EQ(result.err, "vostrel: \"" + path("words.png") +
                            "\": not a PNG file: it does not start with the PNG signature\n"
                            "vostrel: \"" + frames[3] + "\" is 9 px wide, frame 0 is 8 px\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(exists(path("strip.png")));
}

// A frame that cannot be read is named with libpng's reason on standard
// error, however many frames come before it, under -q and on any number of
// threads (the strip is large enough for its frames to be read on several).
TEST_F(frame_loading, a_damaged_frame_among_many_is_named_with_the_reason) {
  std::vector<std::string> frames;
  for (int i = 0; i < 12; ++i)
    frames.push_back(frame("frame_" + std::to_string(i) + ".png",
                           pattern(256, 192, 8, PNG_COLOR_TYPE_RGB_ALPHA, i)));
  // The bytes come from frame 2 but are written over frame 7, so frame 2 stays whole and the run
  // has just one bad frame.
  const std::vector<unsigned char> good = read_file(frames[2]);
  // The second chunk is expected to be the image data. A chunk starts with a length of four bytes
  // and a type of four, so its data begins 8 bytes after this offset; the assertion below stops
  // the test if the writer ever puts another chunk there.
  const std::size_t image_data = chunk_offsets(good)[1];
  ASSERT_EQ(std::string(good.begin() + image_data + 4, good.begin() + image_data + 8), "IDAT");
  struct {
    const char* name;
    std::vector<unsigned char> content;
    const char* stdout_line;
    std::string reason;
  } cases[] = {
      {"cut short", {good.begin(), good.begin() + image_data + 200}, "libpng read error\n",
       "IDAT: chunk is longer than the file: the file is cut short"},
      {"damaged image data", [&] {
         // Works on a copy, since the other cases are built from the same bytes. The first two
         // bytes of a zlib stream, read as one number, must be a multiple of 31. Flipping the
         // lowest bit of the first moves that number by 256, which leaves 8 when divided by 31, so
         // the check has to fail.
         std::vector<unsigned char> data = good;
         // The zlib header's check bits no longer hold; the chunk's CRC is not checked first.
         data[image_data + 8] ^= 0x01;
         return data;
       }(), "libpng read error\n", "IDAT: incorrect header check"},
      {"not a PNG", bytes("a JPEG, say"), "not a PNG file\n",
       "not a PNG file: it does not start with the PNG signature"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the whole file, so the damage of one does not carry over into the next.
    write_file(frames[7], c.content);
    // The expected texts are the same for 1 and 8 threads, so the frame reported may not depend on
    // which thread meets the damage.
    for (const char* threads : {"1", "8"}) {
      SCOPED_TRACE(std::string(c.name) + ", -j " + threads);
      std::vector<std::string> args{"-q", "-j", threads};
      for (auto& arg : strip_command("40", frames, path("strip.png"))) args.push_back(arg);
      const tool_result result = run_tool(args);
      EXPECT_EQ(result.out, c.stdout_line);
      EXPECT_EQ(result.err, "vostrel: \"" + frames[7] + "\": " + c.reason + "\n");
      EXPECT_EQ(result.status, 1);
      EXPECT_FALSE(exists(path("strip.png")));
    }
  }
}

TEST_F(frame_loading, the_same_file_may_be_named_again) {
  const std::string f0 = rgb("f0.png", 4, 3);
  const std::string f1 = frame("f1.png", pattern(4, 3, 8, PNG_COLOR_TYPE_RGB, 2));
  // f0 stands on both sides of f1, so the tool has to read the same path twice within one run,
  // each time from its start.
  const tool_result result = run_tool({"40", f0, f1, f0, path("strip.png")});
  EXPECT_EQ(result.status, 0);
  const image frame0 = decode_png(f0), frame1 = decode_png(f1);
  EXPECT_TRUE(frames_side_by_side(decode_png(path("strip.png")), {frame0, frame1, frame0}));
}

TEST_F(frame_loading, frames_may_differ_in_everything_but_the_header) {
  // Different palettes, gamma and text: the seven header values agree, so the frames join.
  auto palette = palette_of(16, 99);
  // The hook captures the palette by reference, so the palette has to live until frame() has
  // written b.png.
  png_options other;
  other.header_section = [&](png_structp png, png_infop info) {
    // Sixteen entries are as many as a depth of 4 bits can index. The gamma below is in libpng's
    // fixed point, where 100000 means 1.0.
    png_set_PLTE(png, info, palette.data(), 16);
    png_set_gAMA_fixed(png, info, 100000);
  };
  const std::string a = frame("a.png", pattern(3, 2, 4, PNG_COLOR_TYPE_PALETTE, 1));
  const std::string b = frame("b.png", pattern(3, 2, 4, PNG_COLOR_TYPE_PALETTE, 2), other);
  const tool_result result = run_tool({"40", a, b, a, path("strip.png")});
  EXPECT_EQ(result.status, 0) << result.out;
  // Each frame's progress line carries its number, also for the file named twice; the strip's
  // line, the last, has none.
  EXPECT_EQ(result.out, "opening file 0, \"" + a + "\"\nopening file 1, \"" + b +
                            "\"\nopening file 2, \"" + a + "\"\nopening file \"" +
                            path("strip.png") + "\"\n");
}

TEST(number_order, takes_runs_of_digits_by_their_value_then_bytes) {
  // Each name comes before the next.
  const std::vector<std::string> ordered{
      "",          "1",           "2",          "10",          "a",         "a.png",
      "a0.png",    "a1.png",      "a01b.png",   "a1b.png",     "a2.png",    "a10.png",
      "a010a.png", "a10a.png",    "a10b.png",   "a99999999999999999999.png",
      "a100000000000000000000.png", "b",        "walk/walk_2.png", "walk/walk_10.png",
      "walk10/a.png", "\xff"};
  // Pairs are tried in both directions and each name against itself, so the test also fails if a
  // name counts as less than itself or if two names each come before the other.
  for (std::size_t i = 0; i < ordered.size(); ++i)
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      SCOPED_TRACE("\"" + ordered[i] + "\" and \"" + ordered[j] + "\"");
      // "a01b.png" and "a1b.png" have equal numbers, so their bytes decide and the 0 comes first.
      // The number of twenty nines is larger than 64 bits can hold, so values cannot be compared
      // by converting them to such an integer. "\xff" stands last, which needs bytes compared as
      // unsigned: as a signed char it would be negative.
      EXPECT_EQ(vostrel::number_order_less(ordered[i], ordered[j]), i < j);
    }
}

TEST_F(frame_loading, a_file_set_aside_reads_on_where_it_stopped_and_is_not_taken_for_another) {
  // Larger than a file copied whole: it is read from the disk.
  const image picture = pattern(150, 160, 8, PNG_COLOR_TYPE_RGB, 1);
  const std::string a = frame("a.png", picture);
  // Declared before the reader that is created with it, so it is destroyed after the reader.
  vostrel::chunk_memory memory;
  vostrel::png_source source;
  // The order matters from here on: the source is opened, the libpng handles are created, the
  // header is read, and only then are rows asked for.
  ASSERT_TRUE(source.open(a.c_str()));
  vostrel::png_reader handles;
  ASSERT_EQ(handles.create(memory), vostrel::failure_line::none);
  png_structp reader = handles.reader;
  png_infop info = handles.info;
  vostrel::image_header header;
  ASSERT_TRUE(vostrel::read_png_header(reader, info, source, memory, header));
  // The row size is known only after the header has been read; here it is 150 pixels of 3 bytes,
  // 450 bytes.
  std::vector<png_byte> row(png_get_rowbytes(reader, info));
  png_bytep into = row.data();
  for (png_uint_32 y = 0; y < picture.height; ++y) {
    // The source is set aside before every one of the 160 rows, the first included, so stops fall
    // at many places in the compressed data. If resuming lost or repeated a byte, the rows after
    // it would no longer match the picture.
    source.suspend();
    // While set aside, the source must have given its descriptor back; otherwise suspending would
    // not lower the number of open files.
    EXPECT_FALSE(source.holds_descriptor());
    ASSERT_TRUE(source.resume());
    ASSERT_TRUE(vostrel::png_guarded(reader, [&] { png_read_row(reader, into, nullptr); }));
    // Compares all samples with the picture in memory, and the assertion stops at the first wrong
    // one, giving its x and y.
    for (png_uint_32 x = 0; x < picture.width; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(row[x * 3 + c], picture.sample(x, y, c)) << x << "," << y;
  }
  // Another file at its path.
  source.suspend();
  // The same size, depth and color type as the first file, so the header values cannot tell the
  // two apart.
  const std::string b = frame("b.png", pattern(150, 160, 8, PNG_COLOR_TYPE_RGB, 2));
  // rename() puts b.png in the place of a.png, so the path still opens but leads to a different
  // file. The source was suspended first and has to find this out when it opens the path again.
  ASSERT_EQ(rename(b.c_str(), a.c_str()), 0);
  ::testing::internal::CaptureStdout();
  // The message is printed by this process and not by a run of the tool, so standard output has to
  // be captured around this call.
  EXPECT_FALSE(source.resume());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "file \"" + a + "\" changed while it was read\n");
}

}  // namespace
