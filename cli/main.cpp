#include "cli/run.h"
#include "strip/output_file.h"

#include <signal.h>

namespace {

// An interrupted run leaves no temporary file behind; then the signal takes
// its usual course.
void on_interrupt(int signal_number) {
  vostrel::remove_pending_output_file();
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

}  // namespace

int main(int argc, char** argv) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) signal(signal_number, on_interrupt);
  return vostrel::run(argc, argv);
}
