/* Preloaded into a run: logs every fsync (with the path its descriptor names)
   and rename, in call order, to the file VOSTREL_SYNC_LOG names. A rename
   whose destination is VOSTREL_FAIL_RENAME fails with EIO, as a rename that
   passed every check beforehand still may. With VOSTREL_PLAIN_RENAME set,
   renameat2 takes no flags, as on file systems that cannot swap names. With
   VOSTREL_NO_UNNAMED set, open refuses O_TMPFILE, as such file systems do. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void log_line(const char* what, const char* first, const char* second) {
  const char* log_path = getenv("VOSTREL_SYNC_LOG");
  if (log_path == NULL) return;
  char line[3 * 4096 + 32];
  const int length = snprintf(line, sizeof line, "%s %s%s%s\n", what, first,
                              second ? " " : "", second ? second : "");
  if (length <= 0) return;
  /* Unbuffered and appended, so that the order on disk is the order of calls. */
  const int fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const ssize_t written = write(fd, line, (size_t)length);
  (void)written;
  close(fd);
}

static int planted_failure(const char* to) {
  const char* failing = getenv("VOSTREL_FAIL_RENAME");
  if (failing == NULL || strcmp(failing, to) != 0) return 0;
  errno = EIO;
  return 1;
}

int fsync(int fd) {
  static int (*real_fsync)(int);
  if (real_fsync == NULL) real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  target[length < 0 ? 0 : length] = '\0';
  const int result = real_fsync(fd);
  log_line(result == 0 ? "fsync" : "failed-fsync", target, NULL);
  return result;
}

int rename(const char* from, const char* to) {
  static int (*real_rename)(const char*, const char*);
  if (real_rename == NULL)
    real_rename = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  const int result = planted_failure(to) ? -1 : real_rename(from, to);
  const int error = errno;
  log_line(result == 0 ? "rename" : "failed-rename", from, to);
  errno = error;
  return result;
}

/* Paths relative to the working folder only, as the tool names them. */
int renameat2(int from_folder, const char* from, int to_folder, const char* to,
              unsigned int flags) {
  static int (*real_renameat2)(int, const char*, int, const char*, unsigned int);
  if (real_renameat2 == NULL)
    real_renameat2 =
        (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  if (flags != 0 && getenv("VOSTREL_PLAIN_RENAME") != NULL) {
    log_line("failed-rename", from, to);
    errno = EINVAL;
    return -1;
  }
  const int result =
      planted_failure(to) ? -1 : real_renameat2(from_folder, from, to_folder, to, flags);
  const int error = errno;
  log_line(result == 0 ? "rename" : "failed-rename", from, to);
  errno = error;
  return result;
}

static int open_as(const char* name, const char* path, int flags, va_list rest) {
  static int (*real_open)(const char*, int, ...);
  static int (*real_open64)(const char*, int, ...);
  int (**real)(const char*, int, ...) = strcmp(name, "open") == 0 ? &real_open : &real_open64;
  if (*real == NULL) *real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, name);
  const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(rest, mode_t) : 0;
  if ((flags & O_TMPFILE) == O_TMPFILE && getenv("VOSTREL_NO_UNNAMED") != NULL) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return (*real)(path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const int fd = open_as("open", path, flags, rest);
  va_end(rest);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const int fd = open_as("open64", path, flags, rest);
  va_end(rest);
  return fd;
}
