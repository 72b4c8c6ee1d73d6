// The process around a run: closed or broken standard descriptors, signals,
// limits, other users, links and odd outputs, frames that are streams, and
// frames built to exhaust memory. Each run either makes a complete strip or
// fails with its message and the system's reason, leaving nothing behind.
#include "support/png_fixture.h"
#include "support/run_checks.h"
#include "support/run_tool.h"
#include "support/strip_checks.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

using namespace fixture;

namespace {

class robust_run : public scratch_test {
 protected:
  std::string strip() const { return path("strip.png"); }
  std::string frame(const std::string& name, const image& picture, const png_options& options = {}) {
    write_png(path(name), picture, options);
    return path(name);
  }
  tool_result join(const std::vector<std::string>& frames, const run_options& options = {}) {
    return run_tool(strip_command("40", frames, strip()), options);
  }
  // A frame that makes libpng warn once its trailer is read: a second time
  // stamp after the image data ("tIME: duplicate").
  std::string warning_frame(const std::string& name, const image& picture) {
    png_options options;
    options.trailer = [](png_structp png, png_infop info) {
      png_time time{2020, 1, 2, 3, 4, 5};
      png_set_tIME(png, info, &time);
    };
    write_png(path(name), picture, options);
    auto chunks = read_chunks(path(name));
    chunks.insert(chunks.end() - 1, chunks_of_type(chunks, "tIME").at(0));
    write_file(path(name), assemble_png(chunks));
    return path(name);
  }
};

TEST_F(robust_run, closed_standard_descriptors_never_become_the_strips_file) {
  // Else the frame takes the lowest closed descriptor and the strip the next,
  // 2, where libpng's warning goes.
  const image picture = pattern(6, 4, 8, PNG_COLOR_TYPE_RGB, 1);
  const std::string warn = warning_frame("warn.png", picture);
  for (const std::vector<int>& closed :
       {std::vector<int>{0, 2}, std::vector<int>{1, 2}, std::vector<int>{0, 1, 2}}) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    unlink(strip().c_str());
    run_options options;
    options.closed_descriptors = closed;
    const tool_result result = join({warn}, options);
    EXPECT_EQ(result.signal_number, 0);
    EXPECT_EQ(result.status, 0);
    ASSERT_TRUE(well_formed_png(strip()));
    EXPECT_TRUE(frames_side_by_side(decode_png(strip()), {picture}));
    EXPECT_EQ(listing(), (std::vector<std::string>{"strip.png", "warn.png"}));
  }
}

TEST_F(robust_run, standard_output_or_error_into_a_pipe_nobody_reads_does_not_stop_the_strip) {
  // Standard output is flushed at the exit, standard error at each warning.
  const image a = pattern(6, 4, 8, PNG_COLOR_TYPE_RGB, 1), b = pattern(6, 4, 8, PNG_COLOR_TYPE_RGB, 2);
  const std::vector<std::string> frames{warning_frame("a.png", a), warning_frame("b.png", b)};
  for (int fd : {1, 2}) {
    SCOPED_TRACE("descriptor " + std::to_string(fd));
    unlink(strip().c_str());
    run_options options;
    options.broken_pipe_descriptors = {fd};
    const tool_result result = join(frames, options);
    EXPECT_EQ(result.signal_number, 0);
    EXPECT_EQ(result.status, 0);
    ASSERT_TRUE(well_formed_png(strip()));
    EXPECT_TRUE(frames_side_by_side(decode_png(strip()), {a, b}));
    EXPECT_EQ(listing(), (std::vector<std::string>{"a.png", "b.png", "strip.png"}));
  }
}

TEST_F(robust_run, the_strip_reaches_the_disk_before_its_name_and_the_name_after) {
#ifndef VOSTREL_SYNC_LOG_LIBRARY
  GTEST_SKIP() << "no preloaded log library in sanitizer builds";
#else
  // The log holds resolved paths: name the strip through the folder's real path.
  char* real = realpath(folder_.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string folder = real;
  std::free(real);
  const std::string a = frame("a.png", pattern(6, 4, 8, PNG_COLOR_TYPE_RGB, 1));
  // Written without a name, and where the file system makes none, under a temporary name.
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    unlink(path("sync.log").c_str());
    run_options options;
    options.environment = {{"LD_PRELOAD", VOSTREL_SYNC_LOG_LIBRARY},
                           {"VOSTREL_SYNC_LOG", path("sync.log")}};
    if (named) options.environment.push_back({"VOSTREL_NO_UNNAMED", "1"});
    const tool_result result = run_tool({"40", a, folder + "/strip.png"}, options);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(frames_side_by_side(decode_png(strip()), {decode_png(a)}));

    std::vector<std::string> log;
    const auto logged = read_file(path("sync.log"));
    std::istringstream lines(std::string(logged.begin(), logged.end()));
    for (std::string line; std::getline(lines, line);) log.push_back(line);
    auto find = [&](const std::string& line, std::size_t from) {
      for (std::size_t i = from; i < log.size(); ++i)
        if (log[i] == line) return i;
      return log.size();
    };
    std::size_t renamed = log.size();
    std::string temporary;
    for (std::size_t i = 0; i < log.size() && renamed == log.size(); ++i) {
      const std::string prefix = "rename " + folder + "/.strip.png.";
      const std::string suffix = " " + folder + "/strip.png";
      if (log[i].rfind(prefix, 0) == 0 && log[i].size() > suffix.size() &&
          log[i].compare(log[i].size() - suffix.size(), suffix.size(), suffix) == 0) {
        renamed = i;
        temporary = log[i].substr(7, log[i].size() - suffix.size() - 7);
      }
    }
    ASSERT_LT(renamed, log.size()) << ::testing::PrintToString(log);
    // A file written without a name is synced as "FOLDER/#INODE (deleted)".
    std::size_t synced = find("fsync " + temporary, 0);
    for (std::size_t i = 0; i < log.size() && synced == log.size() && !named; ++i)
      if (log[i].rfind("fsync " + folder + "/#", 0) == 0) synced = i;
    EXPECT_LT(synced, renamed) << ::testing::PrintToString(log);
    if (!named) {
      EXPECT_EQ(find("fsync " + temporary, 0), log.size()) << "synced under its name";
    }
    EXPECT_LT(find("fsync " + folder, renamed + 1), log.size()) << ::testing::PrintToString(log);
  }
#endif
}

TEST_F(robust_run, where_the_file_system_makes_no_unnamed_files_outputs_are_named_from_the_start) {
#ifndef VOSTREL_SYNC_LOG_LIBRARY
  GTEST_SKIP() << "no preloaded library in sanitizer builds";
#else
  const image noise = pattern(512, 512, 8, PNG_COLOR_TYPE_RGB_ALPHA, 1);
  const std::vector<std::string> frames(24, frame("noise.png", noise));
  std::vector<std::string> args{"-q", "--json", path("s.json")};
  for (const std::string& arg : strip_command("40", frames, strip())) args.push_back(arg);
  ASSERT_EQ(run_tool(args).status, 0);
  const auto unnamed_strip = read_file(strip()), unnamed_side = read_file(path("s.json"));
  run_options named;
  named.environment = {{"LD_PRELOAD", VOSTREL_SYNC_LOG_LIBRARY}, {"VOSTREL_NO_UNNAMED", "1"}};
  const tool_result result = run_tool(args, named);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(read_file(strip()), unnamed_strip);
  EXPECT_EQ(read_file(path("s.json")), unnamed_side);
  // An ending signal still removes them.
  write_file(strip(), bytes("the old strip"));
  const auto before = listing();
  const int pid = spawn_tool(args, named);
  EXPECT_TRUE(await_name_starting(".strip.png.")) << "the strip's temporary file never appeared";
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_tool(pid).signal_number, SIGTERM);
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(read_file(strip()), bytes("the old strip"));
#endif
}

TEST_F(robust_run, signals_ignored_at_start_stay_ignored_while_the_strip_is_written) {
  // Noise does not compress: the strip takes a moment to write.
  const image noise = pattern(512, 512, 8, PNG_COLOR_TYPE_RGB_ALPHA, 1);
  png_options fast;
  fast.header_section = [](png_structp png, png_infop) { png_set_compression_level(png, 1); };
  const std::vector<std::string> frames(6, frame("noise.png", noise, fast));
  run_options options;
  options.ignored_signals = {SIGHUP, SIGINT};
  const int pid = spawn_tool(strip_command("40", frames, strip()), options);
  EXPECT_TRUE(await_output_file(pid, ".strip.png.")) << "the strip's file never appeared";
  kill(pid, SIGHUP);
  kill(pid, SIGINT);
  const tool_result result = wait_tool(pid);
  EXPECT_EQ(result.signal_number, 0);
  ASSERT_EQ(result.status, 0);
  EXPECT_TRUE(frames_side_by_side(decode_png(strip()), std::vector<image>(6, noise)));
}

TEST_F(robust_run, a_failed_write_or_read_gives_the_systems_reason_and_leaves_nothing) {
  const std::string noise = frame("noise.png", pattern(256, 256, 8, PNG_COLOR_TYPE_RGB_ALPHA, 1));
  const std::string folder = path("d");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  struct {
    std::vector<std::string> frames;
    std::string output;
    long file_size_limit;
    std::string last_line;
    std::string reason;
  } cases[] = {
      // SIGXFSZ is ignored: the write fails like any other.
      {{noise, noise}, strip(), 64 << 10, "libpng write error", "File too large"},
      // A device is written in place.
      {{noise}, "/dev/full", 0, "libpng write error", "No space left on device"},
      // A folder stands for its PNG files, and there are none.
      {{noise, folder}, strip(), 0, "", "folder \"" + folder + "\" holds no PNG file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_line + " " + c.reason);
    const auto before = listing();
    run_options options;
    options.file_size_limit = c.file_size_limit;
    const tool_result result = run_tool(strip_command("40", c.frames, c.output), options);
    EXPECT_EQ(result.signal_number, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(last_line(result.out), c.last_line) << result.out;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    EXPECT_EQ(listing(), before);
  }
}

TEST_F(robust_run, more_frames_than_the_hard_open_file_limit_are_joined) {
  // Small frames are decoded when loaded and their files closed at once.
  std::vector<image> pictures;
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    pictures.push_back(pattern(16, 16, 8, PNG_COLOR_TYPE_RGB_ALPHA, i));
    names.push_back(frame("f" + std::to_string(i) + ".png", pictures.back()));
  }
  std::vector<image> expected;
  std::vector<std::string> frames;
  for (int i = 0; i < 300; ++i) {
    expected.push_back(pictures[i % 3]);
    frames.push_back(names[i % 3]);
  }
  run_options options;
  options.open_file_hard_limit = 64;
  const tool_result result = join(frames, options);
  ASSERT_EQ(result.status, 0) << last_line(result.out) << result.err;
  EXPECT_TRUE(frames_side_by_side(decode_png(strip()), expected));
}

TEST_F(robust_run, each_distinct_libpng_warning_is_printed_once_in_a_run) {
  // Every frame's text fails its checksum, and every frame after the first
  // brings a second time stamp.
  const image picture = pattern(6, 4, 8, PNG_COLOR_TYPE_RGB, 1);
  const std::string warn = warning_frame("warn.png", picture);
  auto chunks = read_chunks(warn);
  chunks.insert(chunks.begin() + 1, {"tEXt", text_payload("Title", "damaged")});
  auto data = assemble_png(chunks);
  data[chunk_offsets(data).at(1) + 8 + 5] ^= 1;
  write_file(warn, data);
  const tool_result result = join({warn, warn, warn, warn}, {});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "libpng warning: tEXt: CRC error\nlibpng warning: tIME: duplicate\n");
  EXPECT_TRUE(frames_side_by_side(decode_png(strip()), {picture, picture, picture, picture}));
  // Warnings are notes on what may be lost: kept under -q, not under -qq.
  for (const char* quiet : {"-q", "-qq"}) {
    SCOPED_TRACE(quiet);
    std::vector<std::string> args{quiet};
    for (auto& arg : strip_command("40", {warn, warn}, strip())) args.push_back(arg);
    const tool_result quieter = run_tool(args);
    ASSERT_EQ(quieter.status, 0) << quieter.out << quieter.err;
    EXPECT_EQ(quieter.err, std::string(quiet) == "-q"
                               ? "libpng warning: tEXt: CRC error\nlibpng warning: tIME: duplicate\n"
                               : "");
  }
}

TEST_F(robust_run, more_large_frames_than_the_hard_open_file_limit_are_joined) {
  // Noise of 72 KB a frame: each is read from its file as the rows are joined.
  std::vector<image> pictures;
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    pictures.push_back(pattern(150, 160, 8, PNG_COLOR_TYPE_RGB, i));
    names.push_back(frame("f" + std::to_string(i) + ".png", pictures.back()));
    ASSERT_GT(read_file(names.back()).size(), std::size_t{64 << 10});
  }
  // With --convert, one interlaced frame of 16 bits makes every other one converted.
  image deep = pictures[0];
  deep.bit_depth = 16;
  for (auto& sample : deep.samples) sample = std::uint16_t(sample * 257);
  png_options interlaced;
  interlaced.interlace_type = PNG_INTERLACE_ADAM7;
  const std::string deep_name = frame("deep.png", deep, interlaced);
  std::vector<std::string> frames, mixed;
  for (int i = 0; i < 100; ++i) {
    frames.push_back(names[i % 3]);
    mixed.push_back(i == 57 ? deep_name : names[i % 3]);
  }

  run_options limited;
  limited.open_file_hard_limit = 64;
  std::vector<std::string> args{"--convert"};
  for (auto& arg : strip_command("40", mixed, strip())) args.push_back(arg);
  const tool_result converted = run_tool(args, limited);
  ASSERT_EQ(converted.status, 0) << last_line(converted.out) << converted.err;
  // Every sample in its place, at 16 bits.
  const image deep_strip = decode_png(strip());
  ASSERT_EQ(deep_strip.width, 150u * 100);
  ASSERT_EQ(deep_strip.bit_depth, 16);
  for (png_uint_32 y = 0; y < deep_strip.height; ++y)
    for (png_uint_32 x = 0; x < deep_strip.width; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(deep_strip.sample(x, y, c),
                  pictures[x / 150 == 57 ? 0 : x / 150 % 3].sample(x % 150, y, c) * 257)
            << "pixel " << x << "," << y;

  // As stored, the same strip as without the limit.
  ASSERT_EQ(join(frames).status, 0);
  const auto unlimited = read_file(strip());
  const tool_result result = join(frames, limited);
  ASSERT_EQ(result.status, 0) << last_line(result.out) << result.err;
  EXPECT_EQ(read_file(strip()), unlimited);
  // Interlaced frames are decoded whole before the strip is written, then
  // each reads its trailer in turn.
  std::vector<std::string> interlaced_frames;
  for (int i = 0; i < 3; ++i)
    interlaced_frames.push_back(frame("i" + std::to_string(i) + ".png", pictures[i], interlaced));
  std::vector<std::string> all_interlaced;
  for (int i = 0; i < 100; ++i) all_interlaced.push_back(interlaced_frames[i % 3]);
  const tool_result deinterlaced = join(all_interlaced, limited);
  ASSERT_EQ(deinterlaced.status, 0) << last_line(deinterlaced.out) << deinterlaced.err;
  EXPECT_EQ(read_file(strip()), unlimited);
  const image joined = decode_png(strip());
  for (png_uint_32 y = 0; y < joined.height; ++y)
    for (png_uint_32 x = 0; x < joined.width; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(joined.sample(x, y, c), pictures[x / 150 % 3].sample(x % 150, y, c))
            << "pixel " << x << "," << y;
}

// Links, long names, modes, owners.

TEST_F(robust_run, a_link_at_the_output_path_is_followed_as_fopen_follows_it) {
  const std::string a = frame("a.png", pattern(6, 4, 8, PNG_COLOR_TYPE_RGB, 1));
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);

  // A dangling link stays a link; its target comes into being with the strip.
  ASSERT_EQ(symlink("sub/target.png", path("dangling.png").c_str()), 0);
  const tool_result result = run_tool({"40", a, path("dangling.png")});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  struct stat status;
  ASSERT_EQ(lstat(path("dangling.png").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_TRUE(frames_side_by_side(decode_png(path("sub/target.png")), {decode_png(a)}));
  EXPECT_EQ(listing(), (std::vector<std::string>{"a.png", "dangling.png", "sub"}));

  // A loop fails as fopen would, and nothing is created.
  ASSERT_EQ(symlink("loop-b.png", path("loop-a.png").c_str()), 0);
  ASSERT_EQ(symlink("loop-a.png", path("loop-b.png").c_str()), 0);
  const auto before = listing();
  const tool_result loop = run_tool({"40", a, path("loop-a.png")});
  EXPECT_EQ(loop.status, 1);
  EXPECT_EQ(last_line(loop.out), "fopen() failed");
  EXPECT_NE(loop.err.find("Too many levels of symbolic links"), std::string::npos) << loop.err;
  EXPECT_EQ(listing(), before);
  ASSERT_EQ(lstat(path("loop-a.png").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
}

TEST_F(robust_run, an_output_name_of_250_bytes_is_created_and_replaced) {
  // ".NAME.XXXXXX" would pass the 255 bytes a name may have.
  const std::string a = frame("a.png", pattern(6, 4, 8, PNG_COLOR_TYPE_RGB, 1));
  const std::string b = frame("b.png", pattern(6, 4, 8, PNG_COLOR_TYPE_RGB, 2));
  const std::string name = std::string(246, 'n') + ".png";
  for (const std::string& source : {a, b}) {
    SCOPED_TRACE(source);
    const tool_result result = run_tool({"40", source, path(name)});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(frames_side_by_side(decode_png(path(name)), {decode_png(source)}));
    EXPECT_EQ(listing(), (std::vector<std::string>{"a.png", "b.png", name}));
  }
}

TEST_F(robust_run, a_replaced_file_keeps_its_permission_bits_but_no_set_id_or_sticky_bit) {
  // The owner may set these on its own file: no root needed.
  const std::string a = frame("a.png", pattern(6, 4, 8, PNG_COLOR_TYPE_RGB, 1));
  for (mode_t mode : {04755, 02755, 06750, 01644}) {
    SCOPED_TRACE(::testing::Message() << std::oct << mode);
    write_file(strip(), bytes("old"));
    ASSERT_EQ(chmod(strip().c_str(), mode), 0);
    struct stat status;
    ASSERT_EQ(stat(strip().c_str(), &status), 0);
    ASSERT_EQ(status.st_mode & 07777, mode) << "the set-id bits did not stick";
    ASSERT_EQ(run_tool({"40", a, strip()}).status, 0);
    ASSERT_EQ(stat(strip().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, mode & 0777);
    EXPECT_TRUE(frames_side_by_side(decode_png(strip()), {decode_png(a)}));
  }
}

TEST_F(robust_run, a_file_replaced_by_root_keeps_its_owner_and_group) {
  uid_t uid;
  gid_t gid;
  if (geteuid() != 0 || !nobody_ids(uid, gid))
    GTEST_SKIP() << "only root may hand the new file to the old one's owner (user nobody)";
  const std::string a = frame("a.png", pattern(6, 4, 8, PNG_COLOR_TYPE_RGB, 1));
  write_file(strip(), bytes("old"));
  ASSERT_EQ(chown(strip().c_str(), uid, gid), 0);
  ASSERT_EQ(chmod(strip().c_str(), 0640), 0);
  ASSERT_EQ(run_tool({"40", a, strip()}).status, 0);
  struct stat status;
  ASSERT_EQ(stat(strip().c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, uid);
  EXPECT_EQ(status.st_gid, gid);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_TRUE(frames_side_by_side(decode_png(strip()), {decode_png(a)}));
}

TEST_F(robust_run, an_output_the_user_may_not_write_is_refused_and_kept) {
  // Root may write anything: then the run is nobody's, in nobody's folder,
  // whose rename would otherwise replace the file.
  run_options options;
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (geteuid() == 0) {
    if (!can_run_as_nobody()) GTEST_SKIP() << "root, and " << cannot_run_as_nobody();
    nobody_ids(uid, gid);
    options.as_nobody = true;
    ASSERT_EQ(chown(folder_.c_str(), uid, gid), 0);
  }
  const std::string a = frame("a.png", pattern(6, 4, 8, PNG_COLOR_TYPE_RGB, 1));
  write_file(strip(), bytes("read only"));
  ASSERT_EQ(chown(strip().c_str(), uid, gid), 0);
  ASSERT_EQ(chmod(strip().c_str(), 0444), 0);
  const auto before = listing();
  const tool_result result = run_tool({"40", a, strip()}, options);
  ASSERT_NE(result.status, 127) << "the run could not start as nobody";
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(last_line(result.out), "fopen() failed");
  EXPECT_NE(result.err.find("Permission denied"), std::string::npos) << result.err;
  EXPECT_EQ(read_file(strip()), bytes("read only"));
  EXPECT_EQ(listing(), before);
}

// Several outputs: the strip and its side file are both placed, or neither.

// Root runs the tool as nobody in a folder of nobody's, beside a folder that is
// sticky and open to all, as /tmp is. False (with the test skipped) otherwise.
bool sticky_setup(const std::string& folder, const std::string& shared, run_options& options) {
  uid_t uid;
  gid_t gid;
  if (!can_run_as_nobody()) return false;
  nobody_ids(uid, gid);
  options.as_nobody = true;
  return chown(folder.c_str(), uid, gid) == 0 && mkdir(shared.c_str(), 0777) == 0 &&
         chmod(shared.c_str(), 01777) == 0;
}

TEST_F(robust_run, a_side_file_the_sticky_bit_keeps_from_the_user_leaves_the_strip_as_it_was) {
  run_options options;
  const std::string shared = path("shared");
  if (!sticky_setup(folder_, shared, options))
    GTEST_SKIP() << "needs root and user nobody: root's file in a sticky folder, nobody's run ("
                 << cannot_run_as_nobody() << ")";
  const std::string a = frame("a.png", pattern(6, 4, 8, PNG_COLOR_TYPE_RGB, 1));
  const std::string strip_path = shared + "/strip.png", side = shared + "/strip.json";
  uid_t uid;
  gid_t gid;
  nobody_ids(uid, gid);
  write_file(strip_path, bytes("nobody's old strip"));
  ASSERT_EQ(chown(strip_path.c_str(), uid, gid), 0);
  // Anyone may write it, but only its owner (root) may replace it there.
  write_file(side, bytes("root's old side file"));
  ASSERT_EQ(chmod(side.c_str(), 0666), 0);
  const tool_result result = run_tool({"--json", side, "40", a, strip_path}, options);
  ASSERT_NE(result.status, 127) << "the run could not start as nobody";
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(last_line(result.out), "fopen() failed");
  EXPECT_NE(result.err.find("\"" + side + "\": Operation not permitted"), std::string::npos)
      << result.err;
  EXPECT_EQ(read_file(strip_path), bytes("nobody's old strip"));
  EXPECT_EQ(read_file(side), bytes("root's old side file"));
  EXPECT_EQ(names_in(shared), (std::vector<std::string>{"strip.json", "strip.png"}));
}

TEST_F(robust_run, a_rename_that_fails_after_the_strips_puts_the_old_strip_back) {
#ifndef VOSTREL_SYNC_LOG_LIBRARY
  GTEST_SKIP() << "no preloaded library to fail a rename in sanitizer builds";
#else
  const std::string a = frame("a.png", pattern(6, 4, 8, PNG_COLOR_TYPE_RGB, 1));
  const std::string side = path("strip.json");
  for (bool old_strip : {true, false}) {
    SCOPED_TRACE(old_strip ? "an old strip" : "no strip before");
    unlink(strip().c_str());
    if (old_strip) write_file(strip(), bytes("the old strip"));
    write_file(side, bytes("the old side file"));
    const auto before = listing();
    run_options options;
    options.environment = {{"LD_PRELOAD", VOSTREL_SYNC_LOG_LIBRARY}, {"VOSTREL_FAIL_RENAME", side}};
    const tool_result result = run_tool({"--json", side, "40", a, strip()}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(last_line(result.out), "rename() failed");
    EXPECT_NE(result.err.find("Input/output error"), std::string::npos) << result.err;
    EXPECT_EQ(listing(), before);
    if (old_strip) {
      EXPECT_EQ(read_file(strip()), bytes("the old strip"));
    }
    EXPECT_EQ(read_file(side), bytes("the old side file"));
  }
#endif
}

TEST_F(robust_run, a_signal_sent_twice_at_once_as_timeout_sends_it_still_leaves_nothing) {
  // The run, then its process group: the second signal comes while the first
  // is being handled.
  const image noise = pattern(512, 512, 8, PNG_COLOR_TYPE_RGB_ALPHA, 1);
  const std::vector<std::string> frames(24, frame("noise.png", noise));
  write_file(strip(), bytes("the old strip"));
  run_options options;
  options.own_process_group = true;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (auto& name : listing())
      if (name.rfind(".strip.png.", 0) == 0) unlink(path(name).c_str());
    const auto before = listing();
    const int pid = spawn_tool(strip_command("40", frames, strip()), options);
    EXPECT_TRUE(await_output_file(pid, ".strip.png.")) << "the strip's file never appeared";
    kill(pid, SIGTERM);
    kill(-pid, SIGTERM);
    const tool_result result = wait_tool(pid);
    EXPECT_EQ(result.signal_number, SIGTERM);
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(read_file(strip()), bytes("the old strip"));
  }
}

TEST_F(robust_run, a_run_killed_while_it_writes_leaves_no_file) {
  // SIGKILL cannot be caught: only files without a name until they are placed
  // leave nothing behind.
  const image noise = pattern(512, 512, 8, PNG_COLOR_TYPE_RGB_ALPHA, 1);
  const std::vector<std::string> frames(24, frame("noise.png", noise));
  write_file(strip(), bytes("the old strip"));
  const auto before = listing();
  std::vector<std::string> args{"--json", path("s.json")};
  for (const std::string& arg : strip_command("40", frames, strip())) args.push_back(arg);
  const int pid = spawn_tool(args);
  EXPECT_TRUE(await_output_file(pid, ".strip.png.")) << "the strip's file never appeared";
  kill(pid, SIGKILL);
  EXPECT_EQ(wait_tool(pid).signal_number, SIGKILL);
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(read_file(strip()), bytes("the old strip"));
}

// Frames that are streams: read whole first, then checked like a file of that size.

std::vector<unsigned char> big_endian(std::uint32_t value) {
  return {png_byte(value >> 24), png_byte(value >> 16), png_byte(value >> 8), png_byte(value)};
}

TEST_F(robust_run, a_stream_frame_is_checked_against_the_bytes_that_arrived) {
  write_png(path("tiny.png"), pattern(1, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, 1));
  const auto tiny = read_chunks(path("tiny.png"));

  // 100 bytes: the image header, then a text chunk claiming 2 GB.
  auto long_chunk = assemble_png({tiny.at(0)});
  for (auto byte : big_endian(0x7ffffff0)) long_chunk.push_back(byte);
  for (char c : std::string("tEXt")) long_chunk.push_back(png_byte(c));
  long_chunk.resize(100, 'x');

  // A million pixels square, interlaced, with the image data of one pixel.
  auto lying = tiny;
  auto& header = lying.at(0).data;
  put_be32(header, 0, 1000000);
  put_be32(header, 4, 1000000);
  header[12] = PNG_INTERLACE_ADAM7;

  struct {
    const char* name;
    std::vector<unsigned char> data;
    const char* reason;
  } cases[] = {
      {"long chunk", long_chunk, "chunk is longer than the file"},
      {"lying header", assemble_png(lying), "image data is too short for the image size"},
  };
  const std::string good = path("tiny.png");
  for (const auto& c : cases)
    for (const std::vector<std::string>& frames :
         {std::vector<std::string>{"/dev/stdin"}, std::vector<std::string>{good, "/dev/stdin"}}) {
      SCOPED_TRACE(std::string(c.name) + ", frame " + std::to_string(frames.size() - 1));
      const auto before = listing();
      run_options options;
      options.stdin_data = c.data;
      options.address_space_limit = 1L << 30;
      const tool_result result = join(frames, options);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(last_line(result.out), "libpng read error") << result.out;
      EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
#ifndef VOSTREL_SANITIZED
      EXPECT_LT(result.peak_memory_kb, 64 * 1024);
#endif
      EXPECT_EQ(listing(), before);
    }
}

TEST_F(robust_run, a_good_frame_through_standard_input_makes_the_strip_its_file_makes) {
  png_options options;
  options.header_section = [](png_structp png, png_infop info) {
    png_set_gAMA_fixed(png, info, 45455);
    add_text(png, info, "Title", "streamed");
  };
  options.trailer = [](png_structp png, png_infop info) {
    add_text(png, info, "Comment", "after the image");
  };
  const std::string a = frame("a.png", pattern(40, 30, 8, PNG_COLOR_TYPE_RGB, 1), options);
  ASSERT_EQ(join({a, a}).status, 0);
  const auto from_file = read_file(strip());
  unlink(strip().c_str());
  run_options streamed;
  streamed.stdin_data = read_file(a);
  const tool_result result = join({a, "/dev/stdin"}, streamed);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(read_file(strip()), from_file);
}

TEST_F(robust_run, a_stream_frame_larger_than_memory_gives_malloc_failed) {
#ifdef VOSTREL_SANITIZED
  GTEST_SKIP() << "sanitizer builds run without the limit on address space";
#else
  // A named pipe, fed until the run closes it or 1 GiB have gone in: the run
  // reads a stream whole, and memory for it ends first.
  const std::string fifo = path("frame.png");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto before = listing();
  void (*previous)(int) = signal(SIGPIPE, SIG_IGN);
  std::thread feeder([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    std::vector<unsigned char> block(1 << 20);
    const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::copy(std::begin(signature), std::end(signature), block.begin());
    for (int i = 0; i < 1024 && write(fd, block.data(), block.size()) > 0; ++i)
      std::fill(block.begin(), block.begin() + 8, 0);
    close(fd);
  });
  run_options limited;
  limited.address_space_limit = 256L << 20;
  const tool_result result = join({fifo}, limited);
  feeder.join();
  signal(SIGPIPE, previous);
  EXPECT_EQ(result.signal_number, 0);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(last_line(result.out), "malloc() failed") << result.out;
  EXPECT_NE(result.err.find("\"" + fifo + "\": Cannot allocate memory"), std::string::npos)
      << result.err;
  EXPECT_EQ(listing(), before);
#endif
}

TEST_F(robust_run, compressed_text_bombs_are_held_within_the_runs_chunk_memory) {
  // 30 entries of 7.9 MB each, a few hundred KB in the file: each within
  // libpng's limit on one chunk, together far past what a run may hold.
  const image picture = pattern(8, 8, 8, PNG_COLOR_TYPE_RGB, 1);
  write_png(path("bomb.png"), picture);
  auto chunks = read_chunks(path("bomb.png"));
  const std::string text(7900000, 'a');
  std::vector<unsigned char> packed(compressBound(uLong(text.size())));
  uLongf packed_size = uLongf(packed.size());
  ASSERT_EQ(compress2(packed.data(), &packed_size,
                      reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()), 9),
            Z_OK);
  packed.resize(packed_size);
  for (int i = 0; i < 30; ++i) {
    auto payload = bytes("Bomb " + std::to_string(i));
    payload.push_back(0);  // end of keyword
    payload.push_back(0);  // deflate
    payload.insert(payload.end(), packed.begin(), packed.end());
    chunks.insert(chunks.begin() + 1, chunk{"zTXt", payload});
  }
  write_file(path("bomb.png"), assemble_png(chunks));
  ASSERT_LT(read_file(path("bomb.png")).size(), std::size_t(400) << 10);

  const tool_result result = join({path("bomb.png")});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.err.find("libpng warning"), std::string::npos) << result.err;
#ifndef VOSTREL_SANITIZED
  EXPECT_LT(result.peak_memory_kb, 160 * 1024);
#endif
  EXPECT_TRUE(frames_side_by_side(decode_png(strip()), {picture}));
  // What reaches the strip arrives whole.
  const auto texts = header_texts(strip());
  EXPECT_LT(texts.size(), 30u);
  for (const auto& entry : texts) {
    if (entry.key == "format") continue;
    EXPECT_EQ(entry.text, text) << entry.key;
  }
}

TEST_F(robust_run, an_interlaced_frames_row_buffers_are_not_chunk_memory) {
  // Each reader of a wide interlaced frame keeps rows of 64 KiB; hundreds of
  // them would pass the run's chunk memory if they were counted there.
  // A gradient, not noise: the strip is quick to compress.
  image picture = pattern(4096, 2, 16, PNG_COLOR_TYPE_RGB_ALPHA, 1);
  for (std::size_t i = 0; i < picture.samples.size(); ++i) picture.samples[i] = std::uint16_t(i / 4 * 16);
  png_options interlaced;
  interlaced.interlace_type = PNG_INTERLACE_ADAM7;
  const std::string wide = frame("wide.png", picture, interlaced);
  run_options options;
  options.open_file_soft_limit = 1024;
  const int count = 600;
  const tool_result result = join(std::vector<std::string>(count, wide), options);
  ASSERT_EQ(result.status, 0) << result.out.substr(result.out.size() - 100) << result.err;
  // Row by row: every frame's samples in their place.
  const image joined = decode_png(strip());
  ASSERT_EQ(joined.width, picture.width * count);
  const std::size_t row = std::size_t(picture.width) * 4;
  for (png_uint_32 y = 0; y < picture.height; ++y)
    for (int f = 0; f < count; ++f)
      ASSERT_TRUE(std::equal(picture.samples.begin() + y * row, picture.samples.begin() + (y + 1) * row,
                             joined.samples.begin() + (std::size_t(y) * count + f) * row))
          << "frame " << f << " row " << y;
}

TEST_F(robust_run, a_run_that_fits_the_address_space_on_one_thread_fits_on_many) {
  // Each thread took an arena of 64 MiB of address space and a stack of 8:
  // under such a limit, -j 8 ran out where -j 1 did not.
  std::vector<image> pictures;
  for (int i = 0; i < 16; ++i) pictures.push_back(pattern(512, 512, 8, PNG_COLOR_TYPE_RGB_ALPHA, i));
  const std::vector<std::string> frames = write_frames(folder_, pictures);
  // Below some limit, malloc makes no more arenas and the threads share the
  // ones made; this one lets it make most of them.
  run_options limited;
  limited.address_space_limit = 400L << 20;
  same_bytes_as_the_first_run strips, split_frames;
  for (const char* threads : {"1", "8", "16"}) {
    SCOPED_TRACE(std::string("-j ") + threads);
    std::vector<std::string> args{"-q", "-j", threads};
    for (const std::string& arg : strip_command("40", frames, strip())) args.push_back(arg);
    const tool_result joined = run_tool(args, limited);
    ASSERT_EQ(joined.status, 0) << joined.out << joined.err;
    strips.expect({strip()});
    const tool_result split = run_split({"-q", "-j", threads, strip(), path("p-")}, limited);
    ASSERT_EQ(split.status, 0) << split.out << split.err;
    const std::vector<std::string> parts = split_frame_paths(path("p-"), 16);
    split_frames.expect(parts);
    for (const std::string& part : parts) unlink(part.c_str());
  }
  EXPECT_TRUE(frames_side_by_side(decode_png(strip()), pictures));
}

TEST_F(robust_run, outputs_named_through_a_descriptor_of_a_pipe_are_written_into_it) {
  // Such a path leads through a link whose text names no file ("pipe:[N]"),
  // where no temporary file can stand beside it.
  const std::string a = frame("a.png", pattern(40, 30, 8, PNG_COLOR_TYPE_RGB, 1));
  const std::string b = frame("b.png", pattern(40, 30, 8, PNG_COLOR_TYPE_RGB, 2));
  ASSERT_EQ(run_tool({"-q", "--json", path("s.json"), "40", a, b, strip()}).status, 0);
  const auto strip_bytes = read_file(strip());
  const auto side_bytes = read_file(path("s.json"));
  unlink(strip().c_str());
  run_options piped;
  piped.standard_output_pipe = true;
  for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
    SCOPED_TRACE(name);
    const tool_result result = run_tool({"-o", name, "40", a, b}, piped);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(std::vector<unsigned char>(result.out.begin(), result.out.end()), strip_bytes);
    // The progress lines go beside it, to standard error.
    EXPECT_NE(result.err.find("opening file 1, \"" + b + "\"\n"), std::string::npos) << result.err;
    const tool_result side = run_tool({"-q", "--json", name, "40", a, b, strip()}, piped);
    EXPECT_EQ(side.status, 0) << side.err;
    // The strip is named from the side file's folder.
    std::string side_text(side_bytes.begin(), side_bytes.end());
    const std::string image = std::filesystem::path(strip()).lexically_relative(
        std::filesystem::path(name).parent_path());
    side_text.replace(side_text.find("\"strip.png\""), std::strlen("\"strip.png\""),
                      "\"" + image + "\"");
    EXPECT_EQ(side.out, side_text);
    EXPECT_EQ(read_file(strip()), strip_bytes);
    EXPECT_EQ(listing(), (std::vector<std::string>{"a.png", "b.png", "s.json", "strip.png"}));
    unlink(strip().c_str());
  }
}

TEST_F(robust_run, standard_output_sent_to_the_output_file_keeps_the_progress_lines_apart) {
  // `vostrel -o /dev/stdout ... > strip.png`: the strip replaces the file
  // standard output leads to, so the lines written there would be lost.
  const std::string a = frame("a.png", pattern(40, 30, 8, PNG_COLOR_TYPE_RGB, 1));
  write_file(strip(), bytes("what stood there"));
  run_options redirected;
  redirected.standard_output_file = strip();
  const tool_result result = run_tool({"-o", "/dev/stdout", "40", a}, redirected);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(frames_side_by_side(decode_png(strip()), {decode_png(a)}));
  EXPECT_NE(result.err.find("opening file 0, \"" + a + "\"\n"), std::string::npos) << result.err;
}

}  // namespace
