/*
 * Reads an animated PNG in one forward pass and hands out its composited frames. The chunk walk
 * yields one chunk at a time, and the reader gathers a frame's compressed data until the next fcTL
 * or IEND shows that it is complete. That data is wrapped as a small PNG, decoded to RGBA and
 * drawn on a canvas that lasts across frames, since each frame builds on what the one before left.
 * The first failure ends the reading, with its reason in the shared fault. The colour key is
 * worked out last, after the frames have decoded.
 */
#include "animation/apng_read.h"

#include "os/messages.h"
#include "png/png_guard.h"
#include "png/png_handle.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace vostrel {

namespace {

const unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// The file's chunks one after the other, each checked against its CRC.
class chunk_walk {
 public:
  explicit chunk_walk(std::FILE* file) : file_(file) {}

  bool read_signature(animation_fault& fault) {
    unsigned char signature[8];
    if (std::fread(signature, 1, 8, file_) != 8 || std::memcmp(signature, png_signature, 8) != 0) {
      fault.text = "no PNG signature";
      return false;
    }
    return true;
  }

  // Reads the next chunk's length and type.
  bool next(animation_fault& fault) {
    // The file must stand at the start of a chunk. After each call, one of read_data or skip_data
    // has to consume the data and CRC before the next call, even for a chunk of length 0.
    unsigned char header[chunk_header_size];
    if (std::fread(header, 1, sizeof header, file_) != sizeof header) return truncated(fault);
    const chunk_header chunk = walker_.take(header);
    length_ = chunk.length;
    std::memcpy(type_, chunk.type, sizeof type_);
    if (length_ > png_number_limit) {
      fault.text = "chunk \"" + shown_type() + "\" claims " + std::to_string(length_) + " bytes";
      return false;
    }
    ++chunks_;
    return true;
  }

  // Appends the chunk's data to `data`, then checks its CRC. The data grows as
  // it arrives, so a length that lies in a cut file takes no more memory than
  // the file holds.
  bool read_data(std::vector<unsigned char>& data, animation_fault& fault) {
    // Kept as an offset, not a pointer, because the resizes below may move the buffer. Data
    // already there from earlier chunks is left alone and is not part of this CRC.
    const std::size_t start = data.size();
    std::size_t left = length_;
    while (left > 0) {
      // Pieces of at most 1 MiB: a chunk of 2.5 MiB arrives as 1, 1 and 0.5 MiB.
      const std::size_t piece = left < (std::size_t{1} << 20) ? left : std::size_t{1} << 20;
      const std::size_t at = data.size();
      try {
        data.resize(at + piece);
      } catch (const std::bad_alloc&) {
        fault.text = "no memory for chunk \"" + shown_type() + "\"";
        return false;
      }
      if (std::fread(data.data() + at, 1, piece, file_) != piece) return truncated(fault);
      left -= piece;
    }
    unsigned char crc[4];
    if (std::fread(crc, 1, 4, file_) != 4) return truncated(fault);
    // The CRC covers the type and the data but not the length. On a mismatch the data stays
    // appended, so the caller has to give up on it.
    if (read_u32(crc) != chunk_crc(type_, data.data() + start, length_)) {
      fault.text = "chunk \"" + shown_type() + "\" (chunk " + std::to_string(chunks_) +
                   ") fails its CRC";
      return false;
    }
    return true;
  }

  // Skips the chunk's data, still checking its CRC.
  bool skip_data(animation_fault& fault) {
    scratch_.clear();
    const bool read = read_data(scratch_, fault);
    // The buffer is reused from one skipped chunk to the next, but clear() keeps its capacity; the
    // swap gives back what a large chunk made it take.
    if (scratch_.capacity() > (std::size_t{1} << 20)) std::vector<unsigned char>().swap(scratch_);
    return read;
  }

  const char* type() const { return type_; }
  std::uint32_t length() const { return length_; }

 private:
  bool truncated(animation_fault& fault) {
    fault.text = "the file is cut short";
    return false;
  }
  // The type comes from the file and goes into messages, so bytes outside printable ASCII are
  // shown as question marks: I, D, 0, T becomes "ID?T".
  std::string shown_type() const {
    std::string shown;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = static_cast<unsigned char>(type_[i]);
      shown += (c >= 0x20 && c < 0x7f) ? char(c) : '?';
    }
    return shown;
  }

  std::FILE* file_;
  chunk_walker walker_;
  std::uint32_t length_ = 0;
  char type_[5] = {};
  std::uint64_t chunks_ = 0;
  std::vector<unsigned char> scratch_;
};

// A PNG of one frame, built in memory for libpng to decode: the file's
// header with the frame's size, its palette and transparency, the frame's
// image data as one IDAT.
struct frame_image {
  std::vector<unsigned char> header_chunks;  // PLTE and tRNS as the file has them
  std::vector<unsigned char> bytes;
  // How far libpng has read into `bytes`; it goes back to 0 each time the image is built.
  std::size_t position = 0;
};

void append(std::vector<unsigned char>& to, const std::vector<unsigned char>& bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

void build_frame_image(frame_image& image, const apng_format& format, std::uint32_t width,
                       std::uint32_t height, const std::vector<unsigned char>& data) {
  unsigned char ihdr[13];
  write_u32(ihdr, width);
  write_u32(ihdr + 4, height);
  ihdr[8] = static_cast<unsigned char>(format.bit_depth);
  ihdr[9] = static_cast<unsigned char>(format.color_type);
  // PNG defines only method 0 for compression and for filtering.
  ihdr[10] = 0;
  ihdr[11] = 0;
  ihdr[12] = static_cast<unsigned char>(format.interlace_type);
  image.position = 0;
  image.bytes.assign(png_signature, png_signature + 8);
  append(image.bytes, build_chunk("IHDR", ihdr, sizeof ihdr));
  // Goes before the IDAT, as PNG requires of PLTE and tRNS. These chunks are the same for each
  // frame, so they are kept while `bytes` is built anew.
  append(image.bytes, image.header_chunks);
  // The frame's data is one zlib stream, however many IDAT or fdAT chunks it was cut into, so a
  // single IDAT can carry all of it.
  append(image.bytes, build_chunk("IDAT", data.data(), data.size()));
  append(image.bytes, build_chunk("IEND", nullptr, 0));
}

void read_frame_image(png_structp reader, png_bytep data, std::size_t length) {
  frame_image& image = *static_cast<frame_image*>(png_get_io_ptr(reader));
  // The subtraction cannot wrap, because `position` only moves forward by lengths that passed this
  // test. png_error does not return, so the copy below is not reached when data runs out.
  if (image.bytes.size() - image.position < length) png_error(reader, "frame image cut short");
  std::memcpy(data, image.bytes.data() + image.position, length);
  image.position += length;
}

// libpng's reason a frame cannot be decoded, kept for the line that names
// the file: the reader knows no path.
struct decode_error {
  char text[256] = {};
};

void keep_decode_error(png_structp png, png_const_charp text) {
  auto* kept = static_cast<decode_error*>(png_get_error_ptr(png));
  // Passed through "%s" so that a percent sign in the message is not taken as a format; longer
  // text is cut to 255 characters. The text must be copied before the jump, as an error handler of
  // libpng may not return.
  std::snprintf(kept->text, sizeof kept->text, "%s", text);
  png_longjmp(png, 1);
}

void pass_decode_warning(png_structp, png_const_charp text) { warn_once(text); }

// Decodes the frame image to RGBA at the canvas's depth, into `pixels`
// (already sized), one row after the other. False with libpng's reason in `error`.
bool decode_frame_image(frame_image& image, std::uint32_t height, std::size_t row_bytes,
                        unsigned char* pixels, std::vector<png_bytep>& rows, decode_error& error) {
  // The frame image holds no chunks to account for: a memory of its own.
  chunk_memory memory;
  // Declared after `memory`, so it is destroyed before it.
  png_reader decoder;
  if (decoder.create(memory) != failure_line::none) return false;
  png_structp reader = decoder.reader;
  png_infop info = decoder.info;
  png_set_error_fn(reader, &error, keep_decode_error, pass_decode_warning);
  rows.resize(height);
  // Sized and filled before the guarded part: a longjmp out of that part must not pass over C++
  // objects that need their destructors.
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = pixels + y * row_bytes;
  return png_guarded(reader, [&] {
    png_set_read_fn(reader, &image, read_frame_image);
    // Lifts libpng's default limit of a million on each side. The size is already bounded, as the
    // frame lies inside a canvas that passed the pixel limit.
    png_set_user_limits(reader, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(reader, info);
    const int color_type = png_get_color_type(reader, info);
    // Turns palette indices into RGB, widens grey of fewer than 8 bits and makes alpha out of
    // tRNS. With the grey to RGB step and the added alpha, each colour type ends as RGBA.
    png_set_expand(reader);
    png_set_gray_to_rgb(reader);
    // Opaque alpha is added only where the image has neither an alpha channel nor a tRNS that
    // expands to one; otherwise there would be no place for it.
    if ((color_type & PNG_COLOR_MASK_ALPHA) == 0 && !png_get_valid(reader, info, PNG_INFO_tRNS))
      png_set_add_alpha(reader, 0xffff, PNG_FILLER_AFTER);
    png_set_interlace_handling(reader);
    png_read_update_info(reader, info);
    // The row pointers are `row_bytes` apart in a buffer sized from the canvas's depth. If
    // libpng's rows were wider, they would run over each other and past the end.
    if (png_get_rowbytes(reader, info) != row_bytes) png_error(reader, "unexpected row size");
    png_read_image(reader, rows.data());
  });
}

// What the walk knows of the frame it is gathering.
struct pending_frame {
  // True from a frame's fcTL until the frame is drawn; only then do image data chunks belong to a
  // frame.
  bool open = false;
  frame_control control;
  std::vector<unsigned char> data;
  std::uint32_t number = 0;  // among the animation's frames
};

class apng_reader {
 public:
  // The reader keeps references to all but the file pointer, so what they refer to must outlive
  // it.
  apng_reader(std::FILE* file, apng_format& format, const canvas_check& sized,
              const frame_receiver& receive, animation_fault& fault)
      : walk_(file), format_(format), sized_(sized), receive_(receive), fault_(fault) {}

  bool read() {
    if (!walk_.read_signature(fault_) || !read_header()) return false;
    for (;;) {
      if (!walk_.next(fault_)) return false;
      const char* type = walk_.type();
      // No fcTL follows the last frame, so finish() has to draw it. Nothing after IEND is read.
      if (same_type(type, chunk_type::IEND)) return walk_.skip_data(fault_) && finish();
      if (!read_chunk(type)) return false;
    }
  }

 private:
  bool fail(const std::string& text) {
    fault_.text = text;
    return false;
  }

  bool read_header() {
    if (!walk_.next(fault_)) return false;
    // The fixed length is what lets the bytes up to ihdr[12] be read below without further checks.
    if (!same_type(walk_.type(), chunk_type::IHDR) || walk_.length() != 13)
      return fail("no IHDR chunk first");
    std::vector<unsigned char> ihdr;
    if (!walk_.read_data(ihdr, fault_)) return false;
    format_.width = read_u32(ihdr.data());
    format_.height = read_u32(ihdr.data() + 4);
    format_.bit_depth = ihdr[8];
    format_.color_type = ihdr[9];
    format_.interlace_type = ihdr[12];
    if (format_.width == 0 || format_.height == 0)
      return fail("the image is " + std::to_string(format_.width) + "x" +
                  std::to_string(format_.height));
    // Multiplied in 64 bits: 65536 by 65536 would wrap to 0 in 32 and pass.
    if (std::uint64_t{format_.width} * format_.height > canvas_pixel_limit)
      return fail("the " + std::to_string(format_.width) + "x" + std::to_string(format_.height) +
                  " canvas is larger than " + std::to_string(canvas_pixel_limit) + " pixels");
    // Depths below 8 get a canvas of 8 bits, to match the widening done when the frames are
    // decoded.
    if (!canvas_.reset(format_.width, format_.height, format_.bit_depth == 16 ? 16 : 8))
      return fail("no memory for the canvas");
    // A refusal here leaves the fault empty, which tells a caller's stop from a broken file.
    return sized_(canvas_);
  }

  bool read_chunk(const char* type) {
    if (same_type(type, chunk_type::IDAT)) return read_default_image();
    // Any other chunk after the first IDAT closes the run of IDATs, even one that is skipped
    // below; read_default_image then refuses a later IDAT.
    if (seen_image_data_ && !after_image_data_) after_image_data_ = true;
    if (same_type(type, chunk_type::acTL)) return read_animation_control();
    if (same_type(type, chunk_type::fcTL)) return read_frame_control();
    if (same_type(type, chunk_type::fdAT)) return read_frame_data();
    // After the image data these two are skipped like an unknown chunk, with only their CRC
    // checked.
    if (!seen_image_data_ &&
        (same_type(type, chunk_type::PLTE) || same_type(type, chunk_type::tRNS)))
      return read_format_chunk(type);
    return walk_.skip_data(fault_);
  }

  bool read_format_chunk(const char* type) {
    std::vector<unsigned char> data;
    if (!walk_.read_data(data, fault_)) return false;
    append(image_.header_chunks, build_chunk(type, data.data(), data.size()));
    if (same_type(type, chunk_type::PLTE)) {
      // Only whole triples count: 7 bytes give two colours and the last byte is dropped. The
      // palette stops at 256 entries, the most an 8-bit index can reach.
      for (std::size_t i = 0; i + 2 < data.size() && format_.palette.size() < 256; i += 3)
        format_.palette.push_back(png_color{data[i], data[i + 1], data[i + 2]});
    } else if (format_.color_type == PNG_COLOR_TYPE_PALETTE) {
      format_.alphas.assign(data.begin(), data.end());
    } else if (!format_.key_chunk) {
      // libpng decodes the frames with the first tRNS and ignores any other.
      format_.key_chunk = true;
      format_.key_bytes.assign(data.begin(), data.end());
    }
    return true;
  }

  bool read_animation_control() {
    if (seen_control_) return fail("a second acTL chunk");
    if (seen_image_data_) return fail("acTL after the image data");
    std::vector<unsigned char> data;
    if (!walk_.read_data(data, fault_)) return false;
    std::string text;
    if (!parse_animation_control(data.data(), data.size(), format_.control, text))
      return fail(text);
    seen_control_ = true;
    return true;
  }

  bool read_frame_control() {
    std::vector<unsigned char> data;
    if (!walk_.read_data(data, fault_)) return false;
    // Parsed into a local, because frame_ still holds the control of the frame before, which
    // finish_frame needs further down.
    frame_control control;
    std::string text;
    if (!parse_frame_control(data.data(), data.size(), control, text)) return fail(text);
    if (!sequence_.accept(control.sequence, text)) return fail("fcTL " + text);
    if (!frame_region_fits(control, format_.width, format_.height, text))
      return fail("frame " + std::to_string(controls_) + ": " + text);
    // An fcTL before the first IDAT makes the default image frame 0, and that image always has the
    // size IHDR gives.
    if (!seen_image_data_ &&
        (control.x != 0 || control.y != 0 || control.width != format_.width ||
         control.height != format_.height))
      return fail("the default image's frame region is not the whole image");
    // Also catches an fcTL ahead of acTL, as the frame count is then still 0.
    if (++controls_ > format_.control.frame_count)
      return fail("more frames than the " + std::to_string(format_.control.frame_count) +
                  " acTL gives");
    // This fcTL is the sign that the frame before has all its data. It must be drawn before its
    // control and data are replaced.
    if (!finish_frame()) return false;
    frame_.open = true;
    frame_.control = control;
    frame_.data.clear();
    // Once true it stays true; an fcTL after the image data does not change it.
    default_image_is_frame_ = default_image_is_frame_ || !seen_image_data_;
    return true;
  }

  bool read_default_image() {
    if (!seen_control_) return fail("no acTL chunk before the image data");
    if (after_image_data_) return fail("IDAT chunks that do not follow each other");
    seen_image_data_ = true;
    // With no fcTL before it, the default image is not part of the animation: its CRC is checked
    // and its pixels are never decoded.
    if (!frame_.open) return walk_.skip_data(fault_);
    return walk_.read_data(frame_.data, fault_);
  }

  bool read_frame_data() {
    if (!seen_image_data_) return fail("fdAT before the image data");
    // Read straight onto the end of the frame's data, and the 4 sequence bytes are cut out
    // afterwards. With 100 bytes gathered, a chunk of 24 makes 124; the sequence number is read at
    // 100, and 120 remain.
    std::vector<unsigned char>& data = frame_.data;
    const std::size_t start = data.size();
    if (!walk_.read_data(data, fault_)) return false;
    std::uint32_t sequence = 0;
    std::string text;
    if (!parse_frame_data_sequence(data.data() + start, data.size() - start, sequence, text))
      return fail(text);
    if (!sequence_.accept(sequence, text)) return fail("fdAT " + text);
    // When the default image is frame 0, its data comes from IDAT alone, so an fdAT needs a later
    // fcTL first. The number is still 0 until that fcTL has finished the frame.
    if (!frame_.open || (frame_.number == 0 && default_image_is_frame_))
      return fail("fdAT with no fcTL of its own before it");
    data.erase(data.begin() + static_cast<std::ptrdiff_t>(start),
               data.begin() + static_cast<std::ptrdiff_t>(start + sequence_size));
    return true;
  }

  // Decodes and composites the frame gathered so far, if there is one.
  bool finish_frame() {
    if (!frame_.open) return true;
    frame_.open = false;
    const frame_control& c = frame_.control;
    if (frame_.data.empty())
      return fail("frame " + std::to_string(frame_.number) + " has no image data");
    build_frame_image(image_, format_, c.width, c.height, frame_.data);
    const std::size_t row_bytes = canvas_.pixel_bytes() * c.width;
    try {
      decoded_.resize(row_bytes * c.height);
    } catch (const std::bad_alloc&) {
      return fail("no memory for frame " + std::to_string(frame_.number));
    }
    decode_error error;
    if (!decode_frame_image(image_, c.height, row_bytes, decoded_.data(), rows_, error)) {
      fault_.libpng_text = error.text;
      return fail("frame " + std::to_string(frame_.number) + "'s image data cannot be decoded");
    }
    const canvas_region region{c.x, c.y, c.width, c.height};
    // A first frame that would restore the canvas before it restores the
    // empty canvas.
    const frame_dispose dispose = frame_.number == 0 && c.dispose == frame_dispose::previous
                                      ? frame_dispose::background
                                      : c.dispose;
    // Has to come before the drawing, or the saved pixels would be the frame's own.
    if (dispose == frame_dispose::previous) save_region(canvas_, region, saved_);
    if (c.blend == frame_blend::over) blend_region(canvas_, region, decoded_.data());
    else copy_region(canvas_, region, decoded_.data());
    canvas_changes changed;
    // The receiver last saw the canvas before the previous frame was disposed of, so the area
    // cleared or restored since then counts as changed along with this frame's region.
    changed.add(given_back_);
    changed.add(region);
    // The frame is shown before its disposal, which only prepares the canvas for the next one.
    // False from the receiver ends the reading with no fault text.
    if (!receive_(canvas_, changed, frame_delay_ms(c))) return false;
    if (dispose == frame_dispose::background) clear_region(canvas_, region);
    else if (dispose == frame_dispose::previous) copy_region(canvas_, region, saved_.data());
    // Left for the next call; a frame that stays on the canvas gives nothing back.
    given_back_ = dispose == frame_dispose::none ? canvas_region{} : region;
    ++frame_.number;
    return true;
  }

  bool finish() {
    if (!seen_image_data_) return fail("no image data");
    if (!finish_frame()) return false;
    // Too many frames were refused at their fcTL, so a difference here means too few.
    if (controls_ != format_.control.frame_count)
      return fail("acTL gives " + std::to_string(format_.control.frame_count) +
                  " frames, the file holds " + std::to_string(controls_));
    return true;
  }

  chunk_walk walk_;
  apng_format& format_;
  const canvas_check& sized_;
  const frame_receiver& receive_;
  animation_fault& fault_;
  canvas canvas_;
  frame_image image_;
  pending_frame frame_;
  sequence_numbers sequence_;
  std::vector<unsigned char> decoded_;
  // The pixels under the current frame, held only from the drawing to the restoring in one call of
  // finish_frame.
  std::vector<unsigned char> saved_;
  canvas_region given_back_;  // cleared or restored after the frame before
  std::vector<png_bytep> rows_;
  // Counts the fcTL chunks accepted, while frame_.number counts the frames delivered; with one
  // frame being gathered it is one ahead.
  std::uint32_t controls_ = 0;
  bool seen_control_ = false;
  bool seen_image_data_ = false;
  bool after_image_data_ = false;
  bool default_image_is_frame_ = false;
};

}  // namespace

bool has_animation_control(const std::function<bool(std::uint64_t, unsigned char*)>& read_at) {
  unsigned char bytes[8];
  if (!read_at(0, bytes) || std::memcmp(bytes, png_signature, 8) != 0) return false;
  // Hops from header to header without reading data or checking a CRC. IDAT settles the answer as
  // no, and so does running past the end.
  for (chunk_walker walker; read_at(walker.next(), bytes);) {
    const chunk_header chunk = walker.take(bytes);
    if (same_type(chunk.type, chunk_type::acTL)) return true;
    if (same_type(chunk.type, chunk_type::IDAT)) return false;
  }
  return false;
}

namespace {

// A key of another size or past the depth is none to libpng, nor to the
// strip. The depth is known to be one libpng reads once the frames decoded.
void set_colour_key(apng_format& format) {
  const std::vector<png_byte>& bytes = format.key_bytes;
  // The high byte comes first: 0x01 0x2c is 300.
  const auto value = [&](std::size_t at) { return unsigned(bytes[at]) << 8 | bytes[at + 1]; };
  const bool grey = !format.has_colour();
  // Grey needs one value of 2 bytes, RGB three. This comes before the loop, which relies on an
  // even number of bytes.
  format.keyed = format.key_chunk && bytes.size() == (grey ? 2u : 6u);
  // A value fits when nothing is left above the depth: at 8 bits, 200 >> 8 is 0 and passes, while
  // 300 >> 8 is 1 and drops the key. At 16 bits each value fits.
  for (std::size_t at = 0; format.keyed && at < bytes.size(); at += 2)
    format.keyed = value(at) >> format.bit_depth == 0;
  if (!format.keyed) return;
  if (grey) {
    format.key.gray = png_uint_16(value(0));
  } else {
    format.key.red = png_uint_16(value(0));
    format.key.green = png_uint_16(value(2));
    format.key.blue = png_uint_16(value(4));
  }
}

}  // namespace

bool read_apng(std::FILE* file, apng_format& format, const canvas_check& sized,
               const frame_receiver& receive, animation_fault& fault) {
  // Cleared first, so that an empty fault after false can only mean a callback stopped the
  // reading. `format` is not cleared: it should come in fresh, since palette entries are appended
  // and a key already marked as seen would be kept.
  fault.text.clear();
  fault.libpng_text.clear();
  apng_reader reader(file, format, sized, receive, fault);
  if (!reader.read()) return false;
  set_colour_key(format);
  return true;
}

}  // namespace vostrel
