// Checks of a run's output and of the file it left.
#pragma once

#include "support/png_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace fixture {

// The last line of `out`, without its newline.
inline std::string last_line(const std::string& out) {
  if (out.empty()) return "";
  const std::size_t end = out.back() == '\n' ? out.size() - 1 : out.size();
  const std::size_t newline = end == 0 ? std::string::npos : out.rfind('\n', end - 1);
  const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
  return out.substr(start, end - start);
}

// The file is a PNG and nothing else: chunk after chunk, each with a correct
// CRC, up to an IEND that ends the file.
inline ::testing::AssertionResult well_formed_png(const std::string& path) {
  const auto data = read_file(path);
  const auto chunks = read_chunks(path);
  if (chunks.empty() || chunks.back().type != "IEND")
    return ::testing::AssertionFailure() << path << " does not end with IEND";
  if (assemble_png(chunks) != data)
    return ::testing::AssertionFailure() << path << " holds other bytes than its chunks";
  return ::testing::AssertionSuccess();
}

// The digits of vostrel-split's frame numbers: those of the last one, at
// least two.
inline int name_digits(int count) {
  return std::max<int>(2, int(std::to_string(count - 1).size()));
}

inline std::string numbered(const std::string& prefix, int index, int digits) {
  const std::string number = std::to_string(index);
  return prefix + std::string(std::size_t(std::max(0, digits - int(number.size()))), '0') +
         number + ".png";
}

// The paths of the `count` frames a split writes at `prefix`.
inline std::vector<std::string> split_frame_paths(const std::string& prefix, int count) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) paths.push_back(numbered(prefix, i, name_digits(count)));
  return paths;
}

// Runs that must write the same bytes whatever their number of threads: the
// files of the first run are kept, and those of each later run, file by file,
// must be the same bytes.
class same_bytes_as_the_first_run {
 public:
  void expect(const std::vector<std::string>& files) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::vector<unsigned char> bytes = read_file(files[i]);
      if (first_.size() <= i) first_.push_back(bytes);
      EXPECT_TRUE(bytes == first_[i]) << files[i] << " differs from the first run's";
    }
  }

 private:
  std::vector<std::vector<unsigned char>> first_;
};

}  // namespace fixture
