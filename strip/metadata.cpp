/*
 * Copies frame 0's ancillary chunks from its reader's record into the strip's header record, and
 * reports the frames whose own palette or transparency the strip will not show. carry_over takes a
 * chunk only when it stood before frame 0's image data and libpng's getter finds it, and hands the
 * text entries back to the caller instead of setting them. note_palette_differences compares each
 * later frame with frame 0; it only prints and changes nothing.
 */
#include "strip/metadata.h"

#include <cstdio>
#include <cstring>

namespace vostrel {

void carry_over(const frame_input& frame0, png_structp strip_writer, png_infop header_info,
                png_textp& entries, int& n_text) {
  // A libpng error in a setter jumps straight out of this function, so its locals are plain
  // pointers, numbers and a lambda holding references. An object with a destructor would not be
  // released on that path.
  png_structp reader = frame0.reader;
  png_infop info = frame0.info;
  const auto stood = [&](const char* type) { return chunk_stood_before_image_data(frame0, type); };

  if (stood("bKGD")) {
    png_color_16p background;
    // The getter fills its pointer only when it returns nonzero, so here and below the setter runs
    // under the getter's result.
    if (png_get_bKGD(reader, info, &background)) png_set_bKGD(strip_writer, header_info, background);
  }
  // Fixed point, so the values reach the strip exactly as frame 0 stored them.
  if (stood("cHRM")) {
    png_fixed_point white_x, white_y, red_x, red_y, green_x, green_y, blue_x, blue_y;
    if (png_get_cHRM_fixed(reader, info, &white_x, &white_y, &red_x, &red_y, &green_x, &green_y,
                           &blue_x, &blue_y))
      png_set_cHRM_fixed(strip_writer, header_info, white_x, white_y, red_x, red_y, green_x,
                         green_y, blue_x, blue_y);
  }
  if (stood("gAMA")) {
    png_fixed_point file_gamma;
    if (png_get_gAMA_fixed(reader, info, &file_gamma))
      png_set_gAMA_fixed(strip_writer, header_info, file_gamma);
  }
  if (stood("sRGB")) {
    int intent;
    if (png_get_sRGB(reader, info, &intent)) png_set_sRGB(strip_writer, header_info, intent);
  }
  // The palette goes in before the histogram: libpng drops a histogram set
  // while the record has no palette.
  if (stood("PLTE")) {
    png_colorp palette;
    int num_palette;
    if (png_get_PLTE(reader, info, &palette, &num_palette))
      png_set_PLTE(strip_writer, header_info, palette, num_palette);
  }
  if (stood("hIST")) {
    png_uint_16p histogram;
    if (png_get_hIST(reader, info, &histogram)) png_set_hIST(strip_writer, header_info, histogram);
  }
  if (stood("oFFs")) {
    png_int_32 x_offset, y_offset;
    int unit_type;
    if (png_get_oFFs(reader, info, &x_offset, &y_offset, &unit_type))
      png_set_oFFs(strip_writer, header_info, x_offset, y_offset, unit_type);
  }
  if (stood("pCAL")) {
    png_charp purpose, units;
    png_charpp params;
    png_int_32 x0, x1;
    int type, nparams;
    if (png_get_pCAL(reader, info, &purpose, &x0, &x1, &type, &nparams, &units, &params))
      png_set_pCAL(strip_writer, header_info, purpose, x0, x1, type, nparams, units, params);
  }
  if (stood("pHYs")) {
    png_uint_32 res_x, res_y;
    int unit_type;
    if (png_get_pHYs(reader, info, &res_x, &res_y, &unit_type))
      png_set_pHYs(strip_writer, header_info, res_x, res_y, unit_type);
  }
  if (stood("sBIT")) {
    png_color_8p sig_bit;
    if (png_get_sBIT(reader, info, &sig_bit)) png_set_sBIT(strip_writer, header_info, sig_bit);
  }
  if (stood("tRNS")) {
    // A palette image has one alpha per entry here, a grey or RGB image a single colour; both
    // forms are passed on as found.
    png_bytep trans_alpha;
    int num_trans;
    png_color_16p trans_color;
    if (png_get_tRNS(reader, info, &trans_alpha, &num_trans, &trans_color))
      png_set_tRNS(strip_writer, header_info, trans_alpha, num_trans, trans_color);
  }

  n_text = 0;
  entries = nullptr;
  // The entries stay in frame 0's info record: the caller must use them while that record lives
  // and must not free them.
  if (png_get_text(reader, info, &entries, &n_text) == 0) n_text = 0;
}

namespace {

bool same_palette(const frame_input& a, const frame_input& b) {
  png_colorp palette_a, palette_b;
  int count_a = 0, count_b = 0;
  const bool has_a = png_get_PLTE(a.reader, a.info, &palette_a, &count_a) != 0;
  const bool has_b = png_get_PLTE(b.reader, b.info, &palette_b, &count_b) != 0;
  // Without a palette on either side both counts are still 0 and the frames agree. Equal counts
  // also keep the memcmp inside both arrays.
  if (has_a != has_b || count_a != count_b) return false;
  return !has_a || std::memcmp(palette_a, palette_b, sizeof(png_color) * count_a) == 0;
}

bool same_transparency(const frame_input& a, const frame_input& b) {
  png_bytep alpha_a, alpha_b;
  int count_a = 0, count_b = 0;
  // The colour form is not asked for, as this runs only when frame 0 is a palette frame. Presence
  // alone counts: a tRNS of all 255 differs from none, though both are opaque.
  const bool has_a = png_get_tRNS(a.reader, a.info, &alpha_a, &count_a, nullptr) != 0;
  const bool has_b = png_get_tRNS(b.reader, b.info, &alpha_b, &count_b, nullptr) != 0;
  if (has_a != has_b || count_a != count_b) return false;
  return !has_a || std::memcmp(alpha_a, alpha_b, count_a) == 0;
}

}  // namespace

void note_palette_differences(const frame_input* frame_inputs, int frame_count) {
  const frame_input& frame0 = frame_inputs[0];
  if (png_get_color_type(frame0.reader, frame0.info) != PNG_COLOR_TYPE_PALETTE) return;
  // Frame 0 is the measure, so a set of one frame prints nothing.
  for (int i = 1; i < frame_count; ++i) {
    const frame_input& frame = frame_inputs[i];
    if (same_palette(frame0, frame) && same_transparency(frame0, frame)) continue;
    std::fprintf(stderr,
                 "vostrel: frame %d, \"%s\", has another palette or transparency than frame 0; "
                 "the strip shows its indices in frame 0's colours\n",
                 i, frame.path);
  }
}

}  // namespace vostrel
