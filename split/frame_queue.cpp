/*
 * Keeps the started frames in a deque and passes strip rows, waits and endings on to them. given_
 * divides it: frames before that position have taken every row, those from it on still take rows
 * and are settled. Frames leave from the front only, so messages come out in frame order.
 */
#include "split/frame_queue.h"

#include "os/failures.h"
#include "png/png_outputs.h"

#include <cstdio>

namespace vostrel {

bool frame_queue::start(std::uint32_t index) {
  std::unique_ptr<frame_sink> frame = make_();
  if (!frame) {
    say_failure(failure_line::malloc_failed);
    return false;
  }
  // Queued before it starts, so a frame whose start fails still belongs to the queue.
  frames_.push_back(std::move(frame));
  return frames_.back()->start(index);
}

bool frame_queue::start_taking(std::uint32_t index, png_const_bytep strip_rows,
                               png_uint_32 count) {
  return start(index) && frames_.back()->take_rows(strip_rows, count);
}

bool frame_queue::take_rows(png_const_bytep strip_rows, png_uint_32 count) {
  for (std::size_t j = given_; j < frames_.size(); ++j)
    if (!frames_[j]->take_rows(strip_rows, count)) return false;
  return true;
}

bool frame_queue::tell(frame_sink& frame, bool last) {
  switch (frame.settle(last)) {
    case frame_sink::settled::failed: return false;
    case frame_sink::settled::later: return true;
    case frame_sink::settled::told_now: break;
  }
  // The held lines go out before the failure message, and clearing the length keeps a later call
  // from printing them again.
  print_held(frame.held);
  frame.held.length = 0;
  return !frame.write_failed || png_write_failed(frame.output);
}

// After a failure the frames after it are waited for as they are released.
bool frame_queue::settle() {
  for (std::size_t j = given_; j < frames_.size(); ++j)
    if (!tell(*frames_[j], false)) return false;
  return true;
}

bool frame_queue::end_first() {
  std::unique_ptr<frame_sink> frame = std::move(frames_.front());
  frames_.pop_front();
  // The positions shift with the removed frame: with given_ at 3, the fourth frame becomes the
  // third, and given_ at 2 still points to it.
  if (given_ > 0) --given_;
  static const trailer_content none;
  const trailer_content& trailer = frame->index + 1 == job_.count ? job_.trailer : none;
  // All image data must be settled before the trailer is written; a failed write skips the
  // trailer, and the frame is destroyed on return either way.
  return tell(*frame, true) && frame->end(trailer);
}

bool frame_queue::end_all() {
  while (!frames_.empty())
    if (!end_first()) return false;
  return true;
}

}  // namespace vostrel
