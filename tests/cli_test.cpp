/*
 * Runs the command-line tool on small generated pictures and compares its exit status, its two
 * output streams and the files it leaves with what is expected. Helpers write frames into a
 * scratch folder and build the expected messages, which are mostly compared whole, so a reworded
 * message in the tool has to be changed here too. Many tests walk a table of cases that share one
 * output path; they clear or rebuild that path before a run where an older result could hide a
 * failure. A finished strip is checked by its pixels, as the frames side by side, and in places by
 * its tag text, which gives duration, frame width and frame count. The last tests also count file
 * and thread calls through a preloaded log library, where the build has one.
 */
#include "support/png_fixture.h"
#include "support/run_tool.h"
#include "support/strip_checks.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

using namespace fixture;

namespace {

const std::string usage_lines =
    "usage: vostrel [-f] <duration in milliseconds> <input files ...> <output file>\n"
    "       vostrel [-f] -o <output file> <duration in milliseconds> <input files ...>\n";
// Built from usage_lines, which has to stay above it: globals of one source file are initialised
// in the order they are defined.
const std::string usage_text =
    "vostrel 0.2.0\n" + usage_lines +
    "example: vostrel 2 a00.png a01.png a02.png a03.png a04.png animation.png\n";
// A first operand that is no duration is often a frame: the duration was forgotten.
const std::string duration_incorrect = "duration is incorrect\n" + usage_lines;

// The helpers return full paths, so the same string serves as an argument to the tool and as the
// name expected in its messages.
class command_line : public scratch_test {
 protected:
  // The seed picks the picture: frames that a check must tell apart need different seeds. The
  // height is fixed at 4, and a width other than 5 makes a frame that does not fit the others.
  std::string frame(const std::string& name, int seed = 1, png_uint_32 width = 5) {
    write_png(path(name), pattern(width, 4, 8, PNG_COLOR_TYPE_RGB, seed));
    return path(name);
  }
  // Builds the standard output of a run that got as far as opening its output: frames are numbered
  // from 0 in joining order, and the output's line has no number.
  std::string progress(const std::vector<std::string>& frames, const std::string& output) {
    std::string lines;
    for (std::size_t i = 0; i < frames.size(); ++i)
      lines += "opening file " + std::to_string(i) + ", \"" + frames[i] + "\"\n";
    return lines + "opening file \"" + output + "\"\n";
  }
};

TEST_F(command_line, too_few_arguments_print_the_usage_and_open_nothing) {
  // Each list is one operand short: without -o a frame and an output are needed after the
  // duration, with -o a frame. The -f does not count as an operand. The first list spells out its
  // type because the loop deduces the element type from it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"40"}, {"40", path("a.png")}, {"-o", path("s.png"), "40"},
        {"-f", "40", path("a.png")}}) {
    const tool_result result = run_tool(args);
    EXPECT_EQ(result.out, usage_text);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1);
  }
  // The names in the lists were not written beforehand, so an empty folder shows that the refused
  // runs created nothing.
  EXPECT_TRUE(listing().empty());
}

TEST_F(command_line, duration_is_read_leniently_but_must_be_a_positive_int) {
  const std::string a = frame("a.png");
  // Text after the number other than "ms" is read as atoi reads it, with a
  // note saying so.
  const auto read_as = [](const char* text, const char* rest) {
    // The expected number comes from atoi itself, which stops at the first character that cannot
    // continue the number: "1,000" gives 1 and leaves ",000" as the rest.
    return std::string("vostrel: duration \"") + text + "\" read as " +
           std::to_string(std::atoi(text)) + " ms: a whole number of milliseconds, \"" + rest +
           "\" after it ignored\n";
  };
  // The rows stand on both sides of the int limits: 2147483647 is taken as it is, while 2147483648
  // is refused and not cut down to the limit.
  struct {
    const char* argument;
    int duration;  // 0: refused
    // Empty by default, so a row without a note also checks that standard error stays silent.
    std::string note = "";
  } cases[] = {
      {"2ms", 2},        {" +7", 7},         {"40", 40},          {"2147483647", 2147483647},
      {"2 ms ", 2},      {"0", 0},           {"-3", 0},           {"fast", 0},
      {"", 0},           {"2147483648", 0},  {"-2147483649", 0},  {"99999999999999999999", 0},
      {"4294967297", 0},  // would wrap to 1
      {"1,000", 1, read_as("1,000", ",000")},
      {"1e2", 1, read_as("1e2", "e2")},
      {"1.5", 1, read_as("1.5", ".5")},
      {"40msec", 40, read_as("40msec", "msec")},
      {"12fps", 12,
       "vostrel: duration \"12fps\" read as 12 ms; for 12 frames a second, give --fps 12 and "
       "no duration\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("duration \"") + c.argument + "\"");
    const std::string strip = path("strip.png");
    // Removes the strip of the row before, or a refused duration would seem to have written one.
    unlink(strip.c_str());
    const tool_result result = run_tool({c.argument, a, strip});
    if (c.duration == 0) {
      // A refusal goes to standard output; the check after the branches expects standard error to
      // be empty for it, since refused rows have no note.
      EXPECT_EQ(result.out, duration_incorrect);
      EXPECT_EQ(result.status, 1);
      EXPECT_FALSE(exists(strip));
    } else {
      EXPECT_EQ(result.status, 0) << result.out;
      // The tag holds duration, frame width and frame count: " +7" gives "Quenstra 7 5 1".
      EXPECT_EQ(tag_text(strip), "Quenstra " + std::to_string(c.duration) + " 5 1");
    }
    EXPECT_EQ(result.err, c.note);
  }
}

TEST_F(command_line, fps_gives_the_duration_in_place_of_the_duration_operand) {
  const std::string a = frame("a.png"), b = frame("b.png", 2);
  const std::string strip = path("strip.png");
  // The expected duration is 1000 divided by the rate: 25 gives 40 and 12.5 gives 80, both
  // silently. 12 gives 83.33, so the strip gets 83 and a note with the rate that really results,
  // 1000 / 83 = 12.05.
  struct {
    std::vector<std::string> args;
    int duration;  // 0: refused
    // The default for err also demands silence. The out text is compared for refused rows alone,
    // so an accepted row has no use for it.
    std::string err = "", out = "";
  } cases[] = {
      {{"--fps", "25", a, b, strip}, 40},
      {{"--fps=12.5", "-o", strip, a, b}, 80},
      {{"--fps", "12", a, b, strip}, 83,
       "vostrel: 12 frames a second are 83.33 ms a frame: the strip's duration is 83 ms (12.05 "
       "frames a second)\n"},
      {{"--fps", "29.97", a, b, strip}, 33,
       "vostrel: 29.97 frames a second are 33.37 ms a frame: the strip's duration is 33 ms "
       "(30.30 frames a second)\n"},
      {{"--fps", "0.5", a, b, strip}, 2000},
      {{"--fps", "0", a, b, strip}, 0, "",
       "option \"--fps\" takes frames a second, a number above 0 and at most 2000, not \"0\"\n"},
      {{"--fps", "2001", a, b, strip}, 0, "",
       "option \"--fps\" takes frames a second, a number above 0 and at most 2000, not "
       "\"2001\"\n"},
      {{"--fps", "12fps", a, b, strip}, 0, "",
       "option \"--fps\" takes frames a second, a number above 0 and at most 2000, not "
       "\"12fps\"\n"},
      // A duration given as well names no file: it was meant as one.
      {{"--fps", "12", "100", a, b, strip}, 0,
       "vostrel: 12 frames a second are 83.33 ms a frame: the strip's duration is 83 ms (12.05 "
       "frames a second)\n",
       "option \"--fps\" gives the duration: \"100\" is no frame file (give no duration with "
       "--fps)\n"},
      {{"--fps", "25", "auto", a, strip}, 0, "",
       "option \"--fps\" gives the duration: \"auto\" is no frame file (give no duration with "
       "--fps)\n"},
      {{"--fps", "25", a, strip}, 40},  // one frame
      {{"--fps", "25", strip}, 0, "", usage_text},
  };
  for (const auto& c : cases) {
    // The trace reads three arguments, so a new row needs at least that many; the shortest one
    // here has exactly three.
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    unlink(strip.c_str());
    const tool_result result = run_tool(c.args);
    // Checked before the branch because a refused run can have written a note already: with "12"
    // and a stray "100" the rounding note comes out first and the refusal follows on the other
    // stream.
    EXPECT_EQ(result.err, c.err);
    if (c.duration == 0) {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, c.out);
      EXPECT_FALSE(exists(strip));
      continue;
    }
    ASSERT_EQ(result.status, 0) << result.out;
    // The frame count is inferred from the length of the row: the accepted row with four arguments
    // has one frame, the other accepted rows have five arguments and two frames. A new accepted
    // row has to fit this or the count must be given another way.
    const std::size_t frames = c.args.size() == 4 ? 1 : 2;
    EXPECT_EQ(tag_text(strip),
              "Quenstra " + std::to_string(c.duration) + " 5 " + std::to_string(frames));
    EXPECT_TRUE(frames_side_by_side(decode_png(strip),
                                    frames == 1 ? std::vector<image>{decode_png(a)}
                                                : std::vector<image>{decode_png(a), decode_png(b)}));
  }
}

TEST_F(command_line, duration_is_checked_before_any_frame_is_opened) {
  // The frame does not exist, so a run that looked at it first would complain about the file
  // instead of the duration.
  const tool_result result = run_tool({"0", path("missing.png"), path("strip.png")});
  EXPECT_EQ(result.out, duration_incorrect);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 1);
}

TEST_F(command_line, two_names_make_a_strip_of_one_frame) {
  const std::string a = frame("a.png"), b = path("b.png");
  const tool_result result = run_tool({"40", a, b});
  EXPECT_EQ(result.status, 0);
  // The second name is the output, not a frame, so there is one numbered line and then the
  // output's.
  EXPECT_EQ(result.out, progress({a}, b));
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(frames_side_by_side(decode_png(b), {decode_png(a)}));
  EXPECT_EQ(tag_text(b), "Quenstra 40 5 1");
}

TEST_F(command_line, a_failed_run_keeps_the_existing_output_and_leaves_no_temporary_file) {
  const std::string a = frame("a.png"), wide = frame("wide.png", 2, 6);
  const std::string strip = path("strip.png");
  write_file(strip, bytes("an older strip"));
  chmod(strip.c_str(), 0640);

  // Frame 0 is 5 pixels wide and wide.png is 6, which makes the run fail after it has accepted a
  // frame.
  const tool_result result = run_tool({"40", a, wide, strip});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(strip), bytes("an older strip"));
  // The whole folder is compared, so a temporary file under whatever name would show up here.
  EXPECT_EQ(listing(), (std::vector<std::string>{"a.png", "strip.png", "wide.png"}));
}

TEST_F(command_line, a_read_error_while_writing_keeps_the_existing_output) {
  const std::string a = frame("a.png"), b = frame("b.png", 2);
  // Damage b's image data: its header section reads fine, its rows do not.
  auto data = read_file(b);
  // The IHDR chunk takes 25 bytes: 4 of length, 4 of type, 13 of data and 4 of checksum. The
  // compressed data therefore starts at offset 8 + 25 + 8 = 41, provided IDAT follows IHDR
  // directly.
  const std::size_t image_data = 8 + 25 + 8;  // signature, IHDR, IDAT's length and type
  // Guards the offset: if the fixture wrote another chunk in between, the test would stop here
  // instead of damaging the wrong bytes.
  ASSERT_EQ(std::string(data.begin() + image_data - 4, data.begin() + image_data), "IDAT");
  // Flips a single bit inside the compressed data and leaves the chunk's checksum as it was, so
  // the stored bytes and the checksum no longer agree.
  data[image_data + 5] ^= 0x10;
  write_file(b, data);
  const std::string strip = path("strip.png");
  write_file(strip, bytes("an older strip"));

  const tool_result result = run_tool({"40", a, b, strip});
  // The output's line is there, so the error has to come up while the strip is being written and
  // not during the look at the headers.
  EXPECT_EQ(result.out, progress({a, b}, strip) + "libpng read error\n");
  // Finding the prefix at position 0 means the message starts with it; the wording after "IDAT: "
  // is left open.
  EXPECT_EQ(result.err.rfind("vostrel: \"" + b + "\": IDAT: ", 0), 0u) << result.err;
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(strip), bytes("an older strip"));
  EXPECT_EQ(listing(), (std::vector<std::string>{"a.png", "b.png", "strip.png"}));
}

TEST_F(command_line, a_replaced_output_keeps_its_permissions_and_a_new_one_follows_the_umask) {
  const std::string a = frame("a.png");
  const std::string old_strip = path("old.png"), new_strip = path("new.png");
  write_file(old_strip, bytes("old"));
  // Group has no rights while others can read, a mode that a fresh file would hardly get by
  // itself, so finding it later shows that it was taken over from the old file.
  chmod(old_strip.c_str(), 0604);
  ASSERT_EQ(run_tool({"40", a, old_strip}).status, 0);
  // The mask belongs to the whole process and is inherited by the tool. It is put back before the
  // next assertion, so a failure there cannot leave it set for later tests. A new file asks for
  // 0666, and 0666 without 027 is 0640.
  const mode_t mask = umask(027);
  const tool_result result = run_tool({"40", a, new_strip});
  umask(mask);
  ASSERT_EQ(result.status, 0);

  struct stat status;
  ASSERT_EQ(stat(old_strip.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0604u);
  ASSERT_EQ(stat(new_strip.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_TRUE(frames_side_by_side(decode_png(old_strip), {decode_png(a)}));
}

TEST_F(command_line, the_output_may_name_one_of_the_frames_when_forced) {
  const std::string a = frame("a.png", 1), b = frame("b.png", 2);
  // Decoded before the run, because afterwards a.png holds the strip and its first picture can no
  // longer be read from it.
  const image original_a = decode_png(a), original_b = decode_png(b);
  const tool_result result = run_tool({"--force", "40", a, b, a});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_TRUE(frames_side_by_side(decode_png(a), {original_a, original_b}));
}

// This wording fits runs where the output is the last operand; when -o already names it, the tool
// leaves out the hint about -o.
std::string not_replaced(const std::string& output) {
  return "vostrel: output file \"" + output +
         "\" is a PNG without a format tag: not replaced (give --force to replace it, or -o to "
         "name the output)\n";
}

// A forgotten output name makes the last frame the output: a PNG without a
// format tag looks like a frame, not a strip, and is kept unless forced.
TEST_F(command_line, an_output_that_is_a_png_without_a_format_tag_is_kept_unless_forced) {
  const std::string a = frame("a.png", 1), b = frame("b.png", 2);
  const std::string output = path("out.png");
  // The keyword is the one the strip's tag uses but the text is not a tag, so the tool has to look
  // at the value and not just at the keyword.
  png_options other_format_text;
  other_format_text.header_section = [](png_structp png, png_infop info) {
    add_text(png, info, "format", "RGB, 5 by 4");
  };
  std::vector<unsigned char> damaged = read_file(b);
  // Twenty bytes are the signature (8), the length and type of IHDR (8) and 4 of its 13 data
  // bytes, so the file is known as a PNG but its header is cut short.
  damaged.resize(20);  // the signature and part of the header
  // The function runs on the spot to fill a constant. It uses EXPECT because ASSERT returns
  // without a value and would not compile in a function that returns one. It also leaves its strip
  // at the output path, which the next initialiser reads.
  const std::vector<unsigned char> old_strip = [&] {
    EXPECT_EQ(run_tool({"-q", "40", b, output}).status, 0);
    return read_file(output);
  }();
  // A strip whose tag goes on after a zero byte: a split refuses its tag.
  const std::vector<unsigned char> strip_with_a_long_tag = [&] {
    // Reads the strip that the initialiser above left at the output path, so the two must stay in
    // this order.
    std::vector<chunk> chunks = read_chunks(output);
    // The data of a tEXt chunk is the keyword, a zero byte and the text. Comparing 7 bytes
    // includes that zero, so a longer keyword starting with "format" does not match.
    for (chunk& c : chunks)
      if (c.type == "tEXt" && std::string(c.data.begin(), c.data.begin() + 7) == std::string("format", 7))
        c.data.insert(c.data.end(), {0, 'x'});
    return assemble_png(chunks);
  }();
  struct {
    const char* what;
    // Runs after the output path has been cleared, for each of the three ways to force or not, so
    // it must be repeatable.
    std::function<void()> make;  // what stands at the output path
    // Says what happens without force; with -f or --force the output is expected to be replaced in
    // all the rows.
    bool kept;
  } cases[] = {
      {"a frame", [&] { write_file(output, read_file(b)); }, true},
      {"a PNG with another format text",
       [&] { write_png(output, pattern(3, 3, 8, PNG_COLOR_TYPE_GRAY, 4), other_format_text); },
       true},
      {"a PNG whose header cannot be read", [&] { write_file(output, damaged); }, true},
      {"a link to a frame",
       [&] {
         write_file(path("copy.png"), read_file(b));
         // The target is relative and so is looked up from the folder that holds the link. The
         // copy stays behind for later rows, which is why the folder is listed anew after each
         // preparation.
         symlink("copy.png", output.c_str());
       },
       true},
      {"nothing", [] {}, false},
      {"a strip", [&] { write_file(output, old_strip); }, false},
      {"a strip whose tag goes on after a zero byte",
       [&] { write_file(output, strip_with_a_long_tag); }, true},
      {"a text file", [&] { write_file(output, bytes("not a PNG")); }, false},
      {"an empty file", [&] { write_file(output, {}); }, false},
  };
  for (auto& c : cases) {
    for (const char* force : {"", "-f", "--force"}) {
      SCOPED_TRACE(std::string(c.what) + " " + force);
      // On a link this removes the link itself and not the file it leads to.
      unlink(output.c_str());
      c.make();
      struct stat before;
      // Looks at the entry itself without following a link, and decides whether out.png has to be
      // added to the expected listing.
      const bool existed = lstat(output.c_str(), &before) == 0;
      const auto old_bytes = existed ? read_file(output) : std::vector<unsigned char>{};
      const auto old_listing = listing();
      std::vector<std::string> args{"40", a, b, output};
      // An empty string stands for no option and must not be passed on, since it would count as an
      // argument.
      if (*force) args.insert(args.begin(), force);
      const tool_result result = run_tool(args);
      // The refusal is expected with empty standard output, so it has to come before the first
      // "opening file" line.
      if (c.kept && !*force) {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, not_replaced(output));
        EXPECT_EQ(read_file(output), old_bytes);
      } else {
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(frames_side_by_side(decode_png(output), {decode_png(a), decode_png(b)}));
      }
      // No temporary file left, and nothing else made.
      std::vector<std::string> expected = old_listing;
      // A run that had nothing to replace adds exactly one entry. It is appended and the list
      // sorted again to match the order of listing().
      if (!existed) expected.push_back("out.png");
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(listing(), expected);
    }
  }
}

// The folder of the test data comes from a macro set outside this source. The tests work on copies
// of these files, as they name them as outputs that a run may replace.
std::string animation_fixture(const std::string& name) {
  return std::string(VOSTREL_TEST_DATA) + "/animations/" + name;
}

// A GIF or an APNG at the output is frames, as a PNG without a tag is, known by
// content: a forgotten output name (vostrel 100 walk.gif run.gif) would lose it.
TEST_F(command_line, an_output_that_holds_animation_frames_is_kept_unless_forced) {
  const std::string walk = path("walk.gif"), run = path("run.gif"), idle = path("idle.gif");
  const std::string apng = path("jump.png"), renamed = path("fall");
  write_file(walk, read_file(animation_fixture("gif-disposals.gif")));
  write_file(run, read_file(animation_fixture("gif-local-tables.gif")));
  write_file(idle, read_file(animation_fixture("gif-interlaced-still.gif")));
  write_file(apng, read_file(animation_fixture("apng-blends.png")));
  // A GIF under a name without an ending: it can be recognised by its content alone.
  write_file(renamed, read_file(animation_fixture("gif-local-tables.gif")));
  // The folder holds one plain frame, so the rows that name walk/ have something to join and the
  // refusal is due to the output.
  ASSERT_EQ(mkdir(path("walk").c_str(), 0755), 0);
  const std::string a = frame("walk/a.png", 1);
  const struct {
    std::vector<std::string> args;
    std::string output;
    const char* kind;
  } cases[] = {
      {{"100", walk, run}, run, "a GIF"},
      {{"100", path("walk/"), idle}, idle, "a GIF"},
      {{"100", path("walk/"), apng}, apng, "an animated PNG"},
      {{"100", a, renamed}, renamed, "a GIF"},
      {{"-o", apng, "100", walk}, apng, "an animated PNG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    const auto old_bytes = read_file(c.output);
    const auto before = listing();
    const tool_result result = run_tool(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // The hint about -o is expected unless the row used -o, which every such row here does as its
    // first argument.
    EXPECT_EQ(result.err, "vostrel: output file \"" + c.output + "\" is " + c.kind +
                              ": not replaced (give --force to replace it" +
                              (c.args[0] == "-o" ? "" : ", or -o to name the output") + ")\n");
    EXPECT_EQ(read_file(c.output), old_bytes);
    EXPECT_EQ(listing(), before);
  }
  // Forced, they make way for the strip.
  for (const std::string& output : {apng, renamed}) {
    const tool_result forced = run_tool({"-q", "-f", "100", a, output});
    EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
    EXPECT_TRUE(frames_side_by_side(decode_png(output), {decode_png(a)}));
  }
}

// The strip is a PNG: a GIF name would give GIF readers a file they refuse.
TEST_F(command_line, a_strip_named_as_a_gif_is_refused_whatever_stands_there) {
  const std::string a = frame("a.png", 1);
  const std::string strip = path("strip.png");
  ASSERT_EQ(run_tool({"-q", "40", a, strip}).status, 0);
  // By its content this file could be replaced without force, so a refusal must come from its
  // name. The mixed case shows that the ending is matched whatever its case.
  write_file(path("old.Gif"), read_file(strip));  // a strip by content
  for (const char* name : {"strip.gif", "STRIP.GIF", "old.Gif"})
    for (const char* force : {"", "-f"})
      for (bool named : {false, true}) {
        const std::string output = path(name);
        SCOPED_TRACE(output + " " + force + (named ? " -o" : ""));
        const auto before = listing();
        // The option and its value have to stand before the operands, while an unnamed output has
        // to be the last of them; this order produces both forms from one loop.
        std::vector<std::string> args;
        if (*force) args.push_back(force);
        if (named) args.insert(args.end(), {"-o", output});
        args.insert(args.end(), {"40", a});
        if (!named) args.push_back(output);
        const tool_result result = run_tool(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "vostrel: the strip is a PNG file: \"" + output +
                                  "\" names a GIF (name it .png; --animation writes GIFs)\n");
        // Covers the names that do not exist yet: the refused runs must not create them.
        EXPECT_EQ(listing(), before);
      }
  EXPECT_EQ(read_file(path("old.Gif")), read_file(strip));
}

TEST_F(command_line, the_output_named_by_an_option_makes_every_operand_a_frame) {
  const std::string a = frame("a.png", 1), b = frame("b.png", 2), output = path("out.png");
  // If the tool still took the last operand as its output, b.png would be overwritten; its bytes
  // are compared after each run.
  const auto old_b = read_file(b);
  // The spellings must mean the same. The last one also shows that "--" ends the options and that
  // the operands after it are still read as duration and frames.
  for (const std::vector<std::string>& leading :
       {std::vector<std::string>{"-o", output}, {"--output", output}, {"--output=" + output},
        {"-q", "-o", output, "--"}}) {
    SCOPED_TRACE(leading[0]);
    unlink(output.c_str());
    std::vector<std::string> args = leading;
    for (const std::string& operand : {std::string("40"), a, b}) args.push_back(operand);
    const tool_result result = run_tool(args);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // With -q a good run prints nothing, so the opening lines are expected from the other
    // spellings.
    EXPECT_EQ(result.out, leading[0] == "-q" ? "" : progress({a, b}, output));
    EXPECT_TRUE(frames_side_by_side(decode_png(output), {decode_png(a), decode_png(b)}));
    EXPECT_EQ(read_file(b), old_b);
  }
  // One frame is enough.
  ASSERT_EQ(run_tool({"-o", output, "40", b}).status, 0);
  EXPECT_TRUE(frames_side_by_side(decode_png(output), {decode_png(b)}));

  // A frame at the named output is kept as well; the way out is --force alone.
  const tool_result kept = run_tool({"-o", a, "40", b});
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(kept.err, "vostrel: output file \"" + a +
                          "\" is a PNG without a format tag: not replaced (give --force to "
                          "replace it)\n");
  // Compared with the generated picture instead of an earlier decoding; the arguments must stay
  // those that frame() used for a.png: width 5, height 4, seed 1.
  EXPECT_TRUE(frames_side_by_side(decode_png(a), {pattern(5, 4, 8, PNG_COLOR_TYPE_RGB, 1)}));
}

// walk_1.png ... walk_12.png in the order a folder listing would give them.
class frame_folder : public command_line {
 protected:
  void SetUp() override {
    // Runs first, so that whatever the base class prepares is in place before a folder is made
    // inside the scratch folder.
    command_line::SetUp();
    ASSERT_EQ(mkdir(path("walk").c_str(), 0755), 0);
  }
  std::string walk(const std::string& name, int seed) {
    return frame("walk/" + name, seed);
  }
};

TEST_F(frame_folder, stands_for_its_png_files_in_number_order) {
  // Made out of order; names whose numbers sort otherwise by their bytes.
  for (int i : {12, 3, 10, 1, 2, 11}) walk("walk_" + std::to_string(i) + ".png", i);
  walk("Walk_7.PNG", 7);       // any case of the ending
  walk("walk_02.png", 20);     // the value of walk_2, after it in byte order
  walk(".walk_0.png", 30);     // hidden
  ASSERT_EQ(symlink("walk_1.png", path("walk/walk_9.png").c_str()), 0);   // a link to a file
  ASSERT_EQ(symlink("nowhere.png", path("walk/walk_8.png").c_str()), 0);  // leads nowhere
  ASSERT_EQ(mkdir(path("walk/walk_5.png").c_str(), 0755), 0);            // a folder
  // A real frame inside the folder walk_5.png: if the tool went down into subfolders, it would
  // appear in the strip.
  write_png(path("walk/walk_5.png/walk_6.png"), pattern(5, 4, 8, PNG_COLOR_TYPE_RGB, 6));
  write_file(path("walk/walk_4.txt"), bytes("notes"));
  write_file(path("walk/walk_4png"), bytes("notes"));

  // Walk_7.PNG comes first because its capital W sorts before w, and the text before a number
  // counts ahead of the number. walk_02 and walk_2 have the same number, and the one with the zero
  // is expected first. walk_9 is a link to walk_1 and still takes its place by its own name.
  const std::vector<std::string> order{"Walk_7.PNG", "walk_1.png",  "walk_02.png", "walk_2.png",
                                       "walk_3.png", "walk_9.png",  "walk_10.png", "walk_11.png",
                                       "walk_12.png"};
  // A trailing slash must not double up in the frames' paths, which are expected to be the same
  // for both spellings; the note repeats the folder as it was typed.
  for (const std::string& folder : {path("walk"), path("walk/")}) {
    SCOPED_TRACE(folder);
    std::vector<std::string> frames;
    std::vector<image> pictures;
    for (const std::string& name : order) {
      frames.push_back(path("walk/" + name));
      pictures.push_back(decode_png(path("walk/" + name)));
    }
    const tool_result result = run_tool({"40", folder, path("strip.png")});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, progress(frames, path("strip.png")));
    // The entry that looks like a frame but is none gets a note; the folder does not.
    EXPECT_EQ(result.err, "vostrel: folder \"" + folder + "\": skipped \"walk_8.png\" (a broken link)\n");
    EXPECT_TRUE(frames_side_by_side(decode_png(path("strip.png")), pictures));
  }
}

// The second run of vostrel 100 $(ls -v w/*.png) w/walk.png: ls -v lists the
// strip first, among its own frames.
TEST_F(frame_folder, a_strip_joined_again_with_its_frames_is_named_as_the_frame_it_is) {
  std::vector<std::string> frames;
  for (int i = 1; i <= 12; ++i) frames.push_back(walk("walk_" + std::to_string(i) + ".png", i));
  const std::string strip = path("walk/walk.png");
  ASSERT_EQ(run_tool(strip_command("100", frames, strip)).status, 0);
  // The strip has a format tag and could be replaced by its content, so the refusals below must
  // come from its being one of the frames.
  const auto strip_bytes = read_file(strip);
  const image old_strip = decode_png(strip);
  ASSERT_EQ(symlink("walk/walk.png", path("link.png").c_str()), 0);
  // Three ways to reach one file: the same path, a path with a detour and a link. Comparing names
  // would miss the last two.
  for (const std::string& output : {strip, path("walk/../walk/walk.png"), path("link.png")}) {
    SCOPED_TRACE(output);
    std::vector<std::string> again{strip};
    again.insert(again.end(), frames.begin(), frames.end());
    const tool_result result = run_tool(strip_command("100", again, output));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // The output appears as it was typed and the frame as it was given, so the two names differ
    // when the paths do.
    EXPECT_EQ(result.err, "vostrel: output file \"" + output + "\" is frame 0, \"" + strip +
                              "\": not replaced (give --force to replace it)\n");
    EXPECT_EQ(read_file(strip), strip_bytes);
  }
  // Forced, the strip is read as the frame it is before it is replaced.
  const tool_result forced = run_tool({"-q", "-f", "100", strip, strip});
  EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
  EXPECT_TRUE(frames_side_by_side(decode_png(strip), {old_strip}));
}

TEST_F(frame_folder, may_stand_among_files_and_with_a_named_output) {
  const std::string a = frame("a.png", 1), b = frame("b.png", 2);
  walk("walk_10.png", 10);
  walk("walk_9.png", 9);
  const std::string output = path("strip.png");
  const tool_result result = run_tool({"-o", output, "40", a, path("walk"), b});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // The folder's frames take the folder's place among the operands and are sorted among
  // themselves, 9 before 10. The numbering runs on through files and folder alike.
  const std::vector<std::string> frames{a, path("walk/walk_9.png"), path("walk/walk_10.png"), b};
  EXPECT_EQ(result.out, progress(frames, output));
  std::vector<image> pictures;
  for (const std::string& f : frames) pictures.push_back(decode_png(f));
  EXPECT_TRUE(frames_side_by_side(decode_png(output), pictures));
}

// So the same command can run again.
TEST_F(frame_folder, leaves_out_the_output_it_holds) {
  const std::vector<std::string> frames{walk("walk_1.png", 1), walk("walk_2.png", 2)};
  const std::vector<image> pictures{decode_png(frames[0]), decode_png(frames[1])};
  const std::string output = path("walk/walk.png");
  // In the first run the output does not exist yet. In the second it is a PNG inside the folder
  // and would become a third frame if it were not left out.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const tool_result result = run_tool({"-o", output, "40", path("walk")});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, progress(frames, output));
    EXPECT_TRUE(frames_side_by_side(decode_png(output), pictures));
  }
  // Through a link to it as well.
  ASSERT_EQ(symlink("walk/walk.png", path("link.png").c_str()), 0);
  // The output's name is outside the folder, but it leads to walk.png inside it, so that file must
  // be left out and then be the one that is rewritten.
  const tool_result linked = run_tool({"40", path("walk"), path("link.png")});
  EXPECT_EQ(linked.status, 0) << linked.out << linked.err;
  EXPECT_TRUE(frames_side_by_side(decode_png(output), pictures));
}

TEST_F(frame_folder, without_png_files_is_an_error_naming_it) {
  const std::string a = frame("a.png", 1);
  // The files add up: the folder is empty at first, then holds a text file, then a hidden PNG name
  // as well. None of these counts as a frame.
  for (const char* content : {"", "walk/notes.txt", "walk/.hidden.png"}) {
    SCOPED_TRACE(content);
    if (*content) write_file(path(content), bytes("x"));
    // A good frame stands before the folder, and the run is still refused instead of going on with
    // that frame alone.
    const tool_result result = run_tool({"40", a, path("walk"), path("strip.png")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "vostrel: folder \"" + path("walk") + "\" holds no PNG file\n");
    EXPECT_FALSE(exists(path("strip.png")));
  }
}

std::string order_note(const std::string& before, const std::string& after) {
  return "vostrel: the frames are joined in the order given, and \"" + before +
         "\" comes before \"" + after +
         "\": to join them in number order, name their folder instead, or list them with ls -v\n";
}

// A shell's pattern gives walk_1.png, walk_10.png, walk_2.png ...: joined as
// given, with a note.
TEST_F(frame_folder, files_given_in_name_order_but_not_in_number_order_get_a_note) {
  std::vector<std::string> numbered;
  // The index is one less than the number in the name: numbered[9] is walk_10.png. walk_11.png is
  // written next but kept out of this list.
  for (int i = 1; i <= 10; ++i) numbered.push_back(walk("walk_" + std::to_string(i) + ".png", i));
  walk("walk_11.png", 11);
  std::vector<std::string> by_name = numbered;
  // Byte order gives walk_1, walk_10, walk_2 and so on, as 1 sorts before 2 at the first digit.
  std::sort(by_name.begin(), by_name.end());
  const std::string w = path("walk/walk_");
  // A note is expected when the files are in name order but not in number order. The order 3, 1,
  // 10, 2 is neither, so it counts as a choice and stays silent, as does a repeated frame.
  struct {
    const char* what;
    std::vector<std::string> frames;
    std::string note;
  } cases[] = {
      {"name order", by_name, order_note(w + "10.png", w + "2.png")},
      // The first frame out of place, and the first that belongs before it.
      {"part of it", {numbered[0], numbered[9], path("walk/walk_11.png"), numbered[1], numbered[2]},
       order_note(w + "10.png", w + "2.png")},
      {"number order", numbered, ""},
      {"chosen by hand", {numbered[2], numbered[0], numbered[9], numbered[1]}, ""},
      {"name order that is number order", {numbered[0], numbered[1], numbered[2]}, ""},
      {"the same frame again", {numbered[0], numbered[0], numbered[1]}, ""},
      {"name order, then a folder", {numbered[9], numbered[1], path("walk")},
       order_note(w + "10.png", w + "2.png")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const tool_result result = run_tool(strip_command("40", c.frames, path("strip.png")));
    // The note is advice: the frames are joined all the same and the status stays 0.
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err, c.note);
  }
  // The strip holds the frames as given.
  std::vector<image> pictures;
  for (const std::string& f : by_name) pictures.push_back(decode_png(f));
  // The last row of the table left a different strip at this path, so the name order is joined
  // once more before the pixels are checked.
  ASSERT_EQ(run_tool(strip_command("40", by_name, path("strip.png"))).status, 0);
  EXPECT_TRUE(frames_side_by_side(decode_png(path("strip.png")), pictures));
}

TEST_F(command_line, side_files_are_replaced_whatever_they_hold) {
  // The side file's path holds a PNG without a format tag, which would be kept if it were the
  // strip's output. That protection must not reach the --json file.
  const std::string a = frame("a.png", 1), side_file = frame("side.png", 2);
  const tool_result result = run_tool({"--json", side_file, "40", a, path("strip.png")});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const auto text = read_file(side_file);
  // A PNG starts with another byte, so an opening brace shows that the old picture has been
  // replaced.
  EXPECT_EQ(text.at(0), '{');
}

TEST_F(command_line, a_link_at_the_output_path_stays_a_link_to_the_new_strip) {
  const std::string a = frame("a.png");
  write_file(path("target.png"), bytes("old"));
  ASSERT_EQ(symlink("target.png", path("link.png").c_str()), 0);
  ASSERT_EQ(run_tool({"40", a, path("link.png")}).status, 0);
  struct stat status;
  // Does not follow the link. Renaming a finished file onto the link's own path would leave a
  // regular file here and the target unchanged.
  ASSERT_EQ(lstat(path("link.png").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_TRUE(frames_side_by_side(decode_png(path("target.png")), {decode_png(a)}));
}

TEST_F(command_line, an_output_that_cannot_be_created_is_named_with_the_reason) {
  const std::string a = frame("a.png");
  const std::string strip = path("no-such-folder/strip.png");
  const tool_result result = run_tool({"40", a, strip});
  // The frames' lines and the output's line come before the failure, so the output is opened after
  // the frames have been looked at.
  EXPECT_EQ(result.out, progress({a}, strip) + "fopen() failed\n");
  // Just the folder and the system's reason are looked for, which leaves the rest of the message
  // open.
  EXPECT_NE(result.err.find(path("no-such-folder")), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("No such file or directory"), std::string::npos) << result.err;
  EXPECT_EQ(result.status, 1);

  // The scratch folder itself is given as the output: it exists, but a folder cannot be opened for
  // writing.
  const tool_result into_folder = run_tool({"40", a, folder_});
  EXPECT_EQ(into_folder.out, progress({a}, folder_) + "fopen() failed\n");
  EXPECT_EQ(into_folder.status, 1);
}

TEST_F(command_line, an_output_that_is_no_regular_file_is_written_in_place) {
  const std::string a = frame("a.png"), pipe = path("pipe"), received = path("received.png");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // Opening a pipe for writing waits until somebody reads it, so the reader must be running before
  // the tool is started.
  const pid_t reader = fork();
  if (reader == 0) {  // drains the pipe into a file, as `cat pipe > received.png` would
    std::FILE* in = std::fopen(pipe.c_str(), "rb");
    std::FILE* out = std::fopen(received.c_str(), "wb");
    char buffer[4096];
    for (std::size_t n; in && out && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
      std::fwrite(buffer, 1, n, out);
    // Leaves without the cleanup of the test program, which belongs to the parent. The status is 0
    // if both files opened and the copy could be closed.
    _exit(in && out && std::fclose(out) == 0 ? 0 : 1);
  }
  const tool_result result = run_tool({"40", a, pipe});
  int status = 0;
  // Waiting ensures that received.png is complete before it is decoded, and clears away the
  // finished child.
  waitpid(reader, &status, 0);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  struct stat pipe_status;
  ASSERT_EQ(lstat(pipe.c_str(), &pipe_status), 0);
  // Had the tool put a finished file in place by renaming it, a regular file would stand here
  // instead of the pipe.
  EXPECT_TRUE(S_ISFIFO(pipe_status.st_mode));
  EXPECT_TRUE(frames_side_by_side(decode_png(received), {decode_png(a)}));
}

TEST_F(command_line, a_frame_replaced_after_it_was_listed_is_read_as_it_is_then) {
  // Frame 0 is a pipe: the run has listed the last frame when it opens the
  // pipe, and reads it only once frame 0 has come through.
  struct {
    png_uint_32 side;
    // Copies of the first picture that stand between the pipe and the file that gets replaced, so
    // the replaced frame is number 1 in one case and number 4 in the other.
    int more_frames;  // before it
  } cases[] = {{16, 0}, {16, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    const std::string fifo = path("frame0"), b = path("b.png"), strip = path("strip.png");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const image first = pattern(c.side, c.side, 8, PNG_COLOR_TYPE_RGB, 1);
    const image other = pattern(c.side, c.side, 8, PNG_COLOR_TYPE_RGB, 2);
    write_png(path("first.png"), first);
    write_png(b, other);
    // The replacement is larger, by a text entry after the image data.
    const image replacement = pattern(c.side, c.side, 8, PNG_COLOR_TYPE_RGB, 3);
    // The text makes the new file larger than the listed one, so a size remembered from the
    // listing would no longer be right for it.
    png_options long_text;
    long_text.trailer = [](png_structp png, png_infop info) {
      static std::string words(4000, 'w');
      png_text text{};
      text.compression = PNG_TEXT_COMPRESSION_NONE;
      text.key = const_cast<char*>("Comment");
      text.text = words.data();
      png_set_text(png, info, &text, 1);
    };
    // Written under another name first, so that the rename below swaps in a complete file in a
    // single step.
    write_png(path("b.new"), replacement, long_text);
    // Frame 1 last, past the limit where there is one.
    std::vector<std::string> args{"-q", "40", fifo};
    std::vector<image> expected{first};
    for (int i = 0; i < c.more_frames; ++i) {
      args.push_back(path("first.png"));
      expected.push_back(first);
    }
    args.push_back(b);
    expected.push_back(replacement);
    args.push_back(strip);
    // Started without waiting for its end, because the test has to swap the file and feed the pipe
    // while the tool is running.
    const int pid = spawn_tool(args);
    std::FILE* frame0 = std::fopen(fifo.c_str(), "wb");  // returns once the run has opened it
    ASSERT_NE(frame0, nullptr);
    // Must happen before the pipe is fed: until then the tool is held up at frame 0 and cannot
    // have moved on to reading this file.
    ASSERT_EQ(std::rename(path("b.new").c_str(), b.c_str()), 0);
    const std::vector<unsigned char> bytes0 = read_file(path("first.png"));
    std::fwrite(bytes0.data(), 1, bytes0.size(), frame0);
    // Closing gives the tool the end of the pipe; it must come before the wait, or both sides
    // could wait for each other.
    std::fclose(frame0);
    const tool_result result = wait_tool(pid);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(frames_side_by_side(decode_png(strip), expected));
    // The next case makes its pipe at the same path, which fails if one is still there, and should
    // not find an old strip either.
    for (const std::string& name : {fifo, strip}) std::remove(name.c_str());
  }
}

TEST_F(command_line, more_frames_than_the_soft_open_file_limit_are_joined) {
  const std::string a = frame("a.png");
  run_options options;
  // One file is named 100 times against a limit of 32 open files, so the tool cannot hold all the
  // frames open within that limit.
  options.open_file_soft_limit = 32;
  const tool_result result =
      run_tool(strip_command("40", std::vector<std::string>(100, a), path("strip.png")), options);
  ASSERT_EQ(result.status, 0) << result.out.substr(result.out.size() - 200) << result.err;
  EXPECT_TRUE(frames_side_by_side(decode_png(path("strip.png")),
                                  std::vector<image>(100, decode_png(a))));
}

}  // namespace

namespace {

// A scratch folder's path is plain: what a name's control bytes become shows
// after it.
TEST_F(command_line, names_with_control_bytes_print_escaped_as_the_side_file_holds_them) {
  // The hexadecimal escape ends at the dot, since a dot is no hexadecimal digit. The names hold a
  // real newline, tab and escape byte.
  const std::string newline = frame("a\nb.png", 1), tab = frame("tab\there\x1b.png", 2);
  const std::string escaped_newline = path("a\\nb.png"), escaped_tab = path("tab\\there\\u001b.png");
  const tool_result joined =
      run_tool({"--json", path("s.json"), "40", newline, tab, path("strip.png")});
  EXPECT_EQ(joined.status, 0);
  EXPECT_EQ(joined.out, "opening file 0, \"" + escaped_newline + "\"\nopening file 1, \"" +
                            escaped_tab + "\"\nopening file \"" + path("strip.png") +
                            "\"\nopening file \"" + path("s.json") + "\"\n");
  // The side file names the frames by their names alone, escaped as JSON escapes them.
  const std::vector<unsigned char> side = read_file(path("s.json"));
  const std::string side_text(side.begin(), side.end());
  EXPECT_NE(side_text.find("\"a\\nb.png\""), std::string::npos) << side_text;
  EXPECT_NE(side_text.find("\"tab\\there\\u001b.png\""), std::string::npos) << side_text;

  // A failure's messages on both streams.
  const std::string words = path("not\na picture.png");
  // These 5 bytes are fewer than the 8 of a PNG signature, which gives the "5 of 8 bytes" in the
  // message.
  write_file(words, bytes("words"));
  const std::string escaped_words = path("not\\na picture.png");
  const tool_result failed = run_tool({"-q", "40", newline, words, path("other.png")});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "fread() failed for file \"" + escaped_words + "\"\n");
  EXPECT_EQ(failed.err, "vostrel: \"" + escaped_words +
                            "\": not a PNG file: shorter than a PNG signature (5 of 8 bytes)\n");
  // A carriage return in the name and a width of 6 against 5 bring the escaped name into a message
  // about mismatched sizes too.
  const std::string wide = frame("wide\r.png", 3, 6);
  const tool_result differs = run_tool({"-q", "40", newline, wide, path("other.png")});
  EXPECT_EQ(differs.err, "vostrel: \"" + path("wide\\r.png") + "\" is 6 px wide, frame 0 is 5 px\n");
}

}  // namespace

TEST_F(command_line, each_frame_is_opened_once_and_its_status_looked_at_once) {
#ifndef VOSTREL_CALL_LOG_LIBRARY
  GTEST_SKIP() << "no preloaded log library in sanitizer builds";
#else
  const std::string a = frame("a.png", 1), b = frame("b.png", 2), strip = path("strip.png");
  // A strip already at the output is checked against the frames too.
  ASSERT_EQ(run_tool({"-q", "40", a, b, strip}).status, 0);
  run_options options;
  // The log library is loaded through the environment given to the tool for this run, and the
  // second variable tells it where to write.
  options.environment = {{"LD_PRELOAD", VOSTREL_CALL_LOG_LIBRARY},
                         {"VOSTREL_CALL_LOG", path("open.log")}};
  const tool_result result = run_tool({"40", a, b, strip}, options);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(frames_side_by_side(decode_png(strip), {decode_png(a), decode_png(b)}));

  const auto logged = read_file(path("open.log"));
  std::vector<std::string> log;
  std::istringstream lines(std::string(logged.begin(), logged.end()));
  for (std::string line; std::getline(lines, line);) log.push_back(line);
  for (const std::string& f : {a, b}) {
    // Counts whole lines, so a path that merely starts with the frame's name does not match.
    // Exactly one is wanted: none would mean that the call was not seen.
    EXPECT_EQ(std::count(log.begin(), log.end(), "open " + f), 1) << f;
    EXPECT_EQ(std::count(log.begin(), log.end(), "stat " + f), 1) << f;
  }
#endif
}

TEST_F(command_line, a_split_of_frames_too_small_to_hand_out_starts_no_thread_on_any_count) {
#ifndef VOSTREL_CALL_LOG_LIBRARY
  GTEST_SKIP() << "no preloaded log library in sanitizer builds";
#else
  std::vector<std::string> frames;
  // Starting the numbers at 100 keeps them at three digits, so name order and number order agree.
  for (int i = 0; i < 30; ++i) frames.push_back(frame("f" + std::to_string(100 + i) + ".png", i + 1));
  const std::string strip = path("strip.png");
  ASSERT_EQ(run_tool(strip_command("40", frames, strip)).status, 0);
  run_options options;
  options.environment = {{"LD_PRELOAD", VOSTREL_CALL_LOG_LIBRARY},
                         {"VOSTREL_CALL_LOG", path("calls.log")}};
  // Eight jobs are asked for, so the absence of threads must come from the small frames and not
  // from the request.
  const tool_result result = run_split({"-q", "-j", "8", strip, path("out-")}, options);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    char name[32];
    // Thirty pictures need two digits, so the names run from out-00.png to out-29.png.
    std::snprintf(name, sizeof name, "out-%02zu.png", i);
    EXPECT_EQ(decode_png(path(name)).samples, decode_png(frames[i]).samples) << name;
  }
  const auto logged = read_file(path("calls.log"));
  std::istringstream lines(std::string(logged.begin(), logged.end()));
  int threads = 0;
  // A line that starts with "thread" adds one; other logged calls add nothing.
  for (std::string line; std::getline(lines, line);) threads += line.rfind("thread", 0) == 0;
  EXPECT_EQ(threads, 0);
#endif
}
