#include "split/split.h"

#include "animation/preview.h"
#include "os/messages.h"
#include "png/metadata.h"
#include "os/output_files.h"
#include "os/process.h"
#include "split/frame_queue.h"
#include "split/frame_sink.h"
#include "split/row_source.h"
#include "split/split_job.h"
#include "split/strip_input.h"
#include "encoder/band_encoder.h"
#include "encoder/levels.h"
#include "os/worker_pool.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <new>

namespace vostrel {

row_cut cut_of(const split_job& job, std::uint32_t index) {
  row_cut cut;
  cut.bit_offset = job.frame_row_bits * index;
  cut.row_bits = job.frame_row_bits;
  cut.packed = job.frame_row_bits % 8 != 0;
  return cut;
}

image_layout frame_layout(const split_job& job) {
  image_layout layout;
  layout.width = job.strip.tag.frame_width;
  layout.height = job.strip.header.height;
  layout.bit_depth = job.strip.header.bit_depth;
  layout.color_type = job.strip.header.color_type;
  layout.row_bytes = job.frame_row_bytes;
  return layout;
}

int name_digits(std::uint32_t count) {
  int digits = 1;
  for (std::uint32_t last = count - 1; last >= 10; last /= 10) ++digits;
  return std::max(digits, 2);
}

namespace {

// The least a frame's file can hold: the signature, its header, one image
// data chunk of zlib's header and checksum around deflate at its best (two
// bits for 258 bytes), and the end chunk.
std::uint64_t least_frame_bytes(const split_job& job) {
  const std::uint64_t raw = std::uint64_t{job.strip.header.height} * (job.frame_row_bytes + 1);
  return 8 + 25 + (12 + 2 + 4) + 12 + std::max<std::uint64_t>(1, raw / 1032);
}

// Refuses at once a split whose frames cannot fit in their folder's file
// system, rather than fail after hours of writing them. False after the message.
bool room_for_frames(const split_job& job) {
  free_room room;
  // A folder that cannot be asked is named by the first frame's failure.
  if (!free_room_in(job.frames.folder(), room)) return true;
  const std::uint64_t least = least_frame_bytes(job);
  const unsigned long long most = ~0ull;
  const unsigned long long bytes = least > most / job.count ? most : least * job.count;
  const bool files_short = job.count > room.files, bytes_short = bytes > room.bytes;
  if (!files_short && !bytes_short) return true;
  std::string has;
  if (room.files != most) has += std::to_string(room.files) + " free files";
  if (room.bytes != most) has += (has.empty() ? "" : " and ") + std::to_string(room.bytes) + " free bytes";
  report("the %u frames need %u files and at least %llu bytes; the file system of \"%s\" has %s",
         unsigned(job.count), unsigned(job.count), bytes, job.frames.folder().c_str(), has.c_str());
  say_failure(failure_line::no_space_for_frames);
  return false;
}

bool regular_file_at(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

// Files at the frames' paths are the user's (the frames of an earlier split,
// or the originals in their own folder, the strip among them): kept unless
// forced. Each path is looked at once the frames are known to fit, so the
// count is bounded by the file system's free files. False after the note.
bool frame_paths_free(std::uint32_t count,
                      const std::function<std::string(std::uint32_t)>& path_of) {
  std::uint32_t existing = 0;
  std::string first;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string path = path_of(i);
    if (!regular_file_at(path)) continue;
    if (existing++ == 0) first = std::move(path);
  }
  if (existing == 0) return true;
  const char* files = count == 1 ? "frame file" : "frame files";
  if (existing == 1)
    report("1 of %u %s exists (\"%s\"): not replaced (give --force to replace it)",
         unsigned(count), files, first.c_str());
  else
    report("%u of %u %s exist (\"%s\", \u2026): not replaced (give --force to replace them)",
         unsigned(existing), unsigned(count), files, first.c_str());
  return false;
}

namespace {

// Where a run of files numbered as frames from `from` on with `digits`
// digits ends: at the first missing one.
std::uint64_t numbered_run_end(const char* prefix, std::uint64_t from, int digits) {
  std::uint64_t names = 1;
  for (int d = 0; d < digits && names <= UINT32_MAX; ++d) names *= 10;
  names = std::min<std::uint64_t>(names, std::uint64_t{UINT32_MAX} + 1);
  std::uint64_t end = from;
  while (end < names && regular_file_at(numbered_path(prefix, std::uint32_t(end), digits, ".png")))
    ++end;
  return end;
}

// Files another split left that a join of the folder would take with the new
// frames: numbered on past the last frame with as many digits (a longer
// split), or from 0 with other digits (a split of over 100 frames, or of
// fewer, before). One note for each run.
void note_files_past_last_frame(const split_job& job) {
  const int digits = name_digits(job.count);
  // The widest numbering names every uint32_t.
  for (int width = 2; width <= 10; ++width) {
    const std::uint64_t from = width == digits ? job.count : 0;
    const std::uint64_t end = numbered_run_end(job.prefix, from, width);
    if (end == from) continue;
    const char* which =
        width == digits ? "numbered past the last frame" : "numbered as another split's frames";
    const std::string first = numbered_path(job.prefix, std::uint32_t(from), width, ".png");
    if (end == from + 1)
      note("1 file %s remains from before, \"%s\": kept as it was, and a join of the folder "
           "takes it too",
           which, first.c_str());
    else
      note("%llu files %s remain from before, \"%s\" to \"%s\": kept as they were, and a join "
           "of the folder takes them too",
           static_cast<unsigned long long>(end - from), which, first.c_str(),
           numbered_path(job.prefix, std::uint32_t(end - 1), width, ".png").c_str());
  }
}

// The frames' row sizes, their outputs and their header texts. False after the message.
bool plan_job(split_job& job, bool force) {
  const strip_input& strip = job.strip;
  job.count = strip.tag.frame_count;
  const std::uint64_t pixel_bits = std::uint64_t(strip.header.bit_depth) *
                                   png_get_channels(strip.first.reader, strip.first.info);
  job.frame_row_bits = std::uint64_t{strip.tag.frame_width} * pixel_bits;
  job.frame_row_bytes = std::size_t((job.frame_row_bits + 7) / 8);
  job.frames.name(job.prefix, name_digits(job.count), ".png", job.count);
  const auto path_of = [&job](std::uint32_t i) { return job.frames.path(i); };
  return room_for_frames(job) && (force || frame_paths_free(job.count, path_of)) &&
         job.frames.begin();
}

}  // namespace

void take_header_texts(split_job& job) {
  const strip_input& strip = job.strip;
  png_textp entries = nullptr;
  int count = 0;
  if (png_get_text(strip.first.reader, strip.first.info, &entries, &count) == 0) count = 0;
  add_carried_texts(job.header_texts, entries, count, job.strip.origin.c_str());
}

namespace {

// The bands of a frame's image.
std::uint64_t band_count(const split_job& job) {
  const image_layout layout = frame_layout(job);
  const png_uint_32 band_rows = rows_per_band(layout.row_bytes, layout.height);
  return (std::uint64_t{layout.height} + band_rows - 1) / band_rows;
}

// At -O 0 and -O 2 every frame's image data goes through the band encoder,
// its way of the level. At libpng's settings only frames as large as a
// banded strip are banded as the strip is: that pays where a frame has more
// bands than the strip has frames (each on a thread of its own otherwise),
// and, read in passes, no more than two frames, which one pass then takes.
bool bands_frames(const split_job& job, bool whole) {
  if (job.level != default_level) return true;
  if (!uses_bands(frame_layout(job))) return false;
  return band_count(job) > job.count && (whole || job.count <= 2);
}

// A frame's bands: how many its encoder keeps at once, and the bytes of each
// with its filtered rows and its deflated output.
struct frame_bands {
  std::uint64_t at_once = 1;
  std::uint64_t band_bytes = 0;
};

frame_bands bands_of(const split_job& job) {
  frame_bands of;
  of.at_once = std::min<std::uint64_t>(band_count(job),
                                       std::uint64_t(band_encoder::bands_in_flight(*job.pool)));
  of.band_bytes = band_encoder::band_memory(frame_layout(job));
  return of;
}

// Frames in flight at once from the strip decoded whole: together at least
// as many bands as the encoder keeps in flight for one image, so that small
// frames keep the threads busy; at most `most`.
std::uint32_t banded_frames_at_once(const split_job& job, std::uint32_t most) {
  const std::uint64_t in_flight = std::uint64_t(band_encoder::bands_in_flight(*job.pool));
  const std::uint64_t per_frame = bands_of(job).at_once;
  const std::uint64_t frames = (in_flight + per_frame - 1) / per_frame;
  return std::uint32_t(std::clamp<std::uint64_t>(frames, 1, std::max<std::uint32_t>(most, 1)));
}

// A pass's frames, and the bands each keeps in flight: as many frames as the
// budget holds at two bands each, each pass decoding the strip again; each
// with enough bands that together they keep the threads busy.
struct pass_plan {
  std::uint32_t frames = 1;
  int bands_each = 0;
};

pass_plan plan_banded_passes(const split_job& job, const split_limits& limits) {
  const std::uint32_t most =
      std::max<std::uint32_t>(1, std::min<std::uint32_t>(job.count, std::uint32_t(limits.group_frames)));
  const frame_bands bands = bands_of(job);
  const std::uint64_t in_flight = std::uint64_t(band_encoder::bands_in_flight(*job.pool));
  const std::uint64_t fit =
      limits.group_bands_bytes / (std::min<std::uint64_t>(bands.at_once, 2) * bands.band_bytes);
  pass_plan plan;
  plan.frames = std::uint32_t(std::clamp<std::uint64_t>(fit, 1, most));
  plan.bands_each = int(std::min(
      bands.at_once, std::max<std::uint64_t>(2, (in_flight + plan.frames - 1) / plan.frames)));
  return plan;
}

// Frames written at once: as many as `budget` holds writers for, one at
// least, at most `most`.
std::uint32_t writers_within(const split_job& job, std::size_t budget, int most) {
  const std::uint64_t fit = budget / libpng_frame_bytes(job);
  const std::uint64_t group = std::clamp<std::uint64_t>(fit, 1, std::uint64_t(std::max(most, 1)));
  return std::uint32_t(std::min<std::uint64_t>(group, job.count));
}

// Starts frames first .. first + members - 1 and gives them a pass over the
// strip's rows; the last pass reads the trailer after them. False after the message.
bool write_pass(frame_queue& frames, pass_rows& rows, std::uint32_t first,
                std::uint32_t members, bool last) {
  if (!rows.begin_pass()) return false;
  rows.start_frames(first, members);
  return rows.give_rows(frames, last);
}

// One pass over the strip's rows for each group of frames, a batch of rows at
// a time: memory stays bounded whatever the strip's height.
bool write_in_passes(const split_job& job, frame_queue& frames, pass_rows& rows,
                     std::uint32_t group) {
  for (std::uint32_t first = 0; first < job.count; first += group) {
    const std::uint32_t members = std::min(group, job.count - first);
    if (!write_pass(frames, rows, first, members, first + members == job.count) ||
        !frames.end_all())
      return false;
  }
  return true;
}

// Frames `next` on from the strip decoded whole: each takes every row as it
// starts, at most `window` in flight, ended in frame order.
bool write_from_image(const split_job& job, frame_queue& frames, row_source& image,
                      std::uint32_t next, std::size_t window) {
  for (; next < job.count; ++next) {
    if (frames.size() == window && !frames.end_first()) return false;
    if (!frames.start(next) || !image.give_rows(frames, false)) return false;
  }
  return frames.end_all();
}

// How the frames go: their writer, how many are in flight at once from the
// strip decoded whole (the first `streamed` while it is decoded, when it is
// not yet), or in each pass over its rows.
struct frame_plan {
  bool banded = false;
  std::uint32_t window = 1;
  std::uint32_t streamed = 1;
  std::uint32_t group = 1;  // in a pass
  int bands_each = 0;
};

frame_plan plan_frames(const split_job& job, const split_limits& limits, bool banded, bool whole) {
  frame_plan plan;
  plan.banded = banded;
  if (banded && whole) {
    plan.window = plan.streamed = banded_frames_at_once(job, job.count);
  } else if (banded) {
    const pass_plan passes = plan_banded_passes(job, limits);
    plan.group = passes.frames;
    plan.bands_each = passes.bands_each;
  } else {
    plan.group = writers_within(job, limits.group_writers_bytes, limits.group_frames);
    const std::uint32_t threads = std::uint32_t(job.pool->threads());
    // One thread ends each frame before it starts the next, as it always
    // did; more have up to twice as many frames as threads in flight.
    plan.window = std::min(threads == 1 ? 1 : std::max(2 * threads, plan.group), job.count);
    plan.streamed = std::min(
        std::max(threads, writers_within(job, limits.streamed_writers_bytes, limits.streamed_frames)),
        job.count);
  }
  // Each frame in flight holds its file open: no more than the descriptors
  // allow, under a hard limit that was not raised as far as they need.
  const long open_most = std::max(open_file_limit() - descriptors_beside_inputs, 1L);
  plan.window = std::uint32_t(std::min<long>(plan.window, open_most));
  plan.streamed = std::uint32_t(std::min<long>(plan.streamed, open_most));
  return plan;
}

// Every frame, from `decoded` (the strip decoded whole; when it has no image
// yet, decoded into `image` while the first frames are written) or, without
// `whole`, read in passes. False after the message.
bool write_frames(split_job& job, const frame_plan& plan, bool whole, decoded_rows& decoded,
                  std::unique_ptr<png_byte[]>& image) {
  const band_ways ways = plan.banded ? level_band_ways(job.level, frame_layout(job)) : band_ways();
  // Banded frames copy the rows they take at once: one batch read at a time.
  pass_rows reading(job);
  reading.read_warnings = plan.banded;
  reading.take_as_started = !plan.banded;
  // libpng's writers on more threads: the next batches are read while they
  // write the last.
  const int buffers = plan.banded ? 1 : job.pool->threads() > 1 ? 4 : 2;
  if (!whole && !reading.prepare(buffers)) return false;
  const bool streaming = whole && !image;
  if (streaming) {
    image.reset(new (std::nothrow) png_byte[job.strip.row_bytes * job.strip.header.height]);
    if (!image) {
      say_failure(failure_line::malloc_failed);
      return false;
    }
    reading.into(image.get());
    decoded.use(image.get());
  }
  // Declared after the rows: the frames in flight are waited for before those go.
  frame_queue frames(job, [&job, &plan, &ways, whole] {
    return plan.banded ? make_banded_frame(job, ways, plan.bands_each)
                       : make_libpng_frame(job, whole);
  });
  if (!whole) return write_in_passes(job, frames, reading, plan.group);
  if (!streaming) return write_from_image(job, frames, decoded, 0, plan.window);
  const std::uint32_t streamed = std::min(plan.streamed, job.count);
  if (!write_pass(frames, reading, 0, streamed, true)) return false;
  // libpng's writers end the frames written while the strip was decoded
  // before the next start; banded frames go on in flight.
  if (!plan.banded && !frames.end_all()) return false;
  return write_from_image(job, frames, decoded, streamed, plan.window);
}

// What the preview carries besides its header: the strip's header-section
// chunks and texts but the tag, as each frame does.
struct split_chunks final : header_chunks {
  const strip_input* strip = nullptr;
  png_textp texts = nullptr;
  int text_count = 0;

  void set(png_structp writer, png_infop info) const override {
    carry_choice choice;
    choice.origin = strip->origin.c_str();
    carry_ancillary_chunks(strip->first.reader, strip->first.info, strip->source, writer, info,
                           choice);
    if (text_count > 0) png_set_text(writer, info, texts, text_count);
  }
};

// The preview may be neither the strip nor one of its frames. False after the note.
bool animation_apart(const split_job& job, const char* animation_path) {
  const file_identity animation = identify_file(animation_path);
  if (animation == identify_file(job.strip.path)) {
    report("the animation \"%s\" is the strip \"%s\": nothing written", animation_path,
           job.strip.path);
    return false;
  }
  for (std::uint32_t i = 0; job.prefix != nullptr && i < job.strip.tag.frame_count; ++i) {
    const std::string frame = frame_path(job.prefix, i, job.strip.tag.frame_count);
    if (!(animation == identify_file(frame.c_str()))) continue;
    report("the animation \"%s\" is frame %u, \"%s\": nothing written", animation_path,
           unsigned(i), frame.c_str());
    return false;
  }
  return true;
}

// A file at the animation's path is kept unless forced. False after the note.
bool animation_path_free(const char* animation_path) {
  if (!regular_file_at(animation_path)) return true;
  report("the animation \"%s\" exists: not replaced (give --force to replace it)", animation_path);
  return false;
}

// The decoded strip as the preview reads it.
strip_image strip_image_for_preview(const strip_input& strip, png_const_bytep rows) {
  strip_image image;
  image.rows = rows;
  image.stride = strip.row_bytes;
  image.frame_width = strip.tag.frame_width;
  image.height = strip.header.height;
  image.frame_count = strip.tag.frame_count;
  image.bit_depth = strip.header.bit_depth;
  image.color_type = strip.header.color_type;
  image.pixel_bits = strip.header.bit_depth * png_get_channels(strip.first.reader, strip.first.info);
  png_colorp palette = nullptr;
  if (png_get_PLTE(strip.first.reader, strip.first.info, &palette, &image.palette_entries) != 0)
    image.palette = palette;
  png_bytep trans_alpha = nullptr;
  png_color_16p trans_color = nullptr;
  if (png_get_tRNS(strip.first.reader, strip.first.info, &trans_alpha, &image.trans_entries,
                   &trans_color) != 0) {
    image.trans_alpha = trans_alpha;
    image.trans_color = trans_color;
  }
  return image;
}

// Writes the preview; what carrying the chunks notes was said for frame 0
// when frames were written too.
bool write_split_preview(split_job& job, const animation_preview& preview, pending_output& output) {
  progress("writing file \"%s\"\n", preview.path());
  if (!output.open(preview.path())) return false;
  notes_muted muted(job.prefix != nullptr);
  split_chunks chunks;
  chunks.strip = &job.strip;
  chunks.texts = job.header_texts.data();
  chunks.text_count = int(job.header_texts.size());
  return preview.write(chunks, job.strip.memory, output, *job.pool);
}

}  // namespace

std::string frame_path(const char* prefix, std::uint32_t index, std::uint32_t count) {
  return numbered_path(prefix, index, name_digits(count), ".png");
}

bool split_strip(const split_request& request, const split_limits& limits) {
  if (request.sheet.given()) return split_sheet(request);
  progress("opening file \"%s\"\n", request.strip_path);
  split_job job;
  job.prefix = request.output_prefix;
  job.level = request.optimize;
  if (!open_strip(job.strip, request.strip_path)) return false;
  const strip_input& strip = job.strip;
  std::optional<animation_preview> preview;
  if (request.animation_path != nullptr) {
    preview.emplace(request.animation_path, request.optimize);
    if (!animation_apart(job, request.animation_path) ||
        (!request.force && !animation_path_free(request.animation_path)) ||
        !preview->header_fits(strip.header.bit_depth, strip.tag.frame_width, strip.header.height,
                              request.strip_path))
      return false;
  }
  if (job.prefix != nullptr && !plan_job(job, request.force)) return false;
  take_header_texts(job);
  const std::uint64_t image_bytes = std::uint64_t{strip.row_bytes} * strip.header.height;
  // A preview is made from the whole strip in memory.
  const bool whole = strip.header.interlace_type != PNG_INTERLACE_NONE ||
                     image_bytes <= limits.whole_image_bytes || preview || strip.decoded;
  // No more threads than frames for libpng's writers, one a frame; the band
  // encoder takes them all.
  const bool banded = job.prefix != nullptr && bands_frames(job, whole);
  // Frames too small to hand to another thread are all written on this one:
  // more threads would only hold more writers at once.
  const bool handed_out = banded || preview || job.prefix == nullptr ||
                          std::uint64_t{job.frame_row_bytes} * strip.header.height >=
                              handed_out_bytes;
  const std::uint32_t threads = handed_out ? std::uint32_t(request.threads) : 1;
  std::optional<worker_pool> own_pool;  // for a caller that gives no run's pool
  worker_pool& pool = request.pool != nullptr ? *request.pool : own_pool.emplace(request.threads);
  pool_limit limit(pool, int(banded ? threads
                              : std::min<std::uint32_t>(threads, std::max<std::uint32_t>(job.count, 1))));
  job.pool = &pool;
  // The first frames are written while the strip is decoded, unless a preview
  // needs it first or its rows only exist after all passes; libpng's writers
  // only on more threads.
  const bool streaming = whole && job.prefix != nullptr && !preview && !strip.decoded &&
                         strip.header.interlace_type == PNG_INTERLACE_NONE &&
                         (banded || pool.threads() > 1);
  std::unique_ptr<png_byte[]> image;
  decoded_rows decoded(job);
  if (whole && !streaming && !decoded.decode(image)) return false;
  const strip_image pixels = strip_image_for_preview(strip, image.get());
  if (preview && !preview->take_pixels(pixels, strip.tag.duration, request.strip_path)) return false;
  if (job.prefix != nullptr &&
      !write_frames(job, plan_frames(job, limits, banded, whole), whole, decoded, image))
    return false;
  pending_output animation;
  if (preview && (!write_split_preview(job, *preview, animation) || !animation.finish(false)))
    return false;
  // Not synced one by one: thousands of small frames would wait seconds for the disk.
  pending_output* outputs[] = {&animation};
  const std::size_t also = preview ? 1 : 0;
  if (job.prefix == nullptr) return place_outputs(outputs, also, false);
  if (!job.frames.place(outputs, also)) return false;
  note_files_past_last_frame(job);
  return true;
}

bool print_strip_info(const char* strip_path) {
  strip_input strip;
  if (!open_strip(strip, strip_path)) return false;
  std::printf("duration: %u\nframe width: %u\nframe height: %u\nframe count: %u\n",
              unsigned(strip.tag.duration), unsigned(strip.tag.frame_width),
              unsigned(strip.header.height), unsigned(strip.tag.frame_count));
  return true;
}

}  // namespace vostrel
