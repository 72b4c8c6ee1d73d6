// Runs a command and prints its peak resident memory in kB on standard error,
// as "peak_kb N" after everything the command printed. A small launcher keeps
// the figure the command's own: Linux carries a parent's resident size
// across fork and exec into the child's peak.
//   vostrel_measure <command> [arguments ...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const pid_t child = fork();
  if (child == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return 2;
  std::fprintf(stderr, "peak_kb %ld\n", usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
