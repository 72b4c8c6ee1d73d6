// Checks of a run's output and of the file it left.
#pragma once

#include "support/png_fixture.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace fixture
