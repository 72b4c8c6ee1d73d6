/* Preloaded into a benchmark run to leave out the wait for the disk, so that
   the difference to a normal run is what flushing the strip to disk costs. */
int fsync(int fd) {
  (void)fd;
  return 0;
}
