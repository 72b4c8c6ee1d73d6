/*
 * Converts the data of the animation chunks to structures and back, with each number at a fixed
 * offset. A parser checks the size first, fills in the structure and then checks the ranges, so
 * after a false result the structure may hold refused values and must not be used. The builders
 * check nothing and write what they are given. Whether a region fits is a separate step, because
 * the chunk does not hold the canvas size. The only state is the sequence counter, which has to
 * meet the chunks in file order.
 */
#include "animation/apng_chunks.h"

#include <cstring>

namespace vostrel {

namespace {

// Has to pass before the fixed offsets are read: it is what keeps those reads inside the data.
bool size_is(const char* type, std::size_t size, std::size_t expected, std::string& fault) {
  if (size == expected) return true;
  fault = std::string(type) + " chunk has " + std::to_string(size) + " bytes, not " +
          std::to_string(expected);
  return false;
}

// The limit itself passes: 2147483647 is accepted, 2147483648 is not. Zero passes too, so callers
// that cannot take it test for it themselves.
bool within_png_limit(const char* what, std::uint32_t value, std::string& fault) {
  if (value <= png_number_limit) return true;
  fault = std::string(what) + " " + std::to_string(value) + " is beyond PNG's limit";
  return false;
}

}  // namespace

bool parse_animation_control(const unsigned char* data, std::size_t size,
                             animation_control& control, std::string& fault) {
  if (!size_is("acTL", size, animation_control_size, fault)) return false;
  control.frame_count = read_u32(data);
  control.play_count = read_u32(data + 4);
  if (control.frame_count == 0) {
    fault = "acTL gives 0 frames";
    return false;
  }
  return within_png_limit("acTL frame count", control.frame_count, fault) &&
         within_png_limit("acTL play count", control.play_count, fault);
}

bool parse_frame_control(const unsigned char* data, std::size_t size, frame_control& control,
                         std::string& fault) {
  if (!size_is("fcTL", size, frame_control_size, fault)) return false;
  control.sequence = read_u32(data);
  control.width = read_u32(data + 4);
  control.height = read_u32(data + 8);
  control.x = read_u32(data + 12);
  control.y = read_u32(data + 16);
  control.delay_num = read_u16(data + 20);
  control.delay_den = read_u16(data + 22);
  // Held as plain numbers until tested, so that a byte such as 3 never becomes a frame_dispose
  // with no name.
  const unsigned dispose = data[24];
  const unsigned blend = data[25];
  if (dispose > 2) {
    fault = "fcTL dispose_op " + std::to_string(dispose) + " is not 0, 1 or 2";
    return false;
  }
  if (blend > 1) {
    fault = "fcTL blend_op " + std::to_string(blend) + " is not 0 or 1";
    return false;
  }
  control.dispose = static_cast<frame_dispose>(dispose);
  control.blend = static_cast<frame_blend>(blend);
  // The chain stops at the first number that fails, so the fault names that one. The delay's two
  // numbers have 16 bits and cannot reach the limit.
  return within_png_limit("fcTL sequence number", control.sequence, fault) &&
         within_png_limit("fcTL width", control.width, fault) &&
         within_png_limit("fcTL height", control.height, fault) &&
         within_png_limit("fcTL x offset", control.x, fault) &&
         within_png_limit("fcTL y offset", control.y, fault);
}

bool parse_frame_data_sequence(const unsigned char* data, std::size_t size,
                               std::uint32_t& sequence, std::string& fault) {
  // A least size, not an exact one, since image data of any length follows. Exactly 4 bytes pass,
  // as a chunk with no image data.
  if (size < sequence_size) {
    fault = "fdAT chunk has " + std::to_string(size) + " bytes, too few for its sequence number";
    return false;
  }
  sequence = read_u32(data);
  return within_png_limit("fdAT sequence number", sequence, fault);
}

bool frame_region_fits(const frame_control& control, std::uint32_t width, std::uint32_t height,
                       std::string& fault) {
  if (control.width == 0 || control.height == 0) {
    fault = "frame region " + std::to_string(control.width) + "x" +
            std::to_string(control.height) + " is empty";
    return false;
  }
  // 64 bits: offset and size each reach 2^31 - 1.
  if (std::uint64_t{control.x} + control.width > width ||
      std::uint64_t{control.y} + control.height > height) {
    fault = "frame region " + std::to_string(control.width) + "x" +
            std::to_string(control.height) + " at " + std::to_string(control.x) + "," +
            std::to_string(control.y) + " lies outside the " + std::to_string(width) + "x" +
            std::to_string(height) + " canvas";
    return false;
  }
  return true;
}

double frame_delay_ms(const frame_control& control) {
  // A delay of 5 over 0 becomes 5 over 100, which is 50 ms. The 1000.0 below makes the division a
  // floating one, so 1 over 3 gives 333.33 ms and not 333.
  const unsigned den = control.delay_den == 0 ? 100u : control.delay_den;
  return 1000.0 * control.delay_num / den;
}

std::vector<unsigned char> build_animation_control(const animation_control& control) {
  std::vector<unsigned char> data(animation_control_size);
  write_u32(data.data(), control.frame_count);
  write_u32(data.data() + 4, control.play_count);
  return data;
}

std::vector<unsigned char> build_frame_control(const frame_control& control) {
  // The offsets below mirror those in parse_frame_control; the two must change together.
  std::vector<unsigned char> data(frame_control_size);
  write_u32(data.data(), control.sequence);
  write_u32(data.data() + 4, control.width);
  write_u32(data.data() + 8, control.height);
  write_u32(data.data() + 12, control.x);
  write_u32(data.data() + 16, control.y);
  write_u16(data.data() + 20, control.delay_num);
  write_u16(data.data() + 22, control.delay_den);
  data[24] = static_cast<unsigned char>(control.dispose);
  data[25] = static_cast<unsigned char>(control.blend);
  return data;
}

std::vector<unsigned char> build_frame_data(std::uint32_t sequence, const unsigned char* image_data,
                                            std::size_t size) {
  std::vector<unsigned char> data(sequence_size + size);
  write_u32(data.data(), sequence);
  // With no image data the pointer may be null, which memcpy does not allow even for 0 bytes.
  if (size != 0) std::memcpy(data.data() + sequence_size, image_data, size);
  return data;
}

// A gap and a repeat both fail, and `next` then stays as it was: after 0 and 1, a 3 is reported
// where 2 was due.
bool sequence_numbers::accept(std::uint32_t found, std::string& fault) {
  if (found == next) {
    ++next;
    return true;
  }
  fault = "sequence number " + std::to_string(found) + " where " + std::to_string(next) +
          " was due";
  return false;
}

}  // namespace vostrel
