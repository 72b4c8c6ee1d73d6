#include "frames/frame_input.h"

#include "os/messages.h"
#include "png/metadata.h"
#include "png/png_guard.h"
#include "os/process.h"
#include "os/messages.h"
#include "frames/animation_source.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <new>
#include <string>

#include <sys/stat.h>

namespace vostrel {

namespace {

// A frame whose raw image is no larger than this is decoded when it is loaded,
// and its file and decoder are released at once: its pixels take less memory
// than an open reader with its buffers and inflate window.
constexpr std::uint64_t small_frame_bytes = 48 << 10;

// A transient frame's file is opened for each read and closed after it.
bool reopen(frame_input& frame) { return !frame.transient || frame.source->resume(); }
void set_aside(frame_input& frame) {
  if (frame.transient) frame.source->suspend();
}

// A frame that still holds its file after loading keeps it open while the
// budget allows; past it, it becomes transient.
void count_open_file(frame_set& set, frame_input& frame) {
  if (!frame.source || !frame.source->holds_descriptor()) return;
  if (set.files_open + 1 < set.open_file_budget) {
    ++set.files_open;
    return;
  }
  frame.transient = true;
  frame.source->suspend();
}

// Closes the frame's file and, but for frame 0, which the strip's metadata
// comes from, its reader.
void release_file(frame_input& frame, int index) {
  if (index == 0) {
    frame.source->close();
    return;
  }
  frame.source.reset();
  frame.release();
}

std::string number(std::int64_t value) { return std::to_string(value); }
std::string interlacing(std::int64_t value) {
  return value != PNG_INTERLACE_NONE ? "interlaced" : "not interlaced";
}

struct header_check {
  std::int64_t (*value)(const frame_header&);
  const char* message;  // on standard output
  // What a frame holds, and what frame 0 holds, for standard error:
  // "is" 9 px wide, frame 0 "is" 8 px.
  bool has;  // the verb is "has", else "is"
  std::string (*what)(std::int64_t frame);
  std::string (*what0)(std::int64_t frame0);
  bool convertible;  // --convert joins frames that differ so
};

std::string px(std::int64_t value) { return number(value) + " px"; }
std::string colour(std::int64_t value) { return color_type_name(int(value)); }

// Every value a later frame must share with frame 0, in the order the lines are printed.
const header_check header_checks[] = {
    {[](const frame_header& h) -> std::int64_t { return h.width; }, "width is different\n", false,
     [](std::int64_t v) { return px(v) + " wide"; }, px, false},
    {[](const frame_header& h) -> std::int64_t { return h.height; }, "height  is different\n",
     false, [](std::int64_t v) { return px(v) + " high"; }, px, false},
    {[](const frame_header& h) -> std::int64_t { return h.bit_depth; },
     "bit depth is different\n", true, [](std::int64_t v) { return "bit depth " + number(v); },
     number, true},
    {[](const frame_header& h) -> std::int64_t { return h.color_type; },
     "color type is different\n", false, colour, colour, true},
    {[](const frame_header& h) -> std::int64_t { return h.interlace_type; },
     "interlace type is different\n", false, interlacing, interlacing, true},
    {[](const frame_header& h) -> std::int64_t { return h.compression_type; },
     "compression type is different\n", true,
     [](std::int64_t v) { return "compression method " + number(v); }, number, false},
    {[](const frame_header& h) -> std::int64_t { return h.filter_type; },
     "filter type is different\n", true,
     [](std::int64_t v) { return "filter method " + number(v); }, number, false},
};

// Frames converted to one format need only share their size.
constexpr std::size_t size_checks = 2;

// The frames that differ from frame 0, for each value by what they hold.
struct header_differences {
  struct group {
    std::int64_t value;
    std::vector<int> frames;
    const char* first_path;
  };
  std::vector<group> groups[std::size(header_checks)];
  std::map<std::int64_t, std::size_t> group_of_value[std::size(header_checks)];
  bool any = false;
  // The groups a line names; the frames of the rest it counts.
  static constexpr std::size_t named_groups = 8;

  // Takes note of every value in which frame `index` differs from frame 0;
  // false when there is one.
  bool add(int index, const char* path, const frame_header& frame,
           const frame_header& reference, bool converting) {
    bool agree = true;
    const std::size_t checks = converting ? size_checks : std::size(header_checks);
    for (std::size_t i = 0; i < checks; ++i) {
      const std::int64_t value = header_checks[i].value(frame);
      if (value == header_checks[i].value(reference)) continue;
      agree = false;
      const auto found = group_of_value[i].emplace(value, groups[i].size());
      if (found.second) groups[i].push_back({value, {index}, path});
      else groups[i][found.first->second].frames.push_back(index);
    }
    any = any || !agree;
    return agree;
  }

  // A line for each value in which frames differ, each followed on standard
  // error by what they and frame 0 hold: one frame by its path, several as
  // ranges, all in one line.
  void print(const frame_header& reference) const {
    for (std::size_t i = 0; i < std::size(header_checks); ++i) {
      if (groups[i].empty()) continue;
      const header_check& check = header_checks[i];
      std::printf("%s", check.message);
      // Each explanation after its line, where both streams reach one terminal.
      std::fflush(stdout);
      const char* verb = check.has ? "has" : "is";
      std::string text;
      if (groups[i].size() == 1 && groups[i][0].frames.size() == 1) {
        text = std::string("\"") + groups[i][0].first_path + "\" " + verb + " " +
               check.what(groups[i][0].value);
      } else {
        std::size_t others = 0;
        for (std::size_t g = 0; g < groups[i].size(); ++g) {
          const group& differing = groups[i][g];
          if (g >= named_groups) {
            others += differing.frames.size();
            continue;
          }
          const bool one = differing.frames.size() == 1;
          text += (text.empty() ? "" : ", ") + frame_list(differing.frames) + " " +
                  (one ? verb : check.has ? "have" : "are") + " " + check.what(differing.value);
        }
        if (others > 0) text += ", " + number(std::int64_t(others)) + " more frames differ";
      }
      report("%s, frame 0 %s %s%s", text.c_str(), verb, check.what0(check.value(reference)).c_str(),
             check.convertible ? "; --convert joins such frames" : "");
    }
  }
};

bool same_palette(const frame_input& a, const frame_input& b) {
  png_colorp palette_a, palette_b;
  int count_a = 0, count_b = 0;
  const bool has_a = png_get_PLTE(a.reader, a.info, &palette_a, &count_a) != 0;
  const bool has_b = png_get_PLTE(b.reader, b.info, &palette_b, &count_b) != 0;
  if (has_a != has_b || count_a != count_b) return false;
  return !has_a || std::memcmp(palette_a, palette_b, sizeof(png_color) * count_a) == 0;
}

bool same_transparency(const frame_input& a, const frame_input& b) {
  png_bytep alpha_a, alpha_b;
  int count_a = 0, count_b = 0;
  const bool has_a = png_get_tRNS(a.reader, a.info, &alpha_a, &count_a, nullptr) != 0;
  const bool has_b = png_get_tRNS(b.reader, b.info, &alpha_b, &count_b, nullptr) != 0;
  if (has_a != has_b || count_a != count_b) return false;
  return !has_a || std::memcmp(alpha_a, alpha_b, count_a) == 0;
}

void note_palette(frame_input& frame, const frame_input& frame0) {
  if (png_get_color_type(frame.reader, frame.info) != PNG_COLOR_TYPE_PALETTE) return;
  png_colorp palette;
  if (png_get_PLTE(frame.reader, frame.info, &palette, &frame.palette_entries) == 0)
    frame.palette_entries = 0;
  frame.other_palette = &frame != &frame0 && (!same_palette(frame0, frame) ||
                                              !same_transparency(frame0, frame));
}

// Reads the header section; false after the message.
bool read_header_section(frame_set& set, frame_input& frame, frame_header& header) {
  header_reading how;
  // Only frame 0's header chunks are carried.
  how.keep_unknown_chunks = &frame == &set.frames[0];
  // Frames to convert get their transformations, interlace handling among
  // them, once every frame is known.
  how.interlace_handling = !set.converting;
  if (!read_png_header(frame.reader, frame.info, *frame.source, set.memory, header, how))
    return false;
  frame.row_bytes = png_get_rowbytes(frame.reader, frame.info);
  return true;
}

// Decodes the whole image into `frame.image`; false, printing nothing, when
// libpng failed or there is no memory.
bool decode_whole(frame_input& frame, png_uint_32 height) {
  return decode_png_whole(frame.reader, frame.info, frame.row_bytes, height, frame.image);
}

// A small frame is decoded, its trailer read and its reader released while it
// is loaded; a failure waits for the point where its rows would be read.
void decode_small_frame(frame_set& set, int index) {
  frame_input& frame = set.frames[index];
  frame.load_failed = !decode_whole(frame, set.reference_header.height) ||
                      !finish_frame(set, index);
  if (frame.load_failed) {
    frame.image.reset();
    release_file(frame, index);
  }
}

// A PNG frame after animation frames must share their size; the message
// names both sources.
bool size_agrees_with_animations(const frame_set& set, const frame_input& frame,
                                 const frame_header& header) {
  const frame_header& h = set.reference_header;
  if (set.animations.empty() || (header.width == h.width && header.height == h.height))
    return true;
  std::printf("\"%s\" is %ux%u, frame 0 (\"%s\") is %ux%u\n",
              escape_controls(frame.path).c_str(), unsigned(header.width),
              unsigned(header.height), escape_controls(set.frames[0].path).c_str(),
              unsigned(h.width), unsigned(h.height));
  return false;
}

// Loads a PNG frame. Its file is opened once: the first bytes read say what
// it is, and an animation is left to its own reader (`kind` says which, and
// no frame is added). Past a frame that differs from frame 0 in its header,
// only the headers are read, each frame released at once: the run fails when
// all are known. False after the message of any other failure.
bool load_frame(frame_set& set, int input, const char* path, const file_status* status,
                source_kind& kind, header_differences& differences) {
  kind = source_kind::png;
  const int index = set.count++;
  set.frames.emplace_back();
  frame_input& frame = set.frames[index];
  frame.path = path;
  if (!set.quiet && input >= set.progress_said)
    progress("opening file %d, \"%s\"\n", input, path);

  frame.source.reset(new (std::nothrow) png_source);
  if (!frame.source) {
    say_failure(failure_line::malloc_failed);
    return false;
  }
  if (!frame.source->open_any(path, false, status)) return false;
  kind = sniff_source(*frame.source);
  if (kind != source_kind::png) {
    set.frames.pop_back();
    --set.count;
    return true;
  }
  if (!frame.source->check_png_signature()) return false;
  if (!frame.create_saying(set.memory, index == 0)) return false;
  frame.quiet = set.quiet;
  if (set.quiet) mute_png_warnings(frame.reader);

  frame_header header;
  if (!read_header_section(set, frame, header)) return false;
  if (index == 0) set.reference_header = header;
  else if (!size_agrees_with_animations(set, frame, header)) return false;
  else if (!differences.add(index, path, header, set.reference_header,
                           set.converting && !set.palettes_joined) ||
           differences.any) {
    frame.source.reset();
    frame.release();
    return true;
  }
  note_palette(frame, set.frames[0]);
  // Only frame 0's header chunks reach the strip: a later frame's texts,
  // profiles and the like go at once.
  if (index != 0)
    png_free_data(frame.reader, frame.info,
                  PNG_FREE_TEXT | PNG_FREE_SPLT | PNG_FREE_UNKN | PNG_FREE_ICCP | PNG_FREE_PCAL |
                      PNG_FREE_SCAL | PNG_FREE_EXIF,
                  -1);

  if (!set.converting && std::uint64_t{frame.row_bytes} * header.height <= small_frame_bytes)
    decode_small_frame(set, index);
  count_open_file(set, frame);
  return true;
}

// Palette frames that differ are joined as converting joins them: true when
// the frames read so far (up to `last`) are to be read again so, which needs
// them to be files that can be read twice.
bool palettes_to_join(frame_set& set, char* const* paths, int last) {
  if (set.converting || set.indices_kept || !set.frames[last].other_palette) return false;
  for (int i = 0; i <= last; ++i) {
    struct stat status;
    if (stat(paths[i], &status) != 0 || !S_ISREG(status.st_mode)) {
      set.indices_kept = true;
      set.read_once = paths[i];
      return false;
    }
  }
  set.converting = true;
  set.palettes_joined = true;
  set.progress_said = last + 1;
  return true;
}

// Forgets the frames read so far, for a reading that starts again.
void clear_frames(frame_set& set) {
  set.frames.clear();
  set.count = 0;
  set.files_open = 0;
}

}  // namespace

bool keep_indices_alone(const frame_set& set, const frame_loading& how) {
  if (!how.keep_indices || !set.converting) return true;
  std::printf("option \"--keep-indices\" keeps palette frames' indices as stored, and this "
              "run converts every frame (--convert, or an animation among the frames): leave "
              "one out\n");
  return false;
}

// Frames from an animation are pixels: the run joins them as converting does.
// An animation after frames read otherwise has them read again (true), which
// needs them to be files that can be read twice. False after the message.
bool convert_for_animation(frame_set& set, char* const* paths, int animation,
                           const frame_loading& how, bool& read_again) {
  read_again = false;
  if (set.converting) return true;
  set.converting = true;
  if (!keep_indices_alone(set, how)) return false;
  if (set.count == 0) return true;
  for (int i = 0; i < animation; ++i) {
    struct stat status;
    if (stat(paths[i], &status) == 0 && S_ISREG(status.st_mode)) continue;
    std::printf("frame \"%s\" cannot be read twice, and the animation \"%s\" after it has "
                "every frame converted: give --convert\n",
                paths[i], paths[animation]);
    return false;
  }
  set.progress_said = animation + 1;
  read_again = true;
  return true;
}

// A frame that cannot be read twice (a pipe, /dev/stdin) before an animation
// must be read converted from the start: where one stands among the frames,
// the files are looked at before any is read. Elsewhere each frame's first
// bytes tell as it is read.
bool animation_after_stream(char* const* paths, int count, const file_status* statuses) {
  bool stream = statuses == nullptr;
  for (int i = 0; i < count && !stream; ++i) stream = !statuses[i].regular;
  if (!stream) return false;
  for (int i = 0; i < count; ++i)
    if (sniff_source(paths[i]) != source_kind::png) return true;
  return false;
}

bool load_frames(frame_set& set, char* const* paths, int count, const frame_loading& how) {
  set.converting = how.converting || animation_after_stream(paths, count, how.statuses);
  if (!keep_indices_alone(set, how)) return false;
  set.indices_kept = how.keep_indices;
  set.open_file_budget = open_file_limit() - descriptors_beside_inputs - set.files_held_elsewhere;
  set.store.set_output_path(how.output_path);
  header_differences differences;
  bool loaded = true;
  for (int i = 0; i < count && loaded; ++i) {
    source_kind kind;
    loaded = load_frame(set, i, paths[i], how.statuses ? &how.statuses[i] : nullptr, kind,
                        differences);
    if (!loaded) break;
    if (kind == source_kind::png) {
      if (!differences.any && palettes_to_join(set, paths, set.count - 1)) {
        clear_frames(set);
        i = -1;
      }
      continue;
    }
    // An animation's frames cost their compositing: none past a difference.
    if (differences.any) continue;
    bool read_again;
    if (!convert_for_animation(set, paths, i, how, read_again)) return false;
    if (read_again) {
      clear_frames(set);
      i = -1;
      continue;
    }
    loaded = load_animation(set, paths[i], kind, how);
  }
  if (differences.any) differences.print(set.reference_header);
  return loaded && !differences.any;
}

bool transform_frame(frame_input& frame, const frame_transform& transform) {
  if (frame.animation != nullptr) return true;
  png_structp reader = frame.reader;
  png_infop info = frame.info;
  const frame_transform& t = transform;
  const bool converted = png_guarded(reader, [&] {
    if (t.palette_to_rgb) png_set_palette_to_rgb(reader);
    if (t.grey_to_8_bits) png_set_expand_gray_1_2_4_to_8(reader);
    if (t.transparency_to_alpha) png_set_tRNS_to_alpha(reader);
    if (t.to_16_bits) png_set_expand_16(reader);
    if (t.grey_to_rgb) png_set_gray_to_rgb(reader);
    if (t.add_alpha) png_set_add_alpha(reader, t.to_16_bits || png_get_bit_depth(reader, info) == 16
                                                   ? 0xffff : 0xff,
                                       PNG_FILLER_AFTER);
    if (t.unpack) png_set_packing(reader);
    if (png_get_interlace_type(reader, info) != PNG_INTERLACE_NONE)
      png_set_interlace_handling(reader);
    png_read_update_info(reader, info);
  });
  if (!converted) return read_failed();
  frame.row_bytes = png_get_rowbytes(reader, info);
  return true;
}

bool decode_interlaced_frame(frame_input& frame) {
  if (frame.animation != nullptr) return true;
  if (frame.load_failed) return read_failed();
  if (frame.image) return true;
  const png_uint_32 height = png_get_image_height(frame.reader, frame.info);
  if (frame.row_bytes != 0 && height > PNG_SIZE_MAX / frame.row_bytes) {
    std::printf("frame \"%s\" is too large\n", escape_controls(frame.path).c_str());
    return false;
  }
  if (!reopen(frame)) return false;
  const bool decoded = decode_whole(frame, height);
  set_aside(frame);
  if (decoded) return true;
  if (!frame.image) {
    say_failure(failure_line::malloc_failed);
    return false;
  }
  return read_failed();
}

bool read_frame_rows(frame_input& frame, png_bytep place, std::size_t stride, png_uint_32 count) {
  if (frame.animation != nullptr) return read_animation_rows(frame, place, stride, count);
  if (frame.load_failed) return read_failed();
  if (frame.image) {
    for (png_uint_32 k = 0; k < count; ++k, place += stride)
      std::memcpy(place, frame.image.get() + frame.next_row++ * frame.row_bytes, frame.row_bytes);
    return true;
  }
  if (!reopen(frame)) return false;
  png_structp reader = frame.reader;
  const bool read = png_guarded(reader, [&] {
    for (png_uint_32 k = 0; k < count; ++k) png_read_row(reader, place + k * stride, nullptr);
  });
  // After its last row, its trailer is read at once.
  frame.next_row += count;
  if (frame.next_row < png_get_image_height(reader, frame.info)) set_aside(frame);
  return read || read_failed();
}

bool read_frame_rows_holding(frame_input& frame, png_bytep place, std::size_t stride,
                             png_uint_32 count, held_messages& held) {
  if (frame.load_failed) return false;
  if (frame.image) {
    for (png_uint_32 k = 0; k < count; ++k, place += stride)
      std::memcpy(place, frame.image.get() + frame.next_row++ * frame.row_bytes, frame.row_bytes);
    return true;
  }
  png_structp reader = frame.reader;
  bool read = false;
  {
    holding_messages holding(reader, held);
    read = png_guarded(reader, [&] {
      for (png_uint_32 k = 0; k < count; ++k) png_read_row(reader, place + k * stride, nullptr);
    });
  }
  // The run's handlers are back; a second reading stays without warnings.
  if (frame.quiet) mute_png_warnings(reader);
  frame.next_row += count;
  return read;
}

bool finish_frame(frame_set& set, int index) {
  frame_input& frame = set.frames[index];
  if (frame.animation != nullptr) {
    // An animation's trailing chunks are not read: its frames bring none.
    frame.trailer_texts_end = index == 0 ? 0 : set.frames[index - 1].trailer_texts_end;
    return true;
  }
  if (!frame.trailer_read) {
    if (!reopen(frame)) return false;
    png_structp reader = frame.reader;
    png_infop trailer_info = set.frames[0].trailer_info;
    charging_chunks charging(set.memory);
    if (!png_guarded(reader, [&] { png_read_end(reader, trailer_info); })) return false;
    frame.trailer_read = true;
    frame.trailer_texts_end = png_get_text(reader, trailer_info, nullptr, nullptr);
  }
  if (frame.next_row == set.reference_header.height) frame.image.reset();
  release_file(frame, index);
  return true;
}

}  // namespace vostrel
