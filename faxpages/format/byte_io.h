#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status.h"

// Where fax file bytes come from and go to: files, or memory for tests and fuzzing.
namespace apf {

// Bytes of fixed size, read at any offset. A read that reaches past the end fails.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  virtual platform::Status readAt(std::uint64_t offset, void* into, std::size_t length) const = 0;
  // The open file behind the source, -1 when there is none.
  virtual int fd() const { return -1; }
};

// A file opened for reading; its size is taken once, at opening.
class FileSource final : public ByteSource {
 public:
  FileSource() = default;
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  platform::Status open(const std::string& path);
  std::uint64_t size() const override { return size_; }
  platform::Status readAt(std::uint64_t offset, void* into, std::size_t length) const override;
  int fd() const override { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string path_;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  platform::Status readAt(std::uint64_t offset, void* into, std::size_t length) const override;

 private:
  std::string_view bytes_;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual platform::Status write(const void* bytes, std::size_t length) = 0;
  // Appends length bytes of source from offset on.
  virtual platform::Status copyFrom(const ByteSource& source, std::uint64_t offset,
                                    std::uint64_t length);
};

class MemorySink final : public ByteSink {
 public:
  platform::Status write(const void* bytes, std::size_t length) override;
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// A file that replaces its target only when complete: the bytes go to a new hidden file
// beside the target (beside the file a symlink points to, so the link stays) and are
// renamed over it by commit(). Until then the target is untouched; a writer dropped
// without commit() removes its temporary file.
class OutputFile final : public ByteSink {
 public:
  OutputFile() = default;
  ~OutputFile() override;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  platform::Status create(const std::string& target);
  platform::Status write(const void* bytes, std::size_t length) override;
  platform::Status writeAt(std::uint64_t offset, const void* bytes, std::size_t length);
  platform::Status copyFrom(const ByteSource& source, std::uint64_t offset,
                            std::uint64_t length) override;
  // Renames over the target; a file it replaces is flushed to disk first.
  platform::Status commit();
  void discard();

  // The file that commit() replaces (symlinks resolved) and the temporary file.
  const std::string& target() const { return target_; }
  const std::string& tempPath() const { return tempPath_; }

 private:
  platform::Status failure(const std::string& what, int error);

  int fd_ = -1;
  std::string target_;
  std::string tempPath_;
  std::uint64_t written_ = 0;
};

}  // namespace apf
