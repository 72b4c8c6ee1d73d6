#include "animation/gif_read.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace vostrel {

namespace {

// A short count at the end of the file is passed back as it is; giflib takes anything below
// `length` for a failed read.
int read_from_file(GifFileType* gif, GifByteType* data, int length) {
  return int(std::fread(data, 1, std::size_t(length), static_cast<std::FILE*>(gif->UserData)));
}

struct gif_decoder {
  GifFileType* gif = nullptr;
  ~gif_decoder() {
    if (gif != nullptr) DGifCloseFile(gif, nullptr);
  }
};

// How a frame leaves the canvas for the next, from its graphic control block.
enum class gif_disposal { keep, clear, restore };

struct graphic_control {
  // These defaults serve a frame that has no control block: it stays on the canvas, no table index
  // equals -1, and its delay is 0.
  gif_disposal disposal = gif_disposal::keep;
  int transparent_index = -1;
  int delay_hundredths = 0;
};

gif_disposal disposal_of(int mode) {
  // 0 (none given) and 1 keep the frame; browsers take 4 (the third bit, as
  // some writers read the field) as 3, and 5-7 as 0.
  switch (mode) {
    case DISPOSE_BACKGROUND: return gif_disposal::clear;
    case DISPOSE_PREVIOUS:
    case 4: return gif_disposal::restore;
    default: return gif_disposal::keep;
  }
}

// The rows of an interlaced frame arrive in four passes.
std::vector<int> row_order(int height, bool interlaced) {
  // Element n is the frame row that the nth decoded line belongs to. An interlaced height of 10
  // gives 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
  std::vector<int> order;
  if (!interlaced) {
    for (int y = 0; y < height; ++y) order.push_back(y);
    return order;
  }
  static const int starts[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int y = starts[pass]; y < height; y += steps[pass]) order.push_back(y);
  return order;
}

class gif_reader {
 public:
  gif_reader(std::FILE* file, const canvas_check& sized, const frame_receiver& receive,
             animation_fault& fault)
      : file_(file), sized_(sized), receive_(receive), fault_(fault) {}

  bool read() {
    int error = 0;
    decoder_.gif = DGifOpen(file_, read_from_file, &error);
    if (decoder_.gif == nullptr) return giflib_fault(error);
    GifFileType* gif = decoder_.gif;
    if (std::uint64_t(gif->SWidth) * std::uint64_t(gif->SHeight) > canvas_pixel_limit)
      return fail("the " + std::to_string(gif->SWidth) + "x" + std::to_string(gif->SHeight) +
                  " logical screen is larger than " + std::to_string(canvas_pixel_limit) +
                  " pixels");
    for (;;) {
      GifRecordType record;
      if (DGifGetRecordType(gif, &record) == GIF_ERROR) return giflib_fault(gif->Error);
      switch (record) {
        case IMAGE_DESC_RECORD_TYPE:
          if (!read_frame()) return false;
          break;
        case EXTENSION_RECORD_TYPE:
          if (!read_extension()) return false;
          break;
        case TERMINATE_RECORD_TYPE:
          if (frames_ == 0) return fail("no frames");
          return true;
        default: return fail("an unknown record");
      }
    }
  }

 private:
  bool fail(const std::string& text) {
    fault_.text = text;
    return false;
  }

  bool giflib_fault(int error) {
    // Both codes mean that data ran out, so they share one message. For other codes giflib may
    // have no text, and then the number is shown.
    if (error == D_GIF_ERR_READ_FAILED || error == D_GIF_ERR_EOF_TOO_SOON)
      return fail("the file is cut short");
    const char* text = GifErrorString(error);
    return fail(text != nullptr ? text : "giflib error " + std::to_string(error));
  }

  bool read_extension() {
    GifFileType* gif = decoder_.gif;
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return giflib_fault(gif->Error);
    if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
      GraphicsControlBlock gcb;
      // block[0] holds the sub-block's length and the data follows it. A block that does not parse
      // leaves control_ alone; a second valid one before the same image replaces the first.
      if (block[0] >= 4 && DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) {
        control_.disposal = disposal_of(gcb.DisposalMode);
        control_.transparent_index = gcb.TransparentColor;
        control_.delay_hundredths = gcb.DelayTime;
      }
    }
    // The remaining sub-blocks must be read up to the terminator, or the next record would be
    // looked for inside this extension. Extensions of other kinds are skipped the same way.
    while (block != nullptr)
      if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return giflib_fault(gif->Error);
    return true;
  }

  // As browsers do, the canvas is the logical screen grown to hold the first
  // frame (a 0x0 screen takes the frame's size). Sized before any frame is decoded.
  bool size_canvas(const GifImageDesc& first) {
    const GifFileType* gif = decoder_.gif;
    const std::uint64_t width = std::max<std::uint64_t>(std::uint64_t(gif->SWidth),
                                                        std::uint64_t(first.Left) + first.Width);
    const std::uint64_t height = std::max<std::uint64_t>(std::uint64_t(gif->SHeight),
                                                         std::uint64_t(first.Top) + first.Height);
    if (width * height > canvas_pixel_limit)
      return fail("the " + std::to_string(width) + "x" + std::to_string(height) +
                  " canvas (the logical screen grown to frame 0) is larger than " +
                  std::to_string(canvas_pixel_limit) + " pixels");
    if (!canvas_.reset(std::uint32_t(width), std::uint32_t(height), 8))
      return fail("no memory for the canvas");
    return sized_(canvas_);
  }

  bool read_frame() {
    GifFileType* gif = decoder_.gif;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return giflib_fault(gif->Error);
    const GifImageDesc& desc = gif->Image;
    const std::string name = "frame " + std::to_string(frames_);
    if (desc.Width <= 0 || desc.Height <= 0)
      return fail(name + " is " + std::to_string(desc.Width) + "x" + std::to_string(desc.Height));
    if (frames_ == 0 && !size_canvas(desc)) return false;
    const ColorMapObject* colours = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (colours == nullptr) return fail(name + " has no colour table");
    // Rows are decoded whole; giflib checks a frame's pixel count against its data.
    if (std::uint64_t(desc.Width) * std::uint64_t(desc.Height) > canvas_pixel_limit)
      return fail(name + " is larger than " + std::to_string(canvas_pixel_limit) + " pixels");
    try {
      line_.resize(std::size_t(desc.Width));
      palette_.assign(256 * 4, 0);
    } catch (const std::bad_alloc&) {
      return fail("no memory for " + name);
    }
    // The transparent index leaves the canvas as it is; one past the table
    // shows opaque black, as in browsers.
    bool* shown = shown_;
    for (int i = 0; i < 256; ++i) {
      palette_[4 * i + 3] = 255;
      shown[i] = i != control_.transparent_index;
    }
    for (int i = 0; i < colours->ColorCount && i < 256; ++i) {
      palette_[4 * i] = colours->Colors[i].Red;
      palette_[4 * i + 1] = colours->Colors[i].Green;
      palette_[4 * i + 2] = colours->Colors[i].Blue;
    }
    // The part of the frame on the logical screen; browsers show no more.
    const std::uint32_t left = std::uint32_t(desc.Left), top = std::uint32_t(desc.Top);
    canvas_region region;
    region.x = left < canvas_.width ? left : canvas_.width;
    region.y = top < canvas_.height ? top : canvas_.height;
    region.width = std::min<std::uint64_t>(desc.Width, canvas_.width - region.x);
    region.height = std::min<std::uint64_t>(desc.Height, canvas_.height - region.y);
    if (control_.disposal == gif_disposal::restore) save_region(canvas_, region, saved_);

    // The rectangle of the pixels drawn: only there does the canvas change.
    std::uint32_t left_drawn = region.width, right_drawn = 0;
    std::uint32_t top_drawn = region.height, bottom_drawn = 0;
    for (int y : row_order(desc.Height, desc.Interlace)) {
      if (DGifGetLine(gif, line_.data(), desc.Width) == GIF_ERROR) return giflib_fault(gif->Error);
      if (std::uint32_t(y) >= region.height) continue;
      unsigned char* pixel = canvas_.at(region.x, region.y + std::uint32_t(y));
      std::uint32_t first = region.width, last = 0;
      for (std::uint32_t x = 0; x < region.width; ++x, pixel += 4) {
        const GifPixelType index = line_[x];
        if (!shown[index]) continue;
        std::memcpy(pixel, &palette_[4 * index], 4);
        first = std::min(first, x);
        last = x;
      }
      if (first == region.width) continue;  // nothing drawn on this row
      left_drawn = std::min(left_drawn, first);
      right_drawn = std::max(right_drawn, last + 1);
      top_drawn = std::min(top_drawn, std::uint32_t(y));
      bottom_drawn = std::max(bottom_drawn, std::uint32_t(y) + 1);
    }
    // giflib keeps a record of every frame read; one at a time is enough here.
    GifFreeSavedImages(gif);
    gif->ImageCount = 0;

    canvas_changes changed;
    changed.add(given_back_);
    if (left_drawn < right_drawn)
      changed.add({region.x + left_drawn, region.y + top_drawn, right_drawn - left_drawn,
                   bottom_drawn - top_drawn});
    if (!receive_(canvas_, changed, 10.0 * control_.delay_hundredths)) return false;
    if (control_.disposal == gif_disposal::clear) clear_region(canvas_, region);
    else if (control_.disposal == gif_disposal::restore) copy_region(canvas_, region, saved_.data());
    given_back_ = control_.disposal == gif_disposal::keep ? canvas_region{} : region;
    // A frame without a graphic control block of its own keeps nothing of the one before.
    control_ = graphic_control{};
    ++frames_;
    return true;
  }

  std::FILE* file_;
  const canvas_check& sized_;
  const frame_receiver& receive_;
  animation_fault& fault_;
  gif_decoder decoder_;
  canvas canvas_;
  graphic_control control_;
  std::vector<GifPixelType> line_;
  std::vector<unsigned char> palette_;
  bool shown_[256] = {};
  std::vector<unsigned char> saved_;
  canvas_region given_back_;  // cleared or restored after the frame before
  std::uint64_t frames_ = 0;
};

}  // namespace

bool has_gif_signature(const unsigned char* start, std::size_t size) {
  return size >= 6 && (std::memcmp(start, "GIF87a", 6) == 0 || std::memcmp(start, "GIF89a", 6) == 0);
}

bool read_gif(std::FILE* file, const canvas_check& sized, const frame_receiver& receive,
              animation_fault& fault) {
  fault.text.clear();
  gif_reader reader(file, sized, receive, fault);
  return reader.read();
}

}  // namespace vostrel
