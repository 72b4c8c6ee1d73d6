/*
 * Builds a run's pool and failure recording, then hands on its message settings.
 */
#include "os/run_context.h"

#include "os/messages.h"

namespace vostrel {

run_context::run_context(const message_settings& settings, int threads)
    : messages(settings), pool(threads), recording_(failure) {
  set_run_messages(messages.program, messages.progress_lines, messages.quiet);
}

}  // namespace vostrel
