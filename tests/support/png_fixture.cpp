/*
 * Makes repeatable test images, writes them as PNGs through libpng, reads them back as one value
 * per sample, and takes PNG files apart into chunks or puts them together. The libpng functions
 * share one shape: open the file, create the structs, run the libpng calls inside
 * vostrel::png_guarded, then release structs and file before throwing if the guarded part failed.
 * Callers add chunks to a written file through the two callbacks in png_options. The chunk
 * functions work on the raw bytes instead, using get_be32 to step from one length field to the
 * next, so they show the order and payload of chunks as they stand in the file.
 */
#include "support/png_fixture.h"

#include "png/png_guard.h"

#include <algorithm>
#include <cstring>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fixture {

// Grey and palette images fall to the default: one grey value or one palette index per pixel.
int channels_of(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
  }
}

int image::channels() const { return channels_of(color_type); }

std::vector<std::uint16_t> image::pixel(png_uint_32 x, png_uint_32 y) const {
  std::vector<std::uint16_t> values;
  for (int c = 0; c < channels(); ++c) values.push_back(sample(x, y, c));
  return values;
}

// Fills the samples from a xorshift generator started from the seed, so the same arguments give
// the same image. The remainder keeps each value within the depth: at 2 bits max is 3 and samples
// run from 0 to 3, which also keeps palette indices inside the palette write_png makes for that
// depth.
image pattern(png_uint_32 width, png_uint_32 height, int bit_depth, int color_type, int seed) {
  image picture{width, height, bit_depth, color_type, {}};
  const std::uint32_t max = (1u << bit_depth) - 1;
  std::uint32_t state = 2166136261u ^ std::uint32_t(seed) * 16777619u;
  picture.samples.resize(std::size_t(width) * height * picture.channels());
  for (auto& value : picture.samples) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    value = std::uint16_t(state % (max + 1));
  }
  return picture;
}

// The casts wrap each component at 256: with seed 0, entry 7 is (259 - 256, 255 - 77, 7) = (3,
// 178, 7). The third component, i ^ seed, differs for each i below 256, which is what keeps the
// colours distinct.
std::vector<png_color> palette_of(int count, int seed) {
  std::vector<png_color> palette(count);
  for (int i = 0; i < count; ++i)
    palette[i] = {png_byte(i * 37 + seed), png_byte(255 - i * 11 - seed), png_byte(i ^ seed)};
  return palette;
}

std::vector<png_byte> icc_profile(const char* colour_space) {
  // 468 bytes: the tag count is at 128, the single tag entry at 132, its data at 148 to 167, and
  // 300 bytes of noise from 168 on. Bytes not written below stay zero.
  std::vector<png_byte> profile(132 + 4 + 12 + 20 + 300, 0);
  // Copies exactly four characters without a terminator, so colour_space needs at least four,
  // padded with a space as in "RGB ".
  auto put = [&](std::size_t at, const char* text) { std::memcpy(&profile[at], text, 4); };
  auto put_32 = [&](std::size_t at, std::uint32_t value) { put_be32(profile, at, value); };
  put_32(0, std::uint32_t(profile.size()));
  put_32(8, 0x02100000);
  put(12, "mntr");
  put(16, colour_space);
  put(20, "XYZ ");
  put(36, "acsp");
  const std::uint32_t d50[] = {0x0000F6D6, 0x00010000, 0x0000D32D};
  for (int i = 0; i < 3; ++i) put_32(68 + 4 * i, d50[i]);
  put_32(128, 1);  // one tag: the white point
  put(132, "wtpt");
  // The tag entry's offset and size: its data starts at 148 and takes 20 bytes, four of type, four
  // of zero and three numbers of four. They must change together with the writes at 148 and 156.
  put_32(136, 148);
  put_32(140, 20);
  put(148, "XYZ ");
  for (int i = 0; i < 3; ++i) put_32(156 + 4 * i, d50[i]);
  std::uint32_t state = 7;
  for (std::size_t i = 168; i < profile.size(); ++i) {
    // The fixed start makes the noise the same on each run. The top byte is taken because the low
    // bits of such a generator repeat after short cycles, which would compress well.
    state = state * 1103515245u + 12345u;
    profile[i] = png_byte(state >> 24);
  }
  return profile;
}

namespace {

// Lays out each row as png_write_row takes it once packing is on: one byte per sample up to 8
// bits, two at 16 bits with the high byte first, so 0x1234 becomes 0x12, 0x34.
std::vector<std::vector<png_byte>> unpacked_rows(const image& picture) {
  const int bytes_per_sample = picture.bit_depth == 16 ? 2 : 1;
  std::vector<std::vector<png_byte>> rows(picture.height);
  for (png_uint_32 y = 0; y < picture.height; ++y) {
    for (png_uint_32 x = 0; x < picture.width; ++x)
      for (int c = 0; c < picture.channels(); ++c) {
        const std::uint16_t value = picture.sample(x, y, c);
        if (bytes_per_sample == 2) rows[y].push_back(png_byte(value >> 8));
        rows[y].push_back(png_byte(value));
      }
  }
  return rows;
}

}  // namespace

void ignore_warning(png_structp, png_const_charp) {}

std::vector<std::string> write_frames(const std::string& folder, const std::vector<image>& pictures,
                                      const png_options& options) {
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    paths.push_back(folder + "/in-" + std::to_string(i) + ".png");
    write_png(paths.back(), pictures[i], options);
  }
  return paths;
}

void write_png(const std::string& path, const image& picture, const png_options& options) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot create " + path);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr,
                                            ignore_warning);
  png_infop info = png_create_info_struct(png);
  // One entry per possible index, such as 4 at 2 bits. The cap of 8 holds the size at 256 for
  // 16-bit images, which cannot use a palette anyway.
  std::vector<png_color> palette = palette_of(1 << std::min(picture.bit_depth, 8), 0);
  auto rows = unpacked_rows(picture);
  const bool written = vostrel::png_guarded(png, [&] {
    png_init_io(png, file);
    // libpng by default refuses images wider or higher than a million pixels; this raises the
    // limit to the largest size the format allows.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, picture.width, picture.height, picture.bit_depth, picture.color_type,
                 options.interlace_type, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (picture.color_type == PNG_COLOR_TYPE_PALETTE)
      png_set_PLTE(png, info, palette.data(), int(palette.size()));
    // Runs after the default palette is set, so the callback can replace it, and before
    // png_write_info, which writes out what it adds.
    if (options.header_section) options.header_section(png, info);
    png_write_info(png, info);
    // The rows hold a byte per sample even at 1, 2 or 4 bits; libpng packs them into the file's
    // depth.
    if (picture.bit_depth < 8) png_set_packing(png);
    // Gives 7 for an interlaced image and 1 otherwise. Full rows are passed in each pass, and
    // libpng picks out the pixels that belong to it.
    const int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass)
      for (auto& row : rows) png_write_row(png, row.data());
    // The header is already out, so text added here is written by png_write_end, after the image
    // data.
    if (options.trailer) options.trailer(png, info);
    png_write_end(png, info);
  });
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
  // Thrown only after the structs are destroyed and the file is closed, so a failed write leaves
  // neither behind.
  if (!written) throw std::runtime_error("libpng could not write " + path);
}

image decode_png(const std::string& path) { return decode_png(path, false); }

image decode_rgba16(const std::string& path) { return decode_png(path, true); }

// With as_rgba16 false, the image keeps the file's own depth and colour type, and palette images
// keep their indices. With true, all formats are turned into four 16-bit channels, so files stored
// differently can be compared.
image decode_png(const std::string& path, bool as_rgba16) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw std::runtime_error("cannot open " + path);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr,
                                           ignore_warning);
  png_infop info = png_create_info_struct(png);
  image picture;
  std::vector<png_byte> pixels;
  std::vector<png_bytep> rows;
  const bool read = vostrel::png_guarded(png, [&] {
    png_init_io(png, file);
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(png, info);
    int interlace;
    png_get_IHDR(png, info, &picture.width, &picture.height, &picture.bit_depth,
                 &picture.color_type, &interlace, nullptr, nullptr);
    if (as_rgba16) {
      // Turns palette indices into colours, low-depth grey into 8 bits and a transparent colour
      // into alpha. The next call widens 8 bits to 16 by repeating the byte, so 0xAB becomes
      // 0xABAB.
      png_set_expand(png);
      png_set_expand_16(png);
      png_set_gray_to_rgb(png);
      // Adds a fully opaque channel where there is no alpha yet; existing alpha is kept.
      png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
    } else if (picture.bit_depth < 8) {
      png_set_packing(png);
    }
    png_set_interlace_handling(png);
    // Has to follow the transformations and precede the queries below, which then describe the
    // converted rows and not those in the file.
    png_read_update_info(png, info);
    // Without the conversion bit_depth stays that of the file, for example 2, though each sample
    // now fills a byte.
    if (as_rgba16) {
      picture.color_type = png_get_color_type(png, info);
      picture.bit_depth = png_get_bit_depth(png, info);
    }
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    pixels.resize(row_bytes * picture.height);
    rows.resize(picture.height);
    // These pointers hold because pixels has its final size by now; resizing it later would leave
    // them dangling.
    for (png_uint_32 y = 0; y < picture.height; ++y) rows[y] = pixels.data() + y * row_bytes;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
  });
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  if (!read) throw std::runtime_error("libpng could not read " + path);
  // Counts channels by the colour type after conversion, so a grey file read as RGBA has four
  // samples per pixel.
  const std::size_t samples_per_row = std::size_t(picture.width) * picture.channels();
  picture.samples.resize(samples_per_row * picture.height);
  for (png_uint_32 y = 0; y < picture.height; ++y)
    for (std::size_t s = 0; s < samples_per_row; ++s)
      picture.samples[y * samples_per_row + s] =
          picture.bit_depth == 16 ? std::uint16_t(rows[y][2 * s] << 8 | rows[y][2 * s + 1])
                                  : rows[y][s];
  return picture;
}

std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<unsigned char>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string text_of(const std::string& path) {
  const auto data = read_file(path);
  return std::string(data.begin(), data.end());
}

// Overwrites four bytes that must already exist; it does not grow the vector. The shifts run 24,
// 16, 8, 0, so 0x01020304 is stored as 1, 2, 3, 4.
void put_be32(std::vector<unsigned char>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = png_byte(value >> (24 - 8 * i));
}

// Uses at(), so reading past the end throws std::out_of_range.
std::uint32_t get_be32(const std::vector<unsigned char>& bytes, std::size_t at) {
  return std::uint32_t(bytes.at(at)) << 24 | std::uint32_t(bytes.at(at + 1)) << 16 |
         std::uint32_t(bytes.at(at + 2)) << 8 | bytes.at(at + 3);
}

std::vector<unsigned char> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A zero byte parts key from text and none follows the text: "Title" and "x" give 7 bytes.
std::vector<unsigned char> text_payload(const std::string& key, const std::string& text) {
  std::vector<unsigned char> payload = bytes(key);
  payload.push_back(0);
  payload.insert(payload.end(), text.begin(), text.end());
  return payload;
}

// Starts after the 8-byte signature and moves on by 12 bytes (length, type, CRC) plus the data. An
// IHDR at 8 with 13 data bytes has its type at 12 and its data at 16, and the next chunk starts at
// 33. The signature and CRCs are skipped without being compared, and fewer than 12 bytes left over
// end the walk.
std::vector<chunk> read_chunks(const std::string& path) {
  const std::vector<unsigned char> data = read_file(path);
  std::vector<chunk> chunks;
  std::size_t at = 8;
  while (at + 12 <= data.size()) {
    const std::size_t length = get_be32(data, at);
    if (at + 12 + length > data.size()) throw std::runtime_error("truncated chunk in " + path);
    chunks.push_back({std::string(data.begin() + at + 4, data.begin() + at + 8),
                      {data.begin() + at + 8, data.begin() + at + 8 + length}});
    at += 12 + length;
  }
  return chunks;
}

// IHDR is included. A file without IDAT gives all its chunks.
std::vector<chunk> chunks_before_image_data(const std::string& path) {
  std::vector<chunk> before;
  for (auto& c : read_chunks(path)) {
    if (c.type == "IDAT") break;
    before.push_back(c);
  }
  return before;
}

// IEND is included and the IDAT chunks are left out. A file without IDAT gives an empty list.
std::vector<chunk> chunks_after_image_data(const std::string& path) {
  std::vector<chunk> after;
  bool seen_image_data = false;
  for (auto& c : read_chunks(path)) {
    if (c.type == "IDAT") seen_image_data = true;
    else if (seen_image_data) after.push_back(c);
  }
  return after;
}

// png_set_text copies the key and text, so the local entry and the caller's strings need not
// outlive the call. The casts are there because png_text has non-const pointers.
void add_text(png_structp png, png_infop info, const char* key, const char* text) {
  png_text entry{};
  entry.compression = PNG_TEXT_COMPRESSION_NONE;
  entry.key = const_cast<char*>(key);
  entry.text = const_cast<char*>(text);
  entry.text_length = std::strlen(text);
  png_set_text(png, info, &entry, 1);
}

// Meant for a 16-bit RGB image: the background and transparent colours exceed 255, and 11 to 13
// significant bits do not fit 8-bit samples.
void add_colour_chunks(png_structp png, png_infop info) {
  png_color_16 background{0, 0x1234, 0x5678, 0x9abc, 0};
  png_set_bKGD(png, info, &background);
  png_set_cHRM_fixed(png, info, 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000);
  png_set_gAMA_fixed(png, info, 45455);
  png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_set_oFFs(png, info, -17, 4242, PNG_OFFSET_MICROMETER);
  // Writable arrays, since png_set_pCAL takes the units and parameters through non-const pointers.
  char purpose[] = "thermal", units[] = "K", p0[] = "1.5", p1[] = "-2e3";
  char* params[] = {p0, p1};
  png_set_pCAL(png, info, purpose, -100, 5000, PNG_EQUATION_LINEAR, 2, units, params);
  png_set_pHYs(png, info, 2835, 3780, PNG_RESOLUTION_METER);
  png_color_8 bits{11, 12, 13, 0, 0};
  png_set_sBIT(png, info, &bits);
  png_color_16 transparent{0, 0x0102, 0x0304, 0x0506, 0};
  // No alpha table and a count of 0: for an RGB image, transparency is this one colour.
  png_set_tRNS(png, info, nullptr, 0, &transparent);
}

std::vector<chunk> chunks_of_type(const std::vector<chunk>& chunks, const std::string& type) {
  std::vector<chunk> found;
  for (auto& c : chunks)
    if (c.type == type) found.push_back(c);
  return found;
}

}  // namespace fixture

#include "support/strip_checks.h"

namespace fixture {

namespace {

// Copies the strings out, so the result outlives the libpng structs. libpng leaves text_length at
// 0 for iTXt entries and puts their size in itxt_length, hence the choice; a missing language or
// translated key becomes an empty string.
std::vector<text_entry> entries_of(png_const_textp texts, int count) {
  std::vector<text_entry> entries;
  for (int i = 0; i < count; ++i)
    entries.push_back({texts[i].compression, texts[i].key,
                       std::string(texts[i].text, texts[i].text_length ? texts[i].text_length
                                                                        : texts[i].itxt_length),
                       texts[i].lang ? texts[i].lang : "", texts[i].lang_key ? texts[i].lang_key : ""});
  return entries;
}

}  // namespace

void read_header_section(const std::string& path,
                         const std::function<void(png_structp, png_infop)>& inspect) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw std::runtime_error("cannot open " + path);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr,
                                           ignore_warning);
  png_infop info = png_create_info_struct(png);
  const bool read = vostrel::png_guarded(png, [&] {
    png_init_io(png, file);
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(png, info);
  });
  // Runs while the structs still exist, so what inspect gets from libpng must be copied before it
  // returns. After a failed read it is not called.
  if (read) inspect(png, info);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  if (!read) throw std::runtime_error("libpng could not read " + path);
}

std::vector<text_entry> header_texts(const std::string& path) {
  std::vector<text_entry> entries;
  read_header_section(path, [&](png_structp png, png_infop info) {
    png_textp texts = nullptr;
    int count = 0;
    png_get_text(png, info, &texts, &count);
    entries = entries_of(texts, count);
  });
  return entries;
}

// Text after the image data can be reached only by reading through all the rows first. They go
// into one reused buffer and are dropped, and png_read_end collects what follows into end_info,
// which keeps it apart from the header's text.
std::vector<text_entry> trailer_texts(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw std::runtime_error("cannot open " + path);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr,
                                           ignore_warning);
  png_infop info = png_create_info_struct(png);
  png_infop end_info = png_create_info_struct(png);
  std::vector<png_byte> row;
  png_textp texts = nullptr;
  int count = 0;
  const bool read = vostrel::png_guarded(png, [&] {
    png_init_io(png, file);
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(png, info);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    row.resize(png_get_rowbytes(png, info));
    for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < png_get_image_height(png, info); ++y)
        png_read_row(png, row.data(), nullptr);
    png_read_end(png, end_info);
    png_get_text(png, end_info, &texts, &count);
  });
  std::vector<text_entry> entries;
  // The texts belong to end_info, so they are copied before it is destroyed.
  if (read) entries = entries_of(texts, count);
  png_destroy_read_struct(&png, &info, &end_info);
  std::fclose(file);
  if (!read) throw std::runtime_error("libpng could not read " + path);
  return entries;
}

}  // namespace fixture

#include <zlib.h>

namespace fixture {

// Writes the signature, then each chunk as length, type, data and CRC; one without data, such as
// IEND, takes 12 bytes. Types are inserted as given, so they must be four characters long, and the
// order of chunks is the caller's.
std::vector<unsigned char> assemble_png(const std::vector<chunk>& chunks) {
  std::vector<unsigned char> file{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  auto put_32 = [&](std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<unsigned char>(value >> shift));
  };
  for (const chunk& c : chunks) {
    put_32(static_cast<std::uint32_t>(c.data.size()));
    // The CRC covers type and data but not the length, so its start is marked after the length is
    // written.
    const std::size_t type_at = file.size();
    file.insert(file.end(), c.type.begin(), c.type.end());
    file.insert(file.end(), c.data.begin(), c.data.end());
    put_32(static_cast<std::uint32_t>(
        crc32(0, file.data() + type_at, static_cast<uInt>(file.size() - type_at))));
  }
  return file;
}

// Steps as read_chunks does: with 13 data bytes in IHDR the offsets begin 8, 33. A length reaching
// past the end does not throw here; that chunk's offset is still listed and the walk stops.
std::vector<std::size_t> chunk_offsets(const std::vector<unsigned char>& file) {
  std::vector<std::size_t> offsets;
  std::size_t at = 8;
  while (at + 12 <= file.size()) {
    offsets.push_back(at);
    const std::size_t length = get_be32(file, at);
    at += 12 + length;
  }
  return offsets;
}

// A small ICC profile libpng accepts for an RGB image.
std::vector<png_byte> rgb_profile() { return icc_profile("RGB "); }

}  // namespace fixture
