// What one run of a tool shares from its top down, made once after its command
// line is read: the message settings, the run's one worker pool (its size from
// -j) and the record of its failure.
#pragma once

#include "os/failures.h"
#include "os/worker_pool.h"

namespace vostrel {

struct message_settings {
  const char* program = "vostrel";
  bool progress_lines = true;  // off under -q (and for vostrel-split --info)
  int quiet = 0;               // how often -q was given
};

class run_context {
 public:
  // Sets the run's messages and starts recording its failures.
  run_context(const message_settings& messages, int threads);
  run_context(const run_context&) = delete;
  run_context& operator=(const run_context&) = delete;

  const message_settings messages;
  failure_record failure;
  worker_pool pool;

 private:
  recording_failures recording_;
};

}  // namespace vostrel
