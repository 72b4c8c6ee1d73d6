#include "split/split.h"

#include "animation/preview.h"
#include "os/messages.h"
#include "png/png_outputs.h"
#include "png/metadata.h"
#include "os/output_files.h"
#include "png/png_reading.h"
#include "split/frame_writer.h"
#include "split/strip_input.h"
#include "encoder/band_encoder.h"
#include "encoder/levels.h"
#include "encoder/trailer_chunks.h"
#include "os/worker_pool.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <new>
#include <vector>

namespace vostrel {

namespace {

// What a frame's writer holds besides its rows: deflate's window and hash
// chains at libpng's defaults, with libpng's own buffers.
constexpr std::uint64_t writer_state_bytes = 272 << 10;

int name_digits(std::uint32_t count) {
  int digits = 1;
  for (std::uint32_t last = count - 1; last >= 10; last /= 10) ++digits;
  return std::max(digits, 2);
}

// Everything the frames share while they are written.
struct split_job {
  strip_input strip;
  int level = default_level;  // -O
  const char* prefix = nullptr;
  std::uint32_t count = 0;
  std::uint64_t frame_row_bits = 0;
  std::size_t frame_row_bytes = 0;
  output_series frames;
  std::vector<png_text> header_texts;   // the strip's, but for the tag
  std::vector<png_text> trailer_texts;  // for the last frame, once the trailer is read
  frame_trailer trailer;
  worker_pool* pool = nullptr;
};

frame_cut cut_of(const split_job& job, std::uint32_t index) {
  frame_cut cut;
  cut.bit_offset = job.frame_row_bits * index;
  cut.row_bits = job.frame_row_bits;
  cut.packed = job.frame_row_bits % 8 != 0;
  return cut;
}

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

// Files at the frames' paths are the user's (the frames of an earlier split,
// or the originals in their own folder, the strip among them): kept unless
// forced. Each path is looked at once the frames are known to fit, so the
// count is bounded by the file system's free files. False after the note.
bool frame_paths_free(const split_job& job) {
  std::uint32_t existing = 0;
  std::string first;
  for (std::uint32_t i = 0; i < job.count; ++i) {
    std::string path = job.frames.path(i);
    if (!regular_file_at(path)) continue;
    if (existing++ == 0) first = std::move(path);
  }
  if (existing == 0) return true;
  const char* files = job.count == 1 ? "frame file" : "frame files";
  if (existing == 1)
    report("1 of %u %s exists (\"%s\"): not replaced (give --force to replace it)",
         unsigned(job.count), files, first.c_str());
  else
    report("%u of %u %s exist (\"%s\", \u2026): not replaced (give --force to replace them)",
         unsigned(existing), unsigned(job.count), files, first.c_str());
  return false;
}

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
  return room_for_frames(job) && (force || frame_paths_free(job)) && job.frames.begin();
}

// The strip's header texts but the tag, for every file made from it.
void take_header_texts(split_job& job) {
  const strip_input& strip = job.strip;
  png_textp entries = nullptr;
  int count = 0;
  if (png_get_text(strip.first.reader, strip.first.info, &entries, &count) == 0) count = 0;
  add_carried_texts(job.header_texts, entries, count, job.strip.origin.c_str());
}

// Takes the trailer just read for the last frame.
void take_trailer(split_job& job) {
  const strip_reader& r = job.strip.rows();
  png_textp entries = nullptr;
  int count = 0;
  if (png_get_text(r.reader, r.trailer_info, &entries, &count) == 0) count = 0;
  add_carried_texts(job.trailer_texts, entries, count, job.strip.origin.c_str());
  job.trailer.texts = job.trailer_texts.data();
  job.trailer.text_count = int(job.trailer_texts.size());
  if (png_get_tIME(r.reader, r.trailer_info, &job.trailer.time) == 0) job.trailer.time = nullptr;
}

// Creates frame `index`'s file and writer and writes its header section.
bool start_frame(split_job& job, std::uint32_t index, frame_writer& writer,
                 pending_output& output) {
  progress("writing file %u, \"%s\"\n", unsigned(index), job.frames.path(index).c_str());
  return output.open(job.frames, index) && create_frame_writer(writer, job.strip.memory) &&
         write_frame_header(writer, output, job.strip, job.strip.tag.frame_width,
                            job.header_texts, index == 0);
}

// One frame's part of a batch of strip rows, written on one of the run's threads.
struct frame_rows_task {
  split_job* job = nullptr;
  std::uint32_t index = 0;
  frame_writer* writer = nullptr;
  pending_output* output = nullptr;
  png_const_bytep strip_rows = nullptr;
  png_uint_32 count = 0;
  png_bytep scratch = nullptr;  // a frame row, when rows are cut bit by bit
  held_messages held;
  bool failed = false;
  std::atomic<bool> done{false};
};

void write_rows_task(void* data) {
  frame_rows_task& task = *static_cast<frame_rows_task*>(data);
  split_job& job = *task.job;
  task.failed = !write_frame_rows(*task.writer, *task.output, task.strip_rows,
                                  job.strip.row_bytes, task.count, cut_of(job, task.index),
                                  task.scratch, &task.held);
  task.done = true;
}

// A frame's share of rows smaller than this costs less to compress than to
// hand to another thread.
constexpr std::uint64_t handed_out_bytes = 8 << 10;

// Frames writing their part of strip rows on the run's threads, one task a
// frame in slots, while the caller reads rows or ends other frames.
class group_rows {
 public:
  // Room for `slots` frames at once. False after the message.
  bool prepare(const split_job& job, std::uint32_t slots) {
    tasks_.reset(new (std::nothrow) frame_rows_task[slots]);
    busy_.reset(new (std::nothrow) bool[slots]());
    if (cut_of(job, 0).packed)
      scratch_.reset(new (std::nothrow) png_byte[job.frame_row_bytes * slots]);
    if (!tasks_ || !busy_ || (cut_of(job, 0).packed && !scratch_)) {
      say_failure(failure_line::malloc_failed);
      return false;
    }
    slots_ = slots;
    return true;
  }

  // Queues frame `index`'s part of `count` rows in `slot`.
  void start_one(split_job& job, std::uint32_t slot, std::uint32_t index, frame_writer& writer,
                 pending_output& output, png_const_bytep strip_rows, png_uint_32 count) {
    job_ = &job;
    frame_rows_task& task = tasks_[slot];
    task.job = &job;
    task.index = index;
    task.writer = &writer;
    task.output = &output;
    task.strip_rows = strip_rows;
    task.count = count;
    task.scratch = scratch_ ? scratch_.get() + slot * job.frame_row_bytes : nullptr;
    task.held.length = 0;
    task.failed = false;
    task.done = false;
    busy_[slot] = true;
    // Too little to hand to another thread: written at once.
    if (std::uint64_t{count} * job.frame_row_bytes < handed_out_bytes) write_rows_task(&task);
    else job.pool->post({write_rows_task, &task});
  }

  // Waits for `slot`'s frame (helping with the queued work), prints libpng's
  // lines and, when it failed, the message.
  bool finish_one(std::uint32_t slot) {
    frame_rows_task& task = tasks_[slot];
    job_->pool->help_until([&task] { return task.done.load(); });
    busy_[slot] = false;
    print_held(task.held);
    return !task.failed || png_write_failed(*task.output);
  }

  // Frames first .. first + members - 1 in slots 0 .. members - 1, and their end.
  void start(split_job& job, std::uint32_t first, std::uint32_t members, frame_writer* writers,
             pending_output* const* outputs, png_const_bytep strip_rows, png_uint_32 count) {
    for (std::uint32_t j = 0; j < members; ++j)
      start_one(job, j, first + j, writers[j], *outputs[j], strip_rows, count);
    members_ = members;
  }
  // In frame order, as one thread writing them one after the other would
  // have printed; every frame is waited for, also after a failure.
  bool finish() {
    bool written = true;
    for (std::uint32_t j = 0; j < members_; ++j) {
      if (written) written = finish_one(j);
      else wait(j);
    }
    members_ = 0;
    return written;
  }

  // Tasks under way use the caller's rows and writers: they are waited for.
  ~group_rows() {
    for (std::uint32_t j = 0; j < slots_; ++j)
      if (busy_[j]) wait(j);
  }

 private:
  void wait(std::uint32_t slot) {
    frame_rows_task& task = tasks_[slot];
    job_->pool->help_until([&task] { return task.done.load(); });
    busy_[slot] = false;
  }

  std::unique_ptr<frame_rows_task[]> tasks_;
  std::unique_ptr<bool[]> busy_;
  std::unique_ptr<png_byte[]> scratch_;
  std::uint32_t slots_ = 0;
  std::uint32_t members_ = 0;
  split_job* job_ = nullptr;
};

// Frames first .. first + members - 1's part of every strip row: each batch
// of rows read into `rows_at(done)` while the frames write the batch before,
// each on a thread of the run. A read failure is reported after the writes
// of the rows before it, as one thread would have found them.
template <class Rows_at>
bool stream_group(split_job& job, group_rows& group, std::uint32_t first, std::uint32_t members,
                  frame_writer* writers, pending_output* const* outputs,
                  const Rows_at& rows_at) {
  const png_uint_32 height = job.strip.header.height;
  const std::size_t stride = job.strip.row_bytes;
  const png_uint_32 batch = rows_per_batch(stride, height);
  held_messages read_held;
  png_uint_32 done = 0;
  png_uint_32 count = std::min(batch, height);
  if (!read_strip_rows_holding(job.strip, rows_at(0), stride, count, read_held)) {
    print_held(read_held);
    return read_failed();
  }
  for (;;) {
    group.start(job, first, members, writers, outputs, rows_at(done), count);
    done += count;
    const png_uint_32 next = std::min(batch, height - done);
    read_held.length = 0;
    const bool read = next == 0 ||
                      read_strip_rows_holding(job.strip, rows_at(done), stride, next, read_held);
    if (!group.finish()) return false;
    if (!read) {
      print_held(read_held);
      return read_failed();
    }
    if (next == 0) return true;
    count = next;
  }
}


// Ends frame `index` (the last one with the strip's trailer), releases its
// writer and closes its file.
bool end_frame(split_job& job, std::uint32_t index, frame_writer& writer,
               pending_output& output) {
  const frame_trailer* trailer = index + 1 == job.count ? &job.trailer : nullptr;
  if (!write_frame_end(writer, output, trailer)) return false;
  writer.release();
  return output.finish(false);
}

// The strip decoded whole, with its trailer.
bool decode_whole(split_job& job, std::unique_ptr<png_byte[]>& image) {
  if (!decode_strip_whole(job.strip, image) || !read_strip_trailer(job.strip)) return false;
  take_trailer(job);
  job.strip.source.close();
  return true;
}

std::uint32_t group_size(const split_job& job, const split_limits& limits);

// The frames of the strip decoded whole, one after the other, each finished
// before the next begins: one writer at a time. On more threads up to twice
// as many frames as threads at once, started and ended in frame order; and
// when `image` is not decoded yet, the first `streaming` frames are written
// while it is, batch by batch.
bool split_whole(split_job& job, std::unique_ptr<png_byte[]>& image, std::uint32_t streaming) {
  const std::uint32_t threads = std::uint32_t(job.pool->threads());
  // One thread ends each frame before it starts the next, as it always did.
  const std::uint32_t slots =
      std::min(threads == 1 ? 1 : std::max(2 * threads, streaming), job.count);
  std::unique_ptr<frame_writer[]> writers(new (std::nothrow) frame_writer[slots]);
  std::unique_ptr<std::optional<pending_output>[]> outputs(
      new (std::nothrow) std::optional<pending_output>[slots]);
  group_rows rows;
  if (!writers || !outputs) {
    say_failure(failure_line::malloc_failed);
    return false;
  }
  if (!rows.prepare(job, slots)) return false;
  auto start = [&](std::uint32_t index) {
    std::optional<pending_output>& output = outputs[index % slots];
    output.emplace();
    return start_frame(job, index, writers[index % slots], *output);
  };
  auto end = [&](std::uint32_t index) {
    return end_frame(job, index, writers[index % slots], *outputs[index % slots]);
  };
  // The first frames are written while the strip is decoded, batch by batch,
  // into the whole image.
  std::uint32_t streamed = 0;
  if (!image) {
    streamed = std::min(std::max(threads, streaming), slots);
    const std::size_t stride = job.strip.row_bytes;
    image.reset(new (std::nothrow) png_byte[stride * job.strip.header.height]);
    std::unique_ptr<pending_output*[]> streamed_outputs(new (std::nothrow) pending_output*[streamed]);
    if (!image || !streamed_outputs) {
      say_failure(failure_line::malloc_failed);
      return false;
    }
    for (std::uint32_t j = 0; j < streamed; ++j) {
      if (!start(j)) return false;
      streamed_outputs[j] = &*outputs[j];
    }
    png_bytep whole = image.get();
    if (!stream_group(job, rows, 0, streamed, writers.get(), streamed_outputs.get(),
                      [whole, stride](png_uint_32 row) { return whole + row * stride; }))
      return false;
    if (!read_strip_trailer(job.strip)) return false;
    take_trailer(job);
    job.strip.source.close();
    for (std::uint32_t j = 0; j < streamed; ++j)
      if (!end(j)) return false;
  }
  const png_uint_32 height = job.strip.header.height;
  for (std::uint32_t next_start = streamed, next_end = streamed; next_end < job.count;) {
    for (; next_start < job.count && next_start - next_end < slots; ++next_start) {
      if (!start(next_start)) return false;
      rows.start_one(job, next_start % slots, next_start, writers[next_start % slots],
                     *outputs[next_start % slots], image.get(), height);
    }
    if (!rows.finish_one(next_end % slots) || !end(next_end)) return false;
    ++next_end;
  }
  return true;
}

// A frame's image as the band encoder takes it.
image_layout frame_layout(const split_job& job) {
  image_layout layout;
  layout.width = job.strip.tag.frame_width;
  layout.height = job.strip.header.height;
  layout.bit_depth = job.strip.header.bit_depth;
  layout.color_type = job.strip.header.color_type;
  layout.row_bytes = job.frame_row_bytes;
  return layout;
}

// At -O 0 and -O 2 every frame's image data goes through the band encoder,
// its way of the level. At libpng's settings only frames as large as a
// banded strip are banded as the strip is: that pays where a frame has more
// bands than the strip has frames (each on a thread of its own otherwise),
// and, read in passes, no more than two frames, which one pass then takes.
bool bands_frames(const split_job& job, bool whole) {
  const image_layout layout = frame_layout(job);
  if (job.level != default_level) return true;
  if (!uses_bands(layout)) return false;
  const png_uint_32 band_rows = rows_per_band(layout.row_bytes, layout.height);
  const std::uint64_t bands = (std::uint64_t{layout.height} + band_rows - 1) / band_rows;
  return bands > job.count && (whole || job.count <= 2);
}

// Frame `index`'s part of `count` strip rows, into rows of its own.
void cut_frame_rows(const split_job& job, std::uint32_t index, png_const_bytep strip_rows,
                    png_uint_32 count, png_bytep rows) {
  const frame_cut cut = cut_of(job, index);
  for (png_uint_32 k = 0; k < count; ++k) {
    png_const_bytep row = strip_rows + std::size_t{k} * job.strip.row_bytes;
    png_bytep into = rows + std::size_t{k} * job.frame_row_bytes;
    if (cut.packed) extract_bits(into, row, cut.bit_offset, cut.row_bits);
    else std::memcpy(into, row + cut.bit_offset / 8, job.frame_row_bytes);
  }
}

// A frame's bands: how many its encoder keeps at once, and the bytes of each
// with its filtered rows and its deflated output.
struct frame_bands {
  std::uint64_t at_once = 1;
  std::uint64_t band_bytes = 0;
};

frame_bands bands_of(const split_job& job) {
  const image_layout layout = frame_layout(job);
  const png_uint_32 band_rows = rows_per_band(layout.row_bytes, layout.height);
  const std::uint64_t bands = (std::uint64_t{layout.height} + band_rows - 1) / band_rows;
  frame_bands of;
  of.at_once = std::min<std::uint64_t>(bands, std::uint64_t(band_encoder::bands_in_flight(*job.pool)));
  of.band_bytes = 3 * std::uint64_t{band_rows} * (layout.row_bytes + 1) + (64 << 10);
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

// A frame whose image data comes from the band encoder: its file, the libpng
// writer of the chunks around the image data, and the encoder. A failed write
// is held until the frames before it have ended, to be told as one thread
// writing them one after the other would have found it.
struct banded_frame {
  std::uint32_t index = 0;
  pending_output output;
  frame_writer writer;
  held_messages held;
  std::optional<image_data_chunks> sink;
  std::optional<band_encoder> encoder;
  bool write_failed = false;  // its lines held
};

// Opens frame `index`'s file, writes its header section and makes its
// encoder. False after the message.
bool start_banded_frame(split_job& job, const band_ways& ways, int bands_at_once,
                        banded_frame& frame) {
  progress("writing file %u, \"%s\"\n", unsigned(frame.index),
           job.frames.path(frame.index).c_str());
  if (!frame.output.open(job.frames, frame.index) ||
      !create_frame_writer(frame.writer, job.strip.memory))
    return false;
  frame.write_failed = !write_frame_header(frame.writer, frame.output, job.strip,
                                           job.strip.tag.frame_width, job.header_texts,
                                           frame.index == 0, &frame.held);
  frame.sink.emplace(frame.writer.writer, frame.output, &frame.held);
  frame.encoder.emplace(frame_layout(job), *job.pool, *frame.sink, &ways, bands_at_once);
  return true;
}

// The frame's next band to fill with `count` rows, or null when a write failed
// (held) or, with `printed`, after another failure's message.
png_bytep next_frame_band(banded_frame& frame, png_uint_32& count, bool& printed) {
  if (frame.write_failed) return nullptr;
  png_bytep band = frame.encoder->next_band(count);
  if (band == nullptr && frame.sink->failed()) frame.write_failed = true;
  else if (band == nullptr) printed = true;
  return band;
}

// Ends the frame: its last bands, the trailer after them as libpng writes it
// (the strip's for the last frame); then closes its file. False after the message.
bool end_banded_frame(split_job& job, banded_frame& frame) {
  if (!frame.write_failed && !frame.encoder->finish()) {
    if (!frame.sink->failed()) return false;
    frame.write_failed = true;
  }
  frame.encoder.reset();
  print_held(frame.held);
  if (frame.write_failed) return png_write_failed(frame.output);
  trailer_content trailer;
  if (frame.index + 1 == job.count) {
    trailer.texts = job.trailer.texts;
    trailer.text_count = job.trailer.text_count;
    trailer.time = job.trailer.time;
  }
  if (!end_with_trailer_chunks(frame.writer.writer, job.strip.memory, trailer, frame.output))
    return false;
  frame.writer.release();
  return frame.output.finish(false);
}

// Every band of the frame, cut from the strip decoded whole. False after the message.
bool encode_from_image(split_job& job, banded_frame& frame, png_const_bytep image) {
  const png_uint_32 height = job.strip.header.height;
  bool printed = false;
  for (png_uint_32 done = 0; done < height;) {
    png_uint_32 count = 0;
    png_bytep band = next_frame_band(frame, count, printed);
    if (band == nullptr) return !printed;
    cut_frame_rows(job, frame.index, image + std::size_t{done} * job.strip.row_bytes, count, band);
    frame.encoder->submit();
    done += count;
  }
  return true;
}

// Every band of `members` frames in one pass over the strip's rows, band by
// band: the band's strip rows are read a batch at a time into `batch_rows`,
// or with `image` into their place in the strip decoded whole, and cut into
// each frame's band. False after the message.
bool encode_in_pass(split_job& job, banded_frame* const* frames, std::uint32_t members,
                    png_bytep image, png_bytep batch_rows, png_uint_32 batch) {
  const png_uint_32 height = job.strip.header.height;
  const std::size_t stride = job.strip.row_bytes;
  const png_uint_32 band_rows = rows_per_band(job.frame_row_bytes, height);
  std::vector<png_bytep> bands(members);
  bool printed = false;
  for (png_uint_32 done = 0; done < height;) {
    const png_uint_32 count = std::min(band_rows, height - done);
    for (std::uint32_t j = 0; j < members; ++j) {
      png_uint_32 rows = 0;
      bands[j] = next_frame_band(*frames[j], rows, printed);
      if (printed) return false;
    }
    for (png_uint_32 k = 0; k < count;) {
      const png_uint_32 rows = image != nullptr ? count : std::min(batch, count - k);
      png_bytep place = image != nullptr ? image + (std::size_t{done} + k) * stride : batch_rows;
      if (!read_strip_rows(job.strip, place, stride, rows)) return false;
      for (std::uint32_t j = 0; j < members; ++j)
        if (bands[j] != nullptr)
          cut_frame_rows(job, frames[j]->index, place, rows,
                         bands[j] + std::size_t{k} * job.frame_row_bytes);
      k += rows;
    }
    for (std::uint32_t j = 0; j < members; ++j)
      if (bands[j] != nullptr) frames[j]->encoder->submit();
    done += count;
  }
  return true;
}

// The frames in flight, started and ended in frame order, each with at
// most `bands_at_once` bands in flight (0: as the encoder has them).
class banded_flight {
 public:
  banded_flight(split_job& job, int bands_at_once)
      : job_(job), ways_(level_band_ways(job.level, frame_layout(job))),
        bands_at_once_(bands_at_once) {}

  // Starts frame `index`; null after the message.
  banded_frame* start(std::uint32_t index) {
    std::unique_ptr<banded_frame> frame(new (std::nothrow) banded_frame);
    if (!frame) {
      say_failure(failure_line::malloc_failed);
      return nullptr;
    }
    frame->index = index;
    frames_.push_back(std::move(frame));
    return start_banded_frame(job_, ways_, bands_at_once_, *frames_.back()) ? frames_.back().get()
                                                                           : nullptr;
  }
  std::size_t size() const { return frames_.size(); }
  banded_frame* const* frames() const {
    list_.clear();
    for (const auto& frame : frames_) list_.push_back(frame.get());
    return list_.data();
  }
  // Ends the first frame in flight. False after the message.
  bool end_first() {
    const bool ended = end_banded_frame(job_, *frames_.front());
    frames_.pop_front();
    return ended;
  }
  bool end_all() {
    while (!frames_.empty())
      if (!end_first()) return false;
    return true;
  }

 private:
  split_job& job_;
  const band_ways ways_;
  const int bands_at_once_;
  std::deque<std::unique_ptr<banded_frame>> frames_;
  mutable std::vector<banded_frame*> list_;
};

// Banded frames from the strip decoded whole, several in flight; when `image`
// is not decoded yet, the first of them while it is, band by band.
bool split_banded_whole(split_job& job, std::unique_ptr<png_byte[]>& image) {
  const std::uint32_t at_once = banded_frames_at_once(job, job.count);
  banded_flight flight(job, 0);
  std::uint32_t next = 0;
  if (!image) {
    image.reset(new (std::nothrow) png_byte[job.strip.row_bytes * job.strip.header.height]);
    if (!image) {
      say_failure(failure_line::malloc_failed);
      return false;
    }
    for (; next < at_once; ++next)
      if (flight.start(next) == nullptr) return false;
    if (!encode_in_pass(job, flight.frames(), at_once, image.get(), nullptr, 0) ||
        !read_strip_trailer(job.strip))
      return false;
    take_trailer(job);
    job.strip.source.close();
  }
  for (; next < job.count; ++next) {
    if (flight.size() == at_once && !flight.end_first()) return false;
    banded_frame* frame = flight.start(next);
    if (frame == nullptr || !encode_from_image(job, *frame, image.get())) return false;
  }
  return flight.end_all();
}

// Banded frames in passes over the strip's rows, a group of frames each,
// read a batch of rows at a time: memory stays bounded whatever the strip's
// height.
bool split_banded_in_passes(split_job& job, const split_limits& limits) {
  const pass_plan plan = plan_banded_passes(job, limits);
  const std::uint32_t group = plan.frames;
  const png_uint_32 batch = rows_per_batch(job.strip.row_bytes, job.strip.header.height);
  std::unique_ptr<png_byte[]> batch_rows(new (std::nothrow) png_byte[job.strip.row_bytes * batch]);
  if (!batch_rows) {
    say_failure(failure_line::malloc_failed);
    return false;
  }
  banded_flight flight(job, plan.bands_each);
  for (std::uint32_t first = 0; first < job.count; first += group) {
    if (first > 0 && !begin_next_pass(job.strip)) return false;
    const std::uint32_t members = std::min(group, job.count - first);
    for (std::uint32_t j = 0; j < members; ++j)
      if (flight.start(first + j) == nullptr) return false;
    if (!encode_in_pass(job, flight.frames(), members, nullptr, batch_rows.get(), batch))
      return false;
    if (first + members == job.count) {
      if (!read_strip_trailer(job.strip)) return false;
      take_trailer(job);
    }
    if (!flight.end_all()) return false;
  }
  return true;
}

// Frames written at once in a pass: as many as the writers' budget allows.
std::uint32_t group_size(const split_job& job, const split_limits& limits) {
  const std::uint64_t writer_bytes = writer_state_bytes + 4 * (job.frame_row_bytes + 1);
  const std::uint64_t fit = limits.group_writers_bytes / writer_bytes;
  const std::uint64_t group = std::clamp<std::uint64_t>(fit, 1, std::uint64_t(limits.group_frames));
  return std::uint32_t(std::min<std::uint64_t>(group, job.count));
}

// One pass over the strip's rows for each group of frames, a batch of rows at
// a time: memory stays bounded whatever the strip's height. The next batch is
// read while the frames write the last, each on a thread of the run.
bool split_in_passes(split_job& job, std::uint32_t group) {
  const png_uint_32 height = job.strip.header.height;
  const std::size_t stride = job.strip.row_bytes;
  const png_uint_32 batch = rows_per_batch(stride, height);
  // Two batches: one read while the frames write the other.
  std::unique_ptr<png_byte[]> buffers(new (std::nothrow) png_byte[stride * batch * 2]);
  std::unique_ptr<frame_writer[]> writers(new (std::nothrow) frame_writer[group]);
  std::unique_ptr<pending_output*[]> output_list(new (std::nothrow) pending_output*[group]);
  if (!buffers || !writers || !output_list) {
    say_failure(failure_line::malloc_failed);
    return false;
  }
  group_rows rows;
  if (!rows.prepare(job, group)) return false;
  png_bytep two = buffers.get();
  const std::size_t batch_bytes = stride * batch;
  for (std::uint32_t first = 0; first < job.count; first += group) {
    if (first > 0 && !begin_next_pass(job.strip)) return false;
    const std::uint32_t members = std::min(group, job.count - first);
    std::unique_ptr<pending_output[]> outputs(new (std::nothrow) pending_output[members]);
    if (!outputs) {
      say_failure(failure_line::malloc_failed);
      return false;
    }
    for (std::uint32_t j = 0; j < members; ++j) {
      if (!start_frame(job, first + j, writers[j], outputs[j])) return false;
      output_list[j] = &outputs[j];
    }
    if (!stream_group(job, rows, first, members, writers.get(), output_list.get(),
                      [two, batch, batch_bytes](png_uint_32 row) {
                        return two + (row / batch % 2) * batch_bytes;
                      }))
      return false;
    if (first + members == job.count) {
      if (!read_strip_trailer(job.strip)) return false;
      take_trailer(job);
    }
    for (std::uint32_t j = 0; j < members; ++j)
      if (!end_frame(job, first + j, writers[j], outputs[j])) return false;
  }
  return true;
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
strip_image image_of(const strip_input& strip, png_const_bytep rows) {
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
  progress("opening file \"%s\"\n", request.strip_path);
  split_job job;
  job.prefix = request.output_prefix;
  job.level = request.optimize;
  if (!open_strip(job.strip, request.strip_path)) return false;
  const strip_input& strip = job.strip;
  std::optional<animation_preview> preview;
  if (request.animation_path != nullptr) {
    preview.emplace(request.animation_path);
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
                     image_bytes <= limits.whole_image_bytes || preview;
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
  const bool streaming = whole && job.prefix != nullptr && !preview &&
                         strip.header.interlace_type == PNG_INTERLACE_NONE &&
                         (banded || pool.threads() > 1);
  std::unique_ptr<png_byte[]> image;
  if (whole && !streaming && !decode_whole(job, image)) return false;
  const strip_image pixels = image_of(strip, image.get());
  if (preview && !preview->take_pixels(pixels, strip.tag.duration, request.strip_path)) return false;
  if (job.prefix != nullptr &&
      !(banded  ? (whole ? split_banded_whole(job, image) : split_banded_in_passes(job, limits))
        : whole ? split_whole(job, image, group_size(job, limits))
                : split_in_passes(job, group_size(job, limits))))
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
