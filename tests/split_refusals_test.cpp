// vostrel-split: strips that are refused, and frames that cannot all be
// made or placed: a line, status 1, and the frame paths as they were.
#include "support/png_fixture.h"
#include "support/run_tool.h"
#include "support/split_tool.h"
#include "support/strip_checks.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace fixture;

namespace {

// ---------------------------------------------------------------------------
// Strips that are refused

const char* const frame_contents[] = {"the old frame 0", "the old frame 1", "the old frame 2"};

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
  std::vector<unsigned char> compressed;
  for (auto& c : chunks)
    if (c.type == "IDAT") compressed.insert(compressed.end(), c.data.begin(), c.data.end());
  std::vector<unsigned char> raw(1 << 20);
  uLongf length = uLongf(raw.size());
  if (uncompress(raw.data(), &length, compressed.data(), uLong(compressed.size())) != Z_OK)
    throw std::runtime_error("uncompress");
  raw.resize(length);
  raw[raw.size() - row_bytes - 1] = 9;
  std::vector<chunk> damaged;
  for (auto& c : chunks) {
    if (c.type != "IDAT") damaged.push_back(c);
    else if (damaged.back().type != "IDAT") damaged.push_back({"IDAT", recompressed_image_data(raw)});
  }
  return assemble_png(damaged);
}

TEST_F(bad_strip, each_gives_its_line_and_status_1_and_leaves_the_frame_paths_as_they_were) {
  // A good strip of three 4 x 3 RGB frames, to be spoilt.
  write_png(path("good.png"), pattern(12, 3, 8, PNG_COLOR_TYPE_RGB, 1), tagged("Quenstra 40 4 3"));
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
    const tool_result result = run_split({"-q", "-f", strip_path, prefix()});
    EXPECT_EQ(result.out, c.line);
    EXPECT_NE(result.err.find(c.on_stderr), std::string::npos) << result.err;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(listing(), before);
    expect_old_frames();
    unlink(strip_path.c_str());
  }
}

TEST_F(bad_strip, a_frame_that_cannot_be_made_after_others_were_leaves_none_of_them) {
  write_png(strip(), pattern(12, 3, 8, PNG_COLOR_TYPE_RGB, 1), tagged("Quenstra 40 4 3"));
  put_old_frames();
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
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const auto frames = frame_names(3, shared + "/f-");
  for (int i = 0; i < 3; ++i) {
    write_file(frames[i], bytes(frame_contents[i]));
    ASSERT_EQ(chmod(frames[i].c_str(), 0666), 0);
    if (i != 1) {
      ASSERT_EQ(chown(frames[i].c_str(), uid, gid), 0);
    }
  }
  const auto before = names_in(shared);
  run_options options;
  options.as_nobody = true;
  const tool_result result = run_split({"-q", "-f", strip(), shared + "/f-"}, options);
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
    options.environment = {{"LD_PRELOAD", VOSTREL_SYNC_LOG_LIBRARY},
                           {"VOSTREL_FAIL_RENAME", frame_names(3)[2]}};
    if (!swapping) options.environment.push_back({"VOSTREL_PLAIN_RENAME", "1"});
    const tool_result result = run_split({"-q", "-f", strip(), prefix()}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "rename() failed\n");
    EXPECT_NE(result.err.find("\"" + frame_names(3)[2] + "\": Input/output error"),
              std::string::npos)
        << result.err;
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


// however many frames it claims.
void write_strip_of_dots(const std::string& file, std::uint32_t count) {
  const std::size_t row_bytes = (std::size_t(count) + 7) / 8;
  std::vector<unsigned char> raw(row_bytes + 1, 0);
  uLongf length = compressBound(uLong(raw.size()));
  std::vector<unsigned char> data(length);
  if (compress2(data.data(), &length, raw.data(), uLong(raw.size()), 9) != Z_OK)
    throw std::runtime_error("compress");
  data.resize(length);
  std::vector<unsigned char> header(13, 0);
  put_be32(header, 0, count);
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
  const unsigned long long free_files = geteuid() == 0 ? room.f_ffree : room.f_favail;
  // Twice the free files: others may free some meanwhile.
  if (room.f_files == 0 || 2 * free_files > 2147483647ull)
    GTEST_SKIP() << "the file system counts no files, or has more free than a strip has frames";
  const std::uint32_t count = std::uint32_t(2 * free_files);
  write_strip_of_dots(strip(), count);
  ASSERT_LT(read_file(strip()).size(), std::size_t(64) << 10);
  run_options options;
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
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, c.mount_options) != 0)
      GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
    write_strip_of_dots(strip(), c.count);
    const tool_result result = run_split({"-q", strip(), small + "/f-"});
    const auto left = names_in(small);
    umount2(small.c_str(), MNT_DETACH);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "not enough space for the frames\n");
    EXPECT_NE(result.err.find(c.short_of), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("\"" + small + "\""), std::string::npos) << result.err;
    EXPECT_TRUE(left.empty()) << left.size() << " files left";
  }
}

}  // namespace
