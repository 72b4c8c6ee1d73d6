/*
 * Prepares the process, then exits with the status of split_run.
 */
#include "cli/split_run.h"
#include "common/process.h"

int main(int argc, char** argv) {
  vostrel::prepare_process();
  return vostrel::split_run(argc, argv);
}
