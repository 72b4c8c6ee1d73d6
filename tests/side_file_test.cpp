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
  std::string frame(const std::string& name, int seed) {
    write_png(path(name), pattern(6, 2, 8, PNG_COLOR_TYPE_RGB, seed));
    return path(name);
  }
  std::string strip() const { return path("walk.png"); }
  std::string json() const { return path("walk.json"); }
  tool_result join(std::vector<std::string> leading, const std::vector<std::string>& frames,
                   const std::string& output) {
    for (auto& arg : strip_command("40", frames, output)) leading.push_back(arg);
    return run_tool(leading);
  }
  // The scratch folder as the tool, started in the tests' current folder, sees it.
  std::string relative_folder() const {
    return fs::path(folder_).lexically_relative(fs::current_path()).generic_string();
  }
};

// One frame's entry, as both layouts give it (the array's without "filename").
nlohmann::json frame_entry(int index) {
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
                               {"scale", "1"}};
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
       "option \"--json-format\" takes hash or array, not \"xml\"\n"},
      {{"--json", json(), "--json-format=Hash"},
       "option \"--json-format\" takes hash or array, not \"Hash\"\n"},
      {{"--json-format=", "--json", json()},
       "option \"--json-format\" takes hash or array, not \"\"\n"},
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
  ASSERT_EQ(chdir(folder_.c_str()), 0);
  const std::string here = fs::current_path().string();
  const std::string above = fs::current_path().parent_path().string();
  const std::string bad = "\xef\xbf\xbd";  // U+FFFD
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
        EXPECT_EQ(frames.at(names[i].get<std::string>()), expected);
      } else {
        expected["filename"] = names[i];
        EXPECT_EQ(frames.at(i), expected);
      }
    }
  }
}

TEST_F(side_file, the_image_is_the_strips_path_from_the_side_files_folder) {
  for (const char* folder : {"game", "game/data", "game/img", "game/img/big"})
    mkdir(path(folder).c_str(), 0755);
  const std::string a = frame("a.png", 1);
  const std::string relative = relative_folder();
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
    EXPECT_EQ(document.at("animations"), (nlohmann::json{{c.animation, {"a.png"}}}));
    // The loader's way: the image resolved from the side file's folder is the strip.
    const fs::path found = fs::path(c.side_file).parent_path() / c.image;
    EXPECT_TRUE(fs::equivalent(found, c.strip)) << found;
  }
}

}  // namespace
