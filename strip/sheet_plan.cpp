#include "strip/sheet_plan.h"

#include "frames/animation_source.h"
#include "os/messages.h"
#include "strip/side_file.h"
#include "strip/strip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <cstring>
#include <map>
#include <tuple>

namespace vostrel {

namespace {

// A frame file as it is now, with the CRC of its bytes once asked for.
struct file_bytes {
  bool known = false;
  std::uint64_t device = 0, inode = 0, size = 0;
  bool summed = false;
  std::uint32_t crc = 0;
};

file_bytes look_at(const char* path) {
  file_bytes file;
  struct stat status;
  if (stat(path, &status) != 0 || !S_ISREG(status.st_mode)) return file;
  file.known = true;
  file.device = std::uint64_t(status.st_dev);
  file.inode = std::uint64_t(status.st_ino);
  file.size = std::uint64_t(status.st_size);
  return file;
}

// Reads the file at `path` in blocks, handing each to `take`; false where it
// cannot be read whole.
template <class Take>
bool read_blocks(const char* path, std::uint64_t size, const Take& take) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char block[1 << 16];
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got <= 0) break;
    take(block, std::size_t(got));
    done += std::uint64_t(got);
  }
  ::close(fd);
  return done == size;
}

bool sum_bytes(const char* path, file_bytes& file) {
  std::uint32_t crc = std::uint32_t(crc32(0, nullptr, 0));
  if (!read_blocks(path, file.size, [&](const unsigned char* bytes, std::size_t length) {
        crc = std::uint32_t(crc32(crc, bytes, uInt(length)));
      }))
    return false;
  file.crc = crc;
  file.summed = true;
  return true;
}

bool same_bytes(const char* a, const char* b, std::uint64_t size) {
  const int fd = ::open(b, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char other[1 << 16];
  bool same = true;
  const bool read = read_blocks(a, size, [&](const unsigned char* bytes, std::size_t length) {
    if (!same) return;
    std::size_t at = 0;
    while (at < length) {
      const ssize_t got = ::read(fd, other, length - at);
      if (got <= 0 || std::memcmp(other, bytes + at, std::size_t(got)) != 0) {
        same = false;
        return;
      }
      at += std::size_t(got);
    }
  });
  ::close(fd);
  return read && same;
}

// The cell of an animation frame that shows what the frame before showed,
// or of a repeat of one.
// `key` stands for the animation's file: the first source read from it.
bool animation_alike(const frame_set& set, int i, const animation_source* key,
                     std::map<std::pair<const animation_source*, std::uint32_t>, std::uint32_t>& seen,
                     std::uint32_t& cell) {
  const frame_input& frame = set.frames[std::size_t(i)];
  const animation_source* source = frame.animation;
  const std::uint32_t k = frame.animation_frame;
  const auto found = seen.find({key, k});
  if (found != seen.end()) {
    cell = found->second;
    return true;
  }
  // No patch: the canvas as the frame before left it.
  const bool unchanged = k > 0 && source->patches_end[k] == source->patches_end[k - 1];
  if (unchanged) {
    const auto before = seen.find({key, k - 1});
    if (before != seen.end()) {
      seen[{key, k}] = before->second;
      cell = before->second;
      return true;
    }
  }
  return false;
}

// The first source read from the same animation file as `source`, which
// then shows the same frames: an animation given again shares its cells.
const animation_source* first_of_file(
    const animation_source* source, std::map<const animation_source*, const animation_source*>& known,
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::size_t>,
             const animation_source*>& by_file) {
  const auto found = known.find(source);
  if (found != known.end()) return found->second;
  const file_bytes file = look_at(source->path.c_str());
  const animation_source* first = source;
  if (file.known)
    first = by_file.emplace(std::make_tuple(file.device, file.inode, file.size, source->frame_count()),
                            source)
                .first->second;
  known[source] = first;
  return first;
}

}  // namespace

frame_cells cells_of_frames(const frame_set& set, bool alike) {
  frame_cells cells;
  const std::size_t count = std::size_t(set.count);
  cells.cell_of.resize(count);
  std::map<std::pair<const animation_source*, std::uint32_t>, std::uint32_t> animation_cells;
  std::map<const animation_source*, const animation_source*> first_sources;
  std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::size_t>,
           const animation_source*>
      animation_files;
  std::vector<file_bytes> files(alike ? count : 0);
  // The first frame of each file, and of each distinct file by its size and
  // CRC; a file is summed only once another of its size comes, and each one
  // only once, so that many files of one size cost no comparison each.
  std::map<std::pair<std::uint64_t, std::uint64_t>, int> by_file;
  std::map<std::uint64_t, std::vector<int>> unsummed;  // by size
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::vector<int>> by_sum;
  const auto new_cell = [&](int i) {
    cells.cell_of[std::size_t(i)] = std::uint32_t(cells.cell_frames.size());
    cells.cell_frames.push_back(i);
  };
  // The earlier frame of the same bytes as frame i, or -1.
  const auto same_as = [&](int i) {
    file_bytes& file = files[std::size_t(i)];
    const char* path = set.frames[std::size_t(i)].path;
    const auto same_file = by_file.find({file.device, file.inode});
    if (same_file != by_file.end()) return same_file->second;
    const auto waiting = unsummed.find(file.size);
    if (waiting == unsummed.end()) return -1;
    for (int earlier : waiting->second)
      if (sum_bytes(set.frames[std::size_t(earlier)].path, files[std::size_t(earlier)]))
        by_sum[{file.size, files[std::size_t(earlier)].crc}].push_back(earlier);
    waiting->second.clear();
    if (!sum_bytes(path, file)) return -1;
    for (int earlier : by_sum[{file.size, file.crc}])
      if (same_bytes(path, set.frames[std::size_t(earlier)].path, file.size)) return earlier;
    return -1;
  };
  for (int i = 0; i < set.count; ++i) {
    const frame_input& frame = set.frames[std::size_t(i)];
    std::uint32_t cell = 0;
    if (!alike) {
      new_cell(i);
      continue;
    }
    if (frame.animation != nullptr) {
      const animation_source* key = first_of_file(frame.animation, first_sources, animation_files);
      if (animation_alike(set, i, key, animation_cells, cell)) {
        cells.cell_of[std::size_t(i)] = cell;
      } else {
        new_cell(i);
        animation_cells[{key, frame.animation_frame}] = cells.cell_of[std::size_t(i)];
      }
      continue;
    }
    file_bytes& file = files[std::size_t(i)] = look_at(frame.path);
    if (!file.known) {
      new_cell(i);
      continue;
    }
    const int earlier = same_as(i);
    if (earlier >= 0) {
      cells.cell_of[std::size_t(i)] = cells.cell_of[std::size_t(earlier)];
      continue;
    }
    new_cell(i);
    by_file[{file.device, file.inode}] = i;
    if (file.summed)
      by_sum[{file.size, file.crc}].push_back(i);
    else
      unsummed[file.size].push_back(i);
  }
  return cells;
}

bool plan_layout(const strip_request& request, const frame_set& set, const conversion& joined,
                 strip_layout& layout, frame_cells& cells) {
  const png_uint_32 width = set.reference_header.width, height = set.reference_header.height;
  sheet_grid grid;
  std::uint64_t fitting = 0;
  // A layout of one row of every frame is a strip, which keeps every repeat.
  bool fits = plan_sheet_grid(request.sheet, width, height, std::uint32_t(set.count), grid, fitting);
  const bool strip = fits && grid.is_strip();
  cells = cells_of_frames(set, !strip);
  if (!strip)
    fits = plan_sheet_grid(request.sheet, width, height, std::uint32_t(cells.cell_frames.size()),
                           grid, fitting);
  if (!fits) {
    report("%zu frames of %u x %u pixels do not fit within --max-size %llu: %llu of them fit",
           cells.cell_frames.size(), unsigned(width), unsigned(height),
           static_cast<unsigned long long>(request.sheet.max_size),
           static_cast<unsigned long long>(fitting));
    return false;
  }
  if (!strip && request.side_file_path == nullptr && request.css_path == nullptr) {
    report("a sheet of rows carries no format tag: give --json to describe its frames");
    return false;
  }
  layout = plan_strip(joined, grid, cells.cell_frames, cells.cell_of);
  // Frames alike in one row still make a sheet: the tag would count them all.
  layout.sheet_of_cells = !strip;
  if (layout.row_bytes == 0 && !strip) {
    // Rows of cells pass PNG's limit in height as well as in width.
    report("a sheet of %llu x %llu pixels is more than a PNG holds (2147483647 pixels a side)",
           static_cast<unsigned long long>(grid.width()),
           static_cast<unsigned long long>(grid.height()));
    return false;
  }
  if (layout.row_bytes == 0) {
    say_failure(failure_line::strip_too_wide);
    return false;
  }
  return true;
}

sheet_description describe_layout(const strip_request& request, const frame_set& set,
                                  const strip_layout& layout, const frame_cells& cells) {
  sheet_description sheet;
  sheet.grid = layout.grid;
  const bool sheet_layout = layout.sheet();
  std::vector<std::uint32_t> entry_of(std::size_t(set.count) + 1);
  std::vector<std::string> labels;
  for (int i = 0; i < set.count; ++i) {
    const frame_input& frame = set.frames[std::size_t(i)];
    const bool repeat = sheet_layout && i > 0 && frame.animation != nullptr &&
                        set.frames[std::size_t(i - 1)].animation == frame.animation &&
                        set.frames[std::size_t(i - 1)].animation_frame == frame.animation_frame;
    entry_of[std::size_t(i)] = std::uint32_t(labels.size()) - (repeat ? 1 : 0);
    if (repeat) {
      sheet.durations.back() += request.duration;
      continue;
    }
    // An animation's frames by their number in it: "walk.gif#3".
    labels.push_back(frame.path);
    if (frame.animation != nullptr) labels.back() += "#" + std::to_string(frame.animation_frame);
    sheet.frame_cells.push_back(cells.cell_of[std::size_t(i)]);
    sheet.durations.push_back(request.duration);
  }
  entry_of[std::size_t(set.count)] = std::uint32_t(labels.size());
  std::vector<const char*> paths;
  for (const std::string& label : labels) paths.push_back(label.c_str());
  sheet.frame_names = frame_names(paths.data(), int(paths.size()));
  std::vector<sheet_animation> groups = request.animations;
  if (groups.empty()) groups.push_back({animation_name(request.output_path), 0, std::uint32_t(set.count)});
  for (sheet_animation& group : groups) {
    const std::uint32_t first = entry_of[group.first], end = entry_of[group.first + group.count];
    sheet.animations.push_back({group.name, first, end - first});
  }
  return sheet;
}

}  // namespace vostrel
