// Test PNGs written and read through libpng, independently of the tool's code.
#pragma once

#include <png.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fixture {

// An image as one value per sample, row after row, pixel after pixel.
struct image {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 8;
  int color_type = PNG_COLOR_TYPE_RGB;
  std::vector<std::uint16_t> samples;

  int channels() const;
  std::uint16_t sample(png_uint_32 x, png_uint_32 y, int channel) const {
    return samples[(std::size_t(y) * width + x) * channels() + channel];
  }
  // The samples of one pixel, for readable failures.
  std::vector<std::uint16_t> pixel(png_uint_32 x, png_uint_32 y) const;
};

int channels_of(int color_type);

// A deterministic image whose every pixel differs between frames, rows and columns.
image pattern(png_uint_32 width, png_uint_32 height, int bit_depth, int color_type, int seed);

struct png_options {
  int interlace_type = PNG_INTERLACE_NONE;
  // Called before the header section is written and before the end, to add chunks.
  std::function<void(png_structp, png_infop)> header_section;
  std::function<void(png_structp, png_infop)> trailer;
};

// Writes `picture` as a PNG; palette images get a palette of their depth's size
// unless header_section sets one.
void write_png(const std::string& path, const image& picture, const png_options& options = {});
// Writes `pictures` as "in-0.png", "in-1.png", ... in `folder`; their paths.
std::vector<std::string> write_frames(const std::string& folder, const std::vector<image>& pictures,
                                      const png_options& options = {});

// Decodes a PNG with libpng's own unpacking and deinterlacing.
image decode_png(const std::string& path);
// Decodes a PNG as 16-bit RGBA, whatever its format: palette and grey
// expanded, samples scaled exactly, transparency as alpha. Two files hold the
// same pixels when these agree.
image decode_rgba16(const std::string& path);
image decode_png(const std::string& path, bool as_rgba16);

// A libpng warning handler that says nothing.
void ignore_warning(png_structp, png_const_charp);

// Reads a PNG's header section with libpng and hands it to `inspect`.
void read_header_section(const std::string& path,
                         const std::function<void(png_structp, png_infop)>& inspect);

// The colour chunks a colour image can carry: bKGD, cHRM, gAMA, sRGB, oFFs,
// pCAL, pHYs, sBIT and a transparent colour.
void add_colour_chunks(png_structp png, png_infop info);

struct chunk {
  std::string type;
  std::vector<unsigned char> data;
};
// The chunks of a PNG file in file order (the file must be well formed).
std::vector<chunk> read_chunks(const std::string& path);
std::vector<chunk> chunks_before_image_data(const std::string& path);
std::vector<chunk> chunks_after_image_data(const std::string& path);
std::vector<chunk> chunks_of_type(const std::vector<chunk>& chunks, const std::string& type);

std::vector<unsigned char> bytes(const std::string& text);
std::vector<unsigned char> read_file(const std::string& path);
// The file's bytes as text.
std::string text_of(const std::string& path);
void write_file(const std::string& path, const std::vector<unsigned char>& data);
// Stores `value` at `at` in four bytes, most significant first, as PNG's numbers are.
void put_be32(std::vector<unsigned char>& bytes, std::size_t at, std::uint32_t value);
// The number stored so at `at`.
std::uint32_t get_be32(const std::vector<unsigned char>& bytes, std::size_t at);
// Payload of a tEXt chunk.
std::vector<unsigned char> text_payload(const std::string& key, const std::string& text);

// Adds a plain text entry (tEXt) to `info`.
void add_text(png_structp png, png_infop info, const char* key, const char* text);

// A small ICC profile libpng accepts for an image of `colour_space` ("RGB "
// or "GRAY"): a header, one tag and some data that does not compress (libpng
// refuses a tiny compressed profile).
std::vector<png_byte> icc_profile(const char* colour_space);
// A small ICC profile libpng accepts for an RGB image.
std::vector<png_byte> rgb_profile();

// A default palette of `count` distinct colours.
std::vector<png_color> palette_of(int count, int seed);

}  // namespace fixture

namespace fixture {

// A PNG file made of `chunks`, each with its length and a correct CRC.
std::vector<unsigned char> assemble_png(const std::vector<chunk>& chunks);

// Where each chunk starts (its length field) in a well-formed PNG file.
std::vector<std::size_t> chunk_offsets(const std::vector<unsigned char>& file);

}  // namespace fixture
