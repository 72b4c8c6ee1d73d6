#include "strip/dependency_file.h"

#include <cstring>
#include <set>

namespace vostrel {

namespace {

// Whether make and ninja both read the escaped name back as it is. Ninja's
// reader ends a name at a control character or at one of '"`&;|*?<>^ and
// keeps a backslash before anything but a space, "#" or ":"; make reads "="
// as a variable's value, and halves backslashes before "#" and ":".
bool writable(const std::string& name) {
  if (name.empty() || name.back() == '\\' || name.back() == ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || std::strchr("'\"`&;|*?<>^=", c) != nullptr) return false;
    if (c == '\\' && std::strchr("#:$", name[i + 1]) != nullptr) return false;
  }
  return true;
}

// `name` as make and ninja read it back.
std::string escaped(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == ' ') {
      // 2N + 1 backslashes before a space are N and the space.
      for (std::size_t k = i; k > 0 && name[k - 1] == '\\'; --k) out += '\\';
      out += '\\';
    } else if (c == '$') {
      out += '$';
    } else if (c == '#' || c == ':') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

}  // namespace

bool dependency_file_text(const std::vector<std::string>& outputs,
                          const std::vector<std::string>& inputs, std::string& text,
                          std::string& unwritable) {
  // The outputs, then each input once, in the order given.
  std::vector<const std::string*> names;
  for (const std::string& output : outputs) names.push_back(&output);
  const std::size_t output_count = names.size();
  std::set<std::string> seen;
  for (const std::string& input : inputs)
    if (seen.insert(input).second) names.push_back(&input);
  for (const std::string* name : names) {
    if (writable(*name)) continue;
    unwritable = *name;
    return false;
  }
  text.clear();
  for (std::size_t i = 0; i < output_count; ++i)
    text += (i == 0 ? "" : " ") + escaped(*names[i]);
  text += ":";
  for (std::size_t i = output_count; i < names.size(); ++i)
    text += " \\\n " + escaped(*names[i]);
  text += "\n";
  for (std::size_t i = output_count; i < names.size(); ++i)
    text += "\n" + escaped(*names[i]) + ":\n";
  return true;
}

}  // namespace vostrel
