/* Preloaded into a run: logs every open and every look at a file's status
   ("open PATH", "stat PATH"; fstat as the path its descriptor was opened by)
   and every thread started ("thread"), one line a call, to the file
   VOSTREL_CALL_LOG names. Only what the run
   calls itself: stdio opens its files below these. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define TRACKED_DESCRIPTORS 1024
/* Indexed by descriptor number: a strdup copy of the path a logged open gave, or null if there is
   none. The copies are owned here; logged_open replaces them and close frees them. Descriptors of
   1024 and up are not tracked. */
static char* opened_as[TRACKED_DESCRIPTORS];

/* The openat that follows this library's own in search order, looked up on first use. log_line
   writes through it because calling openat by name would enter the wrapper below and log the log's
   own opening, without end. */
static int (*real_openat)(int, const char*, int, ...);

static void log_line(const char* what, const char* path) {
  const char* log_path = getenv("VOSTREL_CALL_LOG");
  if (log_path == NULL || path == NULL) return;
  if (real_openat == NULL) real_openat = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
  char line[4096 + 32];
  const int length = snprintf(line, sizeof line, "%s %s\n", what, path);
  if (length <= 0) return;
  /* logged_open logs after the real call, so the errno of a failed open has to survive the log's
     own open, write and close. */
  const int error = errno;
  /* O_APPEND puts each write at the current end of the file, so lines from several processes add
     up instead of overwriting one another. */
  const int fd = real_openat(AT_FDCWD, log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const ssize_t written = write(fd, line, (size_t)length);
    (void)written;
    /* This is the close defined below, so it also empties this number's slot in opened_as. */
    close(fd);
  }
  errno = error;
}

/* Failed opens are logged too, but only a valid descriptor within the table gets its path
   remembered for fstat. */
static int logged_open(int folder, const char* path, int flags, mode_t mode) {
  if (real_openat == NULL) real_openat = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
  const int fd = real_openat(folder, path, flags, mode);
  log_line("open", path);
  if (fd >= 0 && fd < TRACKED_DESCRIPTORS) {
    /* The slot can still hold an older path if that descriptor was closed without passing through
       the close below. */
    free(opened_as[fd]);
    opened_as[fd] = strdup(path);
  }
  return fd;
}

static mode_t mode_of(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(arguments, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  return logged_open(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  return logged_open(AT_FDCWD, path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  return logged_open(folder, path, flags, mode);
}

int stat(const char* path, struct stat* status) {
  static int (*real)(const char*, struct stat*);
  if (real == NULL) real = (int (*)(const char*, struct stat*))dlsym(RTLD_NEXT, "stat");
  log_line("stat", path);
  return real(path, status);
}

int lstat(const char* path, struct stat* status) {
  static int (*real)(const char*, struct stat*);
  if (real == NULL) real = (int (*)(const char*, struct stat*))dlsym(RTLD_NEXT, "lstat");
  log_line("stat", path);
  return real(path, status);
}

int fstatat(int folder, const char* path, struct stat* status, int flags) {
  static int (*real)(int, const char*, struct stat*, int);
  if (real == NULL) real = (int (*)(int, const char*, struct stat*, int))dlsym(RTLD_NEXT, "fstatat");
  log_line("stat", path);
  return real(folder, path, status, flags);
}

int fstat(int fd, struct stat* status) {
  static int (*real)(int, struct stat*);
  if (real == NULL) real = (int (*)(int, struct stat*))dlsym(RTLD_NEXT, "fstat");
  /* An untracked descriptor has a null path here, for which log_line writes nothing. */
  if (fd >= 0 && fd < TRACKED_DESCRIPTORS) log_line("stat", opened_as[fd]);
  return real(fd, status);
}

/* A descriptor closed may come back from a call not logged here (mkstemp). */
int close(int fd) {
  static int (*real)(int);
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "close");
  if (fd >= 0 && fd < TRACKED_DESCRIPTORS) {
    /* The slot is emptied before the real close: afterwards another thread could be given the same
       number and have its new path erased. */
    free(opened_as[fd]);
    opened_as[fd] = NULL;
  }
  return real(fd);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
  static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  if (real == NULL)
    real = (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(
        RTLD_NEXT, "pthread_create");
  /* An empty path, unlike a null one, is still logged: the line is "thread" and a space. */
  log_line("thread", "");
  return real(thread, attributes, start, argument);
}
