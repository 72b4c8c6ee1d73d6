// The image data of a PNG compressed in bands of whole rows, each filtered
// and deflated on its own thread, as one zlib stream: a band's first row is
// filtered against the row above it, its deflate is primed with the last
// 32 KiB of the bytes before it and ends with a sync flush (the last band with
// the stream's end). The bands depend on the image alone, so the bytes are
// the same on any number of threads.
#pragma once

#include "os/worker_pool.h"
#include "png/pixel_format.h"

#include <png.h>
#include <zlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vostrel {

// The image's pixel format (8-bit RGB unless set), its size and rows.
struct image_layout : pixel_format {
  image_layout() : pixel_format(PNG_COLOR_TYPE_RGB, 8) {}
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  std::size_t row_bytes = 0;  // of a raw row, without the filter byte
};

// How one band is filtered and deflated.
struct band_choice {
  unsigned filters = PNG_ALL_FILTERS;  // PNG_FILTER_* the row filter chooses among
  bool by_entropy = false;  // instead, each row's filter by least_entropy_filter
  int level = 6;
  int mem_level = 8;
  int window_bits = 15;  // the same for every band: the stream's header declares it
  int strategy = Z_FILTERED;
};

// libpng's own writer settings for the image: its filters, level 6, memLevel
// 8, a 32 KiB window, Z_FILTERED for filtered rows, the default strategy for
// unfiltered ones.
band_choice libpng_choice(const image_layout& layout);

// The ways the bands are compressed. Without probes every band goes the first
// final's way. With probes, each band's rows are first filtered and deflated
// in every probe's way, fast, after the bytes the band before went out as,
// as the final deflate has them in its window; the filtering of the smallest
// is kept (of the last band, which no other band's dictionary comes from,
// the two smallest) and deflated with every final's zlib settings, and the
// smallest is written. A band's trials run on the threads side by side.
// The filterings are ranked by the probes of other strategies than runs
// alone (Z_RLE); `noisy_finals` are tried beside the finals where a probe of
// runs alone comes within an eighth of the smallest of those. With
// `libpng_too`, a band kept in libpng's filtering is deflated at libpng's
// settings too, and the last band's second filtering is libpng's: an image
// of one band never comes out larger than libpng's way makes it, nor one
// under banded_image_bytes of several (libpng's stream of it is a trial). With
// `zopfli`, the smallest trial's filtering is then deflated by zopfli, with
// the same bytes before it, and written where it comes out smaller.
struct band_ways {
  std::vector<band_choice> probes;
  std::vector<band_choice> finals;
  std::vector<band_choice> noisy_finals;
  bool libpng_too = false;
  bool zopfli = false;
};
constexpr std::size_t max_probes = 8;
constexpr std::size_t max_finals = 3;  // finals and noisy finals together
constexpr std::size_t last_band_filterings = 2;

// A band holds whole rows, at least this many bytes of raw rows.
constexpr std::size_t band_bytes = std::size_t{1} << 20;
// Images of fewer raw bytes are no use to cut: they stay one libpng stream.
constexpr std::uint64_t banded_image_bytes = std::uint64_t{2} << 20;

png_uint_32 rows_per_band(std::size_t row_bytes, png_uint_32 height);
// The bands of -O 2's search: an image under banded_image_bytes in about
// search_bands_of_small bands, none under search_band_floor bytes, so that
// their finals run side by side; larger images in bands as above. Each band
// costs a block's code tables and a sync flush: on small strips at most half
// a per cent at this floor; at 32 or 64 KiB up to a sixth on strips 32 rows high.
constexpr std::size_t search_band_floor = std::size_t{128} << 10;
constexpr std::size_t search_bands_of_small = 8;
png_uint_32 search_band_rows(std::size_t row_bytes, png_uint_32 height);
bool uses_bands(const image_layout& layout);

// A band's way through its slot, in this order; a slot written is filled anew.
// With probes a band is probed before it is filtered; without, it goes from
// submitted to filtered.
enum class band_stage : unsigned char {
  free,        // never filled
  filling,     // the caller's thread fills its rows
  submitted,   // filled; with probes, they wait for the band before to be filtered
  probing,     // its probes under way, after it took its dictionary
  filtered,    // filtered its kept ways
  deflating,   // its trials under way
  compressed,  // deflated, or failed: ready to write
  written,
};
// Whether a band may go from `from` to `to`.
bool band_stage_follows(band_stage from, band_stage to);

// Where the compressed image data goes, in order, one chunk's bytes a call.
class image_data_sink {
 public:
  virtual ~image_data_sink() = default;
  // False when writing failed; its message is printed already.
  virtual bool write_image_data(png_const_bytep data, std::size_t length) = 0;
};

class band_encoder {
 public:
  // Bands in flight: being filled, filtered, deflated or waiting to be written.
  static int bands_in_flight(const worker_pool& pool) { return pool.threads() + 2; }
  // What each band in flight takes for an image of `layout`: its raw and
  // filtered rows, its deflated output and deflate's state.
  static std::uint64_t band_memory(const image_layout& layout);

  // libpng's own way for every band without `ways`. With `bands_at_once`,
  // no more bands than that (two at least) in flight instead: images
  // encoded side by side share the threads.
  band_encoder(const image_layout& layout, worker_pool& pool, image_data_sink& sink,
               const band_ways* ways = nullptr, int bands_at_once = 0);
  // Stops the bands under way and waits for them.
  ~band_encoder();
  band_encoder(const band_encoder&) = delete;
  band_encoder& operator=(const band_encoder&) = delete;

  // The next band's rows, to fill with `count` raw rows row_bytes apart.
  // Writes the bands done before it, waiting when all slots are taken. Null
  // after the message of a failure.
  png_bytep next_band(png_uint_32& count);
  // Hands the filled band to the threads.
  void submit();
  // The rows of every band but the last.
  png_uint_32 band_rows() const { return band_rows_; }
  // After the last band: writes every band left. False after the message.
  bool finish();

  struct slot;
  struct probe;
  struct trial;
  struct zopfli_piece;
  struct single_stream;

 private:
  bool write_band(slot& band);
  // Writes the bands done before band `until`, in order; with `wait`, waits
  // for each.
  bool write_ready(bool wait, std::uint64_t until = UINT64_MAX);
  bool ready_to_write(const slot& band) const;
  void keep_filterings(slot& band);
  void band_filtered(slot& band);
  void take_dictionary(slot& band, slot& previous);
  void start_probes(slot& band, slot* previous);
  void start_deflate(slot& band, slot* previous);
  void trial_ended(slot& band);
  void start_zopfli(slot& band);
  void join_zopfli(slot& band);
  bool filter_band(slot& band, std::size_t filtering);
  bool deflate_single(const slot& band);
  bool write_single_stream();
  static void single_stream_task(void* data);
  static void probe_task(void* data);
  static void filter_task(void* data);
  static void deflate_task(void* data);
  static void zopfli_task(void* data);

  image_layout layout_;
  worker_pool& pool_;
  image_data_sink& sink_;
  band_ways ways_;
  band_choice libpng_way_;
  unsigned pixel_bytes_ = 1;
  png_uint_32 band_rows_ = 0;
  std::uint64_t band_count_ = 0;
  int slot_count_ = 0;
  std::unique_ptr<slot[]> slots_;
  std::unique_ptr<png_byte[]> zero_row_;  // the row above the first
  // An image under banded_image_bytes cut in several bands by the search:
  // its bands are held to the end, and libpng's own single stream of it,
  // deflated band after band beside them, goes out where it is smaller.
  std::unique_ptr<single_stream> single_;
  bool holding_ = false;
  std::uint64_t next_fill_ = 0;
  std::uint64_t next_write_ = 0;
  uLong adler_ = 1;
  bool failed_ = false;        // its message is printed
  bool start_failed_ = false;  // no memory for the slots: not yet said
  std::mutex mutex_;  // band stages between filtering and deflating
  std::atomic<int> outstanding_{0};
  std::atomic<bool> cancelled_{false};
};

}  // namespace vostrel
