/*
 * Turns a side file's JSON or a cell grid into a list of frame rectangles in sheet pixels, and
 * checks such lists and names. A side file is parsed whole, then each entry goes through one check
 * that either fills a rectangle or gives the reason for refusing it, and the first refusal ends
 * the reading. Rectangles from a side file are not held against the image here: the caller does
 * that with the separate bounds check, while grid cells are only made where they fit.
 */
#include "split/sheet_cuts.h"

#include "os/messages.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <strings.h>

namespace vostrel {

namespace {

// Ordered: a hash layout's frames are cut in the file's order.
using json = nlohmann::ordered_json;

// A whole number of at least `least` that fits `limit`, or false.
bool whole_number(const json& value, std::uint64_t least, std::uint64_t limit, std::uint64_t& out) {
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    out = std::uint64_t(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    // The range is tested before the cast, since converting a double that does not fit the integer
    // is undefined; the negated form also turns away NaN. So 64.0 is taken as 64, and 64.5 is
    // refused because it casts to 64.
    const double d = value.get<double>();
    if (!(d >= 0 && d <= double(limit)) || d != double(std::uint64_t(d))) return false;
    out = std::uint64_t(d);
  } else {
    return false;
  }
  return out >= least && out <= limit;
}

constexpr std::uint64_t largest_side = 0x7FFFFFFF;  // PNG's

// Why a frame entry cannot be cut, or null; its rectangle in `cut`.
const char* rectangle_of(const json& entry, frame_cut& cut) {
  if (!entry.is_object() || !entry.contains("frame") || !entry["frame"].is_object())
    return "has no rectangle (\"frame\")";
  // The entry is const, and nlohmann's const operator[] must not be given a missing key, so each
  // key is looked for before it is read.
  const json& frame = entry["frame"];
  std::uint64_t x, y, w, h;
  for (const char* key : {"x", "y", "w", "h"})
    if (!frame.contains(key)) return "has no whole rectangle (\"frame\" with x, y, w and h)";
  if (!whole_number(frame["x"], 0, largest_side, x) || !whole_number(frame["y"], 0, largest_side, y) ||
      !whole_number(frame["w"], 1, largest_side, w) || !whole_number(frame["h"], 1, largest_side, h))
    return "has no whole rectangle (\"frame\" with x, y, w and h)";
  if (entry.contains("rotated") && entry["rotated"] != false)
    return "is rotated: frames are cut as they stand";
  if (entry.contains("trimmed") && entry["trimmed"] != false)
    return "is trimmed: its full size is not in the sheet";
  // A source size that differs from the rectangle counts as trimming even without the flag. One
  // that lacks w or h is passed over.
  if (entry.contains("sourceSize") && entry["sourceSize"].is_object()) {
    const json& size = entry["sourceSize"];
    std::uint64_t sw, sh;
    if (size.contains("w") && size.contains("h") &&
        (!whole_number(size["w"], 0, largest_side, sw) || !whole_number(size["h"], 0, largest_side, sh) ||
         sw != w || sh != h))
      return "is trimmed: its full size is not in the sheet";
  }
  cut.x = x;
  cut.y = y;
  cut.width = std::uint32_t(w);
  cut.height = std::uint32_t(h);
  return nullptr;
}

bool refuse(const char* path, const std::string& why) {
  report("\"%s\": %s", path, why.c_str());
  return false;
}

bool take_frame(const char* path, const std::string& name, const json& entry,
                std::vector<frame_cut>& cuts) {
  frame_cut cut;
  if (const char* why = rectangle_of(entry, cut)) return refuse(path, "frame \"" + name + "\" " + why);
  cut.name = name;
  cuts.push_back(std::move(cut));
  return true;
}

}  // namespace

bool read_side_file_cuts(const char* path, std::vector<frame_cut>& cuts) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    report_os_error("cannot open", path);
    return false;
  }
  json document = json::parse(in, nullptr, false);
  if (document.is_discarded()) return refuse(path, "no JSON side file: it does not parse as JSON");
  if (!document.is_object() || !document.contains("frames"))
    return refuse(path, "no JSON side file: it holds no \"frames\"");
  const json& frames = document["frames"];
  // Cleared only once the document holds "frames"; a refusal further on leaves the frames taken so
  // far in the list.
  cuts.clear();
  if (frames.is_object()) {
    for (const auto& [name, entry] : frames.items())
      if (!take_frame(path, name, entry, cuts)) return false;
  } else if (frames.is_array()) {
    for (const json& entry : frames) {
      // An entry without a string "filename" goes by its index: every entry before it added one
      // cut, so the list's size is that index.
      const bool named = entry.is_object() && entry.contains("filename") && entry["filename"].is_string();
      if (!take_frame(path, named ? entry["filename"].get<std::string>() : std::to_string(cuts.size()),
                      entry, cuts))
        return false;
    }
  } else {
    return refuse(path, "no JSON side file: its \"frames\" are neither an object nor an array");
  }
  if (cuts.empty()) return refuse(path, "the side file lists no frame");
  return true;
}

bool parse_cell_size(const char* text, cell_grid& grid) {
  const auto side = [](const char*& at, std::uint32_t& value) {
    // strtoull would skip spaces and accept a sign, so the first character must be a digit.
    if (*at < '0' || *at > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(at, &end, 10);
    if (errno != 0 || number == 0 || number > largest_side) return false;
    value = std::uint32_t(number);
    at = end;
    return true;
  };
  const char* at = text;
  if (!side(at, grid.width) || (*at != 'x' && *at != 'X')) return false;
  ++at;
  return side(at, grid.height) && *at == '\0';
}

std::vector<frame_cut> cells_of(const cell_grid& grid, std::uint64_t image_width,
                                std::uint64_t image_height) {
  std::vector<frame_cut> cuts;
  const std::uint64_t step_x = std::uint64_t{grid.width} + grid.padding;
  const std::uint64_t step_y = std::uint64_t{grid.height} + grid.padding;
  // The far margin must fit too. With width 10, padding 2, margin 1 and an image 36 wide, cells
  // start at 1, 13 and 25, the last ending at 35 with one pixel left for the margin.
  for (std::uint64_t y = grid.margin; y + grid.height + grid.margin <= image_height; y += step_y) {
    for (std::uint64_t x = grid.margin; x + grid.width + grid.margin <= image_width; x += step_x) {
      if (grid.count != 0 && cuts.size() == grid.count) return cuts;
      frame_cut cut;
      cut.x = x;
      cut.y = y;
      cut.width = grid.width;
      cut.height = grid.height;
      cuts.push_back(cut);
    }
  }
  return cuts;
}

long first_cut_outside(const std::vector<frame_cut>& cuts, std::uint64_t image_width,
                       std::uint64_t image_height) {
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    const frame_cut& cut = cuts[i];
    // The sums are 64-bit, so a large offset plus a width cannot wrap round and seem to lie
    // inside.
    if (cut.x + cut.width > image_width || cut.y + cut.height > image_height) return long(i);
  }
  return -1;
}

bool names_a_frame_file(const std::string& name) {
  if (name.size() <= 4 || name.size() > 255 || name[0] == '.') return false;
  // Read as unsigned, so that UTF-8 bytes from 0x80 up are not negative and mistaken for control
  // bytes.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/') return false;
  return strcasecmp(name.c_str() + name.size() - 4, ".png") == 0;
}

}  // namespace vostrel
