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
bool animation_alike(const frame_set& set, int i,
                     std::map<std::pair<const animation_source*, std::uint32_t>, std::uint32_t>& seen,
                     std::uint32_t& cell) {
  const frame_input& frame = set.frames[std::size_t(i)];
  const animation_source* source = frame.animation;
  const std::uint32_t k = frame.animation_frame;
  const auto found = seen.find({source, k});
  if (found != seen.end()) {
    cell = found->second;
    return true;
  }
  // No patch: the canvas as the frame before left it.
  const bool unchanged = k > 0 && source->patches_end[k] == source->patches_end[k - 1];
  if (unchanged) {
    const auto before = seen.find({source, k - 1});
    if (before != seen.end()) {
      seen[{source, k}] = before->second;
      cell = before->second;
      return true;
    }
  }
  return false;
}

}  // namespace

frame_cells cells_of_frames(const frame_set& set, bool alike) {
  frame_cells cells;
  const std::size_t count = std::size_t(set.count);
  cells.cell_of.resize(count);
  std::map<std::pair<const animation_source*, std::uint32_t>, std::uint32_t> animation_cells;
  std::vector<file_bytes> files(alike ? count : 0);
  std::map<std::uint64_t, std::vector<int>> by_size;  // the first frame of each distinct file
  const auto new_cell = [&](int i) {
    cells.cell_of[std::size_t(i)] = std::uint32_t(cells.cell_frames.size());
    cells.cell_frames.push_back(i);
  };
  for (int i = 0; i < set.count; ++i) {
    const frame_input& frame = set.frames[std::size_t(i)];
    std::uint32_t cell = 0;
    if (!alike) {
      new_cell(i);
      continue;
    }
    if (frame.animation != nullptr) {
      if (animation_alike(set, i, animation_cells, cell)) {
        cells.cell_of[std::size_t(i)] = cell;
      } else {
        new_cell(i);
        animation_cells[{frame.animation, frame.animation_frame}] = cells.cell_of[std::size_t(i)];
      }
      continue;
    }
    file_bytes& file = files[std::size_t(i)] = look_at(frame.path);
    bool found = false;
    if (file.known) {
      for (int earlier : by_size[file.size]) {
        file_bytes& other = files[std::size_t(earlier)];
        const bool same_file = other.device == file.device && other.inode == file.inode;
        found = same_file ||
                ((other.summed || sum_bytes(set.frames[std::size_t(earlier)].path, other)) &&
                 (file.summed || sum_bytes(frame.path, file)) && other.crc == file.crc &&
                 same_bytes(frame.path, set.frames[std::size_t(earlier)].path, file.size));
        if (found) {
          cells.cell_of[std::size_t(i)] = cells.cell_of[std::size_t(earlier)];
          break;
        }
      }
    }
    if (found) continue;
    new_cell(i);
    if (file.known) by_size[file.size].push_back(i);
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
