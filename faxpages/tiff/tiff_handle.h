#pragma once

#include <tiffio.h>

#include <cstdarg>
#include <string>
#include <string_view>

// An open TIFF file whose errors are kept as text instead of going to standard error, so
// each caller can say in one line what went wrong. Warnings are dropped, except the fax
// decoder's, which mean a row it could not decode and made up. Closed with it.
class TiffHandle {
 public:
  TiffHandle() = default;
  ~TiffHandle();
  TiffHandle(const TiffHandle&) = delete;
  TiffHandle& operator=(const TiffHandle&) = delete;

  // mode "r" or "w", as TIFFOpen takes it.
  bool open(const std::string& path, const char* mode);
  // Reads TIFF bytes held by the caller, who keeps them while the handle lives.
  bool openMemory(std::string_view bytes);
  // Closes the file; false when writing it out failed.
  bool close();

  TIFF* get() const { return tiff_; }
  // libtiff's last complaint, or a fallback text when it said nothing.
  std::string error(std::string_view fallback) const;
  // How often the fax decoder met a row it could not decode, and its last words on it.
  int damageWarnings() const { return damageWarnings_; }
  const std::string& warning() const { return warning_; }

 private:
  static int onError(TIFF*, void* self, const char* module, const char* format, va_list args);
  static int onWarning(TIFF*, void*, const char*, const char*, va_list);
  TIFFOpenOptions* options();

  TIFF* tiff_ = nullptr;
  TIFFOpenOptions* options_ = nullptr;
  std::string error_;
  std::string warning_;
  int damageWarnings_ = 0;
  // Memory reading.
  std::string_view bytes_;
  toff_t position_ = 0;
  friend struct MemoryIo;
};
