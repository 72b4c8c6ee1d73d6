#include "frames/animation_source.h"

#include "animation/apng_read.h"
#include "animation/gif_read.h"
#include "os/messages.h"
#include "png/pixel_survey.h"
#include "png/row_bits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <numeric>
#include <set>

namespace vostrel {

source_kind sniff_source(png_source& source) {
  // A stream is read once, by the PNG reader: looking at its start would eat it.
  if (!source.regular()) return source_kind::png;
  // One look sees the start of most files; chunk headers past it are read one by one.
  unsigned char start[4096];
  const std::size_t size = std::size_t(std::min<std::uint64_t>(source.size(), sizeof start));
  if (!source.peek(0, start, size)) return source_kind::png;
  const auto read_at = [&](std::uint64_t offset, unsigned char* bytes) {
    if (offset + 8 <= size) {
      std::memcpy(bytes, start + offset, 8);
      return true;
    }
    return size == sizeof start && source.peek(offset, bytes, 8);
  };
  if (has_gif_signature(start, size)) return source_kind::gif;
  if (has_animation_control(read_at)) return source_kind::apng;
  return source_kind::png;
}

source_kind sniff_source(const char* path) {
  // Opening a named pipe would let its writer start too soon.
  struct stat status;
  if (stat(path, &status) != 0 || !S_ISREG(status.st_mode)) return source_kind::png;
  png_source source;
  return source.open_any(path, true) ? sniff_source(source) : source_kind::png;
}

namespace {

// Frame 0 whole, the empty canvas around it too.
void survey_frame(pixel_survey& survey, const canvas& frame) {
  survey.add_row(frame.pixels.data(), std::size_t{frame.width} * frame.height);
}

// A later frame: only where it changed, row by row and left to right, so
// that colours are met in the order a survey of the whole frame meets them
// (any other pixel showed in the frame before).
void survey_changes(pixel_survey& survey, const canvas& frame, const canvas_changes& changed) {
  std::uint32_t top = UINT32_MAX, bottom = 0;
  for (int i = 0; i < changed.count; ++i) {
    top = std::min(top, changed.regions[i].y);
    bottom = std::max(bottom, changed.regions[i].y + changed.regions[i].height);
  }
  const std::size_t pixel = frame.pixel_bytes();
  for (std::uint32_t y = top; y < bottom; ++y) {
    std::pair<std::uint32_t, std::uint32_t> spans[2];  // [first, end) on this row
    int count = 0;
    for (int i = 0; i < changed.count; ++i) {
      const canvas_region& r = changed.regions[i];
      if (y >= r.y && y < r.y + r.height) spans[count++] = {r.x, r.x + r.width};
    }
    if (count == 2 && spans[1].first < spans[0].first) std::swap(spans[0], spans[1]);
    std::uint32_t done = 0;
    const unsigned char* row = frame.pixels.data() + std::size_t{y} * frame.row_bytes();
    for (int k = 0; k < count; ++k) {
      const std::uint32_t from = std::max(spans[k].first, done);
      if (spans[k].second > from)
        survey.add_row(row + from * pixel, spans[k].second - from);
      done = std::max(done, spans[k].second);
    }
  }
}

// A grey or RGB file's colour key holds the frames' transparency: no pixel
// partly transparent, and every transparent one of the key's colour, as the
// file's own pixels are (a cleared canvas is not).
bool colour_key_fits(const apng_format& format, const pixel_survey& survey,
                     int canvas_depth) {
  if (!survey.only_binary_alpha()) return false;
  if (!survey.any_transparent()) return true;
  std::uint16_t seen[3];
  if (!survey.one_transparent_colour(seen)) return false;
  const png_color_16& k = format.key;
  const bool grey = !format.has_colour();
  const unsigned keys[3] = {grey ? k.gray : k.red, grey ? k.gray : k.green, grey ? k.gray : k.blue};
  const unsigned top = (1u << format.bit_depth) - 1;
  for (int c = 0; c < 3; ++c) {
    const unsigned key = keys[c];
    // The canvas holds samples below 8 bits scaled up, as libpng expands them.
    const unsigned shown = canvas_depth == 16 || format.bit_depth == 8 ? key : key * (255 / top);
    if (seen[c] != shown) return false;
  }
  return true;
}

// The file's own format, when it holds every frame's pixels exactly.
bool own_format_fits(animation_source& source, const apng_format& format,
                     const pixel_survey& survey) {
  const bool keyed = format.keyed;
  if (keyed && !colour_key_fits(format, survey, source.canvas_depth)) return false;
  const int type = format.color_type;
  if (type == PNG_COLOR_TYPE_PALETTE) {
    if (survey.too_many_colours()) return false;
    std::map<std::uint32_t, png_byte> entries;
    for (std::size_t i = 0; i < format.palette.size(); ++i) {
      const png_byte alpha = i < format.alphas.size() ? format.alphas[i] : 255;
      entries.emplace(rgba_key(format.palette[i], alpha), png_byte(i));
    }
    for (std::uint32_t key : survey.colours()) {
      const auto found = entries.find(key);
      if (found == entries.end()) return false;
      source.index_of.add(key, found->second);
    }
    source.format.palette = format.palette;
    source.format.alphas = format.alphas;
  } else {
    if ((type & PNG_COLOR_MASK_ALPHA) == 0 && !survey.all_opaque() && !keyed) return false;
    if ((type & PNG_COLOR_MASK_COLOR) == 0 && !survey.all_grey()) return false;
    if (type == PNG_COLOR_TYPE_GRAY && format.bit_depth < 8 && !survey.greys_fit(format.bit_depth))
      return false;
  }
  source.format.color_type = type;
  source.format.bit_depth = format.bit_depth;
  source.format.keyed = keyed;
  if (keyed) source.format.key = format.key;
  return true;
}

// Otherwise the smallest format that does: a palette of every colour in order
// of first sight, or grey or RGB, with alpha where any pixel is not opaque.
void choose_smallest_format(animation_source& source, const pixel_survey& survey) {
  const std::vector<std::uint32_t>& colours = survey.colours();
  if (source.canvas_depth == 8 && !survey.too_many_colours()) {
    source.format.color_type = PNG_COLOR_TYPE_PALETTE;
    source.format.bit_depth = palette_depth(colours.size());
    set_palette(source.format, colours);
    for (std::size_t i = 0; i < colours.size(); ++i) source.index_of.add(colours[i], int(i));
    return;
  }
  source.format.color_type = (survey.all_grey() ? 0 : PNG_COLOR_MASK_COLOR) |
                             (survey.all_opaque() ? 0 : PNG_COLOR_MASK_ALPHA);
  source.format.bit_depth = source.canvas_depth;
}

// The first source sets frame 0, whose reader the strip's metadata comes from:
// an APNG's header chunks, or, for a GIF, a reader that read nothing.
bool open_frame0_reader(frame_set& set, frame_input& frame, source_kind kind) {
  frame.source.reset(new (std::nothrow) png_source);
  if (!frame.source) {
    say_failure(failure_line::malloc_failed);
    return false;
  }
  if (!frame.create_saying(set.memory, true)) return false;
  if (kind != source_kind::apng) return true;
  if (!frame.source->open(frame.path)) return false;
  image_header header;
  header_reading how;
  how.keep_unknown_chunks = true;
  how.interlace_handling = false;
  if (!read_png_header(frame.reader, frame.info, *frame.source, set.memory, header, how))
    return false;
  frame.source->close();
  return true;
}

// Frame 0 of the set, standing before the animation's frames are read.
bool open_frame0(frame_set& set, const char* path, source_kind kind) {
  set.frames.emplace_back();
  set.frames.back().path = path;
  return open_frame0_reader(set, set.frames.back(), kind);
}

// A broken animation: libpng's reason on standard error, naming the file as
// a PNG frame's reader does, then the line that says where the file broke.
bool animation_broken(const char* path, const animation_fault& fault) {
  if (!fault.libpng_text.empty()) report_png_error(path, fault.libpng_text.c_str());
  std::printf("animation \"%s\" is broken: %s\n", escape_controls(path).c_str(),
              fault.text.c_str());
  return false;
}

bool sizes_agree(const frame_set& set, const char* path, std::uint32_t width,
                 std::uint32_t height) {
  const frame_header& h = set.reference_header;
  if (h.width == width && h.height == height) return true;
  std::printf("\"%s\" has frames of %ux%u, frame 0 (\"%s\") is %ux%u\n",
              escape_controls(path).c_str(), unsigned(width), unsigned(height),
              escape_controls(set.frames[0].path).c_str(), unsigned(h.width), unsigned(h.height));
  return false;
}

int repeats_for(double delay_ms, const frame_loading& how) {
  if (!how.timed || how.duration <= 0) return 1;
  const double repeats = std::round(delay_ms / how.duration);
  // Past the frame limit, which refuses the run, the count matters no more.
  return repeats < 1 ? 1 : repeats > 2e6 ? 2000000 : int(repeats);
}

}  // namespace

namespace {

// A strip frame takes about a hundred bytes before its pixels; this many keep
// that bounded whatever an animation's delays ask of --timed.
constexpr std::uint64_t frame_limit = 1000000;

// Keeps a region of the canvas in the store, its rows one after the other,
// gathered a few at a time. False after the message.
bool store_region(frame_store& store, const canvas& frame, const canvas_region& region,
                  std::vector<unsigned char>& gathered, animation_patch& patch) {
  patch = {region.x, region.y, region.width, region.height, store.size()};
  const std::size_t row_bytes = std::size_t{region.width} * frame.pixel_bytes();
  const std::size_t rows_at_once = std::max<std::size_t>(1, (std::size_t{1} << 20) / row_bytes);
  for (std::uint32_t y = 0; y < region.height;) {
    const std::size_t rows = std::min<std::size_t>(rows_at_once, region.height - y);
    try {
      gathered.resize(rows * row_bytes);
    } catch (const std::bad_alloc&) {
      say_failure(failure_line::malloc_failed);
      return false;
    }
    for (std::size_t k = 0; k < rows; ++k, ++y)
      std::memcpy(gathered.data() + k * row_bytes,
                  frame.pixels.data() + std::size_t{region.y + y} * frame.row_bytes() +
                      std::size_t{region.x} * frame.pixel_bytes(),
                  row_bytes);
    std::uint64_t offset = 0;
    if (!store.append(gathered.data(), gathered.size(), offset)) return false;
  }
  return true;
}

// Stores what a composited frame changed and adds the frame to the set, as
// often as its delay asks: the copies all stand for the one frame stored.
// False after the message.
bool add_frame(frame_set& set, animation_source& source, const canvas& frame,
               const canvas_changes& changed, double delay_ms, const frame_loading& how,
               pixel_survey& survey, std::vector<unsigned char>& gathered) {
  const std::uint64_t repeats = std::uint64_t(repeats_for(delay_ms, how));
  const std::uint64_t count = std::uint64_t(set.count) + repeats;
  if (count * frame.width > PNG_UINT_31_MAX) {
    say_failure(failure_line::strip_too_wide);
    return false;
  }
  if (count > frame_limit) {
    std::printf("strip would have more than %llu frames\n",
                static_cast<unsigned long long>(frame_limit));
    return false;
  }
  for (int i = 0; i < changed.count; ++i) {
    animation_patch patch;
    if (!store_region(set.store, frame, changed.regions[i], gathered, patch)) return false;
    source.patches.push_back(patch);
  }
  const std::uint32_t number = std::uint32_t(source.frame_count());
  source.patches_end.push_back(std::uint32_t(source.patches.size()));
  source.delays_ms.push_back(delay_ms);
  if (number == 0) survey_frame(survey, frame);
  else survey_changes(survey, frame, changed);
  for (std::uint64_t r = 0; r < repeats; ++r) {
    // Frame 0 of the set may stand already, its reader opened before any frame was read.
    if (set.frames.size() == std::size_t(set.count)) set.frames.emplace_back();
    frame_input& added = set.frames.back();
    added.path = source.path.c_str();
    added.animation = &source;
    added.animation_frame = number;
    ++set.count;
  }
  return true;
}

// An animation that comes first gives the strip's header.
void set_reference_header(frame_set& set, const animation_source& source) {
  frame_header& h = set.reference_header;
  h.width = source.width;
  h.height = source.height;
  h.bit_depth = source.format.bit_depth;
  h.color_type = source.format.color_type;
  h.interlace_type = PNG_INTERLACE_NONE;
  h.compression_type = PNG_COMPRESSION_TYPE_DEFAULT;
  h.filter_type = PNG_FILTER_TYPE_DEFAULT;
}

}  // namespace

namespace {

enum class animation_read { not_opened, read, broken };

struct file_closer {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Opens the animation at `path` and hands it to its reader, the file closed
// on every path: not_opened after the message, broken with `fault`.
animation_read read_animation_file(const char* path, source_kind kind, apng_format& format,
                                   const canvas_check& sized, const frame_receiver& receive,
                                   animation_fault& fault) {
  const std::unique_ptr<std::FILE, file_closer> file(std::fopen(path, "rb"));
  if (!file) {
    report_os_error("fopen() failed for", path);
    say_failure(failure_line::fopen_failed);
    return animation_read::not_opened;
  }
  const bool read = kind == source_kind::gif
                        ? read_gif(file.get(), sized, receive, fault)
                        : read_apng(file.get(), format, sized, receive, fault);
  return read ? animation_read::read : animation_read::broken;
}

}  // namespace

bool load_animation(frame_set& set, const char* path, source_kind kind, const frame_loading& how) {
  std::unique_ptr<animation_source> owned(new (std::nothrow) animation_source);
  if (!owned) {
    say_failure(failure_line::malloc_failed);
    return false;
  }
  animation_source& source = *owned;
  source.path = path;
  source.store = &set.store;
  set.animations.push_back(std::move(owned));
  const int first = set.count;
  pixel_survey survey{pixel_format(PNG_COLOR_TYPE_RGB_ALPHA, 8)};
  apng_format format;
  bool stopped = false;  // by a fault of the run, already reported
  // The canvas's checks, and frame 0's reader, before any frame is decoded
  // or stored.
  const canvas_check sized = [&](const canvas& empty) {
    source.width = empty.width;
    source.height = empty.height;
    source.canvas_depth = empty.bit_depth;
    survey = pixel_survey(pixel_format(PNG_COLOR_TYPE_RGB_ALPHA, empty.bit_depth));
    stopped = set.count > 0 ? !sizes_agree(set, path, empty.width, empty.height)
                            : !open_frame0(set, path, kind);
    return !stopped;
  };
  std::vector<unsigned char> gathered;
  const frame_receiver receive = [&](const canvas& frame, const canvas_changes& changed,
                                     double delay_ms) {
    // The file's header is read by now. Its colour key is asked about where it
    // has one, its colours where a palette of them could hold the frames.
    survey.stop_when_settled(format.key_chunk, source.canvas_depth == 8);
    stopped = !add_frame(set, source, frame, changed, delay_ms, how, survey, gathered);
    return !stopped;
  };
  animation_fault fault;
  switch (read_animation_file(path, kind, format, sized, receive, fault)) {
    case animation_read::not_opened: return false;
    case animation_read::broken: return stopped ? false : animation_broken(path, fault);
    case animation_read::read: break;
  }
  source.from_gif = kind == source_kind::gif;
  source.own_format = kind == source_kind::apng && own_format_fits(source, format, survey);
  if (!source.own_format) {
    source.index_of = colour_lookup{};
    choose_smallest_format(source, survey);
  }
  if (first == 0) set_reference_header(set, source);
  for (int i = first; i < set.count; ++i)
    set.frames[i].palette_entries = int(source.format.palette.size());
  return true;
}

known_colours colours_of_animations(const frame_set& set) {
  known_colours found;
  // A palette chosen for an animation holds the colours seen, each once; past
  // 256 a GIF's colours (opaque or fully transparent) are too many, uncounted.
  const auto counted = [](const animation_source& source) {
    return source.format.is_palette() ? !source.own_format : source.from_gif;
  };
  for (int i = 0; i < set.count; ++i)
    if (set.frames[i].animation == nullptr || !counted(*set.frames[i].animation)) return found;
  found.known = true;
  std::set<std::uint32_t> keys;  // opaque colours with a marker bit, and 0 for transparent
  for (const auto& source : set.animations) {
    if (!source->format.is_palette()) {
      found.more = true;
      continue;
    }
    const pixel_format& format = source->format;
    for (std::size_t k = 0; k < format.palette.size(); ++k) {
      const png_color& c = format.palette[k];
      const png_byte alpha = k < format.alphas.size() ? format.alphas[k] : 255;
      keys.insert(alpha == 0 ? 0u
                             : 1u << 24 | std::uint32_t{c.red} << 16 |
                                   std::uint32_t{c.green} << 8 | c.blue);
      found.transparent |= alpha == 0;
      found.partly_transparent |= alpha != 0 && alpha != 255;
    }
  }
  found.count = found.more ? 256 : keys.size();
  return found;
}

namespace {

// "1-3, 7": frame numbers as ranges, as the notes give them.
std::string frame_ranges(const std::vector<int>& frames) {
  std::string text;
  for (std::size_t i = 0; i < frames.size();) {
    std::size_t j = i;
    while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1) ++j;
    if (!text.empty()) text += ", ";
    text += std::to_string(frames[i]);
    if (j > i) text += "-" + std::to_string(frames[j]);
    i = j + 1;
  }
  return text;
}

std::string shown_ms(double ms) {
  char text[32];
  if (ms == std::floor(ms)) std::snprintf(text, sizeof text, "%.0f ms", ms);
  else std::snprintf(text, sizeof text, "%.2f ms", ms);
  return text;
}

// Frames by delay: "100 ms: frames 0-3; 40 ms: frame 4".
std::string frames_by_delay(const std::map<double, std::vector<int>>& delays) {
  std::string text;
  for (const auto& entry : delays) {
    if (!text.empty()) text += "; ";
    text += shown_ms(entry.first) + ": frame" + (entry.second.size() > 1 ? "s " : " ") +
            frame_ranges(entry.second);
  }
  return text;
}

// An animation file's delays, its frames numbered as in the file.
struct file_delays {
  const std::string* path;
  const std::vector<double>* delays;
};

// Frame numbers in their files, file by file in the order first named.
using frames_of_files = std::vector<std::pair<const std::string*, std::vector<int>>>;

// `frames 0-3 of "a.gif", frame 2 of "b.png"`.
std::string source_frame_text(const frames_of_files& frames) {
  std::string text;
  for (const auto& file : frames)
    text += (text.empty() ? "" : ", ") + frame_list(file.second) + " of \"" + *file.first + "\"";
  return text;
}

// The frames of every file by their delay, or of those delays `pick` takes
// under one key (0), a file named twice once.
template <typename Pick>
std::map<double, frames_of_files> source_frames(const std::vector<file_delays>& files,
                                                const Pick& pick, bool by_delay) {
  std::map<double, frames_of_files> found;
  std::set<std::string> named;
  for (const file_delays& file : files) {
    if (!named.insert(*file.path).second) continue;
    const std::vector<double>& delays = *file.delays;
    for (std::size_t k = 0; k < delays.size(); ++k) {
      if (!pick(delays[k])) continue;
      frames_of_files& of = found[by_delay ? delays[k] : 0];
      if (of.empty() || of.back().first != file.path) of.push_back({file.path, {}});
      of.back().second.push_back(int(k));
    }
  }
  return found;
}

std::vector<file_delays> animation_delays(const frame_set& set) {
  std::vector<file_delays> files;
  for (const auto& source : set.animations) files.push_back({&source->path, &source->delays_ms});
  return files;
}

}  // namespace

bool timed_auto_duration(char* const* paths, int count, int& duration) {
  std::vector<std::string> names;
  std::set<std::string> read_before;
  std::vector<std::vector<double>> delays;
  for (int i = 0; i < count; ++i) {
    const source_kind kind = sniff_source(paths[i]);
    if (kind == source_kind::png || read_before.count(paths[i]) != 0) continue;
    std::vector<double> found;
    // Only the delays: each frame is composited, and dropped at once.
    const auto any_canvas = [](const canvas&) { return true; };
    const auto receive = [&](const canvas&, const canvas_changes&, double delay_ms) {
      found.push_back(delay_ms);
      return true;
    };
    apng_format format;
    animation_fault fault;
    switch (read_animation_file(paths[i], kind, format, any_canvas, receive, fault)) {
      case animation_read::not_opened: return false;
      case animation_read::broken: return animation_broken(paths[i], fault);
      case animation_read::read: break;
    }
    names.push_back(paths[i]);
    read_before.insert(paths[i]);
    delays.push_back(std::move(found));
  }
  if (names.empty()) {
    std::printf("duration \"auto\" needs an animation among the inputs: give a duration in "
                "milliseconds\n");
    return false;
  }
  // Delays of 0 show once whatever the duration; the rest in whole milliseconds.
  std::vector<file_delays> files;
  long long common = 0;
  for (std::size_t f = 0; f < names.size(); ++f) {
    files.push_back({&names[f], &delays[f]});
    for (double delay : delays[f]) common = std::gcd(common, std::llround(delay));
  }
  if (common >= minimum_timed_auto_ms && common <= INT_MAX) {
    duration = int(common);
    return true;
  }
  std::string listed;
  for (const auto& entry : source_frames(files, [](double) { return true; }, true))
    listed += (listed.empty() ? "" : "; ") + shown_ms(entry.first) + ": " +
              source_frame_text(entry.second);
  std::printf("duration \"auto\" with --timed needs delays whose greatest common divisor is at "
              "least %d ms, and theirs is %lld ms; the frames have %s: give a duration in "
              "milliseconds\n",
              minimum_timed_auto_ms, common, escape_controls(listed).c_str());
  return false;
}

bool settle_duration(const frame_set& set, const frame_loading& how, int& duration) {
  std::map<double, std::vector<int>> delays;  // strip frames by their animation delay
  std::vector<int> timed_off;                 // no multiple of the duration
  for (int i = 0; i < set.count; ++i) {
    const frame_input& frame = set.frames[i];
    if (frame.animation == nullptr) continue;
    const double delay = frame.animation->delays_ms[frame.animation_frame];
    delays[delay].push_back(i);
  }
  if (how.duration == 0) {
    if (delays.empty()) {
      std::printf("duration \"auto\" needs an animation among the inputs: give a duration in "
                  "milliseconds\n");
      return false;
    }
    const double delay = delays.begin()->first;
    if (delays.size() > 1 || std::round(delay) < 1) {
      std::printf("duration \"auto\" needs one delay of at least 1 ms; the frames have %s: give "
                  "a duration in milliseconds, or --timed with one to repeat frames at their "
                  "own pace\n",
                  frames_by_delay(delays).c_str());
      return false;
    }
    duration = int(std::round(delay));
    if (double(duration) != delay)
      note("the animation's delay of %s is no whole number of milliseconds: the strip's "
           "duration is %d ms",
           shown_ms(delay).c_str(), duration);
    return true;
  }
  duration = how.duration;
  std::vector<int> other;
  std::string other_delays;
  for (const auto& entry : delays) {
    if (how.timed) {
      const double repeats = std::max(1.0, std::round(entry.first / duration));
      if (repeats * duration == entry.first) continue;
    } else if (entry.first == duration) {
      continue;
    }
    other.insert(other.end(), entry.second.begin(), entry.second.end());
    other_delays += (other_delays.empty() ? "" : ", ") + shown_ms(entry.first);
  }
  if (other.empty()) return true;
  if (how.timed) {
    // Strip frames are copies: the animations' own frames say which they are.
    const auto off = [&](double delay) {
      return std::max(1.0, std::round(delay / duration)) * duration != delay;
    };
    note("delays that are no multiple of %d ms (%s), repeated to the nearest multiple: %s",
         duration, other_delays.c_str(),
         source_frame_text(source_frames(animation_delays(set), off, false)[0]).c_str());
    return true;
  }
  std::sort(other.begin(), other.end());
  const std::string frames = std::string("frame") + (other.size() > 1 ? "s " : " ") +
                             frame_ranges(other);
  note("delays other than %d ms (%s): %s; the strip shows every frame for %d ms (--timed "
         "repeats frames to keep their pace)",
         duration, other_delays.c_str(), frames.c_str(), duration);
  return true;
}

}  // namespace vostrel
