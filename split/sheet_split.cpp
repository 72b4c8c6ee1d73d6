#include "split/split.h"

#include "os/messages.h"
#include "os/output_files.h"
#include "os/process.h"
#include "png/png_reading.h"
#include "split/frame_writer.h"
#include "split/row_source.h"
#include "split/sheet_cuts.h"
#include "split/split_job.h"
#include "split/strip_input.h"

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <queue>
#include <string>
#include <vector>

namespace vostrel {

namespace {

std::string folder_of(const std::string& prefix) {
  const std::size_t slash = prefix.rfind('/');
  return slash == std::string::npos ? std::string() : prefix.substr(0, slash + 1);
}

// Refuses frames that the file system of their folder has too few free files
// for, before any is listed: a grid of small cells in a large image may
// count billions. False after the message.
bool files_for(std::uint64_t count, const char* prefix) {
  const std::string folder = folder_of(prefix).empty() ? "." : folder_of(prefix);
  free_room room;
  if (!free_room_in(folder, room) || count <= room.files) return true;
  report("the %llu frames need %llu files; the file system of \"%s\" has %llu free files",
         static_cast<unsigned long long>(count), static_cast<unsigned long long>(count),
         folder.c_str(), room.files);
  say_failure(failure_line::no_space_for_frames);
  return false;
}

// How many cells of `grid` an image of `width` × `height` holds, at most its count.
std::uint64_t cell_count(const cell_grid& grid, std::uint64_t width, std::uint64_t height) {
  const auto along = [&](std::uint64_t side, std::uint64_t cell) -> std::uint64_t {
    const std::uint64_t border = 2 * std::uint64_t{grid.margin};
    return side < border + cell ? 0 : (side - border - cell) / (cell + grid.padding) + 1;
  };
  const std::uint64_t cells = along(width, grid.width) * along(height, grid.height);
  return grid.count == 0 ? cells : std::min(cells, grid.count);
}

// Cells of a grid, or one row of frames. False after the message.
bool cells_of_sheet(const sheet_cutting& how, const strip_input& sheet, const char* prefix,
                    std::vector<frame_cut>& cuts) {
  const image_header& h = sheet.header;
  cell_grid grid;
  if (how.frames != 0) {
    if (h.width % how.frames != 0) {
      report("\"%s\" is %u pixels wide: %llu frames do not divide it into whole frames (give "
             "--cell or --json for a sheet with gaps)",
             sheet.path, unsigned(h.width), static_cast<unsigned long long>(how.frames));
      return false;
    }
    grid.width = std::uint32_t(h.width / how.frames);
    grid.height = h.height;
    grid.count = how.frames;
  } else {
    if (!parse_cell_size(how.cell, grid)) {
      report("--cell \"%s\": give the cell's width and height in pixels, as 64x64", how.cell);
      return false;
    }
    grid.padding = std::uint32_t(how.padding);
    grid.margin = std::uint32_t(how.margin);
    grid.count = how.count;
  }
  if (!files_for(cell_count(grid, h.width, h.height), prefix)) return false;
  cuts = cells_of(grid, h.width, h.height);
  if (!cuts.empty() && (grid.count == 0 || cuts.size() == grid.count)) return true;
  report("\"%s\" (%ux%u) holds %zu cells of %ux%u with padding %u and margin %u%s",
         sheet.path, unsigned(h.width), unsigned(h.height), cuts.size(), unsigned(grid.width),
         unsigned(grid.height), unsigned(grid.padding), unsigned(grid.margin),
         grid.count == 0 ? "" : (", not " + std::to_string(grid.count)).c_str());
  return false;
}

// Where the frames stand. False after the message.
bool cuts_of_sheet(const sheet_cutting& how, const strip_input& sheet, const char* prefix,
                   std::vector<frame_cut>& cuts) {
  if (how.json_path == nullptr) return cells_of_sheet(how, sheet, prefix, cuts);
  if (!read_side_file_cuts(how.json_path, cuts) || !files_for(cuts.size(), prefix)) return false;
  const long outside = first_cut_outside(cuts, sheet.header.width, sheet.header.height);
  if (outside < 0) return true;
  const frame_cut& cut = cuts[std::size_t(outside)];
  report("\"%s\": frame \"%s\" (%llu, %llu, %ux%u) lies outside \"%s\" (%ux%u): nothing written",
         how.json_path, cut.name.c_str(), static_cast<unsigned long long>(cut.x),
         static_cast<unsigned long long>(cut.y), unsigned(cut.width), unsigned(cut.height),
         sheet.path, unsigned(sheet.header.width), unsigned(sheet.header.height));
  return false;
}

// Each frame's file: its side file name where that names a frame file, in
// the prefix's folder; else the prefix and its number. Two frames at one
// path are refused. False after the message.
bool paths_of(const std::vector<frame_cut>& cuts, const char* prefix,
              std::vector<std::string>& paths) {
  const std::string folder = folder_of(prefix);
  const int digits = name_digits(std::uint32_t(cuts.size()));
  std::map<std::string, std::size_t> taken;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    const std::string& name = cuts[i].name;
    paths.push_back(names_a_frame_file(name) ? folder + name
                                             : numbered_path(prefix, std::uint32_t(i), digits, ".png"));
    const auto [at, fresh] = taken.emplace(paths.back(), i);
    if (fresh) continue;
    report("frames %zu and %zu would both go to \"%s\": nothing written", at->second, i,
           paths.back().c_str());
    return false;
  }
  return true;
}

// One frame being written, from the sheet rows [y, y + height).
struct sheet_frame {
  std::uint32_t index = 0;
  const frame_cut* cut = nullptr;
  std::string path;
  row_cut row;
  pending_output output;
  frame_writer writer;
  std::unique_ptr<png_byte[]> scratch;  // a frame row, when its rows are cut bit by bit
};

class sheet_writing {
 public:
  sheet_writing(split_job& job, std::vector<std::unique_ptr<sheet_frame>>& frames)
      : job_(job), frames_(frames) {}

  // Reads the sheet's rows once, in order, each to the frames it holds.
  // False after the message.
  bool run() {
    const strip_input& sheet = job_.strip;
    for (std::uint32_t i = 0; i < frames_.size(); ++i) {
      order_.push_back(i);
      lowest_end_ = std::max(lowest_end_, frames_[i]->cut->y + frames_[i]->cut->height);
    }
    std::stable_sort(order_.begin(), order_.end(), [this](std::uint32_t a, std::uint32_t b) {
      return frames_[a]->cut->y < frames_[b]->cut->y;
    });
    // An interlaced sheet's rows only exist once it is decoded whole; so
    // much of a side file's frames overlapping that their writers would not
    // fit cannot be written together.
    if (sheet.header.interlace_type != PNG_INTERLACE_NONE || most_in_flight() > frames_at_once)
      return run_whole();
    const png_uint_32 height = sheet.header.height;
    const std::size_t stride = sheet.row_bytes;
    const png_uint_32 batch = rows_per_batch(stride, height);
    std::unique_ptr<png_byte[]> rows(new (std::nothrow) png_byte[stride * batch]);
    if (!rows) {
      say_failure(failure_line::malloc_failed);
      return false;
    }
    for (png_uint_32 y = 0; y < height; y += batch) {
      const png_uint_32 count = std::min(batch, height - y);
      if (!read_strip_rows(job_.strip, rows.get(), stride, count)) return false;
      for (png_uint_32 k = 0; k < count; ++k)
        if (!give_row(y + k, rows.get() + std::size_t{k} * stride)) return false;
    }
    if (!read_split_trailer(job_)) return false;
    // The frames that reach furthest down: the last of them takes the trailer.
    std::sort(open_.begin(), open_.end(),
              [](const sheet_frame* a, const sheet_frame* b) { return a->index < b->index; });
    for (sheet_frame* frame : open_)
      if (!end(*frame, frame == open_.back() ? job_.trailer : none_)) return false;
    return true;
  }

 private:
  // Frames in flight at once while the rows are read in order: their writers
  // hold deflate's state each.
  static constexpr std::size_t frames_at_once = 256;

  std::size_t most_in_flight() const {
    std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> ends;
    std::size_t most = 0;
    for (std::uint32_t i : order_) {
      const frame_cut& cut = *frames_[i]->cut;
      while (!ends.empty() && ends.top() <= cut.y) ends.pop();
      ends.push(cut.y + cut.height);
      most = std::max(most, ends.size());
    }
    return most;
  }

  // The sheet decoded whole, its frames written one after the other.
  bool run_whole() {
    std::unique_ptr<png_byte[]> image;
    if (!decode_strip_whole(job_.strip, image) || !read_split_trailer(job_)) return false;
    const sheet_frame* trailed = nullptr;
    for (const auto& frame : frames_)
      if (frame->cut->y + frame->cut->height == lowest_end_) trailed = frame.get();
    const std::size_t stride = job_.strip.row_bytes;
    for (const auto& frame : frames_) {
      const frame_cut& cut = *frame->cut;
      if (!start(*frame) ||
          !write_frame_rows(frame->writer, frame->output, image.get() + cut.y * stride, stride,
                            cut.height, frame->row, frame->scratch.get()) ||
          !end(*frame, frame.get() == trailed ? job_.trailer : none_))
        return false;
    }
    return true;
  }

  bool start(sheet_frame& frame) {
    const png_uint_32 channels = png_get_channels(job_.strip.first.reader, job_.strip.first.info);
    const std::uint64_t pixel_bits = std::uint64_t(job_.strip.header.bit_depth) * channels;
    frame.row.bit_offset = frame.cut->x * pixel_bits;
    frame.row.row_bits = frame.cut->width * pixel_bits;
    frame.row.packed = frame.row.bit_offset % 8 != 0 || frame.row.row_bits % 8 != 0;
    if (frame.row.packed) {
      frame.scratch.reset(new (std::nothrow) png_byte[(frame.row.row_bits + 7) / 8]);
      if (!frame.scratch) {
        say_failure(failure_line::malloc_failed);
        return false;
      }
    }
    progress("writing file %u, \"%s\"\n", unsigned(frame.index), frame.path.c_str());
    const bool first = started_++ == 0;
    return frame.output.open(frame.path.c_str()) &&
           create_frame_writer(frame.writer, job_.strip.memory) &&
           write_frame_header(frame.writer, frame.output, job_.strip, frame.cut->width,
                              frame.cut->height, job_.header_texts, first);
  }

  bool end(sheet_frame& frame, const trailer_content& trailer) {
    if (!write_frame_end(frame.writer, frame.output, trailer)) return false;
    frame.writer.release();
    frame.scratch.reset();
    return frame.output.finish(false);
  }

  // Sheet row `y` to the frames it holds: those that start on it are started
  // first; those that end on it are ended, but for those that reach furthest
  // down, which wait for the trailer.
  bool give_row(png_uint_32 y, png_const_bytep row) {
    for (; next_ < order_.size() && frames_[order_[next_]]->cut->y == y; ++next_) {
      sheet_frame& frame = *frames_[order_[next_]];
      if (!start(frame)) return false;
      open_.push_back(&frame);
    }
    const bool lowest = y + 1 == lowest_end_;
    std::size_t kept = 0;
    for (sheet_frame* frame : open_) {
      if (!write_frame_rows(frame->writer, frame->output, row, job_.strip.row_bytes, 1, frame->row,
                            frame->scratch.get()))
        return false;
      if (!lowest && frame->cut->y + frame->cut->height == y + 1) {
        if (!end(*frame, none_)) return false;
      } else {
        open_[kept++] = frame;
      }
    }
    open_.resize(kept);
    return true;
  }

  split_job& job_;
  std::vector<std::unique_ptr<sheet_frame>>& frames_;
  std::vector<std::uint32_t> order_;  // by their first row
  std::size_t next_ = 0;              // in order_: the next frame to start
  std::vector<sheet_frame*> open_;
  std::uint64_t lowest_end_ = 0;
  const trailer_content none_;  // the row after the lowest frame's last
  std::uint32_t started_ = 0;
};

}  // namespace

bool split_sheet(const split_request& request) {
  progress("opening file \"%s\"\n", request.strip_path);
  split_job job;
  job.prefix = request.output_prefix;
  job.level = request.optimize;
  std::vector<frame_cut> cuts;
  std::vector<std::string> paths;
  if (!open_sheet(job.strip, request.strip_path) ||
      !cuts_of_sheet(request.sheet, job.strip, job.prefix, cuts) ||
      !paths_of(cuts, job.prefix, paths))
    return false;
  const std::uint32_t count = std::uint32_t(cuts.size());
  if (!request.force &&
      !frame_paths_free(count, [&paths](std::uint32_t i) { return paths[i]; }))
    return false;
  // A finished frame's file may stay open until all are placed.
  raise_open_file_limit(long(count) + descriptors_beside_inputs);
  take_header_texts(job);
  std::vector<std::unique_ptr<sheet_frame>> frames;
  for (std::uint32_t i = 0; i < count; ++i) {
    frames.emplace_back(new (std::nothrow) sheet_frame);
    if (!frames.back()) {
      say_failure(failure_line::malloc_failed);
      return false;
    }
    frames.back()->index = i;
    frames.back()->cut = &cuts[i];
    frames.back()->path = std::move(paths[i]);
  }
  if (!sheet_writing(job, frames).run()) return false;
  std::vector<pending_output*> outputs;
  for (const auto& frame : frames) outputs.push_back(&frame->output);
  return place_outputs(outputs.data(), outputs.size(), false);
}

}  // namespace vostrel
