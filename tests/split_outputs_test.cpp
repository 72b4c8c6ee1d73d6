// vostrel-split's outputs: the frames' names and paths, the files already
// there, the frames placed all at once.
#include "support/png_fixture.h"
#include "support/run_tool.h"
#include "support/split_tool.h"
#include "support/strip_checks.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace fixture;

namespace {

TEST_F(split_tool, the_strip_may_stand_at_a_frame_path) {
  const std::string at_frame_0 = path("f-00.png");
  // The tag's last two numbers are the frame width and the frame count: 3 frames of 3 pixels make
  // up the 9 pixels of the row.
  write_png(at_frame_0, pattern(9, 4, 8, PNG_COLOR_TYPE_RGB_ALPHA, 1), tagged("Quenstra 40 3 3"));
  // Decoded before any split, because the forced run puts frame 0 at this very path and the strip
  // is then gone. The frames are checked against this copy.
  const image whole = decode_png(at_frame_0);
  // It counts among the files at the frame paths: replaced only when forced.
  const auto strip_bytes = read_file(at_frame_0);
  const tool_result kept = run_split({"-q", at_frame_0, prefix()});
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(kept.err, "vostrel-split: 1 of 3 frame files exists (\"" + at_frame_0 +
                          "\"): not replaced (give --force to replace it)\n");
  EXPECT_EQ(read_file(at_frame_0), strip_bytes);
  EXPECT_EQ(listing(), std::vector<std::string>{"f-00.png"});
  // The strip is input and output at once here. Frames 1 and 2 must still come out right although
  // frame 0 takes the strip's place.
  const tool_result result = run_split({"-q", "-f", at_frame_0, prefix()});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(frames_side_by_side(decode_png(frame_names(3)[i]), {frame_of(whole, i, 3)}));
}

// The artist's own folder: a split into it would replace walk_10.png and
// walk_11.png with other poses, and the next join of the folder would mix them.
TEST_F(split_tool, files_at_the_frame_paths_are_kept_unless_forced) {
  std::vector<std::string> originals;
  std::vector<image> poses;
  // The originals are numbered from 1 without padding, the split's frames from 0 with two digits.
  // So walk_1.png to walk_9.png never meet walk_01.png to walk_09.png, and only walk_10.png and
  // walk_11.png are at stake: 2 of 12.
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

  // Run without -q to show when the refusal comes: the opening line is printed, as the frame count
  // has to be read from the strip, but no "writing file" line follows.
  const tool_result kept = run_split({walk, walk_prefix});
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(kept.out, "opening file \"" + walk + "\"\n");
  // With several files in the way, only the first is named and an ellipsis stands for the others.
  EXPECT_EQ(kept.err, "vostrel-split: 2 of 12 frame files exist (\"" + path("walk_10.png") +
                          "\", \u2026): not replaced (give --force to replace them)\n");
  EXPECT_EQ(listing(), before);
  for (std::size_t i = 0; i < originals.size(); ++i)
    EXPECT_EQ(read_file(originals[i]), before_bytes[i]) << originals[i];

  for (const char* force : {"-f", "--force"}) {
    SCOPED_TRACE(force);
    // The second turn finds all twelve frames of the first in place and must replace them again,
    // with the same note about walk_12.png.
    const tool_result forced = run_split({"-q", force, walk, walk_prefix});
    EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
    // walk_12.png stands where a 13th frame would be named.
    EXPECT_EQ(forced.err, "vostrel-split: 1 file numbered past the last frame remains from before, \"" +
                              path("walk_12.png") +
                              "\": kept as it was, and a join of the folder takes it too\n");
    // The poses count from 0 as the frames do. walk_10.png held poses[9] as an original and now
    // holds poses[10], so a file left unreplaced would fail here.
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
    // A prefix is given as well, so the unchanged listing below also shows that a refused
    // animation holds back the frames.
    const tool_result kept = run_split({"-q", "--animation", animation, strip(), prefix()});
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(kept.out, "");
    EXPECT_EQ(kept.err, "vostrel-split: the animation \"" + animation +
                            "\" exists: not replaced (give --force to replace it)\n");
    EXPECT_EQ(read_file(animation), bytes("the user's own file"));
    EXPECT_EQ(listing(), before);

    // No prefix this time: with --animation the strip may be the only operand. No frame files are
    // left behind, so the next turn of the loop again has just the animation in its way.
    const tool_result forced = run_split({"-q", "-f", "--animation", animation, strip()});
    EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
    // For the GIF this is the only check of the result; the PNG is decoded after the loop.
    EXPECT_NE(read_file(animation), bytes("the user's own file"));
  }
  // Its first frame, the APNG's default image.
  EXPECT_TRUE(frames_side_by_side(decode_png(path("preview.png")), {frame_of(whole, 0, 3)}));
}

TEST_F(split_tool, files_a_longer_split_left_past_the_last_frame_get_one_note) {
  // Rewrites the same strip with the given number of frames, each 2 pixels wide. The count also
  // seeds the pattern, so that strips of different lengths differ in their pixels.
  const auto strip_of = [&](int frames) {
    write_png(strip(), pattern(2 * frames, 3, 8, PNG_COLOR_TYPE_GRAY, frames),
              tagged("Quenstra 40 2 " + std::to_string(frames)));
  };
  strip_of(12);
  const tool_result first = run_split({"-q", strip(), prefix()});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(first.err, "");
  // Indices 10 and 11 are f-10.png and f-11.png, the two names that a split into ten frames does
  // not reach.
  const auto eleventh = read_file(frame_names(12)[10]), twelfth = read_file(frame_names(12)[11]);

  strip_of(10);
  // Needs -f, since f-00.png to f-09.png exist. Ten frames end at f-09.png, which leaves two files
  // past the end.
  const tool_result shorter = run_split({"-q", "-f", strip(), prefix()});
  EXPECT_EQ(shorter.status, 0) << shorter.out << shorter.err;
  EXPECT_EQ(shorter.err, "vostrel-split: 2 files numbered past the last frame remain from before, \"" +
                             path("f-10.png") + "\" to \"" + path("f-11.png") +
                             "\": kept as they were, and a join of the folder takes them too\n");
  EXPECT_EQ(read_file(path("f-10.png")), eleventh);
  EXPECT_EQ(read_file(path("f-11.png")), twelfth);

  // With eleven frames f-10.png is replaced in its turn, so only f-11.png remains and the note
  // takes its singular form with one name instead of a range.
  strip_of(11);
  const tool_result one_short = run_split({"-q", "-f", strip(), prefix()});
  EXPECT_EQ(one_short.status, 0) << one_short.out << one_short.err;
  EXPECT_EQ(one_short.err, "vostrel-split: 1 file numbered past the last frame remains from before, \"" +
                               path("f-11.png") +
                               "\": kept as it was, and a join of the folder takes it too\n");
}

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
  // Succeeds without -f: f-00.png to f-09.png are new names beside f-000.png to f-100.png, so
  // nothing stands in the way and the note alone tells of the older files.
  const tool_result fewer = run_split({"-q", strip(), prefix()});
  EXPECT_EQ(fewer.status, 0) << fewer.out << fewer.err;
  EXPECT_EQ(fewer.err, "vostrel-split: 101 files numbered as another split's frames remain from "
                       "before, \"" + path("f-000.png") + "\" to \"" + path("f-100.png") +
                           "\": kept as they were, and a join of the folder takes them too\n");
  strip_of(101);
  // Here -f is needed, because the first split's 101 files are still at these paths. They are
  // replaced, and the ten files with two digits are now the ones left over.
  const tool_result more = run_split({"-q", "-f", strip(), prefix()});
  EXPECT_EQ(more.status, 0) << more.out << more.err;
  EXPECT_EQ(more.err, "vostrel-split: 10 files numbered as another split's frames remain from "
                      "before, \"" + path("f-00.png") + "\" to \"" + path("f-09.png") +
                          "\": kept as they were, and a join of the folder takes them too\n");
}

TEST_F(split_tool, a_prefix_naming_a_folder_writes_into_it) {
  write_png(strip(), pattern(6, 2, 8, PNG_COLOR_TYPE_RGB, 1), tagged("Quenstra 40 2 3"));
  const image whole = decode_png(strip());
  ASSERT_EQ(mkdir(path("frames").c_str(), 0755), 0);
  // The target is relative, so it is resolved from the folder that holds the link and leads to the
  // folder made above.
  ASSERT_EQ(symlink("frames", path("link").c_str()), 0);
  for (const std::string& folder : {path("frames"), path("link")}) {
    SCOPED_TRACE(folder);
    // The second turn reaches the same three files through the link, hence -f. The expected lines
    // name the folder as it was given, with a slash added, so the link's own name is kept in them.
    const tool_result result = run_split({"-f", strip(), folder});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    std::string lines = "opening file \"" + strip() + "\"\n";
    for (int i = 0; i < 3; ++i)
      lines += "writing file " + std::to_string(i) + ", \"" + numbered(folder + "/", i, 2) + "\"\n";
    EXPECT_EQ(result.out, lines);
    // Read through the real folder in both turns, which shows that the split through the link
    // wrote there too.
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(frames_side_by_side(decode_png(numbered(path("frames/"), i, 2)),
                                      {frame_of(whole, i, 2)}));
  }
  // A prefix taken as plain text would have left files such as frames00.png beside the folder.
  EXPECT_EQ(listing(), (std::vector<std::string>{"frames", "link", "strip.png"}));
}


TEST_F(split_tool, a_signal_while_the_frames_are_moved_into_place_acts_once_all_are) {
  // Thousands of moves keep the placing going long enough for the signal to have a chance to
  // arrive in the middle of it.
  const int count = 3000;
  const image whole = pattern(count, 1, 8, PNG_COLOR_TYPE_GRAY, 1);
  write_png(strip(), whole, tagged("Quenstra 40 1 " + std::to_string(count)));
  const auto frames = frame_names(count);
  // An old file at each path makes a frame that was never placed recognizable by its contents
  // afterwards.
  for (const std::string& frame : frames) write_file(frame, bytes("an old frame"));
  struct stat old_first;
  ASSERT_EQ(lstat(frames[0].c_str(), &old_first), 0);
  const int pid = spawn_split({"-f", strip(), prefix()});
  // Frame 0 is the first to be moved into place.
  bool placing = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!placing && std::chrono::steady_clock::now() < give_up) {
    struct stat first;
    // A new file moved over the path brings another inode number, whereas rewriting the old file
    // would keep it. The deadline ends the polling if the tool fails before it places anything.
    placing = lstat(frames[0].c_str(), &first) == 0 && first.st_ino != old_first.st_ino;
  }
  // Sent after a timeout as well, and the child is waited for before the assertion, so that a
  // failing test leaves no process running. Until wait_tool collects it, the pid cannot pass to
  // another process.
  kill(pid, SIGTERM);
  const tool_result result = wait_tool(pid);
  ASSERT_TRUE(placing) << "frame 0 was never replaced";
  // The signal ends the run, but only once every frame is in place.
  EXPECT_TRUE(result.signal_number == SIGTERM || result.status == 0)
      << result.signal_number << " " << result.status;
  // The frames and the strip, 3001 entries: more would mean temporary files left behind.
  EXPECT_EQ(listing().size(), std::size_t(count) + 1);
  int old = 0;
  // Each comparison adds 1 when the old contents are still there, so one number covers all 3000
  // paths. Only four frames are decoded below.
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
  // Frame 1's path becomes a link whose target lies in another folder, so the new frame has to end
  // up there and not at the path itself.
  ASSERT_EQ(symlink("sub/old.png", frame_names(3)[1].c_str()), 0);
  const tool_result result = run_split({"-q", "-f", strip(), prefix()});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  struct stat status;
  // lstat looks at the link itself; stat would follow it and report a regular file either way.
  ASSERT_EQ(lstat(frame_names(3)[1].c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  // Decoding f-01.png follows the link, so its target must hold the new frame by now.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(frames_side_by_side(decode_png(frame_names(3)[i]), {frame_of(whole, i, 4)})) << i;
  // Nothing but the target may remain in its folder, not even a temporary file used to replace it.
  EXPECT_EQ(names_in(path("sub")), std::vector<std::string>{"old.png"});
  // The strip, the folder sub and the three frame paths.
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
    write_png(folder + ".png", pattern(png_uint_32(counts[k]), 1, 8, PNG_COLOR_TYPE_GRAY, 1),
              tagged("Quenstra 40 1 " + std::to_string(counts[k])));
    const tool_result result = run_split({"-q", folder + ".png", folder + "/frame-"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    peak[k] = result.peak_memory_kb;
  }
  // The bound is 1 MiB for 19800 more frames, about 53 bytes each, and the strip's longer row has
  // to fit in it too. A path and a record kept for each frame would soon exceed that.
  EXPECT_LT(peak[1] - peak[0], 1024) << peak[0] << " KB for 200 frames, " << peak[1] << " KB for 20000";
#endif
}

// A strip of `count` grey frames of one 1-bit pixel, all black: a few KB

TEST_F(split_tool, frame_numbers_are_zero_padded_to_the_digits_of_the_last_one_at_least_two) {
  // The digits follow the last number, count - 1, and not the count: 100 frames end at 99 and keep
  // two digits, 101 end at 100 and take three. The cases sit on both sides of each such step.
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
    write_png(folder + ".png", pattern(png_uint_32(c.count), 1, 8, PNG_COLOR_TYPE_GRAY, 1), tagged(tag));
    ASSERT_EQ(run_split({"-q", folder + ".png", folder + "/f-"}).status, 0);
    std::vector<std::string> names;
    for (int i = 0; i < c.count; ++i) names.push_back(numbered("f-", i, name_digits(c.count)));
    std::vector<std::string> written;
    // Names that begin with a dot are skipped, "." and ".." among them. If the folder cannot be
    // opened, the list stays empty and the comparison below fails.
    if (DIR* dir = opendir(folder.c_str())) {
      while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') written.push_back(entry->d_name);
      closedir(dir);
    }
    // readdir gives no fixed order, so both lists are sorted. With equal padding the text order is
    // the numeric order, which makes front and back the first and last frame; the literals in the
    // table thus also check the names that the helper built.
    std::sort(names.begin(), names.end());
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
  // 100 frames against a soft limit of 16 descriptors: a run that held one open for each frame
  // without raising the limit would fail to open more after the first few.
  options.open_file_soft_limit = 16;
  const tool_result result = run_split({"-q", strip(), prefix()}, options);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const auto frames = frame_names(100);
  for (int i = 0; i < 100; ++i)
    EXPECT_TRUE(frames_side_by_side(decode_png(frames[i]), {frame_of(whole, i, 2)}));
}

}  // namespace
