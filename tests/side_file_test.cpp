// The JSON side file: its two layouts, the frames' names, the animation and
// the strip's path as a loader resolves it from the side file.
#include "strip/side_file.h"
#include "support/json_file.h"
#include "support/png_fixture.h"
#include "support/run_tool.h"
#include "support/strip_checks.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using namespace fixture;
namespace fs = std::filesystem;

namespace {

class side_file : public scratch_test {
 protected:
  // Writes a 6 x 2 RGB picture whose pixels depend on the seed, so frames with different seeds can
  // be told apart in the strip. The size is tied to the numbers in frame_entry. A name with a
  // folder in it needs that folder made beforehand.
  std::string frame(const std::string& name, int seed) {
    write_png(path(name), pattern(6, 2, 8, PNG_COLOR_TYPE_RGB, seed));
    return path(name);
  }
  std::string strip() const { return path("walk.png"); }
  std::string json() const { return path("walk.json"); }
  // Puts the options under test before the ordinary strip command and runs the tool. The list is
  // taken by value because the command is appended to it. The duration of 40 is the one
  // frame_entry expects.
  tool_result join(std::vector<std::string> leading, const std::vector<std::string>& frames,
                   const std::string& output) {
    for (auto& arg : strip_command("40", frames, output)) leading.push_back(arg);
    return run_tool(leading);
  }
  // The scratch folder as the tool, started in the tests' current folder, sees it.
  std::string relative_folder() const {
    // Works on the text of the two paths alone, without looking at the disk. Both have to be
    // absolute: for a mix of absolute and relative, lexically_relative gives an empty path.
    return fs::path(folder_).lexically_relative(fs::current_path()).generic_string();
  }
};

// One frame's entry, as both layouts give it (the array's without "filename").
nlohmann::json frame_entry(int index) {
  // The frames stand side by side in one row, so x is the index times the width: index 2 starts at
  // 12. The 6, 2 and 40 repeat what frame and join use and have to change with them.
  return {{"frame", {{"x", 6 * index}, {"y", 0}, {"w", 6}, {"h", 2}}},
          {"rotated", false},
          {"trimmed", false},
          {"spriteSourceSize", {{"x", 0}, {"y", 0}, {"w", 6}, {"h", 2}}},
          {"sourceSize", {{"w", 6}, {"h", 2}}},
          {"duration", 40}};
}

TEST_F(side_file, frames_are_keyed_by_name_by_default_or_listed_in_an_array_with_the_animation) {
  mkdir(path("img").c_str(), 0755);
  const std::string w1 = frame("img/walk_1.png", 1), w2 = frame("img/walk_2.png", 2),
                    w10 = frame("img/walk_10.png", 3);
  const std::vector<std::string> frames{w1, w2, w10, w1};
  const std::vector<std::string> names{"walk_1.png", "walk_2.png", "walk_10.png", "walk_1.png#3"};
  const nlohmann::json meta = {{"app", "vostrel"},
                               {"version", "0.2.0"},
                               {"image", "walk.png"},
                               {"size", {{"w", 24}, {"h", 2}}},
                               {"scale", "1"},
                               {"frameTags", nlohmann::json::array({{{"name", "walk"}, {"from", 0}, {"to", 3}, {"direction", "forward"}}})}};
  const nlohmann::json animations = {{"walk", names}};

  struct {
    std::vector<std::string> leading;
    bool hash;
  } cases[] = {
      {{"--json", json()}, true},
      {{"--json-format", "hash", "--json", json()}, true},
      {{"--json=" + json(), "--json-format", "array"}, false},
      {{"--json-format=array", "--json", json()}, false},
  };
  std::string default_text;
  for (auto& c : cases) {
    SCOPED_TRACE(c.leading[0] + " " + c.leading[1]);
    const tool_result result = join(c.leading, frames, strip());
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(frames_side_by_side(decode_png(strip()), {decode_png(w1), decode_png(w2),
                                                          decode_png(w10), decode_png(w1)}));
    const nlohmann::json document = parse_file(json());
    EXPECT_EQ(document.at("animations"), animations);
    EXPECT_EQ(document.at("meta"), meta);
    EXPECT_EQ(document.size(), 3u);
    const nlohmann::json& listed = document.at("frames");
    ASSERT_EQ(listed.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(i);
      if (c.hash) {
        EXPECT_EQ(listed.at(names[i]), frame_entry(int(i)));
      } else {
        nlohmann::json expected = frame_entry(int(i));
        expected["filename"] = names[i];
        EXPECT_EQ(listed.at(i), expected);
      }
    }
    // People read it too: frames first, each key in the layout's order.
    const std::string text = text_of(json());
    EXPECT_LT(text.find("\"frames\""), text.find("\"animations\""));
    EXPECT_LT(text.find("\"animations\""), text.find("\"meta\""));
    EXPECT_LT(text.find("\"walk_2.png\""), text.find("\"walk_10.png\""));
    // Laid out as the JSON library lays out the document, two spaces an indent.
    EXPECT_EQ(text, nlohmann::ordered_json::parse(text).dump(2) + "\n");
    if (c.hash) {
      if (default_text.empty()) default_text = text;
      EXPECT_EQ(text, default_text);
    } else {
      EXPECT_LT(text.find("\"filename\""), text.find("\"frame\""));
    }
  }
}

TEST_F(side_file, an_unknown_layout_fails_before_any_file_is_touched) {
  const std::string a = frame("a.png", 1);
  write_file(strip(), bytes("old strip"));
  write_file(json(), bytes("old side file"));
  struct {
    std::vector<std::string> leading;
    std::string line;
  } cases[] = {
      {{"--json-format", "xml", "--json", json()},
       "option \"--json-format\" takes hash, array or aseprite, not \"xml\"\n"},
      {{"--json", json(), "--json-format=Hash"},
       "option \"--json-format\" takes hash, array or aseprite, not \"Hash\"\n"},
      {{"--json-format=", "--json", json()},
       "option \"--json-format\" takes hash, array or aseprite, not \"\"\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    const tool_result result = join(c.leading, {a}, strip());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, c.line);
    EXPECT_EQ(result.err, "");
  }
  const tool_result missing = run_tool({"--json-format"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "option \"--json-format\" needs a layout\n");
  EXPECT_EQ(read_file(strip()), bytes("old strip"));
  EXPECT_EQ(read_file(json()), bytes("old side file"));
  EXPECT_EQ(listing(), (std::vector<std::string>{"a.png", "walk.json", "walk.png"}));
}

// Names are what a loader keys frames by: distinct, and as short as the paths allow.
TEST_F(side_file, frame_names_are_file_names_made_distinct_by_their_paths_then_by_index) {
  // Absolute paths seen from the current folder, which the test sets.
  const std::string start = fs::current_path().string();
  // The current folder belongs to the whole process, and relative_folder in other tests reads it.
  // The loop below therefore uses EXPECT, so that a mismatch still reaches the line that goes back
  // to start.
  ASSERT_EQ(chdir(folder_.c_str()), 0);
  // Read back from the system instead of taken from folder_: the two texts may differ if a link is
  // on the way, and the expected names are relative to the resolved path.
  const std::string here = fs::current_path().string();
  const std::string above = fs::current_path().parent_path().string();
  const std::string bad = "\xef\xbf\xbd";  // U+FFFD
  // The number after # is the frame's index in the whole list, not a count of repeats. With
  // a/w.png at 0, 2 and 3 the later names end in #2 and #3, and there is no #1 because index 1 is
  // another file. In the last row a.png#1 is taken at index 1, so the frame that owns that file
  // name becomes a.png#1#2.
  struct {
    std::vector<std::string> paths;
    std::vector<std::string> names;
  } cases[] = {
      {{"img/walk_1.png", "img/walk_2.png", "walk_3.png"},
       {"walk_1.png", "walk_2.png", "walk_3.png"}},
      // The same path again: its index.
      {{"a/w.png", "b/x.png", "a/w.png", "a/w.png"}, {"w.png", "x.png", "w.png#2", "w.png#3"}},
      // Different paths to one file name: the paths, relative ones as given.
      {{"a/w.png", "b/w.png", "a/w.png", "c/x.png"}, {"a/w.png", "b/w.png", "a/w.png#2", "x.png"}},
      {{"./w.png", "w.png"}, {"./w.png", "w.png"}},
      // Absolute ones only when all that collide are.
      {{"/p/a/w.png", "/p/b/w.png", "/p/c/x.png"}, {"/p/a/w.png", "/p/b/w.png", "x.png"}},
      {{here + "/a/w.png", "b/w.png", above + "/c/w.png"}, {"a/w.png", "b/w.png", "../c/w.png"}},
      {{here + "/a/w.png", "/p/x.png"}, {"w.png", "x.png"}},
      // Bytes that are no UTF-8 are replaced first, then the names made distinct.
      {{"a\xff.png", "a\xfe.png", "a\xff.png"}, {"a" + bad + ".png", "a" + bad + ".png#1",
                                                "a" + bad + ".png#2"}},
      {{"d/a\xff.png", "d/a\xfe.png"}, {"d/a" + bad + ".png", "d/a" + bad + ".png#1"}},
      {{"caf\xe9-\xff.png"}, {"caf" + bad + "-" + bad + ".png"}},
      // A name already taken by a later frame's own.
      {{"a.png", "a.png", "a.png#1"}, {"a.png", "a.png#1", "a.png#1#2"}},
  };
  for (auto& c : cases) {
    // Holds pointers into the strings of c.paths, which stay unchanged until frame_names has
    // returned.
    std::vector<const char*> paths;
    std::string shown;
    for (auto& p : c.paths) {
      paths.push_back(p.c_str());
      shown += p + " ";
    }
    SCOPED_TRACE(shown);
    EXPECT_EQ(vostrel::frame_names(paths.data(), int(paths.size())), c.names);
  }
  ASSERT_EQ(chdir(start.c_str()), 0);
}

// Two file names that differ only in bytes that are no UTF-8 stay two frames
// for a loader that keys them by name.
TEST_F(side_file, names_that_differ_only_in_bad_bytes_stay_distinct_frames) {
  // The bytes ff and fe both turn into U+FFFD, so without a further step the two frames would
  // share one key and the hash layout would hold a single entry.
  const std::string a = frame("a\xff.png", 1), b = frame("a\xfe.png", 2);
  for (const char* layout : {"hash", "array"}) {
    SCOPED_TRACE(layout);
    const tool_result result = join({"--json-format", layout, "--json", json()}, {a, b}, strip());
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const nlohmann::json document = parse_file(json());
    const nlohmann::json& names = document.at("animations").at("walk");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_NE(names[0], names[1]);
    const nlohmann::json& frames = document.at("frames");
    ASSERT_EQ(frames.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      nlohmann::json expected = frame_entry(i);
      if (std::string(layout) == "hash") {
        // Looks the frame up by the name the animation lists, as a loader would, so the two parts
        // of the document have to agree on the changed name too.
        EXPECT_EQ(frames.at(names[i].get<std::string>()), expected);
      } else {
        expected["filename"] = names[i];
        EXPECT_EQ(frames.at(i), expected);
      }
    }
  }
}

TEST_F(side_file, the_image_is_the_strips_path_from_the_side_files_folder) {
  // mkdir makes one level at a time, so each parent stands before its children.
  for (const char* folder : {"game", "game/data", "game/img", "game/img/big"})
    mkdir(path(folder).c_str(), 0755);
  const std::string a = frame("a.png", 1);
  const std::string relative = relative_folder();
  // The rows mix relative and absolute paths, and add "..", "." and a doubled slash, which must
  // not change the result. From game/data the strip in game/img is one step up and down again:
  // ../img/walk.png. The extension .PNG is dropped from the animation's name whatever its case,
  // while walk.strip keeps its ending in both places.
  struct {
    std::string side_file, strip;
    std::string image, animation;
  } cases[] = {
      {relative + "/game/data/walk.json", relative + "/game/img/walk.png", "../img/walk.png", "walk"},
      {path("game/data/walk.json"), relative + "/game/img/walk.png", "../img/walk.png", "walk"},
      {relative + "/game/data/walk.json", path("game/img/walk.png"), "../img/walk.png", "walk"},
      {relative + "/game/data/../data/./walk.json", path("game/img//walk.png"), "../img/walk.png",
       "walk"},
      {path("game/walk.json"), path("game/img/big/run.PNG"), "img/big/run.PNG", "run"},
      {path("game/img/big/walk.json"), path("game/walk.strip"), "../../walk.strip", "walk.strip"},
      {path("game/img/walk.json"), path("game/img/walk.png"), "walk.png", "walk"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.side_file + " " + c.strip);
    const tool_result result = join({"-q", "--json", c.side_file}, {a}, c.strip);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const nlohmann::json document = parse_file(c.side_file);
    EXPECT_EQ(document.at("meta").at("image"), c.image);
    // The braces build an object with one key whose value is an array of one string: nlohmann
    // takes a list of pairs that start with a string as an object.
    EXPECT_EQ(document.at("animations"), (nlohmann::json{{c.animation, {"a.png"}}}));
    // The loader's way: the image resolved from the side file's folder is the strip.
    const fs::path found = fs::path(c.side_file).parent_path() / c.image;
    // Asks the file system whether both paths lead to the same file, so the two need not match as
    // text, but both have to exist.
    EXPECT_TRUE(fs::equivalent(found, c.strip)) << found;
  }
}

}  // namespace

namespace {

struct tag_record {
  std::string name;
  int from, to;
};

std::vector<tag_record> tags_of(const nlohmann::json& document) {
  std::vector<tag_record> tags;
  for (const auto& tag : document.at("meta").at("frameTags")) {
    EXPECT_EQ(tag.at("direction"), "forward");
    tags.push_back({tag.at("name"), tag.at("from"), tag.at("to")});
  }
  return tags;
}

bool operator==(const tag_record& a, const tag_record& b) {
  return a.name == b.name && a.from == b.from && a.to == b.to;
}

}  // namespace

// Folders, an animation file and runs of single files are animations of their
// own, in input order, named distinctly; frameTags give their runs of frames.
TEST_F(side_file, each_folder_animation_file_and_run_of_single_files_is_a_named_animation) {
  for (const char* folder : {"idle", "walk", "x", "x/idle"}) mkdir(path(folder).c_str(), 0755);
  const std::string i0 = frame("idle/i_1.png", 1), i1 = frame("idle/i_2.png", 2);
  const std::string w0 = frame("walk/w_1.png", 3), w1 = frame("walk/w_2.png", 4),
                    w2 = frame("walk/w_3.png", 5);
  const std::string x0 = frame("x/idle/i.png", 6);
  const std::string a = frame("a.png", 7), b = frame("b.png", 8);
  // A GIF of two frames, made by the tool's own preview.
  const std::string run = path("run.gif");
  ASSERT_EQ(run_tool({"-q", "--animation", run, "40", a, b, path("made.png")}).status, 0);

  const std::vector<std::string> operands{path("idle"), a, b, path("walk"), run,
                                          path("x/idle"), a};
  for (const char* layout : {"hash", "array", "aseprite"}) {
    SCOPED_TRACE(layout);
    const tool_result result = join({"--json-format", layout, "--json", json()}, operands, strip());
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const nlohmann::json document = parse_file(json());
    const std::vector<tag_record> expected{{"idle", 0, 1}, {"walk", 2, 3}, {"walk#2", 4, 6},
                                           {"run", 7, 8},  {"idle#2", 9, 9}, {"walk#3", 10, 10}};
    EXPECT_EQ(tags_of(document), expected);
    const nlohmann::json& animations = document.at("animations");
    ASSERT_EQ(animations.size(), expected.size());
    const bool by_index = std::string(layout) == "aseprite";
    std::size_t k = 0;
    for (const tag_record& tag : expected) {
      const nlohmann::json& listed = animations.at(tag.name);
      ASSERT_EQ(int(listed.size()), tag.to - tag.from + 1) << tag.name;
      for (int i = tag.from; i <= tag.to; ++i, ++k) {
        if (by_index) {
          EXPECT_EQ(listed.at(std::size_t(i - tag.from)), std::to_string(i));
        }
      }
    }
    // Names go in order: the key of frame i is its index, and its rectangle is the i-th.
    const nlohmann::json& frames = document.at("frames");
    ASSERT_EQ(frames.size(), 11u);
    if (by_index) {
      for (int i = 0; i < 11; ++i)
        EXPECT_EQ(frames.at(std::to_string(i)).at("frame").at("x"), 6 * i) << i;
    }
    if (std::string(layout) == "hash") {
      EXPECT_EQ(animations.at("walk"), (nlohmann::json{"a.png", "b.png"}));
      EXPECT_EQ(animations.at("run"), (nlohmann::json{"run.gif#0", "run.gif#1"}));
    }
  }
}

// A name made distinct is no name an animation has already: two "walk"
// folders beside one named "walk#2" give three animations.
TEST_F(side_file, names_made_distinct_are_taken_by_no_other_animation) {
  for (const char* folder : {"walk", "x", "x/walk", "walk#2"}) mkdir(path(folder).c_str(), 0755);
  frame("walk/a.png", 1);
  frame("x/walk/b.png", 2);
  frame("walk#2/c.png", 3);
  ASSERT_EQ(join({"--json", json()}, {path("walk"), path("x/walk"), path("walk#2")}, strip()).status, 0);
  const nlohmann::json document = parse_file(json());
  EXPECT_EQ(tags_of(document),
            (std::vector<tag_record>{{"walk", 0, 0}, {"walk#3", 1, 1}, {"walk#2", 2, 2}}));
  EXPECT_EQ(document.at("animations"),
            (nlohmann::json{{"walk", {"a.png"}}, {"walk#3", {"b.png"}}, {"walk#2", {"c.png"}}}));
}

TEST_F(side_file, frames_of_one_group_form_one_animation_named_after_the_strip) {
  mkdir(path("idle").c_str(), 0755);
  frame("idle/w_1.png", 1);
  frame("idle/w_2.png", 2);
  ASSERT_EQ(join({"--json", json()}, {path("idle")}, strip()).status, 0);
  const nlohmann::json document = parse_file(json());
  EXPECT_EQ(document.at("animations"), (nlohmann::json{{"walk", {"w_1.png", "w_2.png"}}}));
  EXPECT_EQ(tags_of(document), (std::vector<tag_record>{{"walk", 0, 1}}));
}

// The stylesheet: a class an animation, stepping through the strip's frames
// from the stylesheet's folder, and moved into place with the strip.
TEST_F(side_file, the_stylesheet_plays_each_animation_from_the_strip) {
  for (const char* folder : {"idle", "walk", "site"}) mkdir(path(folder).c_str(), 0755);
  frame("idle/i_1.png", 1);
  frame("idle/i_2.png", 2);
  frame("walk/w_1.png", 3);
  const std::string css = path("site/walk.css");
  const tool_result result =
      join({"--css", css}, {path("idle"), path("walk"), path("idle")}, strip());
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const std::string expected =
      "/* vostrel: \"../walk.png\" */\n"
      ".idle {\n  width: 6px;\n  height: 2px;\n  background-image: url(\"../walk.png\");\n"
      "  background-repeat: no-repeat;\n  animation: idle 80ms steps(2) infinite;\n}\n"
      "@keyframes idle {\n  from { background-position: 0 0; }\n"
      "  to { background-position: -12px 0; }\n}\n"
      ".walk {\n  width: 6px;\n  height: 2px;\n  background-image: url(\"../walk.png\");\n"
      "  background-repeat: no-repeat;\n  animation: walk 40ms steps(1) infinite;\n}\n"
      "@keyframes walk {\n  from { background-position: -12px 0; }\n"
      "  to { background-position: -18px 0; }\n}\n"
      ".idle\\#2 {\n  width: 6px;\n  height: 2px;\n  background-image: url(\"../walk.png\");\n"
      "  background-repeat: no-repeat;\n  animation: idle\\#2 80ms steps(2) infinite;\n}\n"
      "@keyframes idle\\#2 {\n  from { background-position: -18px 0; }\n"
      "  to { background-position: -30px 0; }\n}\n";
  const auto text = read_file(css);
  EXPECT_EQ(std::string(text.begin(), text.end()), expected);

  // Refused like the side file where it would replace the strip.
  const tool_result refused = join({"--css", strip()}, {path("walk")}, strip());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("the stylesheet \"" + strip() + "\" is the output file"),
            std::string::npos)
      << refused.err;
}
