#include "animation/gif_write.h"

#include "encoder/levels.h"
#include "os/messages.h"
#include "png/row_bits.h"

#include <gif_lib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

namespace vostrel {

namespace {

// The largest side a GIF's logical screen and its images can have.
constexpr png_uint_32 gif_side_limit = 65535;
constexpr int gif_table_limit = 256;

// A pixel as a GIF sees it: an opaque colour, fully transparent, or neither.
constexpr std::uint32_t opaque_bit = 1u << 24;
// Opaque black is 0x01000000 thanks to opaque_bit, so it stays distinct from this key. Bit 31 is
// set in no opaque colour either.
constexpr std::uint32_t transparent_key = 0;
constexpr std::uint32_t partly_transparent_key = 0x80000000u;

std::string with_thousands(std::uint64_t number) {
  std::string digits = std::to_string(number);
  // Working from the right keeps the earlier commas from shifting later positions: 1234567 becomes
  // 1234,567 and then 1,234,567.
  for (std::size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

std::uint32_t opaque(unsigned red, unsigned green, unsigned blue) {
  return opaque_bit | red << 16 | green << 8 | blue;
}

std::uint32_t with_alpha(std::uint32_t colour, unsigned alpha) {
  // Fully transparent pixels all get the same key whatever colour lies beneath, so together they
  // use up a single table entry.
  if (alpha == 255) return colour;
  return alpha == 0 ? transparent_key : partly_transparent_key;
}

// Reads the strip's pixels as GIF keys, whatever its colour type.
struct pixel_reader {
  const strip_image& image;

  std::uint32_t key(png_const_bytep row, std::uint64_t bit) const {
    const png_const_bytep p = row + bit / 8;
    const png_color_16* trans = image.trans_color;
    switch (image.color_type) {
      case PNG_COLOR_TYPE_PALETTE: {
        const unsigned index = packed_value(row, bit, image.indices_unpacked() ? 8 : image.bit_depth);
        // An index past the palette shows as opaque black, as libpng shows it.
        if (int(index) >= image.palette_entries) return opaque(0, 0, 0);
        const png_color& c = image.palette[index];
        const unsigned alpha = int(index) < image.trans_entries ? image.trans_alpha[index] : 255;
        return with_alpha(opaque(c.red, c.green, c.blue), alpha);
      }
      case PNG_COLOR_TYPE_GRAY: {
        const unsigned grey = packed_value(row, bit, image.bit_depth);
        if (trans != nullptr && grey == trans->gray) return transparent_key;
        const unsigned level = grey * 255 / ((1u << image.bit_depth) - 1);
        return opaque(level, level, level);
      }
      case PNG_COLOR_TYPE_GRAY_ALPHA: return with_alpha(opaque(p[0], p[0], p[0]), p[1]);
      case PNG_COLOR_TYPE_RGB:
        if (trans != nullptr && p[0] == trans->red && p[1] == trans->green && p[2] == trans->blue)
          return transparent_key;
        return opaque(p[0], p[1], p[2]);
      default: return with_alpha(opaque(p[0], p[1], p[2]), p[3]);
    }
  }
};

// Where a colour is first met, the strip read row by row: its place in the table.
struct first_seen {
  png_uint_32 y = 0, frame = 0, x = 0;
  bool before(const first_seen& other) const {
    if (y != other.y) return y < other.y;
    return frame != other.frame ? frame < other.frame : x < other.x;
  }
};

// The colours met so far, frame by frame: every one counted, the first 256
// met kept with where they were first seen in the strip.
class colour_table {
 public:
  bool allocate() {
    // One zeroed bit for each 24-bit colour, 2 MiB in all, so counting colours costs the same
    // however many there are. index_of may be called only after this has succeeded.
    seen_.reset(new (std::nothrow) std::uint64_t[(opaque_bit >> 6) + 1]());
    return seen_ != nullptr;
  }

  void start_frame() {
    met_in_frame_.assign(keys_.size(), false);
    last_key_ = partly_transparent_key;
  }

  void add_key(std::uint32_t key, const first_seen& at) {
    if (key == last_key_) return;
    last_key_ = key;
    if (!seen(key)) {
      ++count_;
      if (keys_.size() >= gif_table_limit) return;
      ids_.emplace(key, keys_.size());
      keys_.push_back(key);
      places_.push_back(at);
      met_in_frame_.push_back(true);
      return;
    }
    const auto found = ids_.find(key);
    if (found == ids_.end() || met_in_frame_[found->second]) return;
    // The first time in this frame: perhaps in a row above where it was met before.
    met_in_frame_[found->second] = true;
    if (at.before(places_[found->second])) places_[found->second] = at;
  }

  std::uint64_t count() const { return count_; }
  bool transparent() const { return transparent_seen_; }

  // The entries in the order the strip's rows first show them.
  void fill(gif_frames& frames) const {
    std::vector<std::size_t> order(keys_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return places_[a].before(places_[b]); });
    for (std::size_t i : order) {
      const std::uint32_t key = keys_[i];
      const png_byte index = png_byte(frames.colours.size());
      frames.colours.push_back({png_byte(key >> 16), png_byte(key >> 8), png_byte(key)});
      if (key == transparent_key) frames.transparent = index;
      else frames.entries.emplace(key, index);
    }
  }

 private:
  // Marks the colour seen; whether it was before.
  bool seen(std::uint32_t key) {
    // Transparent stands apart from the opaque colours' bits.
    if (key == transparent_key) {
      const bool was = transparent_seen_;
      transparent_seen_ = true;
      return was;
    }
    const std::uint32_t colour = key & (opaque_bit - 1);
    std::uint64_t& word = seen_[colour >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (colour & 63);
    const bool was = (word & bit) != 0;
    word |= bit;
    return was;
  }

  std::unique_ptr<std::uint64_t[]> seen_;
  bool transparent_seen_ = false;
  std::uint64_t count_ = 0;
  std::uint32_t last_key_ = partly_transparent_key;
  std::unordered_map<std::uint32_t, std::size_t> ids_;
  std::vector<std::uint32_t> keys_;
  std::vector<first_seen> places_;
  std::vector<bool> met_in_frame_;
};

// The pixels of `image` as GIF keys and entries of the table, frame by frame.
class frame_pixels {
 public:
  frame_pixels(const gif_frames& frames, const strip_image& image)
      : frames_(frames), image_(image), reader_{image} {}

  std::uint32_t key(png_uint_32 frame, png_uint_32 x, png_uint_32 y) const {
    return reader_.key(image_.row(y), image_.bit_offset(frame, x));
  }
  bool transparent(png_uint_32 frame, png_uint_32 x, png_uint_32 y) const {
    return key(frame, x, y) == transparent_key;
  }
  // Row `y` of `region` of frame `frame` as entries of the table, into `out`.
  void index_row(png_uint_32 frame, const frame_region& region, png_uint_32 y, png_bytep out) {
    for (png_uint_32 x = 0; x < region.width; ++x) out[x] = index_of(key(frame, region.x + x, y));
  }

 private:
  png_byte index_of(std::uint32_t key) {
    if (key != last_key_) {
      last_key_ = key;
      if (key == transparent_key) {
        last_index_ = png_byte(frames_.transparent);
      } else {
        const auto found = frames_.entries.find(key);
        last_index_ = found != frames_.entries.end() ? found->second : 0;
      }
    }
    return last_index_;
  }

  const gif_frames& frames_;
  const strip_image& image_;
  const pixel_reader reader_;
  // index_for_gif refuses this key before calling index_of, so the first pixel cannot match it by
  // accident.
  std::uint32_t last_key_ = partly_transparent_key;
  png_byte last_index_ = 0;
};

bool refuse(const char* strip_name, const std::string& cause) {
  std::printf("\"%s\" has %s: write an APNG instead\n", escape_controls(strip_name).c_str(),
              cause.c_str());
  return false;
}

// The rectangle of the pixels inside `within` for which `holds(x, y)`.
template <class Holds>
frame_region pixels_within(const frame_region& within, const Holds& holds) {
  frame_region found;
  for (png_uint_32 y = within.y; y < within.y + within.height; ++y)
    for (png_uint_32 x = within.x; x < within.x + within.width; ++x)
      if (holds(x, y)) found = united(found, {x, y, 1, 1});
  return found;
}

// The rectangle of pixels where frame `index` shows another entry of the
// table than the frame before, inside `within`, which holds every pixel whose
// bytes differ (equal bytes are one entry).
frame_region changed_within(const frame_pixels& pixels, png_uint_32 index,
                            const frame_region& within) {
  return pixels_within(within, [&](png_uint_32 x, png_uint_32 y) {
    return pixels.key(index, x, y) != pixels.key(index - 1, x, y);
  });
}

// The rectangle of frame `index`'s pixels inside `within` that are not transparent.
frame_region opaque_within(const frame_pixels& pixels, png_uint_32 index,
                           const frame_region& within) {
  return pixels_within(within, [&](png_uint_32 x, png_uint_32 y) {
    return !pixels.transparent(index, x, y);
  });
}

// The rectangle of pixels that frame `index` turns transparent where the
// frame before showed a colour, inside `changed`.
frame_region cleared_within(const gif_frames& frames, const frame_pixels& pixels,
                            png_uint_32 index, const frame_region& changed) {
  if (frames.transparent < 0) return {};
  return pixels_within(changed, [&](png_uint_32 x, png_uint_32 y) {
    return pixels.transparent(index, x, y) && !pixels.transparent(index - 1, x, y);
  });
}

// Handed to giflib as its user data; `error` carries the reason for a failed write back past
// giflib to gif_write_failed.
struct gif_sink {
  pending_output* output;
  int error;
};

int write_gif_data(GifFileType* gif, const GifByteType* data, int length) {
  auto* sink = static_cast<gif_sink*>(gif->UserData);
  if (std::fwrite(data, 1, std::size_t(length), sink->output->stream()) == std::size_t(length))
    return length;
  // Only the first errno is kept, as later failures may be mere consequences. Returning 0 makes
  // giflib's own call fail.
  if (sink->error == 0) sink->error = errno;
  return 0;
}

// The GIF's encoder and colour table, released on every path.
struct gif_encoder {
  GifFileType* gif = nullptr;
  ColorMapObject* colour_map = nullptr;
  ~gif_encoder() {
    if (gif != nullptr) EGifCloseFile(gif, nullptr);
    GifFreeMapObject(colour_map);
  }
  // Writes the trailer and releases the encoder.
  bool close() {
    int error = 0;
    const bool closed = EGifCloseFile(gif, &error) == GIF_OK;
    // Set to null whatever the result, so that the destructor does not close the same handle
    // again.
    gif = nullptr;
    return closed;
  }
};

bool gif_write_failed(const gif_sink& sink) {
  if (sink.error != 0) report_os_error("cannot write", sink.output->path(), sink.error);
  say_failure(failure_line::giflib_write_error);
  return false;
}

// The application extension that makes browsers loop the animation forever.
bool put_loop_forever(GifFileType* gif) {
  static const char application[] = "NETSCAPE2.0";
  static const unsigned char loop_count[3] = {1, 0, 0};  // sub-block 1, count 0: forever
  return EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
         EGifPutExtensionBlock(gif, 11, application) == GIF_OK &&
         EGifPutExtensionBlock(gif, 3, loop_count) == GIF_OK &&
         EGifPutExtensionTrailer(gif) == GIF_OK;
}

bool inside(const frame_region& r, png_uint_32 x, png_uint_32 y) {
  return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

// A later frame's pixels that the canvas before it already shows, where the
// frame is written with a transparent entry for them: runs LZW takes cheaply.
struct frame_holes {
  int entry = -1;         // the transparent entry written for them; -1: none
  frame_region cleared;   // where the frame before cleared the canvas
  // Such a pixel keeps its colour where the pixel before it in the row is
  // written in that colour: runs of one colour (pixel art's) stay unbroken.
  bool keep_runs = false;
  bool hole(const frame_pixels& pixels, png_uint_32 index, png_uint_32 x, png_uint_32 y) const {
    return entry >= 0 && !inside(cleared, x, y) &&
           pixels.key(index, x, y) == pixels.key(index - 1, x, y);
  }
};

// The holes of frame `index` (from 1), where an entry is free for them: the
// strip's transparent one, else the first entry of the `entries` that no
// pixel the frame draws takes. None where every entry is taken.
frame_holes holes_of(const gif_frames& frames, frame_pixels& pixels, png_uint_32 index,
                     const gif_frame_plan& plan, const gif_frame_plan& before, int entries,
                     png_bytep line) {
  frame_holes holes;
  if (before.disposal == 2) holes.cleared = before.region;
  holes.entry = frames.transparent;
  if (holes.entry >= 0) return holes;
  std::vector<bool> taken(std::size_t(entries), false);
  const frame_region& r = plan.region;
  for (png_uint_32 y = r.y; y < r.y + r.height; ++y) {
    pixels.index_row(index, r, y, line);
    for (png_uint_32 x = 0; x < r.width; ++x)
      if (!holes.hole(pixels, index, r.x + x, y)) taken[line[x]] = true;
  }
  holes.entry = int(std::find(taken.begin(), taken.end(), false) - taken.begin());
  if (holes.entry == entries) holes.entry = -1;
  return holes;
}

// Frame `index`'s rectangle, indexed a row at a time into `line`.
bool put_frame(GifFileType* gif, const gif_frames& frames, frame_pixels& pixels,
               png_uint_32 index, const gif_frame_plan& plan, const frame_holes& holes,
               int delay, png_bytep line) {
  GraphicsControlBlock control;
  control.DisposalMode = plan.disposal;
  control.UserInputFlag = false;
  control.DelayTime = delay;
  control.TransparentColor = holes.entry >= 0 ? holes.entry : frames.transparent;
  GifByteType extension[4];
  EGifGCBToExtension(&control, extension);
  const frame_region& r = plan.region;
  if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension) != GIF_OK ||
      EGifPutImageDesc(gif, int(r.x), int(r.y), int(r.width), int(r.height), false, nullptr) !=
          GIF_OK)
    return false;
  for (png_uint_32 y = r.y; y < r.y + r.height; ++y) {
    pixels.index_row(index, r, y, line);
    if (holes.entry >= 0)
      for (png_uint_32 x = 0; x < r.width; ++x)
        if (holes.hole(pixels, index, r.x + x, y) &&
            !(holes.keep_runs && x > 0 && line[x - 1] == line[x]))
          line[x] = png_byte(holes.entry);
    if (EGifPutLine(gif, line, int(r.width)) != GIF_OK) return false;
  }
  return true;
}

int count_gif_data(GifFileType* gif, const GifByteType*, int length) {
  *static_cast<std::size_t*>(gif->UserData) += std::size_t(length);
  return length;
}

// The bytes frame `index` takes written with `holes`, by an encoder of its
// own with the GIF's screen; 0 where giflib fails (it fails only for memory).
std::size_t frame_size(const gif_encoder& written, const gif_frames& frames, frame_pixels& pixels,
                       png_uint_32 index, const gif_frame_plan& plan, const frame_holes& holes,
                       png_bytep line) {
  std::size_t count = 0;
  int error = 0;
  gif_encoder trial;
  trial.gif = EGifOpen(&count, count_gif_data, &error);
  if (trial.gif == nullptr ||
      EGifPutScreenDesc(trial.gif, written.gif->SWidth, written.gif->SHeight, 8, 0,
                        written.colour_map) != GIF_OK)
    return 0;
  const std::size_t screen = count;
  if (!put_frame(trial.gif, frames, pixels, index, plan, holes, 0, line)) return 0;
  return count - screen;
}

// Frame `index`'s holes the way that makes it smallest: every one, those that
// break no run of one colour, or none (LZW matches pixel art's blocks from the
// rows before as well as it does runs of holes). False after the message.
bool holes_that_pay(const gif_encoder& written, const gif_frames& frames, frame_pixels& pixels,
                    png_uint_32 index, const gif_frame_plan& plan, const gif_frame_plan& before,
                    int entries, png_bytep line, frame_holes& holes) {
  holes = holes_of(frames, pixels, index, plan, before, entries, line);
  if (holes.entry < 0) return true;
  frame_holes runs = holes;
  runs.keep_runs = true;
  const frame_holes ways[] = {frame_holes{}, runs, holes};
  std::size_t smallest = 0;
  for (const frame_holes& way : ways) {
    const std::size_t size = frame_size(written, frames, pixels, index, plan, way, line);
    if (size == 0) {
      say_failure(failure_line::malloc_failed);
      return false;
    }
    if (smallest == 0 || size < smallest) smallest = size, holes = way;
  }
  return true;
}

enum class written { done, failed_said, giflib_failed };

// One writing of the whole GIF, into an encoder.
struct gif_pass {
  const gif_frames& frames;
  const std::vector<gif_frame_plan>& plans;
  int delay, level;
  png_bytep line;

  // The GIF with a colour table of `entries`, looping forever.
  written put(gif_encoder& encoder, int entries) const {
    if (encoder.gif == nullptr || !make_colour_map(encoder, entries)) {
      say_failure(failure_line::malloc_failed);
      return written::failed_said;
    }
    const strip_image& image = *frames.image;
    EGifSetGifVersion(encoder.gif, true);
    if (EGifPutScreenDesc(encoder.gif, int(image.frame_width), int(image.height), 8, 0,
                          encoder.colour_map) != GIF_OK ||
        !put_loop_forever(encoder.gif))
      return written::giflib_failed;
    frame_window window(image);
    if (!window.allocate(2)) return written::failed_said;
    frame_pixels pixels(frames, window.image());
    for (png_uint_32 k = 0; k < image.frame_count; ++k) {
      if (!window.take(k, k + 1)) return written::failed_said;
      const png_uint_32 at = window.index(k);
      frame_holes holes;
      if (k > 0 && level >= smallest_level &&
          !holes_that_pay(encoder, frames, pixels, at, plans[k], plans[k - 1], entries, line,
                          holes))
        return written::failed_said;
      if (!put_frame(encoder.gif, frames, pixels, at, plans[k], holes, delay, line))
        return written::giflib_failed;
    }
    return written::done;
  }

  bool make_colour_map(gif_encoder& encoder, int entries) const {
    std::vector<GifColorType> colours(std::size_t(entries), GifColorType{0, 0, 0});
    for (std::size_t i = 0; i < frames.colours.size(); ++i)
      colours[i] = {frames.colours[i].red, frames.colours[i].green, frames.colours[i].blue};
    encoder.colour_map = GifMakeMapObject(entries, colours.data());
    return encoder.colour_map != nullptr;
  }
};

}  // namespace

bool gif_header_fits(int bit_depth, png_uint_32 frame_width, png_uint_32 height,
                     const char* strip_name) {
  if (bit_depth > 8) return refuse(strip_name, "16-bit samples; a GIF holds 8 bits at most");
  if (frame_width > gif_side_limit || height > gif_side_limit)
    return refuse(strip_name, "frames of " + std::to_string(frame_width) + " x " +
                                  std::to_string(height) +
                                  " pixels; a GIF holds 65535 x 65535 at most");
  return true;
}

const char partly_transparent_cause[] =
    "partly transparent pixels; a GIF's are opaque or fully transparent";

bool gif_colours_fit(std::uint64_t count, bool more, bool transparent, bool partly_transparent,
                     const char* strip_name) {
  if (partly_transparent) return refuse(strip_name, partly_transparent_cause);
  if (more)
    return refuse(strip_name, "more than 256 colours; a GIF holds 256 at most");
  if (count <= gif_table_limit) return true;
  return refuse(strip_name, with_thousands(count) + " colours" +
                                (transparent ? " (transparent counting as one)" : "") +
                                "; a GIF holds 256 at most");
}

bool index_for_gif(const strip_image& image, const char* strip_name, gif_frames& frames) {
  colour_table table;
  frame_window window(image);
  if (!table.allocate()) {
    say_failure(failure_line::malloc_failed);
    return false;
  }
  if (!window.allocate(2)) return false;
  const pixel_reader reader{window.image()};
  for (png_uint_32 k = 0; k < image.frame_count; ++k) {
    if (!window.take(k, k + 1)) return false;
    table.start_frame();
    for (png_uint_32 y = 0; y < image.height; ++y) {
      const png_const_bytep row = window.image().row(y);
      for (png_uint_32 x = 0; x < image.frame_width; ++x) {
        const std::uint32_t key = reader.key(row, window.image().bit_offset(window.index(k), x));
        if (key == partly_transparent_key) return refuse(strip_name, partly_transparent_cause);
        table.add_key(key, {y, k, x});
      }
    }
  }
  if (!gif_colours_fit(table.count(), false, table.transparent(), false, strip_name))
    return false;
  table.fill(frames);
  frames.image = &image;
  return true;
}

int gif_delay(std::uint32_t duration_ms, const char* path) {
  // Rounds to the nearest hundredth: 33 ms gives 38 / 10 = 3, shown as 30 ms. 4 ms would give 0
  // and is raised to 1; the upper bound is what the format's 16 bits hold.
  std::uint32_t delay = (duration_ms + 5) / 10;
  if (delay == 0) delay = 1;
  if (delay > 65535) delay = 65535;
  // Tested after the limits, so that rounding and limiting are both reported. 10 ms is exact and
  // gets only the note about browsers.
  const bool changed = delay * 10 != duration_ms;
  // Browsers take delays of 10 ms and less for 100 ms.
  const char* slower = delay < 2 ? "; browsers show delays under 20 ms slower, most as 100 ms" : "";
  if (changed)
    note("\"%s\": a GIF counts delays in hundredths of a second: each frame shows for %u ms, "
         "not %u%s",
         path, unsigned(delay * 10), unsigned(duration_ms), slower);
  else if (delay < 2)
    note("\"%s\": browsers show GIF delays under 20 ms slower, most as 100 ms", path);
  return int(delay);
}

bool plan_gif_frames(const gif_frames& frames, std::vector<gif_frame_plan>& plans) {
  const strip_image& strip = *frames.image;
  frame_window window(strip);
  if (!window.allocate(2) || !window.take(0, 1)) return false;
  const frame_pixels pixels(frames, window.image());
  plans.assign(strip.frame_count, gif_frame_plan{});
  plans[0].region = {0, 0, strip.frame_width, strip.height};
  for (png_uint_32 k = 1; k < strip.frame_count; ++k) {
    if (!window.take(k, k + 1)) return false;
    const png_uint_32 at = window.index(k);
    const frame_region changed = changed_within(pixels, at, changed_region(window.image(), at));
    frame_region region = changed;
    const frame_region cleared = cleared_within(frames, pixels, at, changed);
    if (!cleared.empty()) {
      // The canvas in the frame before's rectangle is transparent once it is
      // cleared: this frame draws what it shows there.
      gif_frame_plan& before = plans[k - 1];
      before.disposal = 2;
      before.region = united(before.region, cleared);
      region = united(region, opaque_within(pixels, at, before.region));
    }
    plans[k].region = stored_region(region);
  }
  return true;
}

bool write_gif(const gif_frames& frames, int delay, pending_output& output, int level) {
  std::vector<gif_frame_plan> plans;
  if (!plan_gif_frames(frames, plans)) return false;
  std::unique_ptr<png_byte[]> line(new (std::nothrow) png_byte[frames.image->frame_width]);
  if (!line) {
    say_failure(failure_line::malloc_failed);
    return false;
  }
  const gif_pass pass{frames, plans, delay, level, line.get()};
  // A table of a power of two entries, two at least.
  int entries = 2;
  while (entries < int(frames.colours.size())) entries *= 2;
  // A full table leaves no entry for holes; one twice the size does, for
  // codes of one more bit, which the holes may pay for.
  if (level >= smallest_level && frames.transparent < 0 && entries < gif_table_limit &&
      entries == int(frames.colours.size())) {
    std::size_t sizes[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      gif_encoder counter;
      int error = 0;
      counter.gif = EGifOpen(&sizes[i], count_gif_data, &error);
      const written result = pass.put(counter, entries << i);
      if (result == written::giflib_failed) say_failure(failure_line::malloc_failed);
      if (result != written::done || !counter.close()) return false;
    }
    if (sizes[1] < sizes[0]) entries *= 2;
  }
  gif_sink sink{&output, 0};
  gif_encoder encoder;
  int error = 0;
  encoder.gif = EGifOpen(&sink, write_gif_data, &error);
  const written result = pass.put(encoder, entries);
  if (result == written::giflib_failed) return gif_write_failed(sink);
  if (result != written::done) return false;
  if (!encoder.close()) return gif_write_failed(sink);
  return true;
}

}  // namespace vostrel
