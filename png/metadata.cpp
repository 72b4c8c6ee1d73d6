/*
 * Carries the ancillary chunks and text entries of a PNG that was read over to one about to be
 * written. keep_unknown_chunks has to act on the reader before it meets those chunks, as only what
 * libpng kept can be passed on. carry_ancillary_chunks then asks the source which types stood
 * before the image data, gets each from the reader's record and sets it on the writer's. Names are
 * tested with writable_keyword first, and one that fails is reported rather than handed to libpng.
 * Text entries are gathered separately, in a list the caller holds.
 */
#include "png/metadata.h"

#include "os/messages.h"
#include "png/format_tag.h"
#include "png/chunks.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace vostrel {

void keep_unknown_chunks(png_structp reader) {
  // A count of 0 names no types, so this sets the default for unknown chunks; the second call
  // makes the exceptions.
  png_set_keep_unknown_chunks(reader, PNG_HANDLE_CHUNK_IF_SAFE, nullptr, 0);
  // An animation's chunks describe its frames, not the one image a strip is.
  static const png_byte animation_chunks[] = "acTL\0fcTL\0fdAT";
  // libpng reads the list in steps of five bytes, four letters and a zero. The literal's own
  // closing zero completes the third name: 3 * 5 = 15 bytes.
  png_set_keep_unknown_chunks(reader, PNG_HANDLE_CHUNK_NEVER, animation_chunks, 3);
}

void stop_keeping_unknown_chunks(png_structp reader) {
  // Only the default goes back; the setting made by name for the animation chunks stays.
  png_set_keep_unknown_chunks(reader, PNG_HANDLE_CHUNK_AS_DEFAULT, nullptr, 0);
}

namespace {

// Declared early because writable_name needs it; the unnamed namespace further down is the same
// one, so the definition there matches.
std::string shown_keyword(const char* key);

// Profiles, suggested palettes and calibrations are named by a keyword, which
// libpng checks as it checks a text entry's.
bool writable_name(const char* type, const char* name, const char* origin) {
  if (writable_keyword(name)) return true;
  note("%s: chunk \"%s\" dropped: libpng cannot write its name \"%s\"", origin, type,
       shown_keyword(name).c_str());
  return false;
}

void carry_unknown_chunks(png_structp reader, png_infop info, png_structp writer,
                          png_infop writer_info, const char* origin) {
  png_unknown_chunkp chunks = nullptr;
  const int count = png_get_unknown_chunks(reader, info, &chunks);
  for (int i = 0; i < count; ++i) {
    // A type ending in "d" (0x64) has bit 0x20 set and is carried; one ending in "D" (0x44) has
    // not and is dropped. Setting chunks singly lets the others through.
    if (safe_to_copy(chunks[i].name)) {
      png_set_unknown_chunks(writer, writer_info, &chunks[i], 1);
    } else {
      note("%s: chunk \"%.4s\" dropped: it is not safe to copy", origin,
           reinterpret_cast<const char*>(chunks[i].name));
    }
  }
}

void carry_colour_profile(png_structp reader, png_infop info, png_structp writer,
                          png_infop writer_info, const char* origin) {
  png_charp name;
  int compression;
  png_bytep profile;
  png_uint_32 length;
  if (png_get_iCCP(reader, info, &name, &compression, &profile, &length) == 0) return;
  if (!writable_name("iCCP", name, origin)) return;
  // The profile is judged against the writer's colour type, not the reader's, so the writer's
  // header must be set before this runs.
  if (!profile_fits(profile, length, png_get_color_type(writer, writer_info))) {
    note("%s: chunk \"iCCP\" dropped: its profile does not fit the colour type", origin);
    return;
  }
  png_set_iCCP(writer, writer_info, name, compression, profile, length);
}

void carry_suggested_palettes(png_structp reader, png_infop info, png_structp writer,
                              png_infop writer_info, const char* origin) {
  png_sPLT_tp palettes = nullptr;
  const int count = png_get_sPLT(reader, info, &palettes);
  for (int i = 0; i < count; ++i)
    if (writable_name("sPLT", palettes[i].name, origin))
      png_set_sPLT(writer, writer_info, &palettes[i], 1);
}

void carry_scale(png_structp reader, png_infop info, png_structp writer, png_infop writer_info) {
  int unit;
  png_charp width, height;
  // The string forms of these calls move the numbers as text, with no rounding through floating
  // point.
  if (png_get_sCAL_s(reader, info, &unit, &width, &height))
    png_set_sCAL_s(writer, writer_info, unit, width, height);
}

}  // namespace

bool profile_fits(png_const_bytep profile, png_uint_32 length, int color_type) {
  // The colour space signature takes bytes 16 to 19, so a shorter profile has none to compare.
  if (length < 20) return false;
  const bool grey_profile = std::memcmp(profile + 16, "GRAY", 4) == 0;
  // A grey profile goes with a grey image and any other with a coloured one. Colour type 4, grey
  // with alpha, lacks the colour bit and needs "GRAY"; type 3, palette, has it (3 & 2 = 2) and
  // must not have "GRAY".
  return grey_profile == ((color_type & PNG_COLOR_MASK_COLOR) == 0);
}

void carry_ancillary_chunks(png_structp reader, png_infop info, const png_source& source,
                            png_structp writer, png_infop writer_info, const carry_choice& choice) {
  const auto stood = [&](const char* type) { return source.stood_before_image_data(type); };
  // The meaning of bKGD, PLTE, hIST, sBIT and tRNS depends on colour type or bit depth, so one
  // choice holds back all five.
  const auto format_chunk = [&](const char* type) {
    return !choice.leave_format_chunks && stood(type);
  };
  const int palette_entries = choice.palette_entries;

  if (stood("iCCP")) carry_colour_profile(reader, info, writer, writer_info, choice.origin);
  if (stood("sCAL")) carry_scale(reader, info, writer, writer_info);
  if (stood("sPLT")) carry_suggested_palettes(reader, info, writer, writer_info, choice.origin);
  carry_unknown_chunks(reader, info, writer, writer_info, choice.origin);
  if (stood("eXIf"))
    note("%s: chunk \"eXIf\" dropped: its orientation and size would not fit", choice.origin);

  if (format_chunk("bKGD")) {
    png_color_16p background;
    if (png_get_bKGD(reader, info, &background)) png_set_bKGD(writer, writer_info, background);
  }
  // Fixed point, so the values arrive exactly as stored.
  if (stood("cHRM")) {
    png_fixed_point white_x, white_y, red_x, red_y, green_x, green_y, blue_x, blue_y;
    if (png_get_cHRM_fixed(reader, info, &white_x, &white_y, &red_x, &red_y, &green_x, &green_y,
                           &blue_x, &blue_y))
      png_set_cHRM_fixed(writer, writer_info, white_x, white_y, red_x, red_y, green_x, green_y,
                         blue_x, blue_y);
  }
  if (stood("gAMA")) {
    png_fixed_point file_gamma;
    if (png_get_gAMA_fixed(reader, info, &file_gamma))
      png_set_gAMA_fixed(writer, writer_info, file_gamma);
  }
  if (stood("sRGB")) {
    int intent;
    if (png_get_sRGB(reader, info, &intent)) png_set_sRGB(writer, writer_info, intent);
  }
  // The palette goes in before the histogram: libpng drops a histogram set
  // while the record has no palette.
  png_color padded_palette[PNG_MAX_PALETTE_LENGTH] = {};
  // Stays 0 when no palette is carried, and the histogram copy below then takes nothing.
  int num_palette = 0;
  if (format_chunk("PLTE")) {
    png_colorp palette;
    if (png_get_PLTE(reader, info, &palette, &num_palette)) {
      std::memcpy(padded_palette, palette, sizeof(png_color) * num_palette);
      // With 3 colours in the file and palette_entries at 16, 13 black entries follow; at 2, the
      // file's 3 stand. palette_entries must not exceed PNG_MAX_PALETTE_LENGTH, the size of the
      // array.
      png_set_PLTE(writer, writer_info, padded_palette,
                   palette_entries > num_palette ? palette_entries : num_palette);
    }
  }
  if (format_chunk("hIST")) {
    png_uint_16p histogram;
    png_uint_16 padded_histogram[PNG_MAX_PALETTE_LENGTH] = {};
    if (png_get_hIST(reader, info, &histogram)) {
      std::memcpy(padded_histogram, histogram, sizeof(png_uint_16) * num_palette);
      // This call takes no count and goes by the writer's palette, which padding may have
      // lengthened; the zeroed array gives the added entries a frequency of 0.
      png_set_hIST(writer, writer_info, padded_histogram);
    }
  }
  if (stood("oFFs")) {
    png_int_32 x_offset, y_offset;
    int unit_type;
    if (png_get_oFFs(reader, info, &x_offset, &y_offset, &unit_type))
      png_set_oFFs(writer, writer_info, x_offset, y_offset, unit_type);
  }
  if (stood("pCAL")) {
    png_charp purpose, units;
    png_charpp params;
    png_int_32 x0, x1;
    int type, nparams;
    // purpose is set only if the first call succeeds, so the name test must come second.
    if (png_get_pCAL(reader, info, &purpose, &x0, &x1, &type, &nparams, &units, &params) &&
        writable_name("pCAL", purpose, choice.origin))
      png_set_pCAL(writer, writer_info, purpose, x0, x1, type, nparams, units, params);
  }
  if (stood("pHYs")) {
    png_uint_32 res_x, res_y;
    int unit_type;
    if (png_get_pHYs(reader, info, &res_x, &res_y, &unit_type))
      png_set_pHYs(writer, writer_info, res_x, res_y, unit_type);
  }
  if (format_chunk("sBIT")) {
    png_color_8p sig_bit;
    if (png_get_sBIT(reader, info, &sig_bit)) png_set_sBIT(writer, writer_info, sig_bit);
  }
  if (format_chunk("tRNS")) {
    png_bytep trans_alpha;
    int num_trans;
    png_color_16p trans_color;
    // Needs no padding: palette entries beyond the num_trans alphas count as opaque.
    if (png_get_tRNS(reader, info, &trans_alpha, &num_trans, &trans_color))
      png_set_tRNS(writer, writer_info, trans_alpha, num_trans, trans_color);
  }
}

bool writable_keyword(const char* key) {
  const std::size_t length = std::strlen(key);
  // The empty case is ruled out first, or key[length - 1] would read before the string.
  if (length < 1 || length > 79 || key[0] == ' ' || key[length - 1] == ' ') return false;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    // Printable Latin-1 only: 127 to 160 are refused, the no-break space (160) among them. Through
    // a signed char, bytes from 161 up would be negative and fail.
    if (!((c >= 32 && c <= 126) || c >= 161)) return false;
    if (c == ' ' && key[i + 1] == ' ') return false;
  }
  return true;
}

namespace {

// The keyword as a note can show it: bytes that are no printable ASCII as \xNN.
std::string shown_keyword(const char* key) {
  std::string shown;
  for (const char* p = key; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // Quotes and backslashes are escaped too, since the notes put the keyword in quotes and a
    // backslash starts an escape. A tab becomes \x09.
    if (c >= 32 && c < 127 && c != '"' && c != '\\') {
      shown += char(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
    }
  }
  return shown;
}

}  // namespace

void add_carried_texts(std::vector<png_text>& carried, png_const_textp entries, int count,
                       std::vector<std::string>& dropped) {
  for (int i = 0; i < count; ++i) {
    const png_text& entry = entries[i];
    // Passed over without a message, whether or not its text is a valid tag.
    if (std::strcmp(entry.key, format_tag_keyword) == 0) continue;
    if (!writable_keyword(entry.key)) {
      dropped.push_back("text entry \"" + shown_keyword(entry.key) +
                        "\" dropped: libpng cannot write its keyword");
      continue;
    }
    // Copies the entry's pointers, not its strings, so the memory behind entries must last as long
    // as carried is used.
    carried.push_back(entry);
  }
}

void add_carried_texts(std::vector<png_text>& carried, png_const_textp entries, int count,
                       const char* origin) {
  std::vector<std::string> dropped;
  // The vector as last argument selects the overload above, which only collects messages; this one
  // prints them.
  add_carried_texts(carried, entries, count, dropped);
  for (const std::string& text : dropped) note("%s: %s", origin, text.c_str());
}

}  // namespace vostrel
