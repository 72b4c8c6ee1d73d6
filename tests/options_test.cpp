// Options before the duration: help, version, quiet, the JSON side file.
#include "support/json_file.h"
#include "support/png_fixture.h"
#include "support/run_tool.h"
#include "support/strip_checks.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace fixture;

namespace {

// Frames, strip and side file all lie in the scratch folder behind path(), so listing() shows
// whatever a run left there. A test of a refusal compares that listing with the names it made
// itself, which catches a file created too early as well as one left behind.
class options : public scratch_test {
 protected:
  // Gives back the full path, ready to be an operand. Frames whose place in the strip matters get
  // different seeds, or a swap would go unseen. Tests of mismatched sizes pass a width of their
  // own, such as 6 against the default 5.
  std::string frame(const std::string& name, int seed, png_uint_32 width = 5,
                    png_uint_32 height = 4) {
    write_png(path(name), pattern(width, height, 8, PNG_COLOR_TYPE_RGB, seed));
    return path(name);
  }
  // A name only: the file exists once a run, or the test itself, has written it. Its stem counts
  // too, since the side file's test expects "strip" as the name of the animation and of the frame
  // tag.
  std::string strip() const { return path("strip.png"); }
  std::string side_file() const { return path("strip.json"); }
  // The options are taken by value because the rest of the command is appended to them. They have
  // to come first: the tool refuses an option that stands after the duration.
  tool_result join(std::vector<std::string> leading, const std::vector<std::string>& frames) {
    for (auto& arg : strip_command("40", frames, strip())) leading.push_back(arg);
    return run_tool(leading);
  }
};

TEST_F(options, help_and_version_print_on_standard_output_and_succeed) {
  for (const char* help : {"-h", "--help"}) {
    SCOPED_TRACE(help);
    const tool_result result = run_tool({help});
    EXPECT_EQ(result.status, 0);
    // Searching backwards from position 0 can match at the very start alone, so this tests for a
    // prefix without scanning the text. What follows these two lines may change freely, as long as
    // it still names the options looked for below.
    EXPECT_EQ(result.out.rfind("vostrel 0.2.0\nusage: vostrel [options] <duration in milliseconds> "
                               "<input files ...> <output file>\n",
                               0),
              0u)
        << result.out;
    for (const char* named : {"--help", "--version", "--quiet", "-o, --output FILE", "-f, --force",
                              "--json FILE", "--json-format", "vostrel-split"})
      EXPECT_NE(result.out.find(named), std::string::npos) << named;
    EXPECT_EQ(result.err, "");
  }
  for (const char* version : {"-V", "--version"}) {
    SCOPED_TRACE(version);
    // The version is printed although a duration and operands follow it. missing.png does not
    // exist, so a run that went on to the frames would fail instead, and the empty listing at the
    // end shows that no strip was made either.
    const tool_result result = run_tool({version, "40", path("missing.png"), strip()});
    EXPECT_EQ(result.out, "vostrel 0.2.0\n");
    EXPECT_EQ(result.status, 0);
  }
  EXPECT_TRUE(listing().empty());
}

TEST_F(options, help_and_version_fail_when_standard_output_cannot_be_written) {
  run_options full;
  // On Linux each write to /dev/full fails with ENOSPC, which is where the expected "No space left
  // on device" comes from. With buffered output such a failure may show up only at the flush, so a
  // tool that ignored the flush would wrongly report success.
  full.standard_output_file = "/dev/full";
  for (const char* option : {"-h", "--help", "-V", "--version"}) {
    SCOPED_TRACE(option);
    const tool_result result = run_tool({option}, full);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vostrel: write error: No space left on device\n");
  }
}

// The frame exists and is a good one, so the option is the one thing wrong in these commands.
// "--quiet=yes" is unknown as a whole because the flag takes no value, and "--json" alone ends the
// command where its file should stand.
TEST_F(options, an_unknown_option_or_a_missing_value_fails_before_any_file_is_opened) {
  const std::string a = frame("a.png", 1);
  struct {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"-x", "40", a, strip()}, "unknown option \"-x\"\n"},
      {{"--quiet", "--jsn", "f.json", "40", a, strip()}, "unknown option \"--jsn\"\n"},
      {{"-q", "--quiet=yes", "40", a, strip()}, "unknown option \"--quiet=yes\"\n"},
      {{"--json"}, "option \"--json\" needs a file\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    const tool_result result = run_tool(c.args);
    // The whole of standard output is compared: no progress line may come before the refusal, and
    // a quiet option earlier in the command must not swallow it.
    EXPECT_EQ(result.out, c.line);
    EXPECT_EQ(result.status, 1);
  }
  EXPECT_EQ(listing(), std::vector<std::string>{"a.png"});
}

// An empty file name is no file: refused before anything is opened, so the
// strip is not replaced before the side file fails.
TEST_F(options, an_empty_file_for_an_option_is_refused_before_anything_is_written) {
  const std::string a = frame("a.png", 1);
  write_file(strip(), bytes("an older strip"));
  // An empty value arrives either as an argument of its own or after "=", and both must be caught.
  // The message names the option as it was spelled, without the "=".
  struct {
    std::vector<std::string> leading;
    const char* line;
  } cases[] = {
      {{"--json", ""}, "option \"--json\" needs a file\n"},
      {{"--json="}, "option \"--json\" needs a file\n"},
      {{"-q", "--json", ""}, "option \"--json\" needs a file\n"},
      {{"-o", ""}, "option \"-o\" needs a file\n"},
      {{"--output="}, "option \"--output\" needs a file\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    const tool_result result = join(c.leading, {a});
    EXPECT_EQ(result.out, c.line);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file(strip()), bytes("an older strip"));
    EXPECT_EQ(listing(), (std::vector<std::string>{"a.png", "strip.png"}));
  }
  // An empty output operand fails as fopen would, before the side file is made.
  const tool_result result = run_tool({"--json", strip(), "40", a, ""});
  EXPECT_EQ(result.out, "fopen() failed\n");
  EXPECT_EQ(result.err, "vostrel: cannot create \"\": No such file or directory\n");
  EXPECT_EQ(result.status, 1);
  // The side file named in this run is the old strip itself. Its bytes surviving shows that the
  // empty output name was refused before the side file was opened for writing, which would have
  // truncated it.
  EXPECT_EQ(read_file(strip()), bytes("an older strip"));
  EXPECT_EQ(listing(), (std::vector<std::string>{"a.png", "strip.png"}));
}

TEST_F(options, a_bad_number_of_jobs_fails_before_any_file_is_opened_on_both_tools) {
  const std::string a = frame("a.png", 1);
  // Zero, a negative number and 1025 lie outside the range, and 9999999999 does not fit 32 bits.
  // strtol would read "4x" as 4 and would take "+2" and " 2" whole, so a plain conversion with a
  // range check is not enough to refuse these.
  for (const char* value : {"0", "-3", "x", "9999999999", "", "4x", "1025", "+2", " 2"}) {
    SCOPED_TRACE(value);
    const std::string line = std::string("the number of jobs is incorrect: \"") + value +
                             "\" (give a whole number from 1 to 1024)\n";
    tool_result result = run_tool({"-j", value, "40", a, strip()});
    EXPECT_EQ(result.out, line);
    EXPECT_EQ(result.status, 1);
    result = run_tool({std::string("--jobs=") + value, "40", a, strip()});
    EXPECT_EQ(result.out, line);
    EXPECT_EQ(result.status, 1);
    // The split tool has to print the very same line. That a.png is a plain frame and no strip
    // does not matter, because the number of jobs is refused first.
    result = run_split({"-j", value, a, path("out-")});
    EXPECT_EQ(result.out, line);
    EXPECT_EQ(result.status, 1);
  }
  EXPECT_EQ(listing(), std::vector<std::string>{"a.png"});
  // Good values in every spelling; more threads than the tools use count as the most.
  for (const char* args : {"-j1", "-j 2", "--jobs=3", "--jobs 1024"}) {
    SCOPED_TRACE(args);
    std::vector<std::string> leading;
    std::string arg(args);
    // A space in the spelling stands for the gap between two arguments: "-j 2" goes as "-j" and
    // "2", while "-j1" and "--jobs=3" go as one argument each.
    const std::size_t space = arg.find(' ');
    if (space == std::string::npos) {
      leading.push_back(arg);
    } else {
      leading.push_back(arg.substr(0, space));
      leading.push_back(arg.substr(space + 1));
    }
    leading.push_back("-q");
    // From the second round on the strip of the round before is already there, and the run still
    // has to succeed without -f.
    EXPECT_EQ(join(leading, {a, a}).status, 0);
    EXPECT_TRUE(frames_side_by_side(decode_png(strip()), {decode_png(a), decode_png(a)}));
  }
}

TEST_F(options, options_stand_before_the_duration_and_a_double_dash_ends_them) {
  const std::string a = frame("a.png", 1);
  // Operands that begin like options are operands after "--"; a negative
  // duration is no option at all.
  const std::string dashed = frame("-q.png", 2);
  // "-3" is read as a duration and refused as one, not as an unknown option. Behind "--" a "-q"
  // lands wherever it stands: in first place it is a bad duration, after "40" it is frame 0, as
  // the opening line shows.
  struct {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"--", "40", a, strip()}, 0,
       "opening file 0, \"" + a + "\"\nopening file \"" + strip() + "\"\n"},
      {{"-q", "--", "40", a, strip()}, 0, ""},
      {{"-3", a, strip()}, 1, "duration is incorrect\n"},
      {{"--", "-q", a, strip()}, 1, "duration is incorrect\n"},
      {{"40", "-q", strip()}, 1,
       "option \"-q\" stands after the frames: options come before the duration\n"},
      {{"--", "40", "-q", strip()}, 1, "opening file 0, \"-q\"\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // Without this the decoding below could read the strip of an earlier case and pass although
    // this run wrote nothing.
    unlink(strip().c_str());
    const tool_result result = run_tool(c.args);
    EXPECT_EQ(result.status, c.status) << result.out;
    // Only as many characters as the case gives are compared, so a case may end at the line that
    // shows how the operands were read, whatever the tool prints after it.
    EXPECT_EQ(result.out.substr(0, c.out.size()), c.out);
    if (c.status == 0) {
      EXPECT_TRUE(frames_side_by_side(decode_png(strip()), {decode_png(a)}));
    }
  }
}

TEST_F(options, quiet_drops_the_progress_lines_but_not_the_failures) {
  const std::string a = frame("a.png", 1), wide = frame("wide.png", 2, 6);
  for (const char* quiet : {"-q", "--quiet"}) {
    SCOPED_TRACE(quiet);
    const tool_result ok = join({quiet}, {a, a});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "");
    EXPECT_TRUE(frames_side_by_side(decode_png(strip()), {decode_png(a), decode_png(a)}));
    // Frame 1 is 6 pixels wide against the 5 of frame 0, with the same height. The message must be
    // all of standard output: the opening lines are gone, the failure is not.
    const tool_result failed = join({quiet}, {a, wide});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "width is different\n");
  }
}

TEST_F(options, the_side_file_describes_every_frame_for_sprite_sheet_loaders) {
  // Names with quotes, spaces, a backslash, a control byte and bytes that are
  // no UTF-8; one path given twice.
  const std::string odd = "say \"hi\" \\ tab\t.png", latin = "caf\xe9-\xff.png";
  // The frames share one size, 7 by 3, which makes every expected rectangle simple to work out,
  // and they differ in seed, so that a wrong order shows in the strip.
  const std::string a = frame("a.png", 1, 7, 3), b = frame(odd, 2, 7, 3), c = frame(latin, 3, 7, 3);
  const std::vector<std::string> frames{a, b, a, c, a};
  // In the default layout "frames" is an object keyed by file name; with "--json-format array" it
  // is a list whose entries carry the name themselves. The flag tells the checks below which of
  // the two to expect.
  struct {
    std::vector<std::string> leading;
    bool hash;
  } layouts[] = {{{"--json", side_file()}, true},
                 {{"-q", "--json=" + side_file(), "--json-format", "array"}, false}};
  for (auto& layout : layouts) {
    SCOPED_TRACE(layout.leading[0]);
    const tool_result result = join(layout.leading, frames);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(frames_side_by_side(decode_png(strip()), {decode_png(a), decode_png(b),
                                                          decode_png(a), decode_png(c),
                                                          decode_png(a)}));

    const nlohmann::json document = parse_file(side_file());
    // Keys of an object must differ, so a repeated name gets "#" and the index of its frame, not a
    // count of its uses: a.png at 0, 2 and 4 gives "a.png", "a.png#2" and "a.png#4". The bytes E9
    // and FF are no valid UTF-8 here, and each becomes U+FFFD, written EF BF BD.
    const std::vector<std::string> names{"a.png", odd, "a.png#2",
                                         "caf\xef\xbf\xbd-\xef\xbf\xbd.png", "a.png#4"};
    ASSERT_EQ(document.at("frames").size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      const nlohmann::json& f =
          layout.hash ? document["frames"].at(names[i]) : document["frames"].at(i);
      if (!layout.hash) {
        EXPECT_EQ(f.at("filename"), names[i]);
      }
      // Frames stand side by side without a gap. Frame 4 starts at 7 * 4 = 28 and ends at 35, the
      // strip's width given under "meta".
      EXPECT_EQ(f.at("frame"), (nlohmann::json{{"x", 7 * i}, {"y", 0}, {"w", 7}, {"h", 3}}));
      EXPECT_EQ(f.at("rotated"), false);
      EXPECT_EQ(f.at("trimmed"), false);
      EXPECT_EQ(f.at("spriteSourceSize"), (nlohmann::json{{"x", 0}, {"y", 0}, {"w", 7}, {"h", 3}}));
      EXPECT_EQ(f.at("sourceSize"), (nlohmann::json{{"w", 7}, {"h", 3}}));
      EXPECT_EQ(f.at("duration"), 40);
      // Six keys are checked above for both layouts, and "filename" is the seventh of the array's.
      // The count fails if an entry gains a key that no line here looks at.
      EXPECT_EQ(f.size(), layout.hash ? 6u : 7u);
    }
    EXPECT_EQ(document.at("animations"), (nlohmann::json{{"strip", names}}));
    // "to" is the last frame itself, so five frames run from 0 to 4. The tags are built with
    // json::array because braces alone leave nlohmann::json to guess between a list and an object.
    EXPECT_EQ(document.at("meta"), (nlohmann::json{{"app", "vostrel"},
                                                   {"version", "0.2.0"},
                                                   {"image", "strip.png"},
                                                   {"size", {{"w", 35}, {"h", 3}}},
                                                   {"scale", "1"},
                                                   {"frameTags", nlohmann::json::array({{{"name", "strip"}, {"from", 0}, {"to", 4}, {"direction", "forward"}}})}}));
    EXPECT_EQ(document.size(), 3u);
    // Loaders need the layout's key order no more than any JSON reader does,
    // but people read it: frames first.
    const auto data = read_file(side_file());
    // The order is looked up in the raw text because a parsed nlohmann::json sorts its keys and so
    // no longer knows how the file was written.
    const std::string text(data.begin(), data.end());
    EXPECT_LT(text.find("\"frames\""), text.find("\"meta\""));
  }
}

// The side file would replace the strip, or a frame, were it written.
TEST_F(options, a_side_file_that_is_the_strip_or_a_frame_is_refused_before_anything_is_written) {
  const std::string a = frame("a.png", 1), b = frame("b.png", 2);
  // hard.png is a second name of b's file, and link.png points at strip.png, which may not exist
  // yet. Neither path looks like the file it leads to, so comparing names as text would miss both.
  ASSERT_EQ(link(b.c_str(), path("hard.png").c_str()), 0);
  ASSERT_EQ(symlink("strip.png", path("link.png").c_str()), 0);
  const std::string dot = folder_ + "/./";
  struct {
    std::string side_file;
    // With no strip there is no file whose identity could be compared with the side file's. A
    // detour through "/./" or a dangling link then has to be recognised by where it leads, which
    // is why link.png is tried both ways.
    bool strip_exists;
    std::string named;  // what the side file is said to be
  } cases[] = {
      {strip(), false, "the output file \"" + strip() + "\""},
      {dot + "strip.png", false, "the output file \"" + strip() + "\""},
      {path("link.png"), false, "the output file \"" + strip() + "\""},
      {path("link.png"), true, "the output file \"" + strip() + "\""},
      {a, true, "frame 0, \"" + a + "\""},
      {dot + "a.png", false, "frame 0, \"" + a + "\""},
      {path("hard.png"), false, "frame 1, \"" + b + "\""},
  };
  // Taken once before the runs: a frame opened for writing as the side file would differ from
  // these bytes even if the tool then gave up.
  const auto frame_a = read_file(a), frame_b = read_file(b);
  for (auto& c : cases) {
    SCOPED_TRACE(c.side_file + (c.strip_exists ? ", strip exists" : ""));
    unlink(strip().c_str());
    if (c.strip_exists) write_file(strip(), bytes("an older strip"));
    const tool_result result = join({"--json", c.side_file}, {a, b});
    EXPECT_EQ(result.status, 1);
    // No -q is given here, so an empty output means that the refusal came before the first
    // progress line.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "vostrel: the side file \"" + c.side_file + "\" is " + c.named +
                              ": nothing written\n");
    EXPECT_EQ(read_file(a), frame_a);
    EXPECT_EQ(read_file(b), frame_b);
    if (c.strip_exists) EXPECT_EQ(read_file(strip()), bytes("an older strip"));
    else EXPECT_FALSE(exists(strip()));
    // The names are in alphabetical order, and strip.png comes after link.png, so it can simply be
    // appended.
    std::vector<std::string> expected{"a.png", "b.png", "hard.png", "link.png"};
    if (c.strip_exists) expected.push_back("strip.png");
    EXPECT_EQ(listing(), expected);
  }
}

TEST_F(options, a_failed_run_leaves_neither_the_strip_nor_the_side_file) {
  const std::string a = frame("a.png", 1), wide = frame("wide.png", 2, 6);
  // The old side file must outlive a run that fails on its frames. Opening it for writing before
  // the frames were checked would already have emptied it.
  write_file(side_file(), bytes("old side file"));
  const tool_result mismatch = join({"--json", side_file()}, {a, wide});
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_EQ(read_file(side_file()), bytes("old side file"));
  EXPECT_FALSE(exists(strip()));

  // A side file that cannot be created stops the strip too.
  const std::string nowhere = path("no-such-folder/strip.json");
  const tool_result uncreatable = join({"--json", nowhere}, {a});
  EXPECT_EQ(uncreatable.status, 1);
  // Taking the text from the last "opening" skips the lines of the frames. Nothing may follow the
  // side file's failure, in particular no line for opening the strip.
  EXPECT_EQ(uncreatable.out.substr(uncreatable.out.rfind("opening")),
            "opening file \"" + nowhere + "\"\nfopen() failed\n");
  EXPECT_FALSE(exists(strip()));
  // strip.json is the old file written at the start of the test, not something the failed runs
  // left.
  EXPECT_EQ(listing(), (std::vector<std::string>{"a.png", "strip.json", "wide.png"}));
}

// Textures load up to 4096 pixels a side on many phones, 8192 or 16384 on
// desktops: the note names the largest of these the strip passes.
TEST_F(options, a_strip_wider_than_a_texture_limit_gets_a_note_naming_the_largest_it_passes) {
  // The strip's width is frame width times frames, and a limit must be passed, not just reached: 4
  // * 1024 = 4096 gets no note, 4097 does. 129 * 64 = 8256 passes 8192. 16384 has reached the
  // highest limit but passed only 8192, so that is the one named, while 5 * 3277 = 16385 passes
  // all three.
  struct {
    png_uint_32 width, frames;
    const char* note;  // null: none
  } cases[] = {
      {4096, 1, nullptr},
      {1024, 4, nullptr},
      {4097, 1,
       "vostrel: the strip is 4097 pixels wide, more than 4096: many phones load textures of at "
       "most 4096 pixels a side (--max-size 4096 puts the frames in rows within it)\n"},
      {64, 129,
       "vostrel: the strip is 8256 pixels wide, more than 8192: many GPUs and engines load "
       "textures of at most 8192 pixels a side, many phones 4096 (--max-size 8192 puts the frames "
       "in rows within it)\n"},
      {16384, 1,
       "vostrel: the strip is 16384 pixels wide, more than 8192: many GPUs and engines load "
       "textures of at most 8192 pixels a side, many phones 4096 (--max-size 8192 puts the frames "
       "in rows within it)\n"},
      {16385, 1,
       "vostrel: the strip is 16385 pixels wide, more than 16384: most GPUs and engines load "
       "textures of at most 16384 pixels a side, many phones 4096 (--max-size 16384 puts the "
       "frames in rows within it)\n"},
      {3277, 5,
       "vostrel: the strip is 16385 pixels wide, more than 16384: most GPUs and engines load "
       "textures of at most 16384 pixels a side, many phones 4096 (--max-size 16384 puts the "
       "frames in rows within it)\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frames) + " x " + std::to_string(c.width));
    // One row of pixels keeps even the widest strip small, and one file repeated serves for all
    // the frames of a case.
    const std::string f = frame("f.png", 1, c.width, 1);
    const tool_result result = join({}, std::vector<std::string>(c.frames, f));
    // A note is no failure: the strip is written whole and the status stays 0.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, c.note != nullptr ? c.note : "");
    EXPECT_TRUE(frames_side_by_side(decode_png(strip()),
                                    std::vector<image>(c.frames, decode_png(f))));
  }
}

}  // namespace

// -q drops the notes that only inform (the strip's format), keeps those on
// what was lost or may surprise (a texture limit passed); given twice in any
// spelling it drops those too. Failures always print.
TEST_F(options, quiet_once_drops_the_notes_that_only_inform_and_twice_all_notes) {
  // Two frames of 2049 pixels make a strip of 4098, just past 4096, and their formats differ. One
  // run with --convert therefore brings out both kinds of note, the one that informs and the one
  // that warns.
  write_png(path("rgb.png"), pattern(2049, 1, 8, PNG_COLOR_TYPE_RGB, 1));
  write_png(path("rgba.png"), pattern(2049, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, 2));
  // Frame 1 is RGBA already, so frame 0 alone is named as converted.
  const std::string informs =
      "vostrel: the strip is RGBA, 8 bits per sample; converted: frame 0\n";
  const std::string warns =
      "vostrel: the strip is 4098 pixels wide, more than 4096: many phones load textures of at "
      "most 4096 pixels a side (--max-size 4096 puts the frames in rows within it)\n";
  const std::string wide = frame("wide.png", 3, 2050, 1);
  struct {
    std::vector<std::string> quiet;
    std::string err;
  } cases[] = {
      {{}, informs + warns},
      {{"-q"}, warns},
      {{"--quiet"}, warns},
      {{"-qq"}, ""},
      {{"-q", "-q"}, ""},
      {{"--quiet", "--quiet"}, ""},
      {{"-q", "--quiet", "-q"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.quiet));
    std::vector<std::string> leading = c.quiet;
    leading.push_back("--convert");
    const tool_result result = join(leading, {path("rgb.png"), path("rgba.png")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, c.err);
    // Progress lines go with the first quiet option. Further ones change standard error alone.
    EXPECT_EQ(result.out.empty(), !c.quiet.empty());
    // Both sides are decoded to RGBA, since the RGB frame could not be compared sample by sample
    // with the strip it was converted for.
    EXPECT_TRUE(frames_side_by_side(decode_rgba16(strip()),
                                    {decode_rgba16(path("rgb.png")), decode_rgba16(path("rgba.png"))}));
    // --convert is left out and both frames are RGB, so the one pixel between 2049 and 2050 is the
    // sole reason to fail, and the message must be the same at each level of quiet.
    const tool_result failed = join(c.quiet, {path("rgb.png"), wide});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "vostrel: \"" + wide + "\" is 2050 px wide, frame 0 is 2049 px\n");
  }
}

// vostrel-split's notes go the same way: a GIF's rounded delay is kept under
// -q, not under -qq; a failure prints under both.
TEST_F(options, quiet_twice_drops_the_notes_of_a_split_but_not_its_failures) {
  const std::string a = frame("a.png", 1, 2, 2), b = frame("b.png", 2, 2, 2);
  // The split below is given no duration yet names 15 ms in its note, so it takes the figure from
  // the strip made here.
  ASSERT_EQ(run_tool({"-q", "15", a, b, strip()}).status, 0);
  // 15 ms is one and a half hundredths of a second. The GIF holds whole hundredths, and the half
  // goes up: 2 hundredths, 20 ms.
  const std::string note = "vostrel-split: \"" + path("s.gif") +
                           "\": a GIF counts delays in hundredths of a second: each frame shows "
                           "for 20 ms, not 15\n";
  for (const char* quiet : {"-q", "-qq"}) {
    SCOPED_TRACE(quiet);
    // Removed so that the check for the file speaks of this round and not of the one before.
    unlink(path("s.gif").c_str());
    tool_result result = run_split({quiet, "--animation", path("s.gif"), strip()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string(quiet) == "-q" ? note : "");
    EXPECT_TRUE(exists(path("s.gif")));
    result = run_split({quiet, "--animation", strip(), strip()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vostrel-split: the animation \"" + strip() + "\" is the strip \"" +
                              strip() + "\": nothing written\n");
  }
}

// An operand spelled as an option was meant as one: refused, before anything
// is opened, unless "--" made every operand an operand.
TEST_F(options, an_option_among_the_operands_is_refused_unless_a_double_dash_came_first) {
  const std::string a = frame("a.png", 1);
  const std::string after_frames = " stands after the frames: options come before the duration\n";
  // The message names the option without its value: "--json=..." is reported as "--json" and "-O2"
  // as "-O", but the group "-qf" as a whole. The place among the operands makes no difference, be
  // it between the frames and the strip, after the strip, or last where -o has named the output.
  struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"40", a, "--json", path("w.json"), strip()}, "option \"--json\"" + after_frames},
      {{"40", a, "--json=" + path("w.json"), strip()}, "option \"--json\"" + after_frames},
      {{"-q", "40", a, strip(), "-f"}, "option \"-f\"" + after_frames},
      {{"40", a, "-O2", strip()}, "option \"-O\"" + after_frames},
      {{"40", a, "-qf", strip()}, "option \"-qf\"" + after_frames},
      {{"-o", strip(), "40", a, "--convert"}, "option \"--convert\"" + after_frames},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const tool_result result = run_tool(c.args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(listing(), std::vector<std::string>{"a.png"});
  }
  // s.png is never made. Hearing about the option instead of a file that cannot be opened shows
  // which check comes first.
  const tool_result split = run_split({path("s.png"), path("out-"), "-q"});
  EXPECT_EQ(split.out, "option \"-q\" stands after the strip: options come before the strip\n");
  EXPECT_EQ(split.status, 1);
}

// An option that takes a file, given the duration: the run fails on the
// frame it then took for the duration, and a note says what the option took.
TEST_F(options, a_file_option_that_took_the_duration_says_so) {
  const std::string a = frame("a.png", 1);
  const std::string took = " took \"100\" as its file: the duration comes after the options and "
                           "their values\n";
  // When "--json" takes "100", a.png slides into the duration's place and the run fails there.
  // "auto" earns the note as well, though it is no number. With "40" still following, the duration
  // is good, and the run fails on missing.png without a note.
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--json", "100", a, strip()}, "vostrel: option \"--json\"" + took},
      {{"-q", "-o", "100", a, a}, "vostrel: option \"-o\"" + took},
      {{"--animation", "auto", "-q", a, strip()},
       "vostrel: option \"--animation\" took \"auto\" as its file: the duration comes after the "
       "options and their values\n"},
      // A file named so on purpose, before a duration, or after "=": no note.
      {{"--json", "100", "40", path("missing.png"), strip()}, "vostrel: cannot open \"" +
                                                                path("missing.png") +
                                                                "\": No such file or directory\n"},
      {{"--json=100", a, a, strip()}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const tool_result result = run_tool(c.args);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, 1);
    // The usage or "duration is incorrect": nothing is opened.
    EXPECT_EQ(result.out.find("opening file 1"), std::string::npos) << result.out;
    EXPECT_EQ(listing(), std::vector<std::string>{"a.png"});
  }
}

// Short flags group as getopt groups them; a short option that takes a value
// may end a group, its value attached where -j and -O take one so.
TEST_F(options, grouped_short_flags_work_on_both_tools) {
  const std::string a = frame("a.png", 1), b = frame("b.png", 2);
  write_file(strip(), bytes("an older file"));
  // All the groups hold a q, so the expected output is empty throughout, and all the commands hold
  // an f, without which the picture put in the strip's place would be kept.
  struct {
    std::vector<std::string> leading;
    std::string out;
  } cases[] = {
      {{"-qf"}, ""},
      {{"-fq"}, ""},
      {{"-qqf"}, ""},
      {{"-qj4", "-f"}, ""},
      {{"-qfj", "2"}, ""},
      {{"-qfO2"}, ""},
      {{"-fqo", strip()}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.leading));
    std::vector<std::string> args = c.leading;
    args.push_back("40");
    args.push_back(a);
    args.push_back(b);
    // -o names the output: the operands are all frames then.
    if (std::find(args.begin(), args.end(), strip()) == args.end()) args.push_back(strip());
    else args.push_back(b);
    // Written anew in each round: a strip left by the round before could be replaced without -f,
    // and the case would no longer show that the f in the group was read.
    write_png(strip(), pattern(3, 3, 8, PNG_COLOR_TYPE_RGB, 9));  // untagged: kept without -f
    const tool_result result = run_tool(args);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, c.out);
    // With -o the command ends in b twice and the strip holds a, b, b. Otherwise it ends in b and
    // the strip's path, which leaves two frames.
    const std::size_t frames = args.back() == b && args[args.size() - 2] == b ? 3 : 2;
    std::vector<image> pictures{decode_png(a), decode_png(b)};
    if (frames == 3) pictures.push_back(decode_png(b));
    EXPECT_TRUE(frames_side_by_side(decode_png(strip()), pictures));
  }
  // A letter that is no option names the group; a value-taking option inside
  // a group without -j's or -O's attached value is no option either.
  for (const char* group : {"-qx", "-qofile"}) {
    SCOPED_TRACE(group);
    const tool_result result = run_tool({group, "40", a, strip()});
    EXPECT_EQ(result.out, std::string("unknown option \"") + group + "\"\n");
    EXPECT_EQ(result.status, 1);
  }
  // -O without a digit attached takes the next argument, here the duration, and "40" is no level.
  EXPECT_EQ(run_tool({"-qO", "40", a, strip()}).out,
            "optimize level \"40\" is incorrect: it is 0, 1, 2 or 3\n");

  // The last case of the loop left a strip of three frames; the split below needs one of two.
  ASSERT_EQ(run_tool({"-qf", "40", a, b, strip()}).status, 0);
  // The two frames come out numbered from 00 in the strip's order, so a must be the first and b
  // the second.
  const tool_result split = run_split({"-qqj2", strip(), path("out-")});
  EXPECT_EQ(split.status, 0) << split.out;
  EXPECT_EQ(split.out, "");
  EXPECT_EQ(decode_png(path("out-00.png")).samples, decode_png(a).samples);
  EXPECT_EQ(decode_png(path("out-01.png")).samples, decode_png(b).samples);
}
