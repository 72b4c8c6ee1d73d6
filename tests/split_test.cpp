// vostrel-split: the round trip both ways, the format tag, bad and hostile
// strips, the command line, and the frames' names.
#include "os/messages.h"
#include "png/format_tag.h"
#include "split/frame_writer.h"
#include "split/split.h"
#include "support/png_fixture.h"
#include "support/run_tool.h"
#include "support/strip_checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <thread>

using namespace fixture;

namespace {

// Tests the split tool from end to end and a few of its functions directly. A test gets its strip
// by joining frames, by writing a PNG with a tag of its own, or by editing the chunks of such a
// file; it then runs the tool as a process, or split_strip inside the test when it needs special
// limits. Results are compared as pixels, chunk bytes, texts, messages, exit status and folder
// listings. Tests share the names strip.png and f-NN.png within a scratch folder, so a second
// split there needs --force or a cleared folder.
const std::set<std::string> text_kinds = {"tEXt", "zTXt", "iTXt"};

// Text whose bytes libpng makes anew whenever it writes it: compressed text.
bool compressed_text(const chunk& c) {
  // zTXt is compressed by definition, but iTXt says so in a flag. The keyword ends at the first
  // zero byte and the flag is the byte after it, so Title, 0, 1 counts as compressed. Both end
  // checks come before end[1] is read, which keeps a chunk without that byte from being read past
  // its end.
  if (c.type == "zTXt") return true;
  if (c.type != "iTXt") return false;
  const auto end = std::find(c.data.begin(), c.data.end(), 0);
  return end != c.data.end() && end + 1 != c.data.end() && end[1] != 0;
}

// True for a text chunk whose data begins with the seven bytes of format and its zero. The zero
// keeps a keyword such as formats from matching, and the size test comes first so that std::equal
// does not read past a shorter chunk.
bool keyed_format(const chunk& c) {
  static const std::string key("format", 7);  // with its terminating zero
  return text_kinds.count(c.type) && c.data.size() >= key.size() &&
         std::equal(key.begin(), key.end(), c.data.begin());
}

// The same chunks in the same order: plain ones byte for byte, compressed text
// by its kind only (its text is compared through libpng).
void expect_same_chunk_bytes(const std::vector<chunk>& actual, const std::vector<chunk>& expected) {
  // The loop below indexes both vectors with one counter, so the sizes must agree first. A failed
  // ASSERT returns from this helper alone; the caller goes on.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].type, expected[i].type) << "chunk " << i;
    // The expected chunk decides whether bytes are compared. Deflate may give other bytes for the
    // same text, so callers check compressed entries again through header_texts or trailer_texts.
    if (!compressed_text(expected[i])) {
      EXPECT_EQ(actual[i].data, expected[i].data) << "chunk " << i << ", " << actual[i].type;
    }
  }
}

// Drops the IDAT chunks and keeps the order of the rest. The same pixels may be compressed or
// divided into chunks differently, so callers compare the pixels by decoding and the remaining
// chunks by their bytes.
std::vector<chunk> without_image_data(const std::vector<chunk>& chunks) {
  std::vector<chunk> kept;
  for (const chunk& c : chunks)
    if (c.type != "IDAT") kept.push_back(c);
  return kept;
}

// Works on its own copy, as the argument is taken by value. Entries keyed format are removed
// wherever they stand, not just the first, and the others keep their order, which the comparisons
// rely on.
std::vector<text_entry> without_format_entries(std::vector<text_entry> entries) {
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [](const text_entry& e) { return e.key == "format"; }),
                entries.end());
  return entries;
}

// Frames count from 0, so the digits are those of count - 1, with two as the least: 8 and 100
// frames give two digits (the last is 99), 101 frames give three (the last is 100). The count must
// be 1 or more.
int name_digits(int count) { return std::max<int>(2, int(std::to_string(count - 1).size())); }

// Pads the index with zeros: prefix f-, index 7 and two digits give f-07.png. The maximum with 0
// matters when the number is already longer than asked for; a negative count turned into size_t
// would ask for an enormous string.
std::string numbered(const std::string& prefix, int index, int digits) {
  const std::string number = std::to_string(index);
  return prefix + std::string(std::size_t(std::max(0, digits - int(number.size()))), '0') +
         number + ".png";
}

// Adds one text entry of the kind that the compression constant names. png_text has non-const
// pointers, hence the casts; png_set_text copies the strings into the info structure, so the entry
// can live on the stack. Lengths come from strlen, so a text with a zero byte inside cannot be
// made here; raw_format_chunk is for that.
void add_entry(png_structp png, png_infop info, int compression, const char* key,
               const char* text) {
  png_text entry{};
  entry.compression = compression;
  entry.key = const_cast<char*>(key);
  entry.text = const_cast<char*>(text);
  // libpng's two iTXt constants are greater than those for tEXt and zTXt, so one comparison tells
  // the kinds apart. An iTXt entry has its length in a field of its own and also carries a
  // language and a translated keyword, here simply the keyword again.
  if (compression >= PNG_ITXT_COMPRESSION_NONE) {
    entry.itxt_length = std::strlen(text);
    entry.lang = const_cast<char*>("en");
    entry.lang_key = const_cast<char*>(key);
  } else {
    entry.text_length = std::strlen(text);
  }
  png_set_text(png, info, &entry, 1);
}

// Options for a strip written directly, not by vostrel: its header section
// gets `more`, then the tag text `tag`.
png_options tagged(const std::string& tag, std::function<void(png_structp, png_infop)> more = {}) {
  png_options options;
  // The closure holds copies of the tag and of the extra callback because it is called later, from
  // write_png. The extra callback is optional, and calling an empty std::function would throw,
  // hence the test. It runs first, so its texts stand before the tag in the file.
  options.header_section = [=](png_structp png, png_infop info) {
    if (more) more(png, info);
    add_text(png, info, "format", tag.c_str());
  };
  return options;
}

// The part of `strip` that frame `index` of `width` pixels is.
image frame_of(const image& strip, int index, png_uint_32 width) {
  // Column x of the frame is column index * width + x of the strip: frame 2 of width 5 starts at
  // column 10. Samples are appended row by row, pixel by pixel, and size, depth and colour type
  // follow the strip. The caller must keep (index + 1) * width within the strip's width.
  image frame{width, strip.height, strip.bit_depth, strip.color_type, {}};
  for (png_uint_32 y = 0; y < strip.height; ++y)
    for (png_uint_32 x = 0; x < width; ++x)
      for (std::uint16_t value : strip.pixel(index * width + x, y)) frame.samples.push_back(value);
  return frame;
}

// Splits in this process under `limits`; the message printed, if any, in `out`.
// Standard error, libpng's lines among them, in `err` if asked for.
bool split_here(const std::string& strip_path, const std::string& prefix,
                const vostrel::split_limits& limits, std::string& out, std::string* err = nullptr) {
  vostrel::set_run_messages("vostrel-split", false);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The request holds pointers into the caller's strings, which stay alive through the call below
  // because they are the parameters of this function.
  vostrel::split_request request{strip_path.c_str(), prefix.c_str()};
  request.force = true;  // over the frames of the split before, as the tests compare them
  const bool split = vostrel::split_strip(request, limits);
  // Output still in the C library's buffer is pushed out before the capture is ended and read.
  std::fflush(stdout);
  out = ::testing::internal::GetCapturedStdout();
  // The capture of standard error is ended even when the caller does not ask for the text.
  // GoogleTest allows one capturer per stream, so leaving it open would abort the next call.
  const std::string captured = ::testing::internal::GetCapturedStderr();
  if (err != nullptr) *err = captured;
  return split;
}

// Limits that force the way for large strips on a small one: no bytes are allowed for a whole
// decoded image, so the rows are read in passes of at most group_frames frames. Three frames in
// groups of 2 take two passes, the second with a single frame.
vostrel::split_limits in_passes(int group_frames) {
  vostrel::split_limits limits;
  limits.whole_image_bytes = 0;
  limits.group_frames = group_frames;
  return limits;
}

// Fixture for strips in the scratch folder. The path helpers fix where the strip and its frames
// stand, join makes a strip with the joining tool, and the two expect_ methods check a split:
// expect_frames_of_strip compares existing frames with strip(), and expect_round_trip runs the
// split itself, calls that check and joins the frames again.
class split_tool : public scratch_test {
 protected:
  std::string strip() const { return path("strip.png"); }
  std::string prefix() const { return path("f-"); }
  // The number of digits depends on the count, so the count must be that of the split being looked
  // at: frame 0 is f-00.png for 1 to 100 frames, but f-000.png for 101. An empty start stands for
  // prefix().
  std::vector<std::string> frame_names(int count, const std::string& start = "") const {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
      names.push_back(numbered(start.empty() ? prefix() : start, i, name_digits(count)));
    return names;
  }
  std::vector<std::string> write_frames(const std::vector<image>& pictures,
                                        const png_options& options = {}) {
    // The qualification is needed because this method hides the function of the same name in
    // namespace fixture.
    return fixture::write_frames(folder_, pictures, options);
  }
  // Joins `frames` into strip() with vostrel.
  void join(const std::vector<std::string>& frames, const std::string& duration = "40") {
    // Writes strip() from the frames in the order given. The ASSERT in here ends this method but
    // not the test that called it, so after a failed join the test runs on with whatever stands at
    // strip().
    const tool_result result = run_tool(strip_command(duration, frames, strip()));
    ASSERT_EQ(result.status, 0) << result.out << result.err;
  }

  // Every frame is its part of the strip's pixels, under the strip's header
  // section with the frame width and without the tag, and only the last one
  // carries the strip's trailer.
  void expect_frames_of_strip(const std::vector<std::string>& frames) {
    const image whole = decode_png(strip());
    std::vector<image> pictures;
    for (const std::string& frame : frames) pictures.push_back(decode_png(frame));
    EXPECT_TRUE(frames_side_by_side(whole, pictures));

    // The expected header section is built from the strip's own chunks: the tag is left out and
    // two fields of IHDR are patched below. Comparing with the strip, not with the input frames,
    // lets the same check serve strips that were written directly.
    std::vector<chunk> header_section;
    for (const chunk& c : chunks_before_image_data(strip()))
      if (!keyed_format(c)) header_section.push_back(c);
    // The first chunk is IHDR, and the reference patches it in place. The division assumes at
    // least one frame and a strip width that is a whole multiple of the count: 15 columns and 3
    // frames give 5, stored as the bytes 0 0 0 5, highest first.
    auto& header = header_section.at(0).data;
    const png_uint_32 width = whole.width / png_uint_32(frames.size());
    for (int i = 0; i < 4; ++i) header[i] = png_byte(width >> (24 - 8 * i));
    // Byte 12, the last of IHDR, is the interlace method. Frames are expected without interlacing
    // even when the strip has it.
    header[12] = PNG_INTERLACE_NONE;
    const auto header_entries = without_format_entries(header_texts(strip()));
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      expect_same_chunk_bytes(chunks_before_image_data(frames[i]), header_section);
      EXPECT_EQ(header_texts(frames[i]), header_entries);
      const auto trailer = chunks_after_image_data(frames[i]);
      // Frames before the last may have nothing but the end chunk after their image data. The size
      // is asserted first because trailer[0] is read next.
      if (i + 1 < frames.size()) {
        ASSERT_EQ(trailer.size(), 1u);
        EXPECT_EQ(trailer[0].type, "IEND");
      } else {
        expect_same_chunk_bytes(trailer, chunks_after_image_data(strip()));
        EXPECT_EQ(trailer_texts(frames[i]), trailer_texts(strip()));
      }
    }
  }

  // Splits strip(), made by vostrel, checks the frames against it, then joins
  // them again with the tag's duration: the same strip.
  void expect_round_trip(int count, const std::string& duration) {
    // Each round trip in a test splits over the frames of the one before.
    const tool_result result = run_split({"-q", "-f", strip(), prefix()});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "");
    const std::vector<std::string> frames = frame_names(count);
    expect_frames_of_strip(frames);

    const std::string again = path("again.png");
    const tool_result joined = run_tool(strip_command(duration, frames, again));
    ASSERT_EQ(joined.status, 0) << joined.out << joined.err;
    // With one picture in the list, the side-by-side check amounts to comparing two whole images.
    EXPECT_TRUE(frames_side_by_side(decode_png(again), {decode_png(strip())}));
    // Covers the tag, the order of the chunks and the trailer in one go. Compressed texts are
    // skipped by that comparison, which is why the two lines after it read the texts through
    // libpng.
    expect_same_chunk_bytes(without_image_data(read_chunks(again)),
                            without_image_data(read_chunks(strip())));
    EXPECT_EQ(header_texts(again), header_texts(strip()));
    EXPECT_EQ(trailer_texts(again), trailer_texts(strip()));
  }
};

// ---------------------------------------------------------------------------
// The round trip

class split_conformance : public split_tool, public ::testing::WithParamInterface<std::string> {};

// Joins one copy and then three copies of a suite image and takes the strip apart again. What the
// frames should look like is read from the original beforehand, so the expectation does not pass
// through either tool. An entry keyed format in the original is left out of it, because the split
// drops such entries.
TEST_P(split_conformance, gives_back_each_copy_and_joins_again_to_the_same_strip) {
  const std::string original = suite_file(GetParam());
  const image picture = decode_png(original);
  const auto carried = select(chunks_before_image_data(original), carried_kinds());
  const auto texts = without_format_entries(header_texts(original));
  for (int copies : {1, 3}) {
    SCOPED_TRACE(std::to_string(copies) + " copies");
    // The same path is listed once or three times; no copies of the file are made.
    join(std::vector<std::string>(copies, original), "7");
    expect_round_trip(copies, "7");
    // Each frame is the original's pixels, not interlaced, with its header metadata.
    for (const std::string& frame : frame_names(copies)) {
      EXPECT_TRUE(frames_side_by_side(decode_png(frame), {picture}));
      expect_same_chunks(select(chunks_before_image_data(frame), carried_kinds()), carried);
      EXPECT_EQ(header_texts(frame), texts);
    }
  }
}

// Names beginning with x are left out because the test above decodes and joins each file it is
// given, and a file that cannot be read would fail there before the split is reached.
std::vector<std::string> readable_suite_files() {
  std::vector<std::string> names;
  for (auto& name : suite_files())
    if (name[0] != 'x') names.push_back(name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(all, split_conformance, ::testing::ValuesIn(readable_suite_files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // Cuts the four characters of the .png ending: GoogleTest accepts only
                           // letters, digits and underscores in the name of a parameterized test,
                           // so the dot would be refused.
                           return info.param.substr(0, info.param.size() - 4);
                         });


class split_format : public split_tool, public ::testing::WithParamInterface<format> {};

// Odd widths make frame borders fall inside bytes at low bit depths. Three 1-bit pixels a frame
// put frame 1 at bit 3 and frame 2 at bit 6 of a row, so the split has to shift bits and not just
// copy bytes. The interlaced runs give interlaced frames to the join.
TEST_P(split_format, frames_of_odd_widths_come_back_pixel_for_pixel_and_join_again) {
  const format f = GetParam();
  for (png_uint_32 width : {1u, 3u, 5u, 13u})
    for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7}) {
      SCOPED_TRACE("width " + std::to_string(width) + (interlace ? " interlaced" : ""));
      std::vector<image> pictures;
      for (int i = 0; i < 3; ++i)
        pictures.push_back(pattern(width, 7, f.bit_depth, f.color_type, 10 * i + int(width)));
      png_options options;
      options.interlace_type = interlace;
      join(write_frames(pictures, options));
      expect_round_trip(3, "40");
      const auto frames = frame_names(3);
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(frames_side_by_side(decode_png(frames[i]), {pictures[i]}));
    }
}

INSTANTIATE_TEST_SUITE_P(every, split_format, ::testing::ValuesIn(every_format),
                         format_test_name());

// Puts one text of each of the four forms beside the colour chunks: plain, compressed,
// international, and both at once. Used as the header callback of the first frame, whose metadata
// the strip and then all its frames should carry.
void every_carried_chunk(png_structp png, png_infop info) {
  add_colour_chunks(png, info);
  add_entry(png, info, PNG_TEXT_COMPRESSION_NONE, "Title", "walk cycle");
  add_entry(png, info, PNG_TEXT_COMPRESSION_zTXt, "Description",
            "a long, long description, long enough to be worth compressing");
  // The name is written as UTF-8 bytes, the encoding of iTXt. The hex escape ends by itself at the
  // r, which is no hex digit.
  add_entry(png, info, PNG_ITXT_COMPRESSION_NONE, "Author", "J\xc3\xb6rg");
  add_entry(png, info, PNG_ITXT_COMPRESSION_zTXt, "Comment", "compressed and international");
}

// Fills the part after the image data with a time stamp and three texts, two of them compressed.
// The date, 29 February, is valid because 2024 is a leap year.
void trailing_texts(png_structp png, png_infop info) {
  png_time time{2024, 2, 29, 23, 59, 58};
  png_set_tIME(png, info, &time);
  add_entry(png, info, PNG_TEXT_COMPRESSION_NONE, "Comment", "after the image");
  add_entry(png, info, PNG_TEXT_COMPRESSION_zTXt, "Disclaimer", "compressed after the image");
  add_entry(png, info, PNG_ITXT_COMPRESSION_zTXt, "Source", "international after the image");
}

// Three frames with different metadata are joined: the first has header chunks and trailing texts,
// the second nothing, the third one trailing text. The strip should then have four trailing texts,
// three from the first frame and one from the last, and a split should give them to the last frame
// alone.
TEST_F(split_tool, every_carried_chunk_and_text_survives_both_ways) {
  png_options first, last;
  first.header_section = every_carried_chunk;
  first.trailer = trailing_texts;
  last.trailer = [](png_structp png, png_infop info) {
    add_entry(png, info, PNG_TEXT_COMPRESSION_NONE, "Copyright", "frame 2's own");
  };
  const image a = pattern(5, 4, 16, PNG_COLOR_TYPE_RGB, 1), b = pattern(5, 4, 16, PNG_COLOR_TYPE_RGB, 2);
  write_png(path("a.png"), a, first);
  write_png(path("b.png"), b);
  write_png(path("c.png"), a, last);
  join({path("a.png"), path("b.png"), path("c.png")});
  ASSERT_EQ(select(chunks_before_image_data(strip()), carried_kinds()).size(), 9u);  // all a colour image can have
  ASSERT_EQ(trailer_texts(strip()).size(), 4u);
  expect_round_trip(3, "40");
  // The frames carry frame 0's header metadata again, byte for byte.
  for (const std::string& frame : frame_names(3))
    expect_same_chunks(select(chunks_before_image_data(frame), carried_kinds()),
                       select(chunks_before_image_data(path("a.png")), carried_kinds()));
}

// A time stamp with no text beside it: the trailer has it alone, at every
// level, in the strip and in the last frame split from it.
TEST_F(split_tool, a_time_stamp_alone_after_the_image_data_stays_after_it_at_every_level) {
  png_options stamped;
  stamped.trailer = [](png_structp png, png_infop info) {
    png_time time{2023, 7, 14, 8, 9, 10};
    png_set_tIME(png, info, &time);
  };
  std::vector<image> pictures;
  for (int i = 0; i < 3; ++i) pictures.push_back(pattern(5, 4, 8, PNG_COLOR_TYPE_RGB, i));
  const std::vector<std::string> frames = write_frames(pictures);
  // Frame 0 is written a second time, now with the stamp, so it alone carries one. Its tIME chunk,
  // read back from the file, is the expected value for the strip and for the last part.
  write_png(frames[0], pictures[0], stamped);
  const chunk time = chunks_of_type(read_chunks(frames[0]), "tIME").at(0);
  // The time stamp and the end chunk: two chunks show that no text slipped in beside the stamp.
  ASSERT_EQ(chunks_after_image_data(frames[0]).size(), 2u);
  const std::vector<chunk> trailer{time, {"IEND", {}}};
  for (const char* level : {"0", "1", "2"}) {
    SCOPED_TRACE(std::string("-O ") + level);
    std::vector<std::string> args{"-q", "-O", level};
    // The options go in front of the words that strip_command gives for the join.
    for (auto& arg : strip_command("40", frames, strip())) args.push_back(arg);
    const tool_result joined = run_tool(args);
    ASSERT_EQ(joined.status, 0) << joined.out << joined.err;
    EXPECT_TRUE(frames_side_by_side(decode_png(strip()), pictures));
    expect_same_chunk_bytes(chunks_after_image_data(strip()), trailer);
    EXPECT_TRUE(chunks_of_type(chunks_before_image_data(strip()), "tIME").empty());

    // Later levels split over the parts that the level before left at the same paths, hence -f.
    const tool_result split = run_split({"-q", "-f", "-O", level, strip(), prefix()});
    ASSERT_EQ(split.status, 0) << split.out << split.err;
    const std::vector<std::string> parts = frame_names(3);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      EXPECT_TRUE(frames_side_by_side(decode_png(parts[i]), {pictures[i]}));
      // The stamp came in with frame 0 but leaves with frame 2: what follows the strip's image
      // data goes to the last part, and the others have a bare end chunk.
      expect_same_chunk_bytes(chunks_after_image_data(parts[i]),
                              i == 2 ? trailer : std::vector<chunk>{{"IEND", {}}});
      EXPECT_TRUE(chunks_of_type(chunks_before_image_data(parts[i]), "tIME").empty());
    }
  }
}

// The palette is set first because the histogram, the transparency and the background refer to it.
// PNG wants one histogram entry for each palette entry, 13 here, while the alpha list may be
// shorter: entries 5 to 12 stay opaque. The background index 9 is within the palette.
TEST_F(split_tool, a_palette_with_its_histogram_and_transparency_survives_both_ways) {
  png_options options;
  options.header_section = [](png_structp png, png_infop info) {
    auto palette = palette_of(13, 5);
    png_set_PLTE(png, info, palette.data(), 13);
    png_uint_16 histogram[13];
    for (int i = 0; i < 13; ++i) histogram[i] = png_uint_16(i * 1000 + 7);
    png_set_hIST(png, info, histogram);
    png_byte alpha[5] = {0, 50, 100, 150, 200};
    png_set_tRNS(png, info, alpha, 5, nullptr);
    png_color_16 background{9, 0, 0, 0, 0};
    png_set_bKGD(png, info, &background);
    png_set_sRGB(png, info, PNG_sRGB_INTENT_SATURATION);
  };
  std::vector<image> pictures;
  for (int i = 0; i < 4; ++i) {
    image picture = pattern(7, 3, 4, PNG_COLOR_TYPE_PALETTE, i);
    // Four-bit samples run to 15 but the palette has 13 colours, so the remainder brings 13, 14
    // and 15 back to 0, 1 and 2. An index past the palette's end would not be a valid pixel.
    for (auto& index : picture.samples) index %= 13;
    pictures.push_back(picture);
  }
  join(write_frames(pictures, options));
  expect_round_trip(4, "40");
}

// Fifteen columns make three frames of five pixels. At four bits that is 20 bits a row, so frame 1
// starts in the middle of byte 2 of the strip's row.
TEST_F(split_tool, an_interlaced_strip_gives_frames_of_its_real_pixels_never_interlaced) {
  // Five pixels of four bits: the frames' rows end inside a byte.
  const image whole = pattern(15, 11, 4, PNG_COLOR_TYPE_PALETTE, 3);
  png_options options = tagged("Quenstra 40 5 3");
  options.interlace_type = PNG_INTERLACE_ADAM7;
  write_png(strip(), whole, options);
  const tool_result result = run_split({"-q", strip(), prefix()});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  expect_frames_of_strip(frame_names(3));
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(frames_side_by_side(decode_png(frame_names(3)[i]), {frame_of(whole, i, 5)}));
  // Its rows only exist after all seven passes: it is decoded whole, whatever its size.
  std::string out;
  // The limits ask for passes of one frame, but the files must equal, byte for byte, those of the
  // ordinary run.
  ASSERT_TRUE(split_here(strip(), path("small-"), in_passes(1), out)) << out;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(read_file(frame_names(3, path("small-"))[i]), read_file(frame_names(3)[i]));
}

// The tag is placed between two texts: Title goes in through the extra callback, which runs before
// the tag, and Author is inserted into the chunk list behind it.
TEST_F(split_tool, texts_around_the_tag_keep_their_order_and_only_the_tag_is_left_out) {
  write_png(strip(), pattern(6, 2, 8, PNG_COLOR_TYPE_RGB, 1),
            tagged("Quenstra 40 2 3", [](png_structp png, png_infop info) {
              add_text(png, info, "Title", "before the tag");
            }));
  // One more entry after the tag, written into the file's header section.
  auto chunks = read_chunks(strip());
  const auto tag_at = std::find_if(chunks.begin(), chunks.end(), keyed_format);
  // Without the tag, tag_at would be the end of the list, and adding 1 to it would be undefined.
  // The insertion afterwards makes the iterator invalid, so it is not used again.
  ASSERT_NE(tag_at, chunks.end());
  chunks.insert(tag_at + 1, {"tEXt", text_payload("Author", "after the tag")});
  write_file(strip(), assemble_png(chunks));

  const tool_result result = run_split({"-q", strip(), prefix()});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  expect_frames_of_strip(frame_names(3));
  EXPECT_EQ(header_texts(frame_names(3)[1]),
            (std::vector<text_entry>{{PNG_TEXT_COMPRESSION_NONE, "Title", "before the tag", "", ""},
                                     {PNG_TEXT_COMPRESSION_NONE, "Author", "after the tag", "", ""}}));
}

TEST_F(split_tool, a_text_libpng_cannot_write_is_dropped_with_a_note) {
  write_png(strip(), pattern(4, 2, 8, PNG_COLOR_TYPE_GRAY, 1), tagged("Quenstra 40 2 2"));
  auto chunks = read_chunks(strip());
  // The keyword has two spaces in a row, which PNG forbids, so the chunk goes in by hand, right
  // after IHDR. The note is expected once though there are two frames, and also under -q, which
  // silences progress but not this.
  chunks.insert(chunks.begin() + 1, {"tEXt", text_payload("two  spaces", "unwritable keyword")});
  write_file(strip(), assemble_png(chunks));
  const tool_result result = run_split({"-q", strip(), prefix()});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "vostrel-split: strip \"" + strip() +
                            "\": text entry \"two  spaces\" dropped: libpng cannot write its keyword\n");
  for (const std::string& frame : frame_names(2)) EXPECT_TRUE(header_texts(frame).empty());
}

TEST_F(split_tool, safe_to_copy_private_chunks_go_to_every_frame_and_the_rest_is_noted_once) {
  write_png(strip(), pattern(6, 2, 4, PNG_COLOR_TYPE_PALETTE, 1), tagged("Quenstra 40 2 3"));
  auto chunks = read_chunks(strip());
  // A function and not a stored iterator: inserting into the vector moves its elements, so the
  // palette has to be looked up again for the second insertion.
  const auto palette_at = [&] {
    return std::find_if(chunks.begin(), chunks.end(),
                        [](const chunk& c) { return c.type == "PLTE"; });
  };
  // In PNG the case of the fourth letter tells whether an editor that does not know a chunk may
  // copy it: the small e of saFe and h of boTh allow it, the capital F of unSF does not. One chunk
  // on either side of the palette shows that copies keep their place relative to it.
  chunks.insert(palette_at(), {{"saFe", bytes("before the palette")}, {"unSF", bytes("not safe")}});
  chunks.insert(palette_at() + 1, {"boTh", bytes("after the palette")});
  write_file(strip(), assemble_png(chunks));

  const tool_result result = run_split({"-q", strip(), prefix()});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "vostrel-split: strip \"" + strip() +
                            "\": chunk \"unSF\" dropped: it is not safe to copy\n");
  for (const std::string& frame : frame_names(3)) {
    SCOPED_TRACE(frame);
    std::vector<std::string> order;
    for (const chunk& c : chunks_before_image_data(frame)) order.push_back(c.type);
    EXPECT_EQ(order, (std::vector<std::string>{"IHDR", "saFe", "PLTE", "boTh"}));
    const auto frame_chunks = chunks_before_image_data(frame);
    EXPECT_EQ(chunks_of_type(frame_chunks, "saFe").at(0).data, bytes("before the palette"));
    EXPECT_EQ(chunks_of_type(frame_chunks, "boTh").at(0).data, bytes("after the palette"));
  }
}

TEST_F(split_tool, the_strip_may_stand_at_a_frame_path) {
  const std::string at_frame_0 = path("f-00.png");
  write_png(at_frame_0, pattern(9, 4, 8, PNG_COLOR_TYPE_RGB_ALPHA, 1), tagged("Quenstra 40 3 3"));
  // Decoded before any split, because the forced run below writes frame 0 over the strip itself.
  // The comparison at the end needs the pixels of the old file.
  const image whole = decode_png(at_frame_0);
  // It counts among the files at the frame paths: replaced only when forced.
  const auto strip_bytes = read_file(at_frame_0);
  // Without force the strip's own file counts as an existing frame, 1 of 3, and the run must leave
  // it byte for byte the same with nothing beside it.
  const tool_result kept = run_split({"-q", at_frame_0, prefix()});
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(kept.err, "vostrel-split: 1 of 3 frame files exists (\"" + at_frame_0 +
                          "\"): not replaced (give --force to replace it)\n");
  EXPECT_EQ(read_file(at_frame_0), strip_bytes);
  EXPECT_EQ(listing(), std::vector<std::string>{"f-00.png"});
  const tool_result result = run_split({"-q", "-f", at_frame_0, prefix()});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(frames_side_by_side(decode_png(frame_names(3)[i]), {frame_of(whole, i, 3)}));
}

// The artist's own folder: a split into it would replace walk_10.png and
// walk_11.png with other poses, and the next join of the folder would mix them.
TEST_F(split_tool, files_at_the_frame_paths_are_kept_unless_forced) {
  // The files are numbered 1 to 12, whereas a split of 12 frames writes 00 to 11. The two sets
  // share walk_10.png and walk_11.png, which gives the 2 of 12 in the message below; walk_1.png to
  // walk_9.png are other names than walk_01.png to walk_09.png.
  std::vector<std::string> originals;
  std::vector<image> poses;
  for (int i = 1; i <= 12; ++i) {
    originals.push_back(path("walk_" + std::to_string(i) + ".png"));
    poses.push_back(pattern(4, 3, 8, PNG_COLOR_TYPE_RGB, i));
    write_png(originals.back(), poses.back());
  }
  const std::string walk = path("walk.png"), walk_prefix = path("walk_");
  ASSERT_EQ(run_tool(strip_command("100", originals, walk)).status, 0);
  std::vector<std::vector<unsigned char>> before_bytes;
  for (const std::string& file : originals) before_bytes.push_back(read_file(file));
  const auto before = listing();

  const tool_result kept = run_split({walk, walk_prefix});
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(kept.out, "opening file \"" + walk + "\"\n");
  EXPECT_EQ(kept.err, "vostrel-split: 2 of 12 frame files exist (\"" + path("walk_10.png") +
                          "\", \u2026): not replaced (give --force to replace them)\n");
  EXPECT_EQ(listing(), before);
  for (std::size_t i = 0; i < originals.size(); ++i)
    EXPECT_EQ(read_file(originals[i]), before_bytes[i]) << originals[i];

  // The second round finds the frames of the first at all twelve paths and must behave the same
  // with the long option.
  for (const char* force : {"-f", "--force"}) {
    SCOPED_TRACE(force);
    const tool_result forced = run_split({"-q", force, walk, walk_prefix});
    // walk_1.png to walk_9.png are still in the folder but are not counted in the expected note: a
    // split's numbers have two digits at least, so these do not look like frames of one.
    EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
    // walk_12.png stands where a 13th frame would be named.
    EXPECT_EQ(forced.err, "vostrel-split: 1 file numbered past the last frame remains from before, \"" +
                              path("walk_12.png") +
                              "\": kept as it was, and a join of the folder takes it too\n");
    // Frame i shows pose i, though that pose came from walk_(i + 1).png: frame 10 replaces the
    // file that held pose 9 with pose 10.
    for (int i = 0; i < 12; ++i)
      EXPECT_TRUE(frames_side_by_side(decode_png(numbered(walk_prefix, i, 2)), {poses[i]})) << i;
    EXPECT_EQ(read_file(path("walk_12.png")), before_bytes[11]);
  }
}

TEST_F(split_tool, a_file_at_the_animation_path_is_kept_unless_forced) {
  write_png(strip(), pattern(9, 4, 8, PNG_COLOR_TYPE_RGB, 1), tagged("Quenstra 40 3 3"));
  const image whole = decode_png(strip());
  for (const char* name : {"preview.png", "preview.gif"}) {
    SCOPED_TRACE(name);
    const std::string animation = path(name);
    write_file(animation, bytes("the user's own file"));
    const auto before = listing();
    // A refusal over the animation must also stop the frames: a prefix is given, and the listing
    // has to stay as it was.
    const tool_result kept = run_split({"-q", "--animation", animation, strip(), prefix()});
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(kept.out, "");
    EXPECT_EQ(kept.err, "vostrel-split: the animation \"" + animation +
                            "\" exists: not replaced (give --force to replace it)\n");
    EXPECT_EQ(read_file(animation), bytes("the user's own file"));
    EXPECT_EQ(listing(), before);

    // Given an animation and no prefix, the run makes the animation alone, so no frame files get
    // in the way of the second round.
    const tool_result forced = run_split({"-q", "-f", "--animation", animation, strip()});
    EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
    EXPECT_NE(read_file(animation), bytes("the user's own file"));
  }
  // Its first frame, the APNG's default image.
  EXPECT_TRUE(frames_side_by_side(decode_png(path("preview.png")), {frame_of(whole, 0, 3)}));
}

TEST_F(split_tool, files_a_longer_split_left_past_the_last_frame_get_one_note) {
  const auto strip_of = [&](int frames) {
    write_png(strip(), pattern(2 * frames, 3, 8, PNG_COLOR_TYPE_GRAY, frames),
              tagged("Quenstra 40 2 " + std::to_string(frames)));
  };
  strip_of(12);
  const tool_result first = run_split({"-q", strip(), prefix()});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(first.err, "");
  // The two files that the shorter split will not reach are read now, to show later that they were
  // reported but not changed.
  const auto eleventh = read_file(frame_names(12)[10]), twelfth = read_file(frame_names(12)[11]);

  strip_of(10);
  const tool_result shorter = run_split({"-q", "-f", strip(), prefix()});
  EXPECT_EQ(shorter.status, 0) << shorter.out << shorter.err;
  EXPECT_EQ(shorter.err, "vostrel-split: 2 files numbered past the last frame remain from before, \"" +
                             path("f-10.png") + "\" to \"" + path("f-11.png") +
                             "\": kept as they were, and a join of the folder takes them too\n");
  EXPECT_EQ(read_file(path("f-10.png")), eleventh);
  EXPECT_EQ(read_file(path("f-11.png")), twelfth);

  strip_of(11);
  const tool_result one_short = run_split({"-q", "-f", strip(), prefix()});
  EXPECT_EQ(one_short.status, 0) << one_short.out << one_short.err;
  EXPECT_EQ(one_short.err, "vostrel-split: 1 file numbered past the last frame remains from before, \"" +
                               path("f-11.png") +
                               "\": kept as it was, and a join of the folder takes it too\n");
}

// Ten frames are f-00 to f-09 and 101 are f-000 to f-100, so no path is shared and the second
// split needs no -f. The third does, because the first split's 101 files still stand at its paths.
TEST_F(split_tool, files_a_split_numbered_with_other_digits_left_get_a_note) {
  const auto strip_of = [&](int frames) {
    write_png(strip(), pattern(frames, 2, 8, PNG_COLOR_TYPE_GRAY, frames),
              tagged("Quenstra 40 1 " + std::to_string(frames)));
  };
  // 101 frames are numbered with three digits, 10 with two: no name is shared,
  // and a join of the folder would take both splits' frames, mixed.
  strip_of(101);
  ASSERT_EQ(run_split({"-q", strip(), prefix()}).status, 0);
  strip_of(10);
  const tool_result fewer = run_split({"-q", strip(), prefix()});
  EXPECT_EQ(fewer.status, 0) << fewer.out << fewer.err;
  EXPECT_EQ(fewer.err, "vostrel-split: 101 files numbered as another split's frames remain from "
                       "before, \"" + path("f-000.png") + "\" to \"" + path("f-100.png") +
                           "\": kept as they were, and a join of the folder takes them too\n");
  strip_of(101);
  const tool_result more = run_split({"-q", "-f", strip(), prefix()});
  EXPECT_EQ(more.status, 0) << more.out << more.err;
  EXPECT_EQ(more.err, "vostrel-split: 10 files numbered as another split's frames remain from "
                      "before, \"" + path("f-00.png") + "\" to \"" + path("f-09.png") +
                          "\": kept as they were, and a join of the folder takes them too\n");
}

// The operand names a folder and has no slash at its end, yet the frames go inside it. A link to
// the folder counts as the folder; it leads to the same files, so the second round needs -f.
TEST_F(split_tool, a_prefix_naming_a_folder_writes_into_it) {
  write_png(strip(), pattern(6, 2, 8, PNG_COLOR_TYPE_RGB, 1), tagged("Quenstra 40 2 3"));
  const image whole = decode_png(strip());
  ASSERT_EQ(mkdir(path("frames").c_str(), 0755), 0);
  ASSERT_EQ(symlink("frames", path("link").c_str()), 0);
  for (const std::string& folder : {path("frames"), path("link")}) {
    SCOPED_TRACE(folder);
    const tool_result result = run_split({"-f", strip(), folder});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // The expected lines keep the path as it was given: through the link they show link/ and not
    // frames/, although the files are read back from frames/ below.
    std::string lines = "opening file \"" + strip() + "\"\n";
    for (int i = 0; i < 3; ++i)
      lines += "writing file " + std::to_string(i) + ", \"" + numbered(folder + "/", i, 2) + "\"\n";
    EXPECT_EQ(result.out, lines);
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(frames_side_by_side(decode_png(numbered(path("frames/"), i, 2)),
                                      {frame_of(whole, i, 2)}));
  }
  // Nothing may be written beside the folder, such as a file called frames00.png from a prefix
  // used as it stands.
  EXPECT_EQ(listing(), (std::vector<std::string>{"frames", "link", "strip.png"}));
}

TEST_F(split_tool, a_strip_without_a_tag_is_named_and_a_tag_past_the_image_data_is_told) {
  const std::string moved = ": its \"format\" text entry stands after the image data (an editor "
                            "moved it there)";
  // The key and the compression are captured by value since write_png calls the callback after
  // this function has returned. The Comment entry goes first, so the tag has to be found among
  // several texts after the image data.
  const auto trailing = [](int compression, const char* key) {
    png_options options;
    options.trailer = [=](png_structp png, png_infop info) {
      add_entry(png, info, PNG_TEXT_COMPRESSION_NONE, "Comment", "after the image");
      add_entry(png, info, compression, key, "Quenstra 40 2 3");
    };
    return options;
  };
  const struct {
    const char* what;
    png_options options;
    std::string told;
  } cases[] = {
      {"no text at all", {}, ""},
      {"a tEXt tag after the image data", trailing(PNG_TEXT_COMPRESSION_NONE, "format"), moved},
      {"a zTXt tag after the image data", trailing(PNG_TEXT_COMPRESSION_zTXt, "format"), moved},
      {"an iTXt tag after the image data", trailing(PNG_ITXT_COMPRESSION_NONE, "format"), moved},
      {"another keyword after the image data", trailing(PNG_TEXT_COMPRESSION_NONE, "formats"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_png(strip(), pattern(6, 2, 8, PNG_COLOR_TYPE_RGB, 1), c.options);
    const tool_result result = run_split({"-q", strip(), prefix()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "no format tag\n");
    EXPECT_EQ(result.err, "vostrel-split: \"" + strip() + "\" has no format tag" + c.told + "\n");
    // A refused strip must leave no frame behind. This also keeps the next case's split, which has
    // no -f, from meeting old frames.
    EXPECT_EQ(listing(), std::vector<std::string>{"strip.png"});
  }
}

// ---------------------------------------------------------------------------
// The format tag

TEST(format_tag, is_the_word_and_three_numbers_from_1_to_2147483647_and_nothing_else) {
  struct {
    const char* text;
    bool valid;
    vostrel::format_tag tag;
  } cases[] = {
      {"Quenstra 80 48 8", true, {80, 48, 8}},
      {"Quenstra 1 1 1", true, {1, 1, 1}},
      {"Quenstra 2147483647 2147483647 2147483647", true, {2147483647, 2147483647, 2147483647}},
      {"Quenstra 080 048 08", true, {80, 48, 8}},  // digits only, as the numbers' form says
      {"", false, {}},
      {"Quenstra", false, {}},
      {"Quenstra ", false, {}},
      {"Quenstra 80 48", false, {}},
      {"Quenstra 80 48 ", false, {}},
      {"Quenstra 80 48 8 ", false, {}},
      {"Quenstra 80 48 8 8", false, {}},
      {" Quenstra 80 48 8", false, {}},
      {"Quenstra  80 48 8", false, {}},
      {"Quenstra 80  48 8", false, {}},
      {"Quenstra\t80 48 8", false, {}},
      {"Quenstra 80 48 8\n", false, {}},
      {"quenstra 80 48 8", false, {}},
      {"QuenstraX 80 48 8", false, {}},
      {"Quenstra eighty 48 8", false, {}},
      {"Quenstra 8O 48 8", false, {}},
      {"Quenstra 80 48 8ms", false, {}},
      {"Quenstra +80 48 8", false, {}},
      {"Quenstra -80 48 8", false, {}},
      {"Quenstra 80 0x30 8", false, {}},
      {"Quenstra 8.0 48 8", false, {}},
      {"Quenstra 0 48 8", false, {}},
      {"Quenstra 80 0 8", false, {}},
      {"Quenstra 80 48 0", false, {}},
      {"Quenstra 80 48 000", false, {}},
      {"Quenstra 2147483648 48 8", false, {}},
      {"Quenstra 80 4294967297 8", false, {}},  // would wrap to 1
      {"Quenstra 80 48 99999999999999999999", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // Sevens appear in no expected row, so they tell an untouched output from a partly written
    // one. The parser must store its result only after the whole text has passed: for 80 48 8ms
    // all three numbers could be read before the letters show the text to be wrong.
    vostrel::format_tag tag{7, 7, 7};
    // The length handed over leaves out the terminating zero, so the empty text is passed with
    // length 0.
    EXPECT_EQ(vostrel::parse_format_tag(c.text, std::strlen(c.text), tag), c.valid);
    if (c.valid) {
      EXPECT_TRUE(tag == c.tag) << tag.duration << " " << tag.frame_width << " " << tag.frame_count;
    } else {
      // The doubled parentheses keep the commas of the braces from dividing the macro's argument.
      EXPECT_TRUE((tag == vostrel::format_tag{7, 7, 7})) << "changed by a failed read";
    }
  }
  // The length counts, not a terminating zero.
  vostrel::format_tag tag;
  // Cut to 15 of its 16 characters, the text ends in the space after 48 and has no third number.
  // The line after takes 16 of 17 characters, so it reads 8 where the full text says 88; a parser
  // that ran on to the zero would fail both checks.
  EXPECT_FALSE(vostrel::parse_format_tag("Quenstra 80 48 8", 15, tag));
  EXPECT_TRUE(vostrel::parse_format_tag("Quenstra 80 48 88", 16, tag));
  EXPECT_EQ(tag.frame_count, 8u);
}

// The output for a strip 12 wide and 2 high with the tag 80 4 3. Three of its lines come from the
// tag and the height from the image header.
const char example_info[] = "duration: 80\nframe width: 4\nframe height: 2\nframe count: 3\n";

TEST_F(split_tool, the_first_format_entry_before_the_image_data_is_the_tag_in_any_text_kind) {
  using texts = std::function<void(png_structp, png_infop)>;
  // Makes a callback that writes several texts under one key, in list order. Everything is
  // captured by value because the table below outlives the call; the character pointers refer to
  // literals, which last for the whole run.
  auto entries = [](std::vector<std::pair<int, const char*>> list, const char* key = "format") {
    return [=](png_structp png, png_infop info) {
      for (auto& [compression, text] : list) add_entry(png, info, compression, key, text);
    };
  };
  // A tag fits when frame width times count equals the 12 columns. The second tag in the row of
  // two good ones, 90 6 2, would fit as well, so taking the wrong one shows in the output; where
  // the first is wrong, the good second must not be used in its place.
  struct {
    const char* name;
    texts header, trailer;
    std::string out;  // of --info, and the message of a split that fails
  } cases[] = {
      {"tEXt", entries({{PNG_TEXT_COMPRESSION_NONE, "Quenstra 80 4 3"}}), {}, example_info},
      {"zTXt", entries({{PNG_TEXT_COMPRESSION_zTXt, "Quenstra 80 4 3"}}), {}, example_info},
      {"iTXt", entries({{PNG_ITXT_COMPRESSION_NONE, "Quenstra 80 4 3"}}), {}, example_info},
      {"compressed iTXt", entries({{PNG_ITXT_COMPRESSION_zTXt, "Quenstra 80 4 3"}}), {},
       example_info},
      {"the first of two", entries({{PNG_TEXT_COMPRESSION_NONE, "Quenstra 80 4 3"},
                                    {PNG_TEXT_COMPRESSION_NONE, "Quenstra 90 6 2"}}),
       {}, example_info},
      {"a wrong first of two", entries({{PNG_TEXT_COMPRESSION_NONE, "Quenstra 80 4"},
                                        {PNG_TEXT_COMPRESSION_NONE, "Quenstra 80 4 3"}}),
       {}, "format tag is incorrect\n"},
      {"one frame as wide as the strip", entries({{PNG_TEXT_COMPRESSION_NONE, "Quenstra 9 12 1"}}),
       {}, "duration: 9\nframe width: 12\nframe height: 2\nframe count: 1\n"},
      {"no text", {}, {}, "no format tag\n"},
      {"another keyword", entries({{PNG_TEXT_COMPRESSION_NONE, "Quenstra 80 4 3"}}, "Format"), {},
       "no format tag\n"},
      {"only after the image data", {}, entries({{PNG_TEXT_COMPRESSION_NONE, "Quenstra 80 4 3"}}),
       "no format tag\n"},
      {"words", entries({{PNG_TEXT_COMPRESSION_NONE, "Quenstra eighty four three"}}), {},
       "format tag is incorrect\n"},
      {"a number out of range", entries({{PNG_TEXT_COMPRESSION_NONE, "Quenstra 80 4 2147483648"}}),
       {}, "format tag is incorrect\n"},
      {"too few frames", entries({{PNG_TEXT_COMPRESSION_NONE, "Quenstra 80 4 2"}}), {},
       "format tag does not match the strip\n"},
      {"frames too wide", entries({{PNG_TEXT_COMPRESSION_NONE, "Quenstra 80 5 3"}}), {},
       "format tag does not match the strip\n"},
      // 4 × 1073741827 is 12 in 32-bit arithmetic.
      {"a product past 32 bits", entries({{PNG_TEXT_COMPRESSION_NONE, "Quenstra 80 1073741827 4"}}),
       {}, "format tag does not match the strip\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    png_options options;
    options.header_section = c.header;
    options.trailer = c.trailer;
    write_png(strip(), pattern(12, 2, 8, PNG_COLOR_TYPE_GRAY, 1), options);
    const tool_result info = run_split({"--info", strip()});
    EXPECT_EQ(info.out, c.out);
    // Success is read off the expected text: rows that start with the duration line are good tags,
    // the others hold the message of a refusal.
    const bool valid = c.out.rfind("duration: ", 0) == 0;
    EXPECT_EQ(info.status, valid ? 0 : 1);
    EXPECT_EQ(listing(), std::vector<std::string>{"strip.png"});

    // Runs after the check that --info wrote nothing. It has no -f, so it depends on the cleanup
    // at the end of the loop.
    const tool_result split = run_split({"-q", strip(), prefix()});
    EXPECT_EQ(split.status, valid ? 0 : 1) << split.out;
    if (valid) {
      // Frame 0 is f-00.png whether the row makes one frame or three, so asking for the names of a
      // single frame suits both.
      EXPECT_TRUE(exists(frame_names(1)[0]));
    } else {
      // The refusal is printed on standard output even under -q, in the same words as --info uses.
      EXPECT_EQ(split.out, c.out);
    }
    for (const std::string& name : listing())
      if (name != "strip.png") unlink(path(name).c_str());
  }
}

// Packs bytes into one zlib stream: the buffer starts at the worst-case size and is cut to the
// length that compress reports back. Serves the compressed text chunks and the damaged image data
// alike. It throws on failure because GoogleTest's ASSERT macros need a function that returns
// void.
std::vector<unsigned char> recompressed_image_data(const std::vector<unsigned char>& raw) {
  uLongf length = compressBound(uLong(raw.size()));
  std::vector<unsigned char> data(length);
  if (compress(data.data(), &length, raw.data(), uLong(raw.size())) != Z_OK) throw std::runtime_error("compress");
  data.resize(length);
  return data;
}

// A text chunk of `kind` keyed "format" whose text is `text` as it stands,
// zero bytes and all (libpng's entries end at the first).
chunk raw_format_chunk(const std::string& kind, const std::string& text) {
  // The explicit length of 7 keeps the zero after the six letters, which is the end mark of the
  // keyword in all three chunk kinds.
  std::vector<unsigned char> data = bytes(std::string("format", 7));
  const std::vector<unsigned char> plain = bytes(text);
  const bool compressed = kind == "zTXt" || kind == "compressed iTXt";
  // zTXt has a single byte, the compression method, between the keyword and the data; 0 stands for
  // zlib's deflate.
  if (kind == "zTXt") data.push_back(0);
  if (kind != "tEXt" && kind != "zTXt") {
    // The flag, the method, the language and the translated keyword, each
    // string with its zero byte.
    const std::vector<unsigned char> prefix = bytes(std::string("\0\0en\0format", 12));
    // The twelve bytes are the flag, the method, en with its zero, and format with the zero that
    // ends the literal. They come before the text and are not compressed themselves.
    data.insert(data.end(), prefix.begin(), prefix.end());
    // Sets the flag, at index 7 right behind the keyword, once the prefix is in place.
    data[7] = compressed ? 1 : 0;
  }
  const std::vector<unsigned char> stored = compressed ? recompressed_image_data(plain) : plain;
  data.insert(data.end(), stored.begin(), stored.end());
  return {kind == "zTXt" || kind == "tEXt" ? kind : "iTXt", data};
}

TEST_F(split_tool, a_tag_whose_text_goes_on_after_a_zero_byte_is_incorrect_in_any_text_kind) {
  write_png(path("plain.png"), pattern(12, 2, 8, PNG_COLOR_TYPE_GRAY, 1));
  const auto plain = read_chunks(path("plain.png"));
  const std::string tag = "Quenstra 80 4 3";
  // For each kind the bare tag is tried beside three that go on after a zero byte: with nothing
  // more, with a word, and with a space and a digit. A reader that stops at the zero would take
  // all four for the same good tag.
  for (const char* kind : {"tEXt", "zTXt", "iTXt", "compressed iTXt"})
    for (const std::string& text : {tag, tag + std::string(1, '\0'), tag + std::string("\0more", 5),
                                    tag + std::string("\0 1", 3)}) {
      SCOPED_TRACE(std::string(kind) + ", " + std::to_string(text.size()) + " bytes");
      auto chunks = plain;
      // Inserted straight after IHDR, so it is the first text in the file. Each round starts from
      // a fresh copy of the plain chunks.
      chunks.insert(chunks.begin() + 1, raw_format_chunk(kind, text));
      write_file(strip(), assemble_png(chunks));
      const bool valid = text == tag;
      const tool_result info = run_split({"--info", strip()});
      EXPECT_EQ(info.out, valid ? example_info : "format tag is incorrect\n");
      EXPECT_EQ(info.err, "");
      EXPECT_EQ(info.status, valid ? 0 : 1);
      const tool_result split = run_split({"-q", strip(), prefix()});
      EXPECT_EQ(split.out, valid ? "" : "format tag is incorrect\n");
      EXPECT_EQ(split.status, valid ? 0 : 1);
      // Clears the frames of the good tag, because the next split runs without -f. The first pass
      // takes plain.png away too; its chunks were read before the loop.
      for (const std::string& name : listing())
        if (name != "strip.png") unlink(path(name).c_str());
    }
}

// ---------------------------------------------------------------------------
// Strips that are refused

const char* const frame_contents[] = {"the old frame 0", "the old frame 1", "the old frame 2"};

// Fixture for splits that must fail. put_old_frames places three known files at the frame paths
// before the run and expect_old_frames checks them after it. Each file has a text of its own, so a
// run that restored them in the wrong places would be noticed.
class bad_strip : public split_tool {
 protected:
  // Old files at the three frame paths, to be left as they are.
  void put_old_frames() {
    for (int i = 0; i < 3; ++i) write_file(frame_names(3)[i], bytes(frame_contents[i]));
  }
  void expect_old_frames() {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(frame_names(3)[i]), bytes(frame_contents[i]));
  }
};

// The strip with the filter byte of its last row out of range: its data is
// whole and its checksums right, but the row cannot be decoded.
std::vector<unsigned char> with_damaged_last_row(const std::string& strip, std::size_t row_bytes) {
  auto chunks = read_chunks(strip);
  // The image data is one zlib stream that may be spread over several IDAT chunks, so the pieces
  // are put together before it can be unpacked.
  std::vector<unsigned char> compressed;
  for (auto& c : chunks)
    if (c.type == "IDAT") compressed.insert(compressed.end(), c.data.begin(), c.data.end());
  // One MiB bounds the unpacked size; a larger image would make uncompress fail and the function
  // throw.
  std::vector<unsigned char> raw(1 << 20);
  uLongf length = uLongf(raw.size());
  if (uncompress(raw.data(), &length, compressed.data(), uLong(compressed.size())) != Z_OK)
    throw std::runtime_error("uncompress");
  raw.resize(length);
  // Each row is a filter byte followed by its pixels, so the last filter byte is row_bytes + 1
  // from the end. Three rows of 12 RGB pixels take 3 * 37 = 111 bytes, and 111 - 36 - 1 = 74 is
  // where the third row starts. PNG defines filters 0 to 4, so 9 is out of range.
  raw[raw.size() - row_bytes - 1] = 9;
  std::vector<chunk> damaged;
  // The first IDAT is replaced by the new stream and those following it are skipped, as the last
  // chunk put in is then an IDAT already. IHDR comes first in the file, so the list is not empty
  // when back() is called.
  for (auto& c : chunks) {
    if (c.type != "IDAT") damaged.push_back(c);
    else if (damaged.back().type != "IDAT") damaged.push_back({"IDAT", recompressed_image_data(raw)});
  }
  return assemble_png(damaged);
}

TEST_F(bad_strip, each_gives_its_line_and_status_1_and_leaves_the_frame_paths_as_they_were) {
  // A good strip of three 4 x 3 RGB frames, to be spoilt.
  write_png(path("good.png"), pattern(12, 3, 8, PNG_COLOR_TYPE_RGB, 1), tagged("Quenstra 40 4 3"));
  // Two rows cut this file at its end. The end chunk has 12 bytes (length, type and checksum, with
  // no data), so taking 12 removes it whole, while taking 20 also removes the last 8 bytes of the
  // IDAT chunk before it.
  const auto good = read_file(path("good.png"));
  auto with_tag = [](const char* tag) {
    return [=](const std::string& file) {
      write_png(file, pattern(12, 3, 8, PNG_COLOR_TYPE_RGB, 1), tagged(tag));
    };
  };
  auto content = [](std::vector<unsigned char> data) {
    return [=](const std::string& file) { write_file(file, data); };
  };
  const std::string strip_path = path("bad.png");
  struct {
    const char* name;
    std::function<void(const std::string&)> make;  // none: the strip does not exist
    std::string line;
    // Looked for as a part of standard error. An empty string is found in any text, so the rows
    // that leave it empty do not check standard error.
    std::string on_stderr;
  } cases[] = {
      {"missing", {}, "fopen() failed\n", "No such file or directory"},
      {"empty", content({}), "fread() failed for file \"" + strip_path + "\"\n",
       "vostrel-split: \"" + strip_path + "\": not a PNG file: shorter than a PNG signature"},
      {"shorter than a signature", content({good.begin(), good.begin() + 7}),
       "fread() failed for file \"" + strip_path + "\"\n",
       "vostrel-split: \"" + strip_path + "\": not a PNG file: shorter than a PNG signature"},
      {"not a PNG", content(bytes("no picture here, only words\n")), "not a PNG file\n",
       "vostrel-split: \"" + strip_path + "\": not a PNG file: it does not start with the PNG "
       "signature\n"},
      {"no tag", [](const std::string& file) {
         write_png(file, pattern(12, 3, 8, PNG_COLOR_TYPE_RGB, 1));
       }, "no format tag\n", ""},
      {"a tag with words", with_tag("Quenstra forty four three"), "format tag is incorrect\n", ""},
      {"a tag with a number out of range", with_tag("Quenstra 40 4 3000000000"),
       "format tag is incorrect\n", ""},
      {"a tag of zero frames", with_tag("Quenstra 40 4 0"), "format tag is incorrect\n", ""},
      {"a tag that disagrees with the width", with_tag("Quenstra 40 4 4"),
       "format tag does not match the strip\n", ""},
      // The strip by its path and libpng's reason, under -q too.
      {"cut in its image data", content({good.begin(), good.end() - 20}), "libpng read error\n",
       "vostrel-split: \"" + strip_path +
           "\": IDAT: chunk is longer than the file: the file is cut short\n"},
      {"without its end", content({good.begin(), good.end() - 12}), "libpng read error\n",
       "vostrel-split: \"" + strip_path + "\": the file ends early\n"},
      {"a damaged row", [&](const std::string& file) {
         write_file(file, with_damaged_last_row(path("good.png"), 36));
       }, "libpng read error\n", "vostrel-split: \"" + strip_path + "\": bad adaptive filter value\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.make) c.make(strip_path);
    put_old_frames();
    const auto before = listing();
    // Forced, so that the old frames are not what stops the run: the reason has to be the strip.
    // They must survive all the same, since nothing may be replaced before the strip has proved
    // good.
    const tool_result result = run_split({"-q", "-f", strip_path, prefix()});
    EXPECT_EQ(result.out, c.line);
    EXPECT_NE(result.err.find(c.on_stderr), std::string::npos) << result.err;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(listing(), before);
    expect_old_frames();
    // The next row makes its own file at this path.
    unlink(strip_path.c_str());
  }
}

TEST_F(bad_strip, a_frame_that_cannot_be_made_after_others_were_leaves_none_of_them) {
  write_png(strip(), pattern(12, 3, 8, PNG_COLOR_TYPE_RGB, 1), tagged("Quenstra 40 4 3"));
  put_old_frames();
  // A folder is put where frame 2 should go, so the failure comes when frames 0 and 1 have already
  // been announced. Even with -f a folder is not replaced, and the two old files must still be
  // there.
  unlink(frame_names(3)[2].c_str());
  ASSERT_EQ(mkdir(frame_names(3)[2].c_str(), 0700), 0);
  const auto before = listing();
  const tool_result result = run_split({"-f", strip(), prefix()});
  EXPECT_EQ(result.out, "opening file \"" + strip() + "\"\n" + "writing file 0, \"" +
                            frame_names(3)[0] + "\"\nwriting file 1, \"" + frame_names(3)[1] +
                            "\"\nwriting file 2, \"" + frame_names(3)[2] + "\"\nfopen() failed\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(listing(), before);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(read_file(frame_names(3)[i]), bytes(frame_contents[i]));
}

TEST_F(bad_strip, a_missing_folder_for_the_frames_is_named_with_the_reason) {
  write_png(strip(), pattern(12, 3, 8, PNG_COLOR_TYPE_RGB, 1), tagged("Quenstra 40 4 3"));
  const tool_result result = run_split({"-q", strip(), path("no-such-folder/f-")});
  EXPECT_EQ(result.out, "fopen() failed\n");
  EXPECT_NE(result.err.find(path("no-such-folder")), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("No such file or directory"), std::string::npos) << result.err;
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(listing(), std::vector<std::string>{"strip.png"});
}

// Placing the frames: all of them, or none.

TEST_F(bad_strip, a_frame_path_the_sticky_bit_keeps_from_the_user_is_refused_before_any_is_placed) {
  uid_t uid;
  gid_t gid;
  // Needs root to create files of two owners, and an account to run as that has no special rights.
  // The test is skipped where either is lacking.
  if (!can_run_as_nobody() || !nobody_ids(uid, gid))
    GTEST_SKIP() << "needs root and user nobody: root's frame in a sticky folder, nobody's run ("
                 << cannot_run_as_nobody() << ")";
  // Nobody's strip and two of nobody's frames beside one of root's that anyone
  // may write but only root may replace: the folder is sticky, as /tmp is.
  ASSERT_EQ(chown(folder_.c_str(), uid, gid), 0);
  write_png(strip(), pattern(12, 3, 8, PNG_COLOR_TYPE_RGB, 1), tagged("Quenstra 40 4 3"));
  ASSERT_EQ(chown(strip().c_str(), uid, gid), 0);
  const std::string shared = path("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  // chmod sets the exact mode: mkdir would apply the process's mask, and the sticky bit is what
  // the test is about.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const auto frames = frame_names(3, shared + "/f-");
  for (int i = 0; i < 3; ++i) {
    write_file(frames[i], bytes(frame_contents[i]));
    ASSERT_EQ(chmod(frames[i].c_str(), 0666), 0);
    // Frame 1 stays root's. Its mode 0666 lets anyone write into it, but in a sticky folder only
    // the owner of the file or of the folder, or root, may rename or remove it, so the check has
    // to go beyond write permission.
    if (i != 1) {
      ASSERT_EQ(chown(frames[i].c_str(), uid, gid), 0);
    }
  }
  const auto before = names_in(shared);
  run_options options;
  options.as_nobody = true;
  const tool_result result = run_split({"-q", "-f", strip(), shared + "/f-"}, options);
  // Status 127 is the mark of a run that did not start, told apart here from a refusal, which
  // gives 1.
  ASSERT_NE(result.status, 127) << "the run could not start as nobody";
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "fopen() failed\n");
  EXPECT_NE(result.err.find("\"" + frames[1] + "\": Operation not permitted"), std::string::npos)
      << result.err;
  EXPECT_EQ(names_in(shared), before);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(frames[i]), bytes(frame_contents[i]));
}

TEST_F(bad_strip, a_rename_that_fails_after_others_puts_back_what_stood_at_their_paths) {
#ifndef VOSTREL_SYNC_LOG_LIBRARY
  GTEST_SKIP() << "no preloaded library to fail a rename in sanitizer builds";
#else
  write_png(strip(), pattern(12, 3, 8, PNG_COLOR_TYPE_RGB, 1), tagged("Quenstra 40 4 3"));
  // Frame 0 replaces an old file, frame 1 is new, frame 2 cannot be moved;
  // also where names cannot be swapped, and the old file is kept by a link.
  for (bool swapping : {true, false}) {
    SCOPED_TRACE(swapping ? "names swapped" : "plain renames");
    put_old_frames();
    unlink(frame_names(3)[1].c_str());
    const auto before = listing();
    run_options options;
    // The preloaded library makes the rename onto frame 2's path fail, and VOSTREL_PLAIN_RENAME
    // selects the variant without name swapping. By then frame 0 has replaced an old file and
    // frame 1 has taken an empty path, so undoing means restoring the one and removing the other.
    options.environment = {{"LD_PRELOAD", VOSTREL_SYNC_LOG_LIBRARY},
                           {"VOSTREL_FAIL_RENAME", frame_names(3)[2]}};
    if (!swapping) options.environment.push_back({"VOSTREL_PLAIN_RENAME", "1"});
    const tool_result result = run_split({"-q", "-f", strip(), prefix()}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "rename() failed\n");
    EXPECT_NE(result.err.find("\"" + frame_names(3)[2] + "\": Input/output error"),
              std::string::npos)
        << result.err;
    // The listing covers three things at once: frame 1 is gone again, and neither waiting frames
    // nor the links to the old files are left over.
    EXPECT_EQ(listing(), before);
    for (int i : {0, 2}) EXPECT_EQ(read_file(frame_names(3)[i]), bytes(frame_contents[i]));
  }
  // Without the failure, the links that kept the old files go with them.
  run_options options;
  options.environment = {{"LD_PRELOAD", VOSTREL_SYNC_LOG_LIBRARY}, {"VOSTREL_PLAIN_RENAME", "1"}};
  const tool_result result = run_split({"-q", "-f", strip(), prefix()}, options);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(listing(), (std::vector<std::string>{"f-00.png", "f-01.png", "f-02.png", "strip.png"}));
  const image whole = decode_png(strip());
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(frames_side_by_side(decode_png(frame_names(3)[i]), {frame_of(whole, i, 4)})) << i;
#endif
}

TEST_F(split_tool, a_signal_while_the_frames_are_moved_into_place_acts_once_all_are) {
  // Thousands of frames make the moving into place long enough for a signal to arrive in the
  // middle of it.
  const int count = 3000;
  const image whole = pattern(count, 1, 8, PNG_COLOR_TYPE_GRAY, 1);
  write_png(strip(), whole, tagged("Quenstra 40 1 " + std::to_string(count)));
  const auto frames = frame_names(count);
  for (const std::string& frame : frames) write_file(frame, bytes("an old frame"));
  struct stat old_first;
  ASSERT_EQ(lstat(frames[0].c_str(), &old_first), 0);
  const int pid = spawn_split({"-f", strip(), prefix()});
  // Frame 0 is the first to be moved into place.
  bool placing = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!placing && std::chrono::steady_clock::now() < give_up) {
    struct stat first;
    // A new file moved over the old one has another inode number, so a change shows that frame 0
    // has been placed. The loop polls without sleeping in order to send the signal while the other
    // frames are still waiting.
    placing = lstat(frames[0].c_str(), &first) == 0 && first.st_ino != old_first.st_ino;
  }
  kill(pid, SIGTERM);
  // The child is waited for before the ASSERT, which could leave the test at once and the process
  // behind.
  const tool_result result = wait_tool(pid);
  ASSERT_TRUE(placing) << "frame 0 was never replaced";
  // The signal ends the run, but only once every frame is in place.
  EXPECT_TRUE(result.signal_number == SIGTERM || result.status == 0)
      << result.signal_number << " " << result.status;
  EXPECT_EQ(listing().size(), std::size_t(count) + 1);
  int old = 0;
  for (const std::string& frame : frames) old += read_file(frame) == bytes("an old frame");
  EXPECT_EQ(old, 0);
  for (int i : {0, 1, count / 2, count - 1})
    EXPECT_TRUE(frames_side_by_side(decode_png(frames[i]), {frame_of(whole, i, 1)})) << i;
}

TEST_F(split_tool, a_link_at_a_frame_path_stays_a_link_to_the_new_frame) {
  const image whole = pattern(12, 3, 8, PNG_COLOR_TYPE_RGB, 1);
  write_png(strip(), whole, tagged("Quenstra 40 4 3"));
  ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
  write_file(path("sub/old.png"), bytes("the old frame 1"));
  // The link's target is relative to the folder that holds the link. The new frame must land in
  // sub/old.png, with the link left as it is; renaming over the link itself would turn it into a
  // plain file.
  ASSERT_EQ(symlink("sub/old.png", frame_names(3)[1].c_str()), 0);
  const tool_result result = run_split({"-q", "-f", strip(), prefix()});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  struct stat status;
  // lstat looks at the link and not at the file behind it, which a plain stat would report.
  ASSERT_EQ(lstat(frame_names(3)[1].c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(frames_side_by_side(decode_png(frame_names(3)[i]), {frame_of(whole, i, 4)})) << i;
  EXPECT_EQ(names_in(path("sub")), std::vector<std::string>{"old.png"});
  // Three frames, the strip and the folder sub: five names, so no file used for the writing is
  // left.
  EXPECT_EQ(listing().size(), 5u);
}

TEST_F(split_tool, the_frames_waiting_to_be_placed_take_a_few_bytes_each) {
#ifdef VOSTREL_SANITIZED
  GTEST_SKIP() << "the sanitizers' own memory would hide the difference";
#else
  // The same frames, a hundred times as many: the peak may grow by the strip's
  // row and a few bytes a frame, not by a path and a record for each.
  long peak[2] = {};
  const int counts[2] = {200, 20000};
  for (int k = 0; k < 2; ++k) {
    const std::string folder = path(std::to_string(counts[k]));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // The strip stands beside the folder, which receives the frames alone.
    write_png(folder + ".png", pattern(png_uint_32(counts[k]), 1, 8, PNG_COLOR_TYPE_GRAY, 1),
              tagged("Quenstra 40 1 " + std::to_string(counts[k])));
    const tool_result result = run_split({"-q", folder + ".png", folder + "/frame-"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    peak[k] = result.peak_memory_kb;
  }
  // The second run has 19800 frames more. An allowance of 1024 KB over that many comes to about 53
  // bytes a frame, which a stored path and a record for each would exceed.
  EXPECT_LT(peak[1] - peak[0], 1024) << peak[0] << " KB for 200 frames, " << peak[1] << " KB for 20000";
#endif
}

// A strip of `count` grey frames of one 1-bit pixel, all black: a few KB
// however many frames it claims.
void write_strip_of_dots(const std::string& file, std::uint32_t count) {
  // One bit a pixel, rounded up to whole bytes: 200 frames need 25. The buffer has one byte more
  // for the row's filter type, and zeros mean no filter and black pixels.
  const std::size_t row_bytes = (std::size_t(count) + 7) / 8;
  std::vector<unsigned char> raw(row_bytes + 1, 0);
  uLongf length = compressBound(uLong(raw.size()));
  std::vector<unsigned char> data(length);
  if (compress2(data.data(), &length, raw.data(), uLong(raw.size()), 9) != Z_OK)
    throw std::runtime_error("compress");
  data.resize(length);
  std::vector<unsigned char> header(13, 0);
  // IHDR begins with the width and the height, four bytes each, highest first. The count is the
  // width, as each frame is one pixel wide; the height 1 fits in byte 7. The bytes left at 0
  // include the colour type, which is grey, and the interlace method.
  for (int i = 0; i < 4; ++i) header[i] = png_byte(count >> (24 - 8 * i));
  header[7] = 1;  // one row
  header[8] = 1;  // of 1-bit grey
  const std::string tag = "Quenstra 40 1 " + std::to_string(count);
  std::vector<unsigned char> text = bytes("format");
  text.push_back(0);
  for (char c : tag) text.push_back(png_byte(c));
  write_file(file, assemble_png({{"IHDR", header}, {"tEXt", text}, {"IDAT", data}, {"IEND", {}}}));
}

TEST_F(split_tool, a_split_needing_more_files_than_the_file_system_has_free_is_refused_at_once) {
  struct statvfs room;
  ASSERT_EQ(statvfs(folder_.c_str(), &room), 0);
  // File systems may hold back some files for root, so root's runs look at all the free ones and
  // other users' runs at those open to them.
  const unsigned long long free_files = geteuid() == 0 ? room.f_ffree : room.f_favail;
  // Twice the free files: others may free some meanwhile.
  if (room.f_files == 0 || 2 * free_files > 2147483647ull)
    GTEST_SKIP() << "the file system counts no files, or has more free than a strip has frames";
  const std::uint32_t count = std::uint32_t(2 * free_files);
  write_strip_of_dots(strip(), count);
  ASSERT_LT(read_file(strip()).size(), std::size_t(64) << 10);
  run_options options;
  // The limits on memory and processor time end a run that begins to make frames or to keep a list
  // of them: the refusal has to come from the count alone.
  options.address_space_limit = 1L << 30;
  options.cpu_seconds_limit = 20;
  const tool_result result = run_split({"-q", strip(), prefix()}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "not enough space for the frames\n");
  EXPECT_NE(result.err.find(std::to_string(count) + " frames need " + std::to_string(count) +
                            " files"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("\"" + folder_ + "\""), std::string::npos) << result.err;
#ifndef VOSTREL_SANITIZED
  EXPECT_LT(result.peak_memory_kb, 64 * 1024);
#endif
  EXPECT_EQ(listing(), std::vector<std::string>{"strip.png"});
}

TEST_F(split_tool, a_split_is_refused_where_too_few_files_or_bytes_are_free_for_its_frames) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may mount a small file system";
  const std::string small = path("small");
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  // One row runs short of files and the other of bytes: 200 frames against 100 inodes, and 2000
  // frames at 64 bytes each, 128000 in all, against 64 KiB.
  struct {
    const char* mount_options;
    std::uint32_t count;
    const char* short_of;
  } cases[] = {
      // Each frame takes one file and 64 bytes at least.
      {"size=1m,nr_inodes=100", 200, "200 frames need 200 files"},
      {"size=64k,nr_inodes=10000", 2000, "and at least 128000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mount_options);
    // Mounted afresh over the same empty folder in each round, so the second row starts without
    // anything from the first.
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, c.mount_options) != 0)
      GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
    write_strip_of_dots(strip(), c.count);
    const tool_result result = run_split({"-q", strip(), small + "/f-"});
    // The names are read while the file system is still mounted, as unmounting takes them out of
    // sight. The checks come after the unmounting, so a failed one does not leave the mount
    // behind.
    const auto left = names_in(small);
    umount2(small.c_str(), MNT_DETACH);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "not enough space for the frames\n");
    EXPECT_NE(result.err.find(c.short_of), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("\"" + small + "\""), std::string::npos) << result.err;
    EXPECT_TRUE(left.empty()) << left.size() << " files left";
  }
}

// ---------------------------------------------------------------------------
// Hostile strips: cut, flipped, lying. Each run ends with a fixed message and
// status 1 (or, where libpng only warns, correct frames) and leaves nothing.

bool is_fixed_message(const std::string& out) {
  // regex_match must cover the whole output, so extra lines or a message without its newline fail.
  // Only the path after fread() may vary. A new message for an unreadable strip has to be added
  // here before the tests below accept it.
  static const std::regex fixed(
      "(fopen\\(\\) failed|fread\\(\\) failed for file \".*\"|not a PNG file|libpng read error|"
      "png_get_IHDR\\(\\) failed|png_create_(read|write|info)_struct\\(\\) failed|"
      "malloc\\(\\) failed|png_malloc\\(\\) failed|no format tag|format tag is incorrect|"
      "format tag does not match the strip)\n");
  return std::regex_match(out, fixed);
}

// Fixture for strips damaged byte by byte. good_strip writes the sound file for the kind given as
// parameter, a test damages a copy of its bytes, and one of the expect_ methods runs the split
// under limits and compares the folder before and after.
class hostile_strip : public split_tool, public ::testing::WithParamInterface<std::string> {
 protected:
  // A small strip with chunks before, inside and after its image data; its
  // frames' pictures in `pictures`.
  std::string good_strip(std::vector<image>& pictures) {
    const std::string kind = GetParam();
    // The interlaced kind is written directly, with its tag, and its expected frames are cut from
    // the picture: 15 columns give three of 5. The other two kinds go through the joining tool,
    // with 1-bit or RGB frames.
    if (kind == "interlaced") {
      const image whole = pattern(15, 5, 4, PNG_COLOR_TYPE_PALETTE, 3);
      png_options options = tagged("Quenstra 40 5 3", [](png_structp png, png_infop info) {
        png_set_gAMA_fixed(png, info, 45455);
      });
      options.interlace_type = PNG_INTERLACE_ADAM7;
      write_png(path("good.png"), whole, options);
      for (int i = 0; i < 3; ++i) pictures.push_back(frame_of(whole, i, 5));
      return path("good.png");
    }
    for (int i = 0; i < 3; ++i)
      pictures.push_back(kind == "packed" ? pattern(5, 2, 1, PNG_COLOR_TYPE_GRAY, i)
                                          : pattern(3, 2, 8, PNG_COLOR_TYPE_RGB, i));
    png_options options;
    options.header_section = [](png_structp png, png_infop info) {
      png_set_gAMA_fixed(png, info, 45455);
      add_text(png, info, "Title", "hostile");
    };
    options.trailer = [](png_structp png, png_infop info) {
      png_time time{2020, 1, 2, 3, 4, 5};
      png_set_tIME(png, info, &time);
      add_text(png, info, "Comment", "after the image");
    };
    const auto frames = write_frames(pictures, options);
    const tool_result result = run_tool(strip_command("40", frames, path("good.png")));
    // Throws, since a function returning a string cannot use ASSERT. The input frames are deleted
    // afterwards, leaving good.png as the result.
    if (result.status != 0) throw std::runtime_error("no strip: " + result.out);
    for (const std::string& frame : frames) unlink(frame.c_str());
    return path("good.png");
  }

  tool_result run(const std::string& strip_path) {
    run_options options;
    // Limits of 512 MiB and 20 seconds of processor time turn a run that grows or loops without
    // end into a failed check. There is no -f, so frames from a successful run must be gone before
    // the next.
    options.address_space_limit = 512L << 20;
    options.cpu_seconds_limit = 20;
    return run_split({"-q", strip_path, prefix()}, options);
  }

  void expect_refused(const std::string& strip_path) {
    const auto before = listing();
    const tool_result result = run(strip_path);
    // A refusal is an ordinary exit with status 1. Death by a signal, as after a crash or at a
    // limit, is counted apart from it, so it cannot pass for one.
    EXPECT_EQ(result.signal_number, 0);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_TRUE(is_fixed_message(result.out)) << result.out;
    EXPECT_EQ(listing(), before);
  }

  void expect_refused_or_warned(const std::string& strip_path, const std::vector<image>& pictures) {
    const auto before = listing();
    const tool_result result = run(strip_path);
    EXPECT_EQ(result.signal_number, 0);
    // Success is accepted under two conditions: libpng must have printed a warning, and each frame
    // must still have the right pixels. Silent success on a damaged file would therefore fail.
    if (result.status == 0) {
      EXPECT_NE(result.err.find("libpng warning"), std::string::npos) << result.err;
      const auto frames = frame_names(int(pictures.size()));
      for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(frames_side_by_side(decode_png(frames[i]), {pictures[i]})) << frames[i];
        // Deleted so that the listing can be compared with the one from before, and so that the
        // next damaged strip finds the paths free.
        unlink(frames[i].c_str());
      }
    } else {
      EXPECT_EQ(result.status, 1) << result.out << result.err;
      EXPECT_TRUE(is_fixed_message(result.out)) << result.out;
    }
    EXPECT_EQ(listing(), before);
  }
};

TEST_P(hostile_strip, every_cut_before_the_end_chunk_is_refused) {
  std::vector<image> pictures;
  const auto data = read_file(good_strip(pictures));
  // Runs from the empty file up to the one that lacks just the 12 bytes of the end chunk. The 12
  // is added on the left because the sizes are unsigned and a subtraction could wrap round.
  for (std::size_t length = 0; length + 12 <= data.size(); ++length) {
    SCOPED_TRACE("cut at " + std::to_string(length));
    write_file(path("cut.png"), {data.begin(), data.begin() + length});
    expect_refused(path("cut.png"));
  }
}

TEST_P(hostile_strip, a_flipped_byte_is_refused_or_only_warned_about_in_an_ancillary_chunk) {
  std::vector<image> pictures;
  const auto data = read_file(good_strip(pictures));
  const auto offsets = chunk_offsets(data);
  for (std::size_t at = 0; at < data.size(); ++at)
    for (unsigned char mask : {0x01, 0x80}) {
      // Finds the chunk that holds the byte: the last offset not beyond it. The sound data is
      // asked, not the damaged copy, so a flip in the type itself does not change what is
      // expected.
      std::size_t chunk_start = 0;
      for (std::size_t offset : offsets)
        if (offset <= at) chunk_start = offset;
      // The first 8 bytes are the PNG signature and belong to no chunk. After that, bit 0x20 in
      // the first letter of the type makes it a small letter, which marks a chunk that decoding
      // can do without: set in the t of tEXt, clear in IDAT.
      const bool ancillary = at >= 8 && (data[chunk_start + 4] & 0x20) != 0;
      SCOPED_TRACE("byte " + std::to_string(at) + " ^ " + std::to_string(mask));
      auto damaged = data;
      damaged[at] ^= mask;
      write_file(path("damaged.png"), damaged);
      if (ancillary) expect_refused_or_warned(path("damaged.png"), pictures);
      else expect_refused(path("damaged.png"));
    }
}

TEST_P(hostile_strip, a_chunk_longer_than_the_file_is_refused_before_libpng_makes_room_for_it) {
  std::vector<image> pictures;
  const auto data = read_file(good_strip(pictures));
  for (std::size_t offset : chunk_offsets(data))
    for (std::uint32_t length : {std::uint32_t(data.size()), std::uint32_t(0x7ffffff0)}) {
      SCOPED_TRACE("chunk at " + std::to_string(offset) + " claims " + std::to_string(length));
      auto damaged = data;
      // The length is the first field of a chunk, four bytes with the highest first. The checksum
      // does not cover it, so it needs no correction.
      for (int i = 0; i < 4; ++i) damaged[offset + i] = png_byte(length >> (24 - 8 * i));
      write_file(path("long.png"), damaged);
      const auto before = listing();
      // No address-space limit: the run must stay small by itself.
      const tool_result result = run_split({"-q", path("long.png"), prefix()});
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "libpng read error\n");
      EXPECT_NE(result.err.find("chunk is longer than the file"), std::string::npos) << result.err;
#ifndef VOSTREL_SANITIZED
      EXPECT_LT(result.peak_memory_kb, 64 * 1024);
#endif
      EXPECT_EQ(listing(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(strips, hostile_strip, ::testing::Values("rgb", "packed", "interlaced"));

TEST_F(split_tool, a_strip_claiming_a_huge_size_with_tiny_image_data_is_refused) {
  write_png(path("tiny.png"), pattern(2, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, 1), tagged("Quenstra 40 1 2"));
  const auto chunks = read_chunks(path("tiny.png"));
  struct {
    png_uint_32 width, height;
    int interlace;
  } claims[] = {
      {2000000000, 1000000, PNG_INTERLACE_NONE},
      {2000000000, 1, PNG_INTERLACE_ADAM7},
      {2, 1000000, PNG_INTERLACE_NONE},
  };
  // The image data stays that of a 2 x 1 picture while the header claims up to 2000000000 x
  // 1000000. The tag, 1 x 2, does not fit the wide claims either, yet the expected message is
  // about the data, so its length is checked before the tag is compared. --info has to refuse such
  // a file too.
  for (const auto& claim : claims) {
    SCOPED_TRACE(std::to_string(claim.width) + "x" + std::to_string(claim.height));
    auto lying = chunks;
    auto& header = lying.at(0).data;
    for (int i = 0; i < 4; ++i) {
      // The width is in bytes 0 to 3 of IHDR and the height in bytes 4 to 7; assemble_png then
      // builds the file from the changed chunks.
      header[i] = png_byte(claim.width >> (24 - 8 * i));
      header[4 + i] = png_byte(claim.height >> (24 - 8 * i));
    }
    header[12] = png_byte(claim.interlace);
    write_file(path("lying.png"), assemble_png(lying));
    const auto before = listing();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-q", path("lying.png"), prefix()}, {"--info", path("lying.png")}}) {
      const tool_result result = run_split(args);
      EXPECT_EQ(result.out, "libpng read error\n");
      EXPECT_NE(result.err.find("image data is too short"), std::string::npos) << result.err;
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(listing(), before);
    }
  }
}

TEST_F(split_tool, an_interrupted_split_leaves_no_frame_and_the_old_files_as_they_were) {
  // Noise does not compress, so writing the frames takes a while.
  write_png(strip(), pattern(8 * 256, 512, 8, PNG_COLOR_TYPE_RGB_ALPHA, 1),
            tagged("Quenstra 40 256 8"));
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    // Two of the eight paths have old files and six are free, so the listing shows new frames left
    // behind and the reads show old ones lost.
    for (int i : {0, 5}) write_file(frame_names(8)[i], bytes("an old frame"));
    const auto before = listing();
    const int pid = spawn_split({"-f", strip(), prefix()});
    // The signal is held back until a file for a frame has appeared; sent sooner, it might end the
    // run before anything was written and prove nothing.
    EXPECT_TRUE(await_output_file(pid, ".f-")) << "no frame's file ever appeared";
    kill(pid, signal_number);
    const tool_result result = wait_tool(pid);
    // The process must die of the signal itself, so that a calling shell can tell an interruption
    // from a failure.
    EXPECT_EQ(result.signal_number, signal_number);
    EXPECT_EQ(listing(), before);
    for (int i : {0, 5}) EXPECT_EQ(read_file(frame_names(8)[i]), bytes("an old frame"));
  }
}

TEST_F(split_tool, a_split_killed_while_it_writes_leaves_no_frame) {
  // SIGKILL cannot be caught: only frames without a name until they are
  // placed leave nothing behind, those finished as well as those being written.
  write_png(strip(), pattern(8 * 256, 512, 8, PNG_COLOR_TYPE_RGB_ALPHA, 1),
            tagged("Quenstra 40 256 8"));
  write_file(frame_names(8)[5], bytes("an old frame"));
  const auto before = listing();
  // With one job the frames are made one after another, so two files at a time mean one finished
  // frame and one in progress.
  const int pid = spawn_split({"-f", "-j", "1", strip(), prefix()});
  EXPECT_TRUE(await_output_file(pid, ".f-")) << "no frame's file ever appeared";
  // Frame 0 finished and waiting to be placed, the next one being written.
  auto frame_files = [&] {
    // Counts files without a name held by the process as well as hidden ones whose names start
    // with .f-, so the wait below works with either way of writing.
    int count = unnamed_files(pid);
    for (const std::string& name : listing()) count += name.rfind(".f-", 0) == 0;
    return count;
  };
  // Gives up after 20000 waits of a millisecond. The kill then comes anyway, and the checks below
  // hold at whatever point of the writing it lands.
  for (int wait = 0; wait < 20000 && frame_files() < 2; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  kill(pid, SIGKILL);
  EXPECT_EQ(wait_tool(pid).signal_number, SIGKILL);
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(read_file(frame_names(8)[5]), bytes("an old frame"));
}

// ---------------------------------------------------------------------------
// The command line

const std::string usage_line =
    "vostrel-split 0.2.0\nusage: vostrel-split [options] <strip> <output prefix>\n";
// Printed for a wrong number of operands, whereas the help text merely has to begin with
// usage_line. Strings in one file are initialised in the order of their definitions, so usage_line
// must stay above.
const std::string split_usage = usage_line + "example: vostrel-split strip.png out/ball-\n";

std::string example_strip() { return std::string(VOSTREL_TEST_DATA) + "/../../examples/strip.png"; }

TEST_F(split_tool, progress_names_the_strip_then_each_frame_before_it_is_made) {
  const std::string out = path("out/ball-");
  ASSERT_EQ(mkdir(path("out").c_str(), 0700), 0);
  // Without -q the run prints the name of the strip and then one line for each frame. The text is
  // compared whole, so order and numbering count too.
  const tool_result result = run_split({example_strip(), out});
  std::string expected = "opening file \"" + example_strip() + "\"\n";
  for (int i = 0; i < 8; ++i)
    expected += "writing file " + std::to_string(i) + ", \"" + numbered(out, i, 2) + "\"\n";
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  // The example's frames come back as they were made.
  const std::string frames = std::string(VOSTREL_TEST_DATA) + "/../../examples/frames/ball-";
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(frames_side_by_side(decode_png(numbered(out, i, 2)), {decode_png(numbered(frames, i, 2))}));
}

TEST_F(split_tool, quiet_prints_nothing_and_writes_every_frame) {
  for (const char* quiet : {"-q", "--quiet"}) {
    const tool_result result = run_split({quiet, "-f", example_strip(), prefix()});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 0);
    // The strip lies outside the scratch folder, so its eight frames are all that the listing
    // shows.
    EXPECT_EQ(listing().size(), 8u);
  }
}

TEST_F(split_tool, info_prints_the_tag_and_the_height_and_writes_nothing) {
  const tool_result result = run_split({"--info", example_strip()});
  EXPECT_EQ(result.out, "duration: 80\nframe width: 48\nframe height: 48\nframe count: 8\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(listing().empty());
}

TEST_F(split_tool, info_reads_no_image_data) {
  // The image data zeroed: a split fails on it, --info does not look at it.
  auto chunks = read_chunks(example_strip());
  // The chunks keep their sizes and the file is assembled anew, so its structure holds and just
  // the content of the image data is ruined. That separates a reader of the header section from
  // one that decodes.
  for (auto& c : chunks)
    if (c.type == "IDAT") std::fill(c.data.begin(), c.data.end(), 0);
  write_file(strip(), assemble_png(chunks));
  EXPECT_EQ(run_split({"--info", strip()}).out,
            "duration: 80\nframe width: 48\nframe height: 48\nframe count: 8\n");
  const tool_result split = run_split({"-q", strip(), prefix()});
  EXPECT_EQ(split.out, "libpng read error\n");
  EXPECT_EQ(split.status, 1);
}

TEST_F(split_tool, a_strip_on_a_stream_is_read_no_further_than_needed) {
  // The example strip on a stream that goes on with zeros: up to 1 GiB, more
  // than a run may hold.
  const auto strip_bytes = read_file(example_strip());
  const std::string stream = path("stream");
  ASSERT_EQ(mkfifo(stream.c_str(), 0600), 0);
  // Runs the tool on the named pipe while a thread feeds it, and reports how much the thread could
  // write. Opening a pipe blocks until the other side opens it too, so the run must open the
  // stream or the join at the end would wait for ever.
  const auto run_on_stream = [&](const std::vector<std::string>& args, std::uint64_t& written) {
    written = 0;
    std::thread writer([&] {
      // The reader's end closed shows as a failed write, not as a signal.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      // The mask applies to this thread alone. With the signal blocked, writing to a pipe whose
      // reader has gone returns an error and ends the loop; otherwise it would kill the test
      // program.
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      const int fd = open(stream.c_str(), O_WRONLY);
      if (fd < 0) return;
      std::vector<unsigned char> zeros(1 << 16, 0);
      ssize_t n = write(fd, strip_bytes.data(), strip_bytes.size());
      // The first n is for the strip's own bytes, the later ones are for blocks of 64 KiB of
      // zeros. The loop ends on an error or at 1 GiB, so a reader that does not stop cannot keep
      // it going without end.
      for (; n > 0 && written < (std::uint64_t{1} << 30); n = write(fd, zeros.data(), zeros.size()))
        written += std::uint64_t(n);
      close(fd);
    });
    run_options options;
    options.address_space_limit = 512L << 20;
    options.cpu_seconds_limit = 20;
    const tool_result result = run_split(args, options);
    // The thread writes to the caller's counter, so it has to end before the counter is read.
    writer.join();
    return result;
  };
  std::uint64_t written = 0;
  const tool_result info = run_on_stream({"--info", stream}, written);
  EXPECT_EQ(info.out, "duration: 80\nframe width: 48\nframe height: 48\nframe count: 8\n");
  EXPECT_EQ(info.status, 0);
  // The writer gets somewhat ahead of the reader because the pipe holds data nobody has read yet.
  // The bound of 16 MiB leaves room for that and is still far below the 1 GiB on offer.
  EXPECT_LT(written, std::uint64_t{16} << 20);
#ifndef VOSTREL_SANITIZED
  EXPECT_LT(info.peak_memory_kb, 16 * 1024);
#endif
  // A split reads up to the end chunk.
  const tool_result split = run_on_stream({"-q", stream, prefix()}, written);
  ASSERT_EQ(split.status, 0) << split.out << split.err;
  EXPECT_LT(written, std::uint64_t{16} << 20);
  const std::string frames = std::string(VOSTREL_TEST_DATA) + "/../../examples/frames/ball-";
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(
        frames_side_by_side(decode_png(frame_names(8)[i]), {decode_png(numbered(frames, i, 2))}));

  // A chunk that claims more than the stream brings is refused when it ends.
  auto long_chunk = strip_bytes;
  // Chunk 0 is IHDR, so this is the first chunk after it, still ahead of the image data; --info
  // has to get past it too.
  const std::size_t text_at = chunk_offsets(long_chunk).at(1);
  for (int i = 0; i < 4; ++i) long_chunk[text_at + i] = png_byte(0x7ffffff0 >> (24 - 8 * i));
  // The stream ends after 60000 bytes, far short of the length claimed. A stream has no size to
  // compare with in advance, so the refusal can come only when the data runs out.
  long_chunk.resize(60000);
  for (const char* option : {"--info", "-q"}) {
    SCOPED_TRACE(option);
    run_options options;
    options.stdin_data = long_chunk;
    std::vector<std::string> args{option, "/dev/stdin"};
    // --info takes the strip alone, a split needs the prefix as well.
    if (std::string(option) == "-q") args.push_back(path("long-"));
    const tool_result result = run_split(args, options);
    EXPECT_EQ(result.out, "libpng read error\n");
    EXPECT_NE(result.err.find("chunk is longer than the file"), std::string::npos) << result.err;
    EXPECT_EQ(result.status, 1);
  }
}

TEST_F(split_tool, help_and_version_print_and_exit_before_any_file_is_opened) {
  for (const char* help : {"-h", "--help"}) {
    // The strip named here does not exist, so an attempt to open it would show as an error and a
    // status other than 0.
    const tool_result result = run_split({help, path("missing.png"), prefix()});
    EXPECT_EQ(result.out.rfind(usage_line, 0), 0u) << result.out;
    for (const char* option : {"-h, --help", "-V, --version", "-q, --quiet", "--info"})
      EXPECT_NE(result.out.find(option), std::string::npos) << option;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
  for (const char* version : {"-V", "--version"}) {
    const tool_result result = run_split({version});
    EXPECT_EQ(result.out, "vostrel-split 0.2.0\n");
    EXPECT_EQ(result.status, 0);
  }
  EXPECT_TRUE(listing().empty());
}

// As GNU tools do: output that cannot be written is a failure, with its reason.
TEST_F(split_tool, help_version_and_info_fail_when_standard_output_cannot_be_written) {
  run_options full;
  // Writes to /dev/full fail for want of space. Such short output may sit in a buffer until the
  // end, so the tool has to check the final flush too before it reports success.
  full.standard_output_file = "/dev/full";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-V"}, {"--info", example_strip()}}) {
    SCOPED_TRACE(args[0]);
    const tool_result result = run_split(args, full);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vostrel-split: write error: No space left on device\n");
  }
  EXPECT_TRUE(listing().empty());
}

// Covers too few and too many operands, with and without --info, and options the tool does not
// have. The files named do not exist; that the usage text is printed and not an error about
// opening shows that the arguments are judged first.
TEST_F(split_tool, wrong_options_and_operands_print_their_line_and_open_nothing) {
  struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{}, split_usage},
      {{"strip.png"}, split_usage},
      {{"-q", "strip.png"}, split_usage},
      {{"--info"}, split_usage},
      {{"--info", "a.png", "b.png"}, split_usage},
      {{"a.png", "f-", "extra"}, split_usage},
      {{"-x", "a.png", "f-"}, "unknown option \"-x\"\n"},
      {{"--frames", "a.png", "f-"}, "unknown option \"--frames\"\n"},
      {{"--json", "j.json", "a.png", "f-"}, "unknown option \"--json\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
    const tool_result result = run_split(c.args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1);
  }
  EXPECT_TRUE(listing().empty());
}

TEST_F(split_tool, frame_numbers_are_zero_padded_to_the_digits_of_the_last_one_at_least_two) {
  // The rows stand on both sides of each change in length: 100 frames end at 99 and keep two
  // digits, 101 end at 100 and take three, 1001 end at 1000 and take four.
  struct {
    int count;
    const char* first;
    const char* last;
  } cases[] = {{1, "f-00.png", "f-00.png"},   {8, "f-00.png", "f-07.png"},
               {10, "f-00.png", "f-09.png"},  {11, "f-00.png", "f-10.png"},
               {100, "f-00.png", "f-99.png"}, {101, "f-000.png", "f-100.png"},
               {120, "f-000.png", "f-119.png"}, {1001, "f-0000.png", "f-1000.png"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    const std::string folder = path(std::to_string(c.count));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string tag = "Quenstra 40 1 " + std::to_string(c.count);
    // One column a frame, so the width is the count. The strip goes beside the folder, whose
    // listing then has frames alone.
    write_png(folder + ".png", pattern(png_uint_32(c.count), 1, 8, PNG_COLOR_TYPE_GRAY, 1), tagged(tag));
    ASSERT_EQ(run_split({"-q", folder + ".png", folder + "/f-"}).status, 0);
    std::vector<std::string> names;
    for (int i = 0; i < c.count; ++i) names.push_back(numbered("f-", i, name_digits(c.count)));
    std::vector<std::string> written;
    if (DIR* dir = opendir(folder.c_str())) {
      while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') written.push_back(entry->d_name);
      closedir(dir);
    }
    std::sort(names.begin(), names.end());
    // readdir gives names in no fixed order. As all numbers in one split have the same length,
    // sorting by text also sorts them by number, so the first and last names can be checked
    // directly.
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, names);
    EXPECT_EQ(names.front(), c.first);
    EXPECT_EQ(names.back(), c.last);
  }
}

TEST_F(split_tool, more_frames_than_the_soft_open_file_limit_are_written) {
  const image whole = pattern(200, 3, 8, PNG_COLOR_TYPE_RGB, 1);
  write_png(strip(), whole, tagged("Quenstra 40 2 100"));
  run_options options;
  // A soft limit of 16 open files is far below the 100 frames, so a run that kept a file open for
  // each of them under that limit would fail.
  options.open_file_soft_limit = 16;
  const tool_result result = run_split({"-q", strip(), prefix()}, options);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const auto frames = frame_names(100);
  for (int i = 0; i < 100; ++i)
    EXPECT_TRUE(frames_side_by_side(decode_png(frames[i]), {frame_of(whole, i, 2)}));
}

// ---------------------------------------------------------------------------
// Strips too large to decode whole: passes over the rows, a group of frames each

TEST_F(split_tool, passes_of_any_group_size_write_the_frames_the_whole_strip_gives) {
  for (const format& f : {format{PNG_COLOR_TYPE_GRAY, 2}, format{PNG_COLOR_TYPE_RGB, 16},
                          format{PNG_COLOR_TYPE_PALETTE, 8}})
    for (int group : {1, 2, 3, 7}) {
      SCOPED_TRACE(format_name(f) + ", groups of " + std::to_string(group));
      std::vector<image> pictures;
      for (int i = 0; i < 7; ++i) pictures.push_back(pattern(3, 5, f.bit_depth, f.color_type, i));
      png_options options;
      options.header_section = [](png_structp png, png_infop info) {
        png_set_gAMA_fixed(png, info, 45455);
        add_text(png, info, "Title", "in passes");
      };
      options.trailer = trailing_texts;
      join(write_frames(pictures, options));
      // The reference comes from the tool with its ordinary limits, under another prefix. The run
      // inside the test then writes to prefix(), and the two sets are compared byte for byte.
      ASSERT_EQ(run_split({"-q", "-f", strip(), path("whole-")}).status, 0);
      std::string out;
      ASSERT_TRUE(split_here(strip(), prefix(), in_passes(group), out)) << out;
      EXPECT_EQ(out, "");
      // The same files as the strip decoded whole gives.
      for (int i = 0; i < 7; ++i)
        EXPECT_EQ(read_file(frame_names(7)[i]), read_file(frame_names(7, path("whole-"))[i]))
            << "frame " << i;
      expect_frames_of_strip(frame_names(7));
    }
}

TEST_F(split_tool, a_warning_libpng_gives_in_every_pass_is_printed_once) {
  write_png(strip(), pattern(12, 3, 8, PNG_COLOR_TYPE_RGB, 1), tagged("Quenstra 40 4 3"));
  auto chunks = read_chunks(strip());
  chunks.insert(chunks.begin() + 1, {"tEXt", text_payload("Title", "damaged")});
  auto data = assemble_png(chunks);
  // Skips the 8 bytes of length and type and changes a byte of the chunk's data after the file was
  // assembled, so the stored checksum no longer fits. libpng meets the chunk again in each of the
  // three passes, which would give three warnings.
  data[chunk_offsets(data).at(1) + 8 + 5] ^= 1;  // in the text: its checksum fails
  write_file(strip(), data);
  std::string out, err;
  ASSERT_TRUE(split_here(strip(), prefix(), in_passes(1), out, &err)) << out;
  EXPECT_EQ(err, "libpng warning: tEXt: CRC error\n");
  // And once again in the next run.
  ASSERT_TRUE(split_here(strip(), prefix(), in_passes(1), out, &err)) << out;
  EXPECT_EQ(err, "libpng warning: tEXt: CRC error\n");
}

TEST_F(split_tool, a_failure_in_the_last_pass_leaves_the_frames_of_earlier_passes_out) {
  std::vector<image> pictures(3, pattern(4, 3, 8, PNG_COLOR_TYPE_RGB, 1));
  join(write_frames(pictures));
  // Without its end chunk: only the last pass, reading the trailer, finds out.
  const auto data = read_file(strip());
  write_file(strip(), {data.begin(), data.end() - 12});
  for (int i = 0; i < 3; ++i) write_file(frame_names(3)[i], bytes(frame_contents[i]));
  const auto before = listing();
  std::string out;
  // Groups of 2 make frames 0 and 1 in the first pass and frame 2 in the second. The two finished
  // frames have to wait unplaced until the second pass has read to the end of the file, or they
  // would have replaced the old ones by now.
  EXPECT_FALSE(split_here(strip(), prefix(), in_passes(2), out));
  EXPECT_EQ(out, "libpng read error\n");
  EXPECT_EQ(listing(), before);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(frame_names(3)[i]), bytes(frame_contents[i]));
}

TEST_F(split_tool, a_strip_rewritten_in_place_with_another_tag_between_passes_is_refused) {
  // Noise, so that the file is too large to be copied: each pass reads the disk.
  write_png(strip(), pattern(2 * 128, 128, 8, PNG_COLOR_TYPE_RGB, 1), tagged("Quenstra 40 128 2"));
  auto chunks = read_chunks(strip());
  // Its note, on standard error, is written in the first pass.
  chunks.insert(chunks.begin() + 1, {"unSF", bytes("not safe")});
  write_file(strip(), assemble_png(chunks));
  // The new tag has 41 for 40 and the same length, so the size of the file, its header and its
  // pixels do not give the change away.
  const auto tag = std::find_if(chunks.begin(), chunks.end(), keyed_format);
  ASSERT_NE(tag, chunks.end());
  *tag = {"tEXt", text_payload("format", "Quenstra 41 128 2")};
  const auto rewritten = assemble_png(chunks);
  ASSERT_GT(rewritten.size(), std::size_t{64 << 10});

  // Standard error is a full pipe: the first pass waits on its note until the
  // strip has been rewritten, the same header and image data under another tag.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // In non-blocking mode the pipe can be filled until a write fails. Blocking mode is then
  // restored, so that the next writer, the split's note, stops and waits.
  ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  const std::vector<char> filler(4096, 'x');
  std::size_t filled = 0;
  for (ssize_t n; (n = write(ends[1], filler.data(), filler.size())) > 0;) filled += std::size_t(n);
  ASSERT_EQ(fcntl(ends[1], F_SETFL, 0), 0);
  std::fflush(stderr);
  // The real standard error is kept as a copy, since descriptor 2 points at the pipe for the
  // length of the split. Test messages in that time would go into the pipe too.
  const int saved_stderr = dup(2);
  dup2(ends[1], 2);
  std::thread rewriter([&] {
    // Waits for a frame's file, a sign that the first pass has begun and the old tag has been
    // read. Then the order matters: the strip is rewritten first and the pipe drained afterwards,
    // as the draining lets the split go on to its second pass.
    await_output_file(0, ".f-");
    write_file(strip(), rewritten);
    std::vector<char> drained(filled);
    for (std::size_t got = 0; got < filled;) {
      // Takes out no more than the filler, so the note that follows it stays in the pipe and is
      // read below.
      const ssize_t n = read(ends[0], drained.data(), filled - got);
      if (n <= 0) break;
      got += std::size_t(n);
    }
  });
  vostrel::set_run_messages("vostrel-split", false);
  ::testing::internal::CaptureStdout();
  const bool split = vostrel::split_strip({strip().c_str(), prefix().c_str()}, in_passes(1));
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  rewriter.join();
  // Descriptor 2 and ends[1] are both write ends of the pipe. Both must be given up before the
  // loop below, which reads until the end of the pipe and would otherwise wait for ever.
  dup2(saved_stderr, 2);
  close(saved_stderr);
  close(ends[1]);
  std::string err;
  char buffer[256];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) err.append(buffer, std::size_t(n));
  close(ends[0]);

  EXPECT_FALSE(split);
  EXPECT_EQ(out, "strip changed while it was read\n");
  EXPECT_NE(err.find("chunk \"unSF\" dropped"), std::string::npos) << err;
  EXPECT_EQ(listing(), std::vector<std::string>{"strip.png"});
}

TEST_F(split_tool, a_tall_strip_is_split_in_passes_within_bounded_memory) {
  // 33 frames of 128 x 8000 grey: 32 MiB of raw rows, more than a whole decode
  // could hold under the bound; two passes, of 32 frames and of one.
  const int count = 33;
  const png_uint_32 width = 128, height = 8000;
  // Computes a sample from its place, so the expected pixels need no storage. Frames differ by 7
  // at the same spot, and 32 * 7 = 224 stays below 256, so no two of the 33 frames look alike
  // there.
  auto sample = [](int frame, png_uint_32 x, png_uint_32 y) {
    return std::uint16_t((frame * 7 + y + x % 3) & 0xff);
  };
  std::vector<std::string> frames;
  for (int i = 0; i < count; ++i) {
    image picture{width, height, 8, PNG_COLOR_TYPE_GRAY, {}};
    picture.samples.resize(std::size_t(width) * height);
    for (png_uint_32 y = 0; y < height; ++y)
      for (png_uint_32 x = 0; x < width; ++x) picture.samples[y * width + x] = sample(i, x, y);
    frames.push_back(path("in-" + std::to_string(i) + ".png"));
    write_png(frames.back(), picture);
  }
  join(frames);
  for (const std::string& frame : frames) unlink(frame.c_str());
  run_options options;
  // Fewer open files than the 32 frames of the first pass, so the test covers both limits
  // together.
  options.open_file_soft_limit = 16;
  const tool_result result = run_split({"-q", strip(), prefix()}, options);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
#ifndef VOSTREL_SANITIZED
  // 33 * 128 * 8000 bytes are about 32 MiB, so a run that held all the rows at once would go over
  // this bound of 24 MiB.
  EXPECT_LT(result.peak_memory_kb, 24 * 1024);
#endif
  const auto names = frame_names(count);
  for (int i = 0; i < count; ++i) {
    const image frame = decode_png(names[i]);
    ASSERT_EQ(frame.width, width);
    ASSERT_EQ(frame.height, height);
    // Looks at one row in 97, over its full width: 83 of the 8000 rows in each frame.
    for (png_uint_32 y = 0; y < height; y += 97)
      for (png_uint_32 x = 0; x < width; ++x)
        ASSERT_EQ(frame.sample(x, y, 0), sample(i, x, y)) << "frame " << i << " at " << x << "," << y;
  }
}

// ---------------------------------------------------------------------------
// Bit cutting against a bit-at-a-time reference

TEST(extract_bits, matches_a_bit_by_bit_copy_at_every_offset_and_length) {
  // The fixed seed makes a failure come back in the next run with the same bytes.
  std::mt19937 random(11);
  // Bits are numbered from the highest of each byte, as PNG packs its pixels: bit 0 is 0x80 of
  // byte 0 and bit 9 is 0x40 of byte 1.
  auto bit = [](const std::vector<png_byte>& bytes, std::uint64_t i) {
    return (bytes[i / 8] >> (7 - i % 8)) & 1;
  };
  for (std::uint64_t offset = 0; offset < 24; ++offset)
    for (std::uint64_t count = 1; count < 40; ++count) {
      // The row ends with the last bit cut: nothing past it may be read.
      std::vector<png_byte> row((offset + count + 7) / 8);
      for (auto& b : row) b = png_byte(random());
      std::vector<png_byte> expected((count + 7) / 8, 0);
      for (std::uint64_t i = 0; i < count; ++i)
        if (bit(row, offset + i)) expected[i / 8] |= png_byte(0x80 >> (i % 8));
      // Filled with ones, while the expected bytes start from zeros. The bits after the last one
      // cut must therefore be cleared by the function: with a count of 6 the low two bits of the
      // byte have to come out as 0.
      std::vector<png_byte> bits(expected.size(), 0xff);
      vostrel::extract_bits(bits.data(), row.data(), offset, count);
      ASSERT_EQ(bits, expected) << "offset " << offset << " count " << count;
    }
}

}  // namespace
