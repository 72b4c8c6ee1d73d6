// --depfile: the dependency file make and ninja read to see into a folder
// operand, written with the strip or not at all.
#include "os/messages.h"

#include "support/png_fixture.h"
#include "support/run_checks.h"
#include "support/run_tool.h"
#include "support/strip_checks.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace fixture;

namespace {

// The strip's and the dependency file's names both hold a space, so the strip's name must be
// escaped wherever it stands as a target.
class depfile : public scratch_test {
 protected:
  // Writes an RGB frame 2 px high and hands back its full path. The name may lead into a
  // subfolder, which the caller has to make first. Calls with different seeds ask for different
  // pictures, and the width is left alone except where a test needs another size.
  std::string frame(const std::string& name, int seed, png_uint_32 width = 6) {
    write_png(path(name), pattern(width, 2, 8, PNG_COLOR_TYPE_RGB, seed));
    return path(name);
  }
  std::string strip() const { return path("s t.png"); }
  std::string deps() const { return path("s t.d"); }
};

TEST_F(depfile, is_documented_in_the_help) {
  const tool_result result = run_tool({"--help"});
  EXPECT_NE(result.out.find("  --depfile FILE "), std::string::npos) << result.out;
}

TEST_F(depfile, names_the_outputs_then_every_frame_file_and_folder_read_escaped_for_make_and_ninja) {
  const std::string folder = path("w a$k#");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // f 10 is listed after f 2 although "1" sorts before "2" as a byte: the files of a folder are
  // expected by the value of their numbers.
  const std::string f1 = frame("w a$k#/f 1.png", 1), f2 = frame("w a$k#/f 2.png", 2),
                    f10 = frame("w a$k#/f 10.png", 3), g = frame("w a$k#/g\\ 4.png", 4),
                    loose = frame("x$y:z.png", 5);
  // The folder, a loose frame, and a frame of the folder again: each once.
  const tool_result result =
      run_tool({"-q", "--depfile", deps(), "--json", path("s t.json"), "--animation",
                path("s.png"), "40", folder, loose, f1, strip()});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  // The strip holds f1 twice, once through the folder and once by its own name, while the
  // dependency file lists it only once.
  EXPECT_TRUE(frames_side_by_side(
      decode_png(strip()), {decode_png(f1), decode_png(f2), decode_png(f10), decode_png(g),
                            decode_png(loose), decode_png(f1)}));
  // This prefix goes into the expected text unescaped, so the comparison holds only while the
  // scratch folder's path has no character that needs escaping.
  const std::string at = folder_ + "/";
  const std::string prerequisites[] = {
      at + "w\\ a$$k\\#/f\\ 1.png", at + "w\\ a$$k\\#/f\\ 2.png", at + "w\\ a$$k\\#/f\\ 10.png",
      // A backslash before a space is doubled, so that it stays one.
      at + "w\\ a$$k\\#/g\\\\\\ 4.png", at + "x$$y\\:z.png", at + "w\\ a$$k\\#"};
  // The strip, the side file and the animation are the targets, in that order; the dependency file
  // does not name itself.
  std::string expected = at + "s\\ t.png " + at + "s\\ t.json " + at + "s.png:";
  for (const std::string& name : prerequisites) expected += " \\\n " + name;
  expected += "\n";
  // Each prerequisite also gets a rule with no recipe, so make does not stop when a frame named
  // here has since been deleted or renamed.
  for (const std::string& name : prerequisites) expected += "\n" + name + ":\n";
  EXPECT_EQ(text_of(deps()), expected);
}

TEST_F(depfile, a_failed_run_writes_none_and_leaves_what_stood_there) {
  const std::string a = frame("a.png", 1);
  // Frames large enough to be read as the strip is written, not when opened.
  const std::string large = frame("large.png", 2, 9000);
  const std::string large_too = frame("large-too.png", 3, 9000);
  {
    // Half of the bytes keep the header whole, so the frame passes the opening checks and fails
    // only once its rows are needed.
    auto data = read_file(large_too);
    data.resize(data.size() / 2);
    write_file(large_too, data);
  }
  struct {
    const char* what;
    std::vector<std::string> args;
    bool opened;  // the dependency file was opened before the failure
  } cases[] = {
      {"frames of two sizes", {"--depfile", deps(), "40", a, large, strip()}, false},
      {"a frame cut short, met as the strip is written",
       {"--depfile", deps(), "40", large, large_too, strip()}, true},
      {"the dependency file in a missing folder",
       {"--depfile", path("missing/s.d"), "40", a, a, strip()}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both old files are written again for each case, and the listing is taken after them, so a
    // case does not depend on the one before.
    write_file(deps(), bytes("old dependencies"));
    write_file(strip(), bytes("old strip"));
    const auto before = listing();
    const tool_result result = run_tool(c.args);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    // The runs go without -q, so the progress lines show how far each one came. The comparison
    // works both ways: the line must be there when opened is true and absent when it is false.
    EXPECT_EQ(result.out.find("opening file \"" + deps() + "\"\n") != std::string::npos, c.opened)
        << result.out;
    // An unchanged listing also rules out a leftover temporary file beside the old ones.
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(read_file(deps()), bytes("old dependencies"));
    EXPECT_EQ(read_file(strip()), bytes("old strip"));
  }
}

TEST_F(depfile, at_the_strips_a_frames_or_another_side_outputs_path_is_refused_before_anything) {
  const std::string a = frame("a.png", 1), b = frame("b.png", 2);
  write_file(strip(), bytes("old strip"));
  const std::string json = path("s.json"), animation = path("s.apng");
  // The first path is spelled with "/./", so comparing the two names as text would miss that they
  // are one file. In the second, b is frame 1 because frames count from 0.
  struct {
    std::string depfile;
    std::string message;
  } cases[] = {
      {folder_ + "/./s t.png",
       "the dependency file \"" + folder_ + "/./s t.png\" is the output file \"" + strip() + "\""},
      {b, "the dependency file \"" + b + "\" is frame 1, \"" + b + "\""},
      {json, "the side file \"" + json + "\" is the dependency file \"" + json + "\""},
      {animation,
       "the animation \"" + animation + "\" is the dependency file \"" + animation + "\""},
  };
  const auto before = listing();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depfile);
    const tool_result result =
        run_tool({"--json", json, "--animation", animation, "--depfile", c.depfile, "40", a, b,
                  strip()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vostrel: " + c.message + ": nothing written\n");
    // Not even a progress line is printed, so the refusal comes before the first frame is
    // announced.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(read_file(strip()), bytes("old strip"));
  }
}

TEST_F(depfile, a_name_make_and_ninja_cannot_read_back_is_refused_before_anything) {
  const std::string a = frame("a.png", 1);
  // Names ninja reads as two (it ends a name at a quote, an ampersand, a tab
  // and the like) or with a backslash kept, and names make reads otherwise
  // (a backslash before "#" or ":", an "=", a ";").
  for (const char* name :
       {"new\nline.png", "ends in a backslash\\", "ends in a colon:", "bob's walk.png",
        "tab\tx.png", "a&b.png", "a;b.png", "a|b.png", "a=b.png", "a*b.png", "a\"b.png",
        "p\\#q.png", "r\\:s.png", "d\\$e.png"}) {
    SCOPED_TRACE(name);
    const std::string odd = path(name);
    // The frame does exist under the odd name and matches the size of the first, so the name alone
    // is left as the reason to refuse it.
    write_png(odd, pattern(6, 2, 8, PNG_COLOR_TYPE_RGB, 2));
    const auto before = listing();
    const tool_result result = run_tool({"--depfile", deps(), "40", a, odd, strip()});
    EXPECT_EQ(result.status, 1);
    // Messages print control bytes escaped, as the side file does.
    const std::string shown = vostrel::escape_controls(odd);
    EXPECT_EQ(result.err, "vostrel: the dependency file \"" + deps() + "\" cannot name \"" + shown +
                              "\" (make and ninja do not both read back a control character, one "
                              "of '\"`&;|*?<>^=, a backslash before #, : or $ or at the end, or "
                              "a colon at the end): nothing written\n");
    EXPECT_EQ(listing(), before);
  }
}

}  // namespace
