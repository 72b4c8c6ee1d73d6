/*
 * Turns a sheet description into JSON text, and tells whether a file on disk is such a text for a
 * given image. Frame names are made distinct before writing, since they can serve as keys that the
 * animations refer back to. The writer builds the outer text by hand around small library dumps,
 * and the check finds the meta by that exact spacing, so the two must change together. Both derive
 * the image's path in the same way, which is what makes the stored one comparable.
 */
#include "strip/side_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <strings.h>

namespace vostrel {

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

json rectangle(std::uint64_t x, std::uint64_t y, std::uint32_t w, std::uint32_t h) {
  return {{"x", x}, {"y", y}, {"w", w}, {"h", h}};
}

std::string file_name_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}


// An absolute path as seen from the current folder; others as they stand.
std::string from_current_folder(const char* path) {
  if (path[0] != '/') return path;
  std::error_code error;
  const fs::path here = fs::current_path(error);
  if (error) return path;
  const fs::path relative = fs::path(path).lexically_normal().lexically_relative(here);
  return relative.empty() ? path : relative.generic_string();
}

}  // namespace

// Dumping with the replace handler turns invalid bytes into U+FFFD, and parsing the result takes
// the quotes and escapes off again. Names pass through here first because a plain dump() throws on
// invalid UTF-8.
std::string valid_utf8(const std::string& text) {
  const std::string quoted = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
  return json::parse(quoted).get<std::string>();
}

// The path is worked out from the text of both paths, without resolving symbolic links:
// out/walk.png seen from out/data/walk.json gives ../walk.png. Where no relative path can be
// formed, the bare file name stands in.
std::string image_path(const char* strip_path, const char* side_file_path) {
  std::error_code strip_error, folder_error;
  const fs::path strip = fs::absolute(strip_path, strip_error).lexically_normal();
  const fs::path folder =
      fs::absolute(side_file_path, folder_error).lexically_normal().parent_path();
  const fs::path relative = strip.lexically_relative(folder);
  if (strip_error || folder_error || relative.empty()) return file_name_of(strip_path);
  return relative.generic_string();
}

std::string animation_name(const char* strip_path) {
  std::string name = file_name_of(strip_path);
  const std::size_t length = name.size();
  // The ending is matched in any case, so WALK.PNG gives WALK; the length test keeps the pointer
  // from starting before the name.
  if (length >= 4 && strcasecmp(name.c_str() + length - 4, ".png") == 0) name.resize(length - 4);
  return valid_utf8(name);
}

bool parse_side_file_layout(const char* text, side_file_layout& layout) {
  if (std::strcmp(text, "hash") == 0) {
    layout = side_file_layout::hash;
  } else if (std::strcmp(text, "array") == 0) {
    layout = side_file_layout::array;
  } else if (std::strcmp(text, "aseprite") == 0) {
    layout = side_file_layout::aseprite;
  } else {
    return false;
  }
  return true;
}

// The first pass gathers the distinct paths behind each file name, the second picks the names.
// a/1.png and b/1.png share a file name, so both are named by path; x.png given twice is one path,
// so it keeps its file name and the second becomes x.png#1.
std::vector<std::string> frame_names(const char* const* paths, int count) {
  std::vector<std::string> file_names;
  std::map<std::string, std::set<std::string>> paths_of;  // by file name
  for (int i = 0; i < count; ++i) {
    file_names.push_back(valid_utf8(file_name_of(paths[i])));
    paths_of[file_names.back()].insert(paths[i]);
  }
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (int i = 0; i < count; ++i) {
    const std::set<std::string>& sharing = paths_of[file_names[i]];
    std::string name = file_names[i];
    if (sharing.size() > 1) {
      // Where relative and absolute paths mix, the absolute ones are rewritten from the current
      // folder so that the names read alike.
      const bool all_absolute =
          std::all_of(sharing.begin(), sharing.end(), [](const std::string& p) { return p[0] == '/'; });
      name = valid_utf8(all_absolute ? paths[i] : from_current_folder(paths[i]));
    }
    while (!taken.insert(name).second) name += "#" + std::to_string(i);
    names.push_back(name);
  }
  return names;
}

namespace {

// A value the library dumped at two spaces an indent, placed `depth` levels
// in: every line after its first indented as deep.
void append_at_depth(std::string& out, const std::string& dumped, int depth) {
  // Strings in a dump have their newlines escaped, so a raw newline is a line break of the layout
  // and indenting after it changes no value.
  const std::string indent(std::size_t(2 * depth), ' ');
  for (char c : dumped) {
    out += c;
    if (c == '\n') out += indent;
  }
}

// The rectangle covers the frame's own pixels, inside its extrusion. With 16 x 16 frames, padding
// 2, extrusion 1 and 4 columns, the step is 20, so cell 5 stands at x 21, y 21. The grid must have
// columns, for the cell is divided by them.
json frame_entry(const sheet_grid& grid, std::uint32_t cell, int duration) {
  const std::uint32_t w = grid.frame_width, h = grid.frame_height;
  json frame = json::object();
  frame["frame"] = rectangle(grid.frame_x(cell), grid.frame_y(cell), w, h);
  frame["rotated"] = false;
  frame["trimmed"] = false;
  frame["spriteSourceSize"] = rectangle(0, 0, w, h);
  frame["sourceSize"] = {{"w", w}, {"h", h}};
  frame["duration"] = duration;
  return frame;
}

// The tags sprite editors write: each animation's run of frames.
json frame_tags(const sheet_description& sheet) {
  json tags = json::array();
  for (const sheet_animation& animation : sheet.animations) {
    // The end of a tag is inclusive: first 3 and count 4 give to 6. An empty run has no such end,
    // and at first 0 the unsigned subtraction would wrap.
    if (animation.count == 0) continue;
    tags.push_back({{"name", animation.name},
                    {"from", animation.first},
                    {"to", animation.first + animation.count - 1},
                    {"direction", "forward"}});
  }
  return tags;
}

}  // namespace

// The document is the library's dump at two spaces an indent, written a
// frame at a time: a strip of a million frames (--timed copies) holds no
// document of a million objects nor its whole text, only the names.
void write_side_file_text(std::FILE* out, const sheet_description& sheet, const char* image,
                          const char* side_file_path, side_file_layout layout) {
  const bool keyed = layout != side_file_layout::array;
  const bool by_index = layout == side_file_layout::aseprite;
  const std::size_t count = sheet.frame_names.size();
  std::string text = keyed ? "{\n  \"frames\": {" : "{\n  \"frames\": [";
  // A failed write shows on the stream, which is checked as it is finished.
  const auto pass_on = [&](std::size_t at_least) {
    if (text.size() < at_least) return;
    std::fwrite(text.data(), 1, text.size(), out);
    text.clear();
  };
  // Animations list their frames by this same key, so a reference matches the frame's entry: its
  // index in the aseprite layout, otherwise its name.
  const auto key = [&](std::size_t i) {
    return by_index ? json(std::to_string(i)).dump() : json(sheet.frame_names[i]).dump();
  };
  // The cells and durations must be as long as the names, for one index runs through all three.
  for (std::size_t i = 0; i < count; ++i) {
    text += i == 0 ? "\n    " : ",\n    ";
    json frame = frame_entry(sheet.grid, sheet.frame_cells[i], sheet.durations[i]);
    if (keyed) {
      text += key(i) + ": ";
    } else {
      // The ordered JSON type keeps insertion order, so starting from the file name puts it ahead
      // of the other fields.
      json entry = {{"filename", sheet.frame_names[i]}};
      entry.update(frame);
      frame = std::move(entry);
    }
    append_at_depth(text, frame.dump(2), 2);
    pass_on(std::size_t{1} << 16);
  }
  text += keyed ? "\n  },\n  \"animations\": {" : "\n  ],\n  \"animations\": {";
  for (std::size_t a = 0; a < sheet.animations.size(); ++a) {
    const sheet_animation& animation = sheet.animations[a];
    text += (a == 0 ? "\n    " : ",\n    ") + json(animation.name).dump() + ": [";
    for (std::uint32_t i = 0; i < animation.count; ++i) {
      text += (i == 0 ? "\n      " : ",\n      ") + key(animation.first + i);
      pass_on(std::size_t{1} << 16);
    }
    text += "\n    ]";
  }
  text += "\n  },\n  \"meta\": ";
  const json meta = {{"app", "vostrel"},
                     {"version", VOSTREL_VERSION},
                     {"image", valid_utf8(image_path(image, side_file_path))},
                     {"size", {{"w", sheet.grid.width()}, {"h", sheet.grid.height()}}},
                     {"scale", "1"},
                     {"frameTags", frame_tags(sheet)}};
  append_at_depth(text, meta.dump(2), 1);
  text += "\n}\n";
  // A threshold of zero writes out whatever is left.
  pass_on(0);
}

bool side_file_describes(const char* side_file_path, const char* image) {
  std::FILE* in = std::fopen(side_file_path, "rb");
  if (in == nullptr) return false;
  // The meta, with an animation's tags, fits in the last MiB of the file.
  constexpr long tail = 1L << 20;
  std::string text;
  if (std::fseek(in, 0, SEEK_END) == 0) {
    const long size = std::ftell(in);
    if (size > 0 && std::fseek(in, size > tail ? size - tail : 0, SEEK_SET) == 0) {
      text.resize(std::size_t(size > tail ? tail : size));
      text.resize(std::fread(text.data(), 1, text.size(), in));
    }
  }
  std::fclose(in);
  // Only the outermost closing brace follows a newline directly, as nested ones are indented, so
  // the last match ends the document.
  const std::size_t at = text.rfind("\n  \"meta\": ");
  const std::size_t end = text.rfind("\n}");
  if (at == std::string::npos || end == std::string::npos || end < at) return false;
  // The marker is 11 characters long, so the slice holds the meta's object alone. With exceptions
  // off, malformed text gives a discarded value, which is_object() rejects below.
  const json meta = json::parse(text.begin() + std::ptrdiff_t(at + 11), text.begin() + std::ptrdiff_t(end),
                                nullptr, false);
  // Any value may stand there: only strings are compared, for value() throws at others.
  const auto text_at = [&meta](const char* key) {
    const auto found = meta.find(key);
    return found != meta.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  return meta.is_object() && text_at("app") == "vostrel" &&
         text_at("image") == valid_utf8(image_path(image, side_file_path));
}

}  // namespace vostrel
