/*
 * Prepares the process, then exits with the status run returns.
 */
#include "cli/run.h"
#include "common/process.h"

int main(int argc, char** argv) {
  vostrel::prepare_process();
  return vostrel::run(argc, argv);
}
