// The frames in flight: started and ended in frame order, and their failures
// told in that order, as one thread writing them one after the other would
// have found them.
#pragma once

#include "split/frame_sink.h"
#include "split/split_job.h"

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace vostrel {

class frame_queue {
 public:
  using frame_maker = std::function<std::unique_ptr<frame_sink>()>;
  frame_queue(split_job& job, frame_maker make) : job_(job), make_(std::move(make)) {}
  frame_queue(const frame_queue&) = delete;
  frame_queue& operator=(const frame_queue&) = delete;

  // Starts frame `index`, the next in order. False after the message.
  bool start(std::uint32_t index);
  // The same, and the frame takes `count` strip rows, `strip_rows` on, as
  // take_rows would: its writes begin while the next frames start.
  bool start_taking(std::uint32_t index, png_const_bytep strip_rows, png_uint_32 count);
  std::size_t size() const { return frames_.size(); }

  // The frames started since the rows were last given take the next `count`
  // strip rows, `strip_rows` on. False after the message.
  bool take_rows(png_const_bytep strip_rows, png_uint_32 count);
  // Waits for those frames' first rows not yet settled, in frame order, and
  // tells the first failure. False after its message.
  bool settle();
  // Every strip row was given: the frames started next wait for rows anew.
  void rows_given() { given_ = frames_.size(); }

  // Ends the first frame in flight, the strip's last with its trailer, after
  // telling what its writes held. False after the message.
  bool end_first();
  bool end_all();

 private:
  bool tell(frame_sink& frame, bool last);

  split_job& job_;
  frame_maker make_;
  std::deque<std::unique_ptr<frame_sink>> frames_;
  std::size_t given_ = 0;  // frames at the front that took every row
};

}  // namespace vostrel
