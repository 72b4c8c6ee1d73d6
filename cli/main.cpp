#include "cli/run.h"
#include "os/failures.h"
#include "os/process.h"

#include <cstdio>
#include <new>

int main(int argc, char** argv) {
  vostrel::prepare_process();
  // The last resort for memory that ran out where no check stood.
  try {
    return vostrel::run(argc, argv);
  } catch (const std::bad_alloc&) {
    vostrel::say_failure(vostrel::failure_line::malloc_failed);
    return 1;
  }
}
