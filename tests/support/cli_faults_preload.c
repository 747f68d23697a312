// SPDX-License-Identifier: MIT
/*
 * File faults for the tests, preloaded (LD_PRELOAD) into the zorvane-aiff
 * process or into a test of the library itself, so that the tool and the
 * library meet them as they would meet a failing disk. Each is read from
 * the environment at every call, so a test may switch it on and off:
 *
 *   ZAIFF_FAULT_PATH=P        the file the faults below apply to
 *   ZAIFF_FAULT_EIO_AT=N      reads of P fail with EIO from byte N on (a read
 *                             that reaches N stops short there)
 *   ZAIFF_FAULT_READ_DELAY_US=U  each read of P first sleeps U microseconds
 *   ZAIFF_FAULT_SHORT_READS=N each read of P gives at most N bytes, as some
 *                             network and user-space file systems do
 *   ZAIFF_FAULT_NO_TMPFILE=1  opening with O_TMPFILE fails with EOPNOTSUPP,
 *                             as on a file system that has no unnamed files
 *   ZAIFF_FAULT_DENY_OPEN=Q   opening the path spelled exactly Q fails with
 *                             EACCES, as it does for a file the process may
 *                             read through a descriptor it was handed but
 *                             not open by name
 *   ZAIFF_FAULT_THREADS=N     only the first N threads the process asks for
 *                             start; the others fail with EAGAIN, as under
 *                             RLIMIT_NPROC or a pids cgroup
 *   ZAIFF_FAULT_NO_LIBRARY=N  dlopen of a shared object named N (its last
 *                             path component) fails as if it were not
 *                             installed, with the loader's own message
 *   ZAIFF_FAULT_NO_LIBRARY_TIMES=K  only the first K such dlopens fail, as
 *                             when descriptors ran out for a moment
 *   ZAIFF_FAULT_RESIZE_AT=N   the first read of P at or past byte N first
 *   ZAIFF_FAULT_RESIZE_TO=M   makes P M bytes long (cut, or grown with zero
 *                             bytes), as a writer still at work or a file
 *                             cut meanwhile would, at a point of the read
 *                             that does not depend on timing
 *   ZAIFF_FAULT_TAKEN_AFTER_UNLINK=1  right after the first unlink of the
 *                             name P, a new empty file is made there, as by
 *                             another process that took the name up at once
 *
 * A descriptor is taken to be P's when /proc/self/fd names P's inode.
 */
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
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

/* dlsym gives an object pointer; ISO C converts it to a function pointer only through memory. */
static void Next(const char* name, void* function, size_t size) {
  void* symbol = dlsym(RTLD_NEXT, name);
  memcpy(function, &symbol, size);
}

static int IsFaultFile(int fd) {
  const char* path = getenv("ZAIFF_FAULT_PATH");
  struct stat target, open;
  if (!path || stat(path, &target) != 0 || fstat(fd, &open) != 0) return 0;
  return target.st_dev == open.st_dev && target.st_ino == open.st_ino;
}

static long long EnvNumber(const char* name) {
  const char* text = getenv(name);
  return text ? atoll(text) : -1;
}

/* Resizes P once, at the first read that reaches the offset asked for. */
static void ResizeAt(off_t offset) {
  static int resized;
  const long long at = EnvNumber("ZAIFF_FAULT_RESIZE_AT");
  const long long to = EnvNumber("ZAIFF_FAULT_RESIZE_TO");
  if (at < 0 || to < 0 || offset < at) return;
  if (__atomic_exchange_n(&resized, 1, __ATOMIC_RELAXED)) return;
  if (truncate(getenv("ZAIFF_FAULT_PATH"), (off_t)to) != 0) abort();
}

/* How many of count bytes at offset may be read; -1 with errno set for none. */
static ssize_t Allowed(int fd, size_t count, off_t offset) {
  if (!IsFaultFile(fd)) return (ssize_t)count;
  ResizeAt(offset);
  const long long delay = EnvNumber("ZAIFF_FAULT_READ_DELAY_US");
  if (delay > 0) {
    struct timespec pause = {(time_t)(delay / 1000000), (long)(delay % 1000000) * 1000};
    nanosleep(&pause, NULL);
  }
  const long long most = EnvNumber("ZAIFF_FAULT_SHORT_READS");
  if (most > 0 && (long long)count > most) count = (size_t)most;
  const long long failAt = EnvNumber("ZAIFF_FAULT_EIO_AT");
  if (failAt < 0) return (ssize_t)count;
  if (offset >= failAt) {
    errno = EIO;
    return -1;
  }
  if ((long long)(offset + (off_t)count) > failAt) return (ssize_t)(failAt - offset);
  return (ssize_t)count;
}

static ssize_t (*realRead)(int, void*, size_t);
static ssize_t (*realPread)(int, void*, size_t, off_t);
static int (*realOpenat)(int, const char*, int, ...);
static int (*realPthreadCreate)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
static int (*realUnlink)(const char*);

/* Looked up once at load, before the process has threads to race over them. */
__attribute__((constructor)) static void FindRealCalls(void) {
  Next("read", &realRead, sizeof realRead);
  Next("pread64", &realPread, sizeof realPread);
  Next("openat", &realOpenat, sizeof realOpenat);
  Next("pthread_create", &realPthreadCreate, sizeof realPthreadCreate);
  Next("unlink", &realUnlink, sizeof realUnlink);
}

ssize_t read(int fd, void* data, size_t count) {
  if (!realRead) FindRealCalls(); /* called before this library's constructor ran */
  const off_t at = lseek(fd, 0, SEEK_CUR);
  const ssize_t allowed = at < 0 ? (ssize_t)count : Allowed(fd, count, at);
  if (allowed < 0) return -1;
  return realRead(fd, data, (size_t)allowed);
}

ssize_t pread64(int fd, void* data, size_t count, off_t offset) {
  if (!realPread) FindRealCalls();
  const ssize_t allowed = Allowed(fd, count, offset);
  if (allowed < 0) return -1;
  return realPread(fd, data, (size_t)allowed, offset);
}

ssize_t pread(int fd, void* data, size_t count, off_t offset) {
  return pread64(fd, data, count, offset);
}

static int NoTmpfile(int flags) {
  const char* off = getenv("ZAIFF_FAULT_NO_TMPFILE");
  return off && *off == '1' && (flags & O_TMPFILE) == O_TMPFILE;
}

static int Denied(const char* path) {
  const char* denied = getenv("ZAIFF_FAULT_DENY_OPEN");
  return denied && path && strcmp(path, denied) == 0;
}

static int OpenAt(int dir, const char* path, int flags, mode_t mode) {
  if (NoTmpfile(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (Denied(path)) {
    errno = EACCES;
    return -1;
  }
  if (!realOpenat) FindRealCalls();
  return realOpenat(dir, path, flags, mode);
}

static mode_t ModeOf(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenAt(AT_FDCWD, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenAt(dir, path, flags, mode);
}

/* The same calls under their large-file names. */
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* argument) {
  static int started;
  if (!realPthreadCreate) FindRealCalls();
  const long long most = EnvNumber("ZAIFF_FAULT_THREADS");
  if (most >= 0 && __atomic_fetch_add(&started, 1, __ATOMIC_RELAXED) >= most) return EAGAIN;
  return realPthreadCreate(thread, attr, start, argument);
}

/* A shared object that is not there: the loader is asked for a name that
 * cannot exist, so that dlerror() says what it says for a missing one. */
void* dlopen(const char* file, int mode) {
  static void* (*realDlopen)(const char*, int);
  if (!realDlopen) Next("dlopen", &realDlopen, sizeof realDlopen);
  static int failed;
  const char* hidden = getenv("ZAIFF_FAULT_NO_LIBRARY");
  const long long times = EnvNumber("ZAIFF_FAULT_NO_LIBRARY_TIMES");
  if (file && hidden && *hidden) {
    const char* slash = strrchr(file, '/');
    if (strcmp(slash ? slash + 1 : file, hidden) == 0 &&
        (times < 0 || __atomic_fetch_add(&failed, 1, __ATOMIC_RELAXED) < times)) {
      file = "zaiff-fault-not-installed.so";
    }
  }
  return realDlopen(file, mode);
}

/* Names P as given, not by inode: the file is gone once unlinked. */
int unlink(const char* path) {
  static int taken = 0;
  if (!realUnlink) FindRealCalls();
  const int result = realUnlink(path);
  const char* faultPath = getenv("ZAIFF_FAULT_PATH");
  const char* take = getenv("ZAIFF_FAULT_TAKEN_AFTER_UNLINK");
  if (result == 0 && !taken && take && *take == '1' && faultPath && strcmp(path, faultPath) == 0) {
    taken = 1;
    const int fd = realOpenat(AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  return result;
}
