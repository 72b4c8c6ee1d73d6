// Drives the whole run in-process with the fuzz input as a frame file: alone,
// three times over, beside a good frame and before one. Any crash, leak,
// sanitizer report, or a file left behind in the working folder is a finding.
#include "cli/run.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string folder;

const char* const good_frames[] = {"basn2c08.png", "basn3p04.png", "basi0g01.png", "tbrn2c08.png"};

std::vector<std::string> folder_entries() {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.push_back(entry->d_name);
    closedir(dir);
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char name[] = "/tmp/vostrel-fuzz-XXXXXX";
  if (mkdtemp(name) == nullptr) std::abort();
  folder = name;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0] & 3;
  const std::string good = std::string(VOSTREL_GOOD_FRAMES) + "/" + good_frames[(data[0] >> 2) & 3];
  const std::string frame = folder + "/frame.png", strip = folder + "/strip.png";
  if (std::FILE* file = std::fopen(frame.c_str(), "wb")) {
    std::fwrite(data + 1, 1, size - 1, file);
    std::fclose(file);
  } else {
    std::abort();
  }

  std::vector<std::string> args{"vostrel", "40"};
  switch (mode) {
    case 0: args.push_back(frame); break;
    case 1: args.insert(args.end(), {frame, frame, frame}); break;
    case 2: args.insert(args.end(), {good, frame}); break;
    default: args.insert(args.end(), {frame, good}); break;
  }
  args.push_back(strip);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const int status = vostrel::run(int(args.size()), argv.data());

  // A failed run leaves nothing; a complete one leaves exactly the strip.
  const std::vector<std::string> left = folder_entries();
  const std::size_t expected = status == 0 ? 2 : 1;
  if ((status != 0 && status != 1) || left.size() != expected) {
    std::fprintf(stderr, "status %d, %zu files in %s\n", status, left.size(), folder.c_str());
    std::abort();
  }
  unlink(strip.c_str());
  return 0;
}
