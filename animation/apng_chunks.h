// The chunks an animated PNG adds to a PNG: acTL (the animation), fcTL (each
// frame's region, delay, disposal and blending) and fdAT (a later frame's
// image data). Their layout is kept here alone, for reading and writing both.
#pragma once

#include "png/chunks.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vostrel {

struct animation_control {
  std::uint32_t frame_count = 0;
  std::uint32_t play_count = 0;  // 0 loops forever
};

enum class frame_dispose : std::uint8_t { none = 0, background = 1, previous = 2 };
enum class frame_blend : std::uint8_t { source = 0, over = 1 };

struct frame_control {
  std::uint32_t sequence = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint16_t delay_num = 0;
  std::uint16_t delay_den = 0;  // 0 stands for 100
  frame_dispose dispose = frame_dispose::none;
  frame_blend blend = frame_blend::source;
};

constexpr std::size_t animation_control_size = 8;
constexpr std::size_t frame_control_size = 26;
constexpr std::size_t sequence_size = 4;  // leads every fcTL and fdAT
// PNG's limit for the numbers it stores in four bytes.
constexpr std::uint32_t png_number_limit = 0x7fffffffu;

// Chunk data (without length, type and CRC) to structure. On a fault the
// result is false and `fault` says what is wrong, in words for a message.
bool parse_animation_control(const unsigned char* data, std::size_t size,
                             animation_control& control, std::string& fault);
bool parse_frame_control(const unsigned char* data, std::size_t size,
                         frame_control& control, std::string& fault);
// The sequence number at the head of an fdAT chunk's data.
bool parse_frame_data_sequence(const unsigned char* data, std::size_t size,
                               std::uint32_t& sequence, std::string& fault);

// Whether the region lies inside a canvas of `width` x `height` and is not
// empty; `fault` as above.
bool frame_region_fits(const frame_control& control, std::uint32_t width, std::uint32_t height,
                       std::string& fault);

// The frame's delay in milliseconds, exactly (a denominator of 0 means 100).
double frame_delay_ms(const frame_control& control);

// Structure to chunk data, ready for png_write_chunk or build_chunk.
std::vector<unsigned char> build_animation_control(const animation_control& control);
std::vector<unsigned char> build_frame_control(const frame_control& control);
// fdAT's data: the sequence number, then the frame's compressed image data.
std::vector<unsigned char> build_frame_data(std::uint32_t sequence, const unsigned char* image_data,
                                            std::size_t size);

// fcTL and fdAT share one run of sequence numbers that starts at 0.
struct sequence_numbers {
  std::uint32_t next = 0;
  // Writing: the number for the next chunk.
  std::uint32_t take() { return next++; }
  // Reading: true when `found` is the one expected, and then moves on.
  bool accept(std::uint32_t found, std::string& fault);
};

}  // namespace vostrel
