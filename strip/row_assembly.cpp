#include "strip/row_assembly.h"

#include "frames/animation_source.h"
#include "os/messages.h"
#include "png/row_bits.h"
#include "strip/strip.h"

#include <cstring>

namespace vostrel {

int stored_pixel_bits(const conversion& plan) {
  // Remapped palette indices come one to a byte; the writer packs them.
  return plan.joined_format().pixel_bits();
}

strip_layout plan_strip(const conversion& plan, int frame_count, png_uint_32 width) {
  strip_layout layout;
  layout.width = std::uint64_t{width} * std::uint64_t(frame_count);
  const std::uint64_t pixel_bits = std::uint64_t(stored_pixel_bits(plan));
  layout.frame_row_bits = std::uint64_t{width} * pixel_bits;
  layout.packed = layout.frame_row_bits % 8 != 0;
  const std::uint64_t row_bytes = (layout.width * pixel_bits + 7) / 8;
  // libpng adds a filter byte to every row it buffers.
  if (layout.width > PNG_UINT_31_MAX || row_bytes >= PNG_SIZE_MAX) return strip_layout{};
  layout.row_bytes = static_cast<std::size_t>(row_bytes);
  return layout;
}

void remap_indices(png_bytep rows, std::size_t stride, std::size_t width, png_uint_32 count,
                   const std::array<png_byte, 256>& remap) {
  for (png_uint_32 k = 0; k < count; ++k, rows += stride)
    for (std::size_t x = 0; x < width; ++x) rows[x] = remap[rows[x]];
}

namespace {

// Reads the next `count` rows of every frame into `joined_rows`, one strip row
// after the other; `scratch` holds `count` frame rows. In the last batch each
// frame then delivers its trailing chunks, in frame order, and is released at
// once, so that the next frame's decoder can reuse its memory.
bool join_rows(frame_set& set, const strip_layout& layout, const conversion& plan,
               png_uint_32 count, png_bytep joined_rows, png_bytep scratch, bool last) {
  if (layout.packed) std::memset(joined_rows, 0, layout.row_bytes * count);
  std::size_t offset = 0;  // where frame i begins in a strip row
  for (int i = 0; i < set.count; ++i) {
    frame_input& frame = set.frames[i];
    if (!layout.packed) {
      if (!read_frame_rows(frame, joined_rows + offset, layout.row_bytes, count)) return false;
      if (plan.remapped)
        remap_indices(joined_rows + offset, layout.row_bytes, frame.row_bytes, count,
                      plan.remap_of(i));
    } else {
      if (!read_frame_rows(frame, scratch, frame.row_bytes, count)) return false;
      for (png_uint_32 k = 0; k < count; ++k)
        append_bits(joined_rows + k * layout.row_bytes, layout.frame_row_bits * i,
                    scratch + k * frame.row_bytes, layout.frame_row_bits);
    }
    offset += frame.row_bytes;
    if (last && !finish_frame(set, i)) return read_failed();
  }
  return true;
}

void read_group(frame_group& group) {
  std::size_t offset = group.offset;
  for (int i = group.first; i < group.end; ++i) {
    frame_input& frame = group.set->frames[i];
    if (!read_frame_rows_holding(frame, group.joined_rows + offset, group.layout->row_bytes,
                                 group.count, group.held)) {
      group.failed = true;
      break;
    }
    if (group.plan->remapped)
      remap_indices(group.joined_rows + offset, group.layout->row_bytes, frame.row_bytes,
                    group.count, group.plan->remap_of(i));
    offset += frame.row_bytes;
  }
}

}  // namespace

bool band_reader::read(png_uint_32 count, png_bytep joined_rows, png_bytep scratch, bool last) {
  if (group_count_ == 1 || last) return join_rows(set_, layout_, plan_, count, joined_rows, scratch, last);
  std::size_t offset = 0;
  for (int g = 0, first = 0; g < group_count_; ++g) {
    frame_group& group = groups_[g];
    const int end = int(std::int64_t{set_.count} * (g + 1) / group_count_);
    group.set = &set_;
    group.layout = &layout_;
    group.plan = &plan_;
    group.first = first;
    group.end = end;
    group.offset = offset;
    group.count = count;
    group.joined_rows = joined_rows;
    group.held.length = 0;
    group.failed = false;
    for (int i = first; i < end; ++i) offset += set_.frames[i].row_bytes;
    first = end;
  }
  // Only reading: the next band waits for the caller.
  run_on_threads(pool_, std::size_t(group_count_),
                 [this](std::size_t g) { read_group(groups_[g]); });
  for (int g = 0; g < group_count_; ++g) {
    print_held(groups_[g].held, !set_.quiet);
    if (groups_[g].failed) return read_failed();
  }
  return true;
}

namespace {

bool is_interlaced(const frame_input& frame) {
  return frame.animation == nullptr &&
         png_get_interlace_type(frame.reader, frame.info) != PNG_INTERLACE_NONE;
}

}  // namespace

bool prepare_frames(frame_set& set, const conversion& plan) {
  if (set.converting && !apply_conversion(set, plan)) return false;
  for (int i = 0; i < set.count; ++i) {
    const bool interlaced = set.converting
                                ? is_interlaced(set.frames[i])
                                : set.reference_header.interlace_type != PNG_INTERLACE_NONE;
    if (interlaced && !decode_interlaced_frame(set.frames[i])) return false;
  }
  return true;
}

}  // namespace vostrel
