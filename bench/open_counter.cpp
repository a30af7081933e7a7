/*
 * Counts opens of one watched path by defining open, open64, openat and openat64 in the program:
 * each notes its path, then calls the next definition dlsym(RTLD_NEXT) finds. watch sets the path
 * under the mutex and zeroes the counter; count reads it without the lock. Paths are compared as
 * passed, so the same file reached by another spelling or through openat's directory counts only
 * when its string matches exactly.
 */
#include "bench/open_counter.h"

#include <dlfcn.h>
#include <fcntl.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace {

// Guards watched, which the open calls read from any thread.
std::mutex watchedLock;
std::string watched;
std::atomic<long> opens{0};

void note(const char* path) {
  if (path == nullptr) {
    return;
  }
  const std::lock_guard<std::mutex> lock(watchedLock);
  // An empty watched path counts nothing.
  if (!watched.empty() && watched == path) {
    ++opens;
  }
}

template <typename Function>
Function next(const char* name) {
  // RTLD_NEXT finds the next definition after this one in lookup order, the one these wrappers
  // hand over to.
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// The mode argument is read only when O_CREAT or O_TMPFILE is set, the only cases where callers
// pass one; otherwise 0 is handed on.
mode_t modeOf(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

namespace open_counter {

void watch(const std::string& path) {
  const std::lock_guard<std::mutex> lock(watchedLock);
  watched = path;
  opens = 0;
}

long count() {
  return opens.load();
}

}  // namespace open_counter

// The program's own definitions come before the C library's for every call the program
// makes; each counts, then hands over to the real call.
extern "C" {

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  note(path);
  // Resolved once, on the first call, and reused.
  static const auto real = next<int (*)(const char*, int, ...)>("open");
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  note(path);
  static const auto real = next<int (*)(const char*, int, ...)>("open64");
  return real(path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  note(path);
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
  return real(directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  note(path);
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat64");
  return real(directory, path, flags, mode);
}

}  // extern "C"
