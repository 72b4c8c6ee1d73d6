// Handing out an animation's frames as rows: the canvas rows of a frame put
// together from its patches in the store, in the delivered format.
#include "frames/animation_source.h"

#include "os/messages.h"
#include "png/row_bits.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vostrel {

// Changes only how rows are encoded: the composited canvas rows in the source stay valid. The row
// size follows the canvas width, not that of a patch.
void set_animation_delivery(frame_input& frame, const pixel_format& rows) {
  animation_source& source = *frame.animation;
  source.delivered = rows;
  frame.row_bytes = rows.row_bytes_for(source.width);
}

namespace {

// One composited row (RGBA at the canvas's depth) in the delivered format.
class row_encoder {
 public:
  explicit row_encoder(const animation_source& source)
      : source_(source),
        type_(source.delivered.color_type),
        depth_(source.delivered.sample_bits()) {}

  void encode(const unsigned char* rgba, unsigned char* out) {
    const std::uint32_t width = source_.width;
    // Palette lookup steps four bytes a pixel, so it needs an 8-bit canvas.
    if (type_ == PNG_COLOR_TYPE_PALETTE) {
      for (std::uint32_t x = 0; x < width; ++x) put(out, x, index(rgba + 4 * x));
    } else {
      const int channels = channels_of(type_);
      // Which RGBA samples go out: grey takes red, then alpha if there are two channels; colour
      // takes the first three, or all four with alpha.
      static const int grey[] = {0, 3}, rgb[] = {0, 1, 2, 3};
      const int* from = channels <= 2 ? grey : rgb;
      std::uint64_t place = 0;
      const std::size_t pixel = source_.canvas_depth == 16 ? 8 : 4;
      for (std::uint32_t x = 0; x < width; ++x, rgba += pixel)
        for (int c = 0; c < channels; ++c) put(out, place++, sample(rgba, from[c]));
    }
  }

 private:
  // Neighbouring pixels of one colour share a single lookup. The flag keeps the initial key of 0
  // from passing for a colour already looked up. A colour not in the table becomes index 0.
  unsigned index(const unsigned char* p) {
    const std::uint32_t key = pixel_key(p);
    if (key != last_key_ || !have_last_) {
      const int index = source_.index_of.find(key);
      last_index_ = index < 0 ? 0u : unsigned(index);
      last_key_ = key;
      have_last_ = true;
    }
    return last_index_;
  }

  // Sample `c` at the delivered depth; grey is the red sample.
  unsigned sample(const unsigned char* p, int c) const {
    // Samples of a 16-bit canvas, high byte first, are returned unscaled, so the delivered depth
    // must be 16 as well.
    if (source_.canvas_depth == 16) return unsigned(p[2 * c]) << 8 | p[2 * c + 1];
    const unsigned value = p[c];
    // 257 spreads 8 bits over the full 16-bit range: 255 becomes 65535.
    if (depth_ == 16) return value * 257;
    // Divides by the step between the grey levels of the depth: at 2 bits the step is 255 / 3 =
    // 85, so 170 becomes 2. Values between levels round down.
    if (depth_ < 8) return value / (255 / ((1u << depth_) - 1));
    return value;
  }

  // Value number `n` of the row at the delivered depth.
  void put(unsigned char* out, std::uint64_t n, unsigned value) const {
    switch (depth_) {
      case 16:
        out[2 * n] = png_byte(value >> 8);
        out[2 * n + 1] = png_byte(value);
        break;
      case 8: out[n] = png_byte(value); break;
      default: put_packed_value(out, n * std::uint64_t(depth_), depth_, value);
    }
  }

  const animation_source& source_;
  int type_;
  int depth_;
  std::uint32_t last_key_ = 0;
  unsigned last_index_ = 0;
  bool have_last_ = false;
};

}  // namespace

namespace {

// Puts frame `number`'s patches on the rows shown, where they cross them.
bool put_patches(animation_source& source, std::size_t number) {
  const std::size_t pixel = source.pixel_bytes();
  // A frame's patches run from the end of the previous frame's to its own end; equal ends mean
  // that the frame changes nothing.
  const std::uint32_t first = number == 0 ? 0 : source.patches_end[number - 1];
  for (std::uint32_t i = first; i < source.patches_end[number]; ++i) {
    const animation_patch& patch = source.patches[i];
    // A patch on rows 10 to 29 and shown rows 16 to 31 meet from 16 up to, not including, 30: the
    // read skips six patch rows and takes fourteen in one piece.
    const std::uint32_t top = std::max(patch.y, source.shown_row);
    const std::uint32_t bottom =
        std::min(patch.y + patch.height, source.shown_row + source.shown_rows);
    if (top >= bottom) continue;
    const std::size_t patch_row = std::size_t{patch.width} * pixel;
    const unsigned char* rows =
        source.store->read(patch.offset + std::uint64_t{top - patch.y} * patch_row,
                           patch_row * (bottom - top), source.scratch);
    if (rows == nullptr) return false;
    // The pixels replace what is there, alpha included, without blending; where patches overlap,
    // the later one wins.
    for (std::uint32_t y = top; y < bottom; ++y, rows += patch_row)
      std::memcpy(source.shown.data() + std::size_t{y - source.shown_row} * source.canvas_row_bytes() +
                      std::size_t{patch.x} * pixel,
                  rows, patch_row);
  }
  return true;
}

}  // namespace

// Keeps the composited rows between calls, so stepping through the frames with the same rows puts
// only the new patches on. Moving to other rows replays the animation from its first frame.
bool read_animation_rows(frame_input& frame, png_bytep place, std::size_t stride,
                         png_uint_32 count) {
  animation_source& source = *frame.animation;
  const std::size_t row_bytes = source.canvas_row_bytes();
  const std::int64_t wanted = std::int64_t{frame.animation_frame};
  if (source.shown_frame > wanted || source.shown_row != frame.next_row ||
      source.shown_rows != count) {
    // Other rows, or a frame before: from the empty canvas again.
    try {
      // Zero bytes are transparent black, the canvas before the first frame.
      source.shown.assign(row_bytes * count, 0);
    } catch (const std::bad_alloc&) {
      say_failure(failure_line::malloc_failed);
      return false;
    }
    source.shown_frame = -1;
    source.shown_row = frame.next_row;
    source.shown_rows = count;
  }
  // With frame 2 shown and 4 wanted, this puts on 3 and 4. The count moves only after a frame's
  // patches are all on, so a failed frame is repeated whole by the next call, its copies simply
  // overwriting.
  for (; source.shown_frame < wanted; ++source.shown_frame)
    if (!put_patches(source, std::size_t(source.shown_frame + 1))) return false;
  const unsigned char* rows = source.shown.data();
  row_encoder encoder(source);
  for (png_uint_32 k = 0; k < count; ++k, place += stride, rows += row_bytes)
    encoder.encode(rows, place);
  // Moves on only after success; the failure returns above leave the position as it was.
  frame.next_row += count;
  return true;
}

}  // namespace vostrel
