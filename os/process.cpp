#include "os/process.h"

#include "os/failures.h"

#include "os/output_files.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#define VOSTREL_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOSTREL_UNDER_SANITIZER 1
#endif
#endif

namespace vostrel {

namespace {

void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// Every signal whose default action ends the process, but for the two that
// cannot be caught and the two that are ignored instead.
sigset_t make_cleanup_signals() {
  sigset_t set;
  sigemptyset(&set);
  const int ending[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM,
                        SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,  SIGSTKFLT,
                        SIGTRAP, SIGABRT,
#ifndef VOSTREL_UNDER_SANITIZER
                        // The sanitizers report these themselves.
                        SIGSEGV, SIGBUS,    SIGFPE,  SIGILL,
#endif
  };
  for (int signal_number : ending) sigaddset(&set, signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
    sigaddset(&set, signal_number);
  return set;
}

// Removes the temporary files, then sends the signal again: reset to its
// default and blocked until the handler returns, it then takes its course.
// The handler stays in place until the files are gone, so that the same
// signal sent again meanwhile (as `timeout` sends it to the run, then to its
// process group) waits for them rather than ending the run at once.
void on_ending_signal(int signal_number) {
  remove_pending_output_files();
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  raise(signal_number);
}

bool ignored_at_start(int signal_number) {
  struct sigaction current;
  return sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Under a limit on address space (ulimit -v), what each thread reserves counts,
// used or not: glibc's malloc gives threads arenas of their own, 64 MiB each
// (twice that while one is made), and each thread's stack reserves the stack
// limit (8 MiB, say). There all threads share one arena and take smaller
// stacks, so that a run that fits on one thread fits on many.
constexpr std::size_t stack_under_address_limit = 1 << 20;

void fit_threads_to_address_limit() {
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  mallopt(M_ARENA_MAX, 1);
  pthread_attr_t attributes;
  std::size_t stack = 0;
  if (pthread_getattr_default_np(&attributes) != 0) return;
  if (pthread_attr_getstacksize(&attributes, &stack) == 0 && stack > stack_under_address_limit &&
      pthread_attr_setstacksize(&attributes, stack_under_address_limit) == 0)
    pthread_setattr_default_np(&attributes);
  pthread_attr_destroy(&attributes);
}

// How freed memory goes back to the system.
void tune_memory() {
  // Each frame's writer or encoder frees its deflate state before the next one
  // allocates the same again: keep it in the heap, rather than give it back to
  // the system and fault it in anew for every frame.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Blocks of up to 2 MiB (a band's rows, filtered rows and output) come
  // from the heap too: one mapped on its own is unmapped when freed, which
  // with the run's threads about costs the freeing thread, the caller's at
  // the end of a strip, a flush of every CPU's address cache. Larger ones,
  // whole images and canvases, are mapped, so that they leave no hole.
  mallopt(M_MMAP_THRESHOLD, 2 << 20);
  fit_threads_to_address_limit();
}

}  // namespace

const sigset_t& cleanup_signals() {
  static const sigset_t set = make_cleanup_signals();
  return set;
}

void prepare_process() {
  open_standard_descriptors();
  tune_memory();
  for (int signal_number : {SIGPIPE, SIGXFSZ}) signal(signal_number, SIG_IGN);
  struct sigaction cleanup = {};
  cleanup.sa_handler = on_ending_signal;
  cleanup.sa_mask = cleanup_signals();
  for (int signal_number = 1; signal_number < NSIG; ++signal_number)
    if (sigismember(&cleanup_signals(), signal_number) == 1 && !ignored_at_start(signal_number))
      sigaction(signal_number, &cleanup, nullptr);
}

int threads_within_address_limit(int threads) {
  constexpr rlim_t per_thread = rlim_t{64} << 20;
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return threads;
  const rlim_t room = limit.rlim_cur / per_thread;
  return room < 1 ? 1 : room < rlim_t(threads) ? int(room) : threads;
}

void keep_lines_out_of_outputs(const char* const* paths, std::size_t count) {
  struct stat standard_output, output;
  // A device such as /dev/null may be both without harm; a pipe would mix the
  // lines into the output, a file would lose them with the file it replaces.
  if (fstat(STDOUT_FILENO, &standard_output) != 0 ||
      S_ISCHR(standard_output.st_mode) || S_ISBLK(standard_output.st_mode))
    return;
  for (std::size_t i = 0; i < count; ++i) {
    if (paths[i] == nullptr || stat(paths[i], &output) != 0 ||
        output.st_dev != standard_output.st_dev || output.st_ino != standard_output.st_ino)
      continue;
    // Descriptor 1 stays where it leads, for the path that names it; glibc's
    // streams are variables a program may set.
    std::fflush(stdout);
    stdout = stderr;
    return;
  }
}

void end_out_of_memory() noexcept {
  remove_pending_output_files();
  say_failure(failure_line::malloc_failed);
  std::fflush(stdout);
  _exit(1);
}

void raise_open_file_limit(long needed) {
  rlimit limit;
  if (needed <= 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur >= rlim_t(needed))
    return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > rlim_t(needed)
                       ? rlim_t(needed)
                       : limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

long open_file_limit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > rlim_t(LONG_MAX))
    return LONG_MAX;
  return long(limit.rlim_cur);
}

}  // namespace vostrel
