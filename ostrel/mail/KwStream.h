#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

// Byte streams the mail library reads attachments from and writes mails into; a namespace
// of their own, as the fax client has streams of the same names.

namespace mail {

// A file that cannot be opened, read or written; the message names the file.
class EFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TSeekOrigin { Beginning, Current, End };

class TStream {
 public:
  virtual ~TStream() = default;
  // Reads up to count bytes; fewer only at the end of the stream.
  virtual std::size_t Read(void* buffer, std::size_t count) = 0;
  // Writes all count bytes or throws.
  virtual std::size_t Write(const void* buffer, std::size_t count) = 0;
  // Returns the new position.
  virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;

  std::int64_t Position() { return Seek(0, TSeekOrigin::Current); }
  std::int64_t Size();
};

// Bytes in memory; the position may lie anywhere up to the end.
class TMemoryStream final : public TStream {
 public:
  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

  const char* Memory() const { return data_.data(); }
  const std::string& Bytes() const { return data_; }
  void Clear();

 private:
  std::string data_;
  std::size_t position_ = 0;
};

// A file through its descriptor, which the stream owns.
class TFileStream final : public TStream {
 public:
  // Opens an existing regular file for reading, never through a symbolic link; EFileError
  // when it cannot.
  static TFileStream OpenRead(const std::string& path);
  explicit TFileStream(int fd, std::string path = {}) : fd_(fd), path_(std::move(path)) {}
  ~TFileStream() override;
  TFileStream(TFileStream&& other) noexcept;
  TFileStream& operator=(TFileStream&&) = delete;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

 private:
  int fd_;
  std::string path_;
};

}  // namespace mail
