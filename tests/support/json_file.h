// The JSON files the tools write, read back.
#pragma once

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

namespace fixture {

inline nlohmann::json parse_file(const std::string& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

}  // namespace fixture
