/*
 * Cuts the frames into consecutive groups in one pass: each frame is traced back to the listed
 * path it came from, and a group opens where a new path does not continue the one before. Names
 * are settled only after that pass, because the single-group rule and the numbering of duplicates
 * need the whole list.
 */
#include "strip/animation_groups.h"

#include "strip/side_file.h"

#include <map>
#include <set>
#include <string>

namespace vostrel {

namespace {

std::string last_component(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Trailing slashes are gone by now, so "a/walk/" gives "walk"; a bare "/" is returned whole, not
  // as an empty name.
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

std::string without_extension(std::string name) {
  const std::size_t dot = name.rfind('.');
  // A leading dot starts no extension: ".png" keeps its name.
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  return name;
}

// Which listed path each frame comes from: a new one at every frame that is
// no later frame of the animation before it.
std::vector<std::size_t> listed_path_of_frames(const frame_set& set) {
  std::vector<std::size_t> path_of;
  std::size_t path = 0;
  const animation_source* animation = nullptr;
  for (int k = 0; k < set.count; ++k) {
    const frame_input& frame = set.frames[std::size_t(k)];
    // Frames without an animation never match, so a PNG, a three-frame animation and a PNG give 0,
    // 1, 1, 1, 2.
    const bool same_file = frame.animation != nullptr && frame.animation == animation;
    if (k > 0 && !same_file) ++path;
    animation = frame.animation;
    path_of.push_back(path);
  }
  return path_of;
}

}  // namespace

std::vector<sheet_animation> animation_groups(const frame_files& list, const frame_set& set,
                                              const char* strip_path) {
  const std::vector<std::size_t> path_of = listed_path_of_frames(set);
  std::map<std::size_t, long> folder_at;  // path index → folder number
  for (std::size_t f = 0; f < list.folder_runs.size(); ++f)
    for (std::size_t p = list.folder_runs[f].first; p < list.folder_runs[f].second; ++p)
      folder_at[p] = long(f);
  const std::string strip_name = animation_name(strip_path);
  std::vector<sheet_animation> groups;
  long last_folder = -1;
  bool last_single = false;
  for (int k = 0; k < set.count; ++k) {
    const frame_input& frame = set.frames[std::size_t(k)];
    const std::size_t path = path_of[std::size_t(k)];
    if (k == 0 || path != path_of[std::size_t(k - 1)]) {
      const auto folder = folder_at.find(path);
      const long in_folder = folder == folder_at.end() ? -1 : folder->second;
      const bool animation_file = in_folder < 0 && frame.animation != nullptr;
      const bool single = in_folder < 0 && !animation_file;
      // Frame 0 never continues anything, so a group exists before the count below is raised.
      const bool continues =
          k > 0 && ((in_folder >= 0 && in_folder == last_folder) || (single && last_single));
      if (!continues) {
        std::string name = strip_name;
        if (in_folder >= 0) name = valid_utf8(last_component(list.folders[std::size_t(in_folder)]));
        if (animation_file) name = valid_utf8(without_extension(last_component(frame.path)));
        groups.push_back({name, std::uint32_t(k), 0});
      }
      last_folder = in_folder;
      last_single = single;
    }
    ++groups.back().count;
  }
  if (groups.size() == 1) groups[0].name = strip_name;
  // "#n" where a name is taken, never making the name another animation has.
  std::set<std::string> taken;
  // Every original name is reserved first: of "walk", "walk", "walk#2", the second finds "walk#2"
  // taken and becomes "walk#3".
  for (const sheet_animation& group : groups) taken.insert(group.name);
  std::map<std::string, int> seen;
  for (sheet_animation& group : groups) {
    // A reference, so numbers skipped in the search stay skipped for the next duplicate.
    int& times = seen[group.name];
    if (++times == 1) continue;
    std::string name;
    while (!taken.insert(name = group.name + "#" + std::to_string(times)).second) ++times;
    group.name = name;
  }
  return groups;
}

}  // namespace vostrel
