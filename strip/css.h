// A stylesheet for web pages: a class an animation, the sheet as its
// background, stepped through the frames' positions by @keyframes.
#pragma once

#include "strip/sheet_description.h"

#include <cstdio>
#include <string>

namespace vostrel {

// The name as a CSS identifier: what is no letter, digit, "-", "_" or
// non-ASCII escaped, and a leading digit as its code point.
std::string css_identifier(const std::string& name);

// Writes the stylesheet's text for `sheet`, whose image the stylesheet finds
// at `image_url` (relative to the stylesheet's folder).
void write_css_text(std::FILE* out, const sheet_description& sheet, const std::string& image_url);

// Whether the stylesheet at `css_path` is one vostrel wrote for the image at
// `image`: its first line names that image.
bool stylesheet_describes(const char* css_path, const char* image);

}  // namespace vostrel
