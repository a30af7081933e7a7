/*
 * Wraps one libtiff TIFF so that its errors and the fax decoder's warnings land in the handle
 * instead of libtiff's global handlers. options() builds the open options once per handle, with a
 * cap on single allocations and both handlers bound to this. open and openMemory close any file
 * already open before using them. openMemory reads through MemoryIo, whose callbacks move
 * position_ over bytes_ and refuse writing and mapping. close flushes a file opened for writing
 * before TIFFClose, and the destructor closes and then frees the options.
 */
#include "faxpages/tiff/tiff_handle.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// No page of a fax needs more; a hostile file that asks for more is refused.
constexpr tmsize_t kMaxSingleAllocation = 64 << 20;

}  // namespace

struct MemoryIo {
  static tmsize_t read(thandle_t handle, void* into, tmsize_t count) {
    auto& self = *static_cast<TiffHandle*>(handle);
    // Reading at or past the end gives 0 bytes; with 100 bytes at position 90, a count of 32
    // copies 10.
    if (count <= 0 || self.position_ >= self.bytes_.size()) {
      return 0;
    }
    const auto n =
        std::min<toff_t>(static_cast<toff_t>(count), self.bytes_.size() - self.position_);
    std::memcpy(into, self.bytes_.data() + self.position_, n);
    self.position_ += n;
    return static_cast<tmsize_t>(n);
  }
  // Writing always fails; the handle opens memory for reading only.
  static tmsize_t write(thandle_t, void*, tmsize_t) { return -1; }
  static toff_t seek(thandle_t handle, toff_t offset, int whence) {
    auto& self = *static_cast<TiffHandle*>(handle);
    toff_t base = 0;
    if (whence == SEEK_CUR) {
      base = self.position_;
    } else if (whence == SEEK_END) {
      base = self.bytes_.size();
    }
    // Offsets are unsigned: a step back arrives as a huge number and wraps as intended.
    self.position_ = base + offset;
    // A position past the end is kept as it is, and read then returns 0.
    return self.position_;
  }
  static int close(thandle_t) { return 0; }
  static toff_t size(thandle_t handle) { return static_cast<TiffHandle*>(handle)->bytes_.size(); }
  // Returning 0 declines mapping, so libtiff reads through read.
  static int map(thandle_t, void**, toff_t*) { return 0; }
  static void unmap(thandle_t, void*, toff_t) {}
};

TiffHandle::~TiffHandle() {
  close();
  if (options_ != nullptr) {
    TIFFOpenOptionsFree(options_);
  }
}

namespace {

std::string message(const char* module, const char* format, va_list args) {
  char text[512];
  // Text past 511 characters is cut, and a module name, when given, goes in front.
  std::vsnprintf(text, sizeof text, format, args);
  return module != nullptr && *module != '\0' ? std::string(module) + ": " + text : text;
}

}  // namespace

int TiffHandle::onError(TIFF*, void* self, const char* module, const char* format, va_list args) {
  // Only the last error is kept; returning 1 stops libtiff from passing it on to its global
  // handler.
  static_cast<TiffHandle*>(self)->error_ = message(module, format, args);
  return 1;
}

int TiffHandle::onWarning(TIFF*, void* self, const char* module, const char* format, va_list args) {
  // The G3/G4 decoders name themselves Fax3Decode1D, Fax4Decode and so on.
  if (module != nullptr && std::strncmp(module, "Fax", 3) == 0) {
    auto& handle = *static_cast<TiffHandle*>(self);
    handle.warning_ = message(module, format, args);
    ++handle.damageWarnings_;
  }
  return 1;
}

TIFFOpenOptions* TiffHandle::options() {
  if (options_ == nullptr) {
    options_ = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetMaxSingleMemAlloc(options_, kMaxSingleAllocation);
    // Both handlers get this as their user data, so the handle must stay at one address while
    // open, which the deleted copies help keep.
    TIFFOpenOptionsSetErrorHandlerExtR(options_, &TiffHandle::onError, this);
    TIFFOpenOptionsSetWarningHandlerExtR(options_, &TiffHandle::onWarning, this);
  }
  return options_;
}

bool TiffHandle::open(const std::string& path, const char* mode) {
  close();
  tiff_ = TIFFOpenExt(path.c_str(), mode, options());
  return tiff_ != nullptr;
}

bool TiffHandle::openMemory(std::string_view bytes) {
  close();
  bytes_ = bytes;
  position_ = 0;
  // Mode "rm" reads with memory mapping off, and this is the client handle, so every callback
  // finds bytes_ and position_.
  tiff_ = TIFFClientOpenExt("memory", "rm", this, &MemoryIo::read, &MemoryIo::write,
                            &MemoryIo::seek, &MemoryIo::close, &MemoryIo::size, &MemoryIo::map,
                            &MemoryIo::unmap, options());
  return tiff_ != nullptr;
}

bool TiffHandle::close() {
  if (tiff_ == nullptr) {
    return true;
  }
  // TIFFClose writes what is left of a file being written and cannot report it; a flush
  // first can.
  bool flushed = true;
  // A file opened read-only has nothing to flush.
  if (TIFFGetMode(tiff_) != O_RDONLY) {
    flushed = TIFFFlush(tiff_) == 1;
  }
  TIFFClose(tiff_);
  tiff_ = nullptr;
  return flushed;
}

std::string TiffHandle::error(std::string_view fallback) const {
  return error_.empty() ? std::string(fallback) : error_;
}
