#include "strip/css.h"

#include "strip/side_file.h"

#include <cinttypes>
#include <cstring>

namespace vostrel {

namespace {

std::string hex_escape(unsigned char c) {
  char text[8];
  std::snprintf(text, sizeof text, "\\%x ", unsigned(c));
  return text;
}

bool plain_in_identifier(unsigned char c) {
  return c >= 0x80 || c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

// A CSS string in double quotes.
std::string css_string(const std::string& text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      quoted += hex_escape(c);
    } else {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += char(c);
    }
  }
  return quoted + "\"";
}

// The image's path as a relative URL: what a URL would read as a query, a
// fragment, an escape or a slash percent-encoded, so that a file named
// "walk#1.png" is found; "*" too, which would end the comment naming it;
// and bytes past ASCII, as a browser encodes them, which keeps a name that
// is no UTF-8 the file's.
std::string url_of(const std::string& path) {
  std::string url;
  for (unsigned char c : path) {
    if (c == '%' || c == '#' || c == '?' || c == '\\' || c == '*' || c >= 0x80) {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", unsigned(c));
      url += escaped;
    } else {
      url += char(c);
    }
  }
  return url;
}

// The first line: the image the stylesheet was written for, which tells a
// sheet written before (it carries no tag) from frames at the output.
std::string first_line(const std::string& image_url) {
  return "/* vostrel: " + css_string(url_of(image_url)) + " */\n";
}

std::string position(std::uint64_t x, std::uint64_t y) {
  const auto side = [](std::uint64_t v) { return v == 0 ? std::string("0") : "-" + std::to_string(v) + "px"; };
  return side(x) + " " + side(y);
}

// Whether the animation's frames stand in consecutive cells of one cell row,
// each as long as the others: then steps() goes through them.
bool steps_through(const sheet_description& sheet, const sheet_animation& animation) {
  const std::uint32_t first_cell = sheet.frame_cells[animation.first];
  for (std::uint32_t i = 0; i < animation.count; ++i) {
    const std::uint32_t frame = animation.first + i;
    if (sheet.frame_cells[frame] != first_cell + i) return false;
    if (sheet.durations[frame] != sheet.durations[animation.first]) return false;
  }
  const std::uint32_t last_cell = first_cell + animation.count - 1;
  return first_cell / sheet.grid.columns == last_cell / sheet.grid.columns;
}

void write_keyframes(std::string& text, const sheet_description& sheet,
                     const sheet_animation& animation, std::uint64_t total) {
  const sheet_grid& grid = sheet.grid;
  std::uint64_t at = 0;
  std::string last;
  for (std::uint32_t i = 0; i < animation.count; ++i) {
    const std::uint32_t frame = animation.first + i;
    const std::uint32_t cell = sheet.frame_cells[frame];
    char percent[32];
    std::snprintf(percent, sizeof percent, "%.4f", 100.0 * double(at) / double(total));
    // Trailing zeros say nothing.
    std::string shown = percent;
    shown.erase(shown.find_last_not_of('0') + 1);
    if (shown.back() == '.') shown.pop_back();
    last = position(grid.frame_x(cell), grid.frame_y(cell));
    text += "  " + shown + "% { background-position: " + last + "; }\n";
    at += std::uint64_t(sheet.durations[frame]);
  }
  text += "  100% { background-position: " + last + "; }\n";
}

}  // namespace

std::string css_identifier(const std::string& name) {
  std::string identifier;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool leading_digit =
        c >= '0' && c <= '9' && (i == 0 || (i == 1 && name[0] == '-'));
    if (c == 0) {
      identifier += "\xEF\xBF\xBD";
    } else if (c < 0x20 || c == 0x7F || leading_digit) {
      identifier += hex_escape(c);
    } else if (plain_in_identifier(c) && !(name == "-")) {
      identifier += char(c);
    } else {
      identifier += '\\';
      identifier += char(c);
    }
  }
  return identifier.empty() ? "_" : identifier;
}

void write_css_text(std::FILE* out, const sheet_description& sheet, const std::string& image_url) {
  const sheet_grid& grid = sheet.grid;
  std::string text = first_line(image_url);
  for (const sheet_animation& animation : sheet.animations) {
    if (animation.count == 0) continue;
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < animation.count; ++i)
      total += std::uint64_t(sheet.durations[animation.first + i]);
    if (total == 0) total = 1;
    const std::string name = css_identifier(animation.name);
    const bool stepped = steps_through(sheet, animation);
    text += "." + name + " {\n";
    text += "  width: " + std::to_string(grid.frame_width) + "px;\n";
    text += "  height: " + std::to_string(grid.frame_height) + "px;\n";
    text += "  background-image: url(" + css_string(url_of(image_url)) + ");\n";
    text += "  background-repeat: no-repeat;\n";
    text += "  animation: " + name + " " + std::to_string(total) + "ms " +
            (stepped ? "steps(" + std::to_string(animation.count) + ")" : std::string("step-end")) +
            " infinite;\n}\n";
    text += "@keyframes " + name + " {\n";
    if (stepped) {
      const std::uint32_t cell = sheet.frame_cells[animation.first];
      const std::uint64_t x = grid.frame_x(cell), y = grid.frame_y(cell);
      text += "  from { background-position: " + position(x, y) + "; }\n";
      text += "  to { background-position: " + position(x + animation.count * grid.step_x(), y) +
              "; }\n";
    } else {
      write_keyframes(text, sheet, animation, total);
    }
    text += "}\n";
    std::fwrite(text.data(), 1, text.size(), out);
    text.clear();
  }
  std::fwrite(text.data(), 1, text.size(), out);
}

bool stylesheet_describes(const char* css_path, const char* image) {
  std::FILE* in = std::fopen(css_path, "rb");
  if (in == nullptr) return false;
  const std::string expected = first_line(image_path(image, css_path));
  std::string line(expected.size(), '\0');
  line.resize(std::fread(line.data(), 1, line.size(), in));
  std::fclose(in);
  return line == expected;
}

}  // namespace vostrel
