#include "strip/side_file.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <set>

namespace vostrel {

namespace {

using json = nlohmann::ordered_json;

json rectangle(std::uint64_t x, png_uint_32 w, png_uint_32 h) {
  return {{"x", x}, {"y", 0}, {"w", w}, {"h", h}};
}

std::string file_name_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

}  // namespace

std::string side_file_text(const frame_set& set, const char* strip_path, int duration) {
  const png_uint_32 w = set.reference_header.width, h = set.reference_header.height;
  json frames = json::array();
  std::set<std::string> names;
  for (int i = 0; i < set.count; ++i) {
    std::string name = set.frames[i].path;
    while (!names.insert(name).second) name += "#" + std::to_string(i);
    frames.push_back({{"filename", name},
                      {"frame", rectangle(std::uint64_t{w} * i, w, h)},
                      {"rotated", false},
                      {"trimmed", false},
                      {"spriteSourceSize", rectangle(0, w, h)},
                      {"sourceSize", {{"w", w}, {"h", h}}},
                      {"duration", duration}});
  }
  const json document = {
      {"frames", frames},
      {"meta",
       {{"app", "vostrel"},
        {"version", VOSTREL_VERSION},
        {"image", file_name_of(strip_path)},
        {"size", {{"w", std::uint64_t{w} * set.count}, {"h", h}}},
        {"scale", "1"}}}};
  // Names that are no valid UTF-8 get U+FFFD for their bad bytes.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace vostrel
