// Drives the whole run in-process with the fuzz input as a frame file (a PNG,
// or an APNG or GIF, known by its content): alone, three times over, beside a
// good frame and before one; or as the strip that
// vostrel-split cuts into frames or describes; either with an animated preview. Any crash, leak, sanitizer
// report, or a file left behind in the working folder is a finding.
#include "cli/run.h"
#include "cli/split_run.h"
#include "split/split.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string folder;

const char* const good_frames[] = {"basn2c08.png", "basn3p04.png", "basi0g01.png", "tbrn2c08.png"};

// The first byte of an input: bits 0-1 the join mode, 2-3 the good frame;
// bit 4 makes the rest a strip to split, bit 5 to describe with --info; bit 6
// joins with --convert; bit 7 times the join by the animation's delays: with
// bit 6 as "auto", without it as "--timed 2000". A join writes an animation
// too where bit 3 is set, a split where bit 7 is; a GIF where bit 0 is set.
// A split writes its frames with -O 2 where bit 6 is set, and so does a join
// where bits 2 and 3 are (the good frame it takes is then the fourth).
constexpr unsigned split_bit = 0x10, info_bit = 0x20, convert_bit = 0x40, timing_bit = 0x80;
constexpr unsigned join_animation_bit = 0x08, split_animation_bit = 0x80;
constexpr unsigned split_optimize_bit = 0x40, join_optimize_bits = 0x0C;

// The animation's name in the folder, or empty where the mode asks for none.
std::string animation_name(unsigned mode, unsigned animation_bit) {
  if ((mode & animation_bit) == 0) return "";
  return (mode & 1) != 0 ? "preview.gif" : "preview.png";
}

// Adds --animation to the options.
void add_animation(std::vector<std::string>& args, const std::string& name) {
  if (!name.empty()) args.insert(args.end(), {"--animation", folder + "/" + name});
}

std::vector<std::string> folder_entries() {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.push_back(entry->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

int run_with(std::vector<std::string> args, int (*run)(int, char**)) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return run(int(args.size()), argv.data());
}

[[noreturn]] void finding(int status, std::size_t left) {
  std::fprintf(stderr, "status %d, %zu files in %s\n", status, left, folder.c_str());
  std::abort();
}

// A failed run leaves nothing; a complete one leaves exactly the strip.
void join(unsigned mode, const std::string& frame) {
  const std::string good = std::string(VOSTREL_GOOD_FRAMES) + "/" + good_frames[(mode >> 2) & 3];
  const std::string strip = folder + "/strip.png";
  std::vector<std::string> args{"vostrel"};
  const bool timing = (mode & timing_bit) != 0;
  if (timing && !(mode & convert_bit)) args.push_back("--timed");
  if ((mode & convert_bit) && !timing) args.push_back("--convert");
  const std::string animation = animation_name(mode, join_animation_bit);
  add_animation(args, animation);
  if ((mode & join_optimize_bits) == join_optimize_bits) args.insert(args.end(), {"-O", "2"});
  args.push_back(!timing ? "40" : (mode & convert_bit) ? "auto" : "2000");
  switch (mode & 3) {
    case 0: args.push_back(frame); break;
    case 1: args.insert(args.end(), {frame, frame, frame}); break;
    case 2: args.insert(args.end(), {good, frame}); break;
    default: args.insert(args.end(), {frame, good}); break;
  }
  args.push_back(strip);
  const int status = run_with(args, vostrel::run);
  const std::size_t left = folder_entries().size();
  const std::size_t outputs = animation.empty() ? 1 : 2;
  if ((status != 0 && status != 1) || left != (status == 0 ? 1 + outputs : 1u)) finding(status, left);
  unlink(strip.c_str());
  if (!animation.empty()) unlink((folder + "/" + animation).c_str());
}

// A failed split leaves nothing; a complete one leaves exactly the frames,
// named in order, and no temporary file.
void split(unsigned mode, const std::string& strip, const std::string& strip_name) {
  const std::string prefix = folder + "/frame-";
  const bool info = (mode & info_bit) != 0;
  const std::string animation = info ? "" : animation_name(mode, split_animation_bit);
  std::vector<std::string> args{"vostrel-split", "-q"};
  if (mode & split_optimize_bit) args.insert(args.end(), {"-O", "2"});
  add_animation(args, animation);
  args.insert(args.end(), {strip, prefix});
  const int status = info ? run_with({"vostrel-split", "--info", strip}, vostrel::split_run)
                          : run_with(args, vostrel::split_run);
  std::vector<std::string> left = folder_entries();
  const auto input = std::find(left.begin(), left.end(), strip_name);
  if (input == left.end() || (status != 0 && status != 1)) finding(status, left.size());
  left.erase(input);
  if (status == 0 && !animation.empty()) {
    const auto preview = std::find(left.begin(), left.end(), animation);
    if (preview == left.end()) finding(status, left.size());
    left.erase(preview);
    unlink((folder + "/" + animation).c_str());
  }
  if (info || status == 1) {
    if (!left.empty()) finding(status, left.size());
    return;
  }
  std::vector<std::string> frames;
  for (std::uint32_t i = 0; i < left.size(); ++i)
    frames.push_back(vostrel::frame_path("frame-", i, std::uint32_t(left.size())));
  std::sort(frames.begin(), frames.end());
  if (frames.empty() || left != frames) finding(status, left.size());
  for (const std::string& name : left) unlink((folder + "/" + name).c_str());
}

// An animation stands for as many frames as it likes, on a canvas as large as
// it claims, at no cost in input bytes (and --timed repeats them): past 32 x 32
// a run takes longer than a fuzzing step may, so larger ones are left out.
bool large_animation(const std::uint8_t* data, std::size_t size) {
  const auto u16le = [&](std::size_t at) { return unsigned(data[at]) | unsigned(data[at + 1]) << 8; };
  const auto u32be = [&](std::size_t at) {
    return std::uint32_t(data[at]) << 24 | std::uint32_t(data[at + 1]) << 16 |
           std::uint32_t(data[at + 2]) << 8 | data[at + 3];
  };
  if (size >= 10 && std::memcmp(data, "GIF", 3) == 0) return u16le(6) > 32 || u16le(8) > 32;
  static const char actl[] = "acTL";
  const bool animated = size >= 24 && std::search(data, data + size, actl, actl + 4) != data + size;
  return animated && (u32be(16) > 32 || u32be(20) > 32);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char name[] = "/tmp/vostrel-fuzz-XXXXXX";
  if (mkdtemp(name) == nullptr) std::abort();
  folder = name;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || large_animation(data + 1, size - 1)) return 0;
  const unsigned mode = data[0];
  const std::string name = "input.png", input = folder + "/" + name;
  if (std::FILE* file = std::fopen(input.c_str(), "wb")) {
    std::fwrite(data + 1, 1, size - 1, file);
    std::fclose(file);
  } else {
    std::abort();
  }
  if (mode & (split_bit | info_bit)) split(mode, input, name);
  else join(mode, input);
  return 0;
}
