#include "strip/strip.h"

#include "animation/preview.h"
#include "encoder/levels.h"
#include "frames/animation_source.h"
#include "os/messages.h"
#include "os/output_files.h"
#include "png/png_guard.h"
#include "png/row_bits.h"
#include "strip/convert.h"
#include "strip/format_search.h"
#include "strip/header_section.h"
#include "strip/row_assembly.h"
#include "strip/row_conversion.h"
#include "strip/css.h"
#include "strip/sheet_plan.h"
#include "strip/side_file.h"
#include "strip/strip_plan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace vostrel {

namespace {

// Says on standard error, in one line, which palette frames bring a palette
// or transparency other than frame 0's, and how the strip holds them: joined
// in one format, each in its own colours, or with their indices as stored,
// in frame 0's colours.
void note_palette_differences(const frame_set& set, const conversion& plan) {
  if ((set.converting && !set.palettes_joined) ||
      set.reference_header.color_type != PNG_COLOR_TYPE_PALETTE)
    return;
  std::vector<int> others;
  for (int i = 1; i < set.count; ++i)
    if (set.frames[i].other_palette) others.push_back(i);
  if (others.empty()) return;
  const bool one = others.size() == 1;
  const std::string frames =
      (one ? frame_name(others[0], set.frames[others[0]].path) + "," : frame_list(others)) +
      (one ? " has" : " have") + " another palette or transparency than frame 0";
  const char* their = one ? "its" : "their";
  if (set.palettes_joined)
    note("%s: joined %s, every frame in its own colours (--keep-indices keeps the indices as "
         "stored)",
         frames.c_str(), joined_format_text(plan.format).c_str());
  else if (set.read_once != nullptr)
    note("%s: the strip shows %s indices in frame 0's colours, as \"%s\" cannot be read twice "
         "(--convert keeps every frame's own colours)",
         frames.c_str(), their, set.read_once);
  else
    note("%s: the strip shows %s indices in frame 0's colours; --convert keeps every frame's "
         "own colours",
         frames.c_str(), their);
}

// The sides of the largest textures GPUs and engines load, from the smallest:
// many phones, then desktops. Unity imports at 2048 by default, but its
// setting goes higher.
struct texture_limit {
  std::uint64_t side;
  const char* who;
};
const texture_limit texture_limits[] = {
    {4096, "many phones load textures of at most 4096 pixels a side"},
    {8192, "many GPUs and engines load textures of at most 8192 pixels a side, many phones 4096"},
    {16384, "most GPUs and engines load textures of at most 16384 pixels a side, many phones 4096"},
};

// Names the largest texture limit the image's longer side passes, if any,
// and the option that keeps it within.
void note_texture_limit(const strip_layout& layout) {
  const std::uint64_t side = std::max(layout.width, layout.height);
  const texture_limit* passed = nullptr;
  for (const texture_limit& limit : texture_limits)
    if (side > limit.side) passed = &limit;
  if (passed == nullptr) return;
  note("the %s is %llu pixels %s, more than %llu: %s (--max-size %llu puts the frames in rows "
       "within it)",
       layout.sheet() ? "sheet" : "strip", static_cast<unsigned long long>(side),
       layout.width >= layout.height ? "wide" : "high",
       static_cast<unsigned long long>(passed->side), passed->who,
       static_cast<unsigned long long>(passed->side));
}

// The strip's frames for its preview: the copy of its rows, with the palette
// and transparency its header section holds.
strip_image strip_image_for_preview(strip_writer_state& state, const frame_set& set,
                                    const conversion& plan, const strip_layout& layout,
                                    png_const_bytep rows) {
  strip_image image;
  image.rows = rows;
  image.stride = layout.row_bytes;
  image.frame_width = set.reference_header.width;
  image.height = set.reference_header.height;
  image.frame_count = png_uint_32(set.count);
  image.bit_depth = plan.format.bit_depth;
  image.color_type = plan.format.color_type;
  image.pixel_bits = stored_pixel_bits(plan);
  png_colorp palette = nullptr;
  if (png_get_PLTE(state.writer, state.header_info, &palette, &image.palette_entries) != 0)
    image.palette = palette;
  png_bytep trans_alpha = nullptr;
  png_color_16p trans_color = nullptr;
  if (png_get_tRNS(state.writer, state.header_info, &trans_alpha, &image.trans_entries,
                   &trans_color) != 0) {
    image.trans_alpha = trans_alpha;
    image.trans_color = trans_color;
  }
  return image;
}

// The header of the strip's frames as joined, with `chunks` (the palette and
// transparency among them) set on `header`'s info, for the preview of a strip
// written in a smaller format. False after the message.
bool joined_header_info(png_writer& header, frame_set& set, const conversion& plan,
                        const strip_chunks& chunks) {
  if (!header.create_saying(set.memory)) return false;
  const frame_header& h = set.reference_header;
  // What setting them notes was said for the strip.
  notes_muted muted(true);
  png_structp writer = header.writer;
  png_infop info = header.header_info;
  const int color_type = plan.format.color_type, bit_depth = plan.format.bit_depth;
  if (png_guarded(writer, [&] {
        png_set_IHDR(writer, info, h.width, h.height, bit_depth, color_type, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        chunks.set(writer, info);
      }))
    return true;
  return say_failure(failure_line::libpng_write_error);
}

// The frames of a strip made of animations alone, rebuilt from the frames'
// store a few at a time for the preview, which then needs no copy of the
// strip's rows.
struct stored_frames final : frame_supply {
  frame_set* set = nullptr;
  const conversion* plan = nullptr;
  animation_source* last = nullptr;

  bool load(png_uint_32 index, png_bytep out, std::size_t stride) override {
    frame_input& frame = set->frames[index];
    const png_uint_32 height = set->reference_header.height;
    // One canvas at a time: the animation before gives its own back.
    if (last != nullptr && last != frame.animation) {
      std::vector<unsigned char>().swap(last->shown);
      last->shown_rows = 0;
    }
    last = frame.animation;
    frame.next_row = 0;
    if (!read_animation_rows(frame, out, stride, height)) return false;
    if (plan->remapped)
      remap_indices(out, stride, frame.row_bytes, height, plan->remap_of(int(index)));
    return true;
  }
};

// Whether the preview is of animations' frames alone, of whole bytes a
// pixel: those the store gives again.
bool preview_from_store(const strip_request& request, const frame_set& set,
                        const conversion& plan) {
  if (request.animation_path == nullptr || stored_pixel_bits(plan) % 8 != 0) return false;
  for (int i = 0; i < set.count; ++i)
    if (set.frames[i].animation == nullptr) return false;
  return true;
}

// The frames of a sheet's rows, every frame (those that share a cell too)
// in frame order side by side, as a strip holds them; null when there is no
// room for them.
std::unique_ptr<png_byte[]> frames_side_by_side(const strip_layout& sheet,
                                                const strip_layout& strip, const frame_set& set,
                                                png_const_bytep rows) {
  const png_uint_32 height = set.reference_header.height;
  std::unique_ptr<png_byte[]> joined(new (std::nothrow) png_byte[strip.row_bytes * height]);
  if (!joined) return joined;
  std::memset(joined.get(), 0, strip.row_bytes * height);
  const std::uint64_t bits = sheet.frame_row_bits;
  const std::uint64_t pixel_bits = bits / sheet.grid.frame_width;
  std::unique_ptr<png_byte[]> frame_row(new (std::nothrow) png_byte[(bits + 7) / 8 + 1]);
  if (!frame_row) return nullptr;
  for (int i = 0; i < set.count; ++i) {
    const std::uint32_t cell = sheet.frame_cell[std::size_t(i)];
    const std::uint64_t x = sheet.grid.frame_x(cell) * pixel_bits, y0 = sheet.grid.frame_y(cell);
    for (png_uint_32 y = 0; y < height; ++y) {
      extract_bits(frame_row.get(), rows + (y0 + y) * sheet.row_bytes, x, bits);
      append_bits(joined.get() + std::size_t{y} * strip.row_bytes, bits * std::uint64_t(i),
                  frame_row.get(), bits);
    }
  }
  return joined;
}

// Writes the preview of the strip just written, from `rows`, its rows as
// joined, or from the frames' store, with the strip's header chunks but the
// tag; what carrying them notes was said for the strip.
bool write_preview(animation_preview& preview, strip_writer_state& state, frame_set& set,
                   const strip_plan& strip, bool from_store, png_const_bytep rows,
                   const strip_request& request, pending_output& output, worker_pool& pool) {
  const conversion& plan = strip.joined;
  // A sheet's frames stand in cells: the preview takes them side by side.
  const strip_layout side_by_side = strip.layout.sheet() ? plan_strip(plan, set) : strip.layout;
  std::unique_ptr<png_byte[]> strip_rows;
  if (strip.layout.sheet() && !from_store) {
    strip_rows = frames_side_by_side(strip.layout, side_by_side, set, rows);
    if (!strip_rows) {
      say_failure(failure_line::malloc_failed);
      return false;
    }
    rows = strip_rows.get();
  }
  std::vector<png_text> texts = frame0_texts(set.frames[0]);
  const std::string origin = frame_name(0, set.frames[0].path);
  const strip_chunks chunks = strip_header_chunks(set, plan, origin.c_str(), texts);
  // A strip the search reduced holds the palette and transparency of its
  // smaller format; the preview's rows are as joined, and so are its chunks.
  png_writer joined_header;
  if (strip.reduced.reduces && !joined_header_info(joined_header, set, plan, chunks)) return false;
  strip_image image = strip_image_for_preview(strip.reduced.reduces ? joined_header : state, set,
                                              plan, side_by_side, rows);
  stored_frames stored;
  stored.set = &set;
  stored.plan = &plan;
  if (from_store) image.supply = &stored;
  if (!preview.take_pixels(image, std::uint32_t(request.duration), request.output_path))
    return false;
  progress("opening file \"%s\"\n", preview.path());
  if (!output.open(preview.path())) return false;
  notes_muted muted(true);
  return preview.write(chunks, set.memory, output, pool);
}

// The frames' own format, when they are joined as stored.
conversion as_stored(const frame_set& set) {
  conversion plan;
  plan.format.color_type = set.reference_header.color_type;
  plan.format.bit_depth = set.reference_header.bit_depth;
  return plan;
}

// Readies the preview asked for: the strip's format and size must suit it,
// and the strip's rows are kept for it as they are written unless the frames'
// store gives them again. False after the message.
bool start_preview(const strip_request& request, const frame_set& set, const strip_plan& plan,
                   bool from_store, std::optional<animation_preview>& preview,
                   std::unique_ptr<png_byte[]>& preview_rows) {
  const frame_header& reference_header = set.reference_header;
  // A sheet's preview is made from its frames side by side, as in a strip.
  if (plan.layout.sheet() && plan_strip(plan.joined, set).row_bytes == 0) {
    report("the animation \"%s\" is made from the frames side by side: %d frames of %u pixels "
           "are wider than a PNG holds (2147483647 pixels)",
           request.animation_path, set.count, unsigned(reference_header.width));
    return false;
  }
  preview.emplace(request.animation_path, request.optimize);
  if (!preview->header_fits(plan.joined.format.bit_depth, reference_header.width,
                            reference_header.height, request.output_path))
    return false;
  // Frames from animations alone: their colours were counted as they were read.
  const known_colours colours = colours_of_animations(set);
  if (colours.known &&
      !preview->colours_fit(colours.count, colours.more, colours.transparent,
                            colours.partly_transparent, request.output_path))
    return false;
  // The preview is made from the strip's rows, kept as they are written,
  // or from the frames' store.
  if (!from_store)
    preview_rows.reset(new (std::nothrow) png_byte[plan.layout.row_bytes * plan.layout.height]);
  if (!from_store && !preview_rows) {
    say_failure(failure_line::malloc_failed);
    return false;
  }
  return true;
}

// The notes on how the frames are joined, before any file is opened.
void note_strip_format(const frame_set& set, const strip_plan& plan) {
  note_palette_differences(set, plan.joined);
  // Frames joined for their palettes have the note above.
  if (!set.palettes_joined) note_conversion(plan.joined);
  if (plan.reduced.reduces) note_reduction(plan.reduced.plan.format);
  note_texture_limit(plan.layout);
}

// The files a run writes: opened before the strip is written, finished and
// put in place together at the end.
struct strip_outputs {
  pending_output strip;
  pending_output side_file;
  pending_output stylesheet;
  pending_output animation;
  pending_output depfile;
};

// Opens the strip and the side and dependency files asked for. False after
// the message.
bool open_outputs(const strip_request& request, strip_outputs& files) {
  progress("opening file \"%s\"\n", request.output_path);
  if (!files.strip.open(request.output_path)) return false;
  if (request.side_file_path != nullptr) {
    progress("opening file \"%s\"\n", request.side_file_path);
    if (!files.side_file.open(request.side_file_path)) return false;
  }
  if (request.css_path != nullptr) {
    progress("opening file \"%s\"\n", request.css_path);
    if (!files.stylesheet.open(request.css_path)) return false;
  }
  if (request.depfile_path != nullptr) {
    progress("opening file \"%s\"\n", request.depfile_path);
    if (!files.depfile.open(request.depfile_path)) return false;
  }
  return true;
}

// After the strip and its preview: writes the side file and the dependency
// file, finishes every file and puts them in place. False after the message.
bool finish_outputs(const strip_request& request, const sheet_description& sheet, bool preview,
                    strip_outputs& files) {
  std::vector<pending_output*> outputs{&files.strip};
  if (request.side_file_path != nullptr) {
    write_side_file_text(files.side_file.stream(), sheet, request.output_path,
                         request.side_file_path, request.json_layout);
    outputs.push_back(&files.side_file);
  }
  if (request.css_path != nullptr) {
    write_css_text(files.stylesheet.stream(), sheet,
                   image_path(request.output_path, request.css_path));
    outputs.push_back(&files.stylesheet);
  }
  if (preview) outputs.push_back(&files.animation);
  if (request.depfile_path != nullptr) {
    // A failed write shows when the file is finished.
    std::fwrite(request.depfile_text.data(), 1, request.depfile_text.size(),
                files.depfile.stream());
    outputs.push_back(&files.depfile);
  }
  for (pending_output* finished : outputs)
    if (!finished->finish(true)) return false;
  return place_outputs(outputs.data(), outputs.size(), true);
}

}  // namespace

bool assemble_strip(const strip_request& request, frame_set& set) {
  strip_plan plan;
  plan.joined = set.converting ? plan_conversion(set) : as_stored(set);
  frame_cells cells;
  if (!plan_layout(request, set, plan.joined, plan.layout, cells)) return false;
  const png_uint_32 height = png_uint_32(plan.layout.height);
  std::optional<animation_preview> preview;
  std::unique_ptr<png_byte[]> preview_rows;
  const bool from_store = preview_from_store(request, set, plan.joined);
  if (request.animation_path != nullptr &&
      !start_preview(request, set, plan, from_store, preview, preview_rows))
    return false;
  if (!prepare_frames(set, plan.joined)) return false;
  // -O 0 and -O 2 compress in bands their own ways; at the default level
  // large strips go out in bands, at libpng's settings, and small ones as
  // libpng's own stream.
  const bool own_ways = !request.single_stream && request.optimize != default_level;
  plan.banded = own_ways || (!request.single_stream &&
                             uses_bands(band_image(plan.joined.format, plan.layout, height)));
  std::optional<worker_pool> own_pool;  // for a caller that gives no run's pool
  worker_pool* const pool = request.pool != nullptr ? request.pool : &own_pool.emplace(request.threads);
  held_strip held;
  // Frames read twice must be the same files both times. The preview takes
  // the strip's rows as joined, in the format before any reduction.
  if (own_ways && request.optimize >= smallest_level && frames_read_twice(set) &&
      !search_smallest_format(*pool, set, plan, held))
    return false;
  // The rows the search holds are the preview's: no copy of them is made.
  if (held.rows) preview_rows.reset();
  png_const_bytep preview_source = preview_rows ? preview_rows.get() : held.rows.get();
  note_strip_format(set, plan);

  strip_outputs files;
  if (!open_outputs(request, files)) return false;
  strip_writer_state state;
  header_section section;
  plan_header_section(section, set, plan.written(), plan.one_byte_samples(),
                      static_cast<png_uint_32>(plan.layout.width), height,
                      plan.layout.sheet() ? 0 : set.count, request.duration);
  if (!start_writing(state, files.strip, set.memory, section)) return false;
  if (held.warnings) held.warnings->print();
  if (!(plan.banded ? write_banded_rows(state, files.strip, set, plan, request.optimize, *pool,
                                        held.rows.get(), preview_rows.get())
                    : write_rows(state, files.strip, set, plan.joined, plan.layout, *pool,
                                 preview_rows.get())) ||
      !write_trailer(state, files.strip, set, plan.banded))
    return false;
  if (preview && !write_preview(*preview, state, set, plan, from_store, preview_source, request,
                                files.animation, *pool))
    return false;
  // Only a side file or a stylesheet needs the frames' names.
  const bool described = request.side_file_path != nullptr || request.css_path != nullptr;
  return finish_outputs(request,
                        described ? describe_layout(request, set, plan.layout, cells)
                                  : sheet_description{},
                        preview.has_value(), files);
}

}  // namespace vostrel
