#pragma once

#include <cstddef>
#include <string>

namespace faxclient {

// A source or sink of bytes for the records that travel to the fax server.
class TStream {
 public:
  virtual ~TStream() = default;
  // Reads up to count bytes; 0 only at the end of the stream.
  virtual std::size_t Read(void* buffer, std::size_t count) = 0;
  // Returns how many of the count bytes the stream accepted.
  virtual std::size_t Write(const void* buffer, std::size_t count) = 0;
};

// Bytes in memory, read from Position on; writes replace the bytes at Position and
// extend the stream at its end.
class TMemoryStream final : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string bytes) : Bytes(std::move(bytes)) {}

  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;

  std::string Bytes;
  std::size_t Position = 0;
};

}  // namespace faxclient
