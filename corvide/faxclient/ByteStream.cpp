/*
 * Implements an in-memory byte stream whose reads and writes share one Position. Reads stop at the
 * end, and writes overwrite or extend the bytes.
 */
#include "corvide/faxclient/ByteStream.h"

#include <algorithm>
#include <cstring>

namespace faxclient {

std::size_t TMemoryStream::Read(void* buffer, std::size_t count) {
  if (Position >= Bytes.size()) {
    return 0;
  }
  const std::size_t n = std::min(count, Bytes.size() - Position);
  std::memcpy(buffer, Bytes.data() + Position, n);
  Position += n;
  return n;
}

std::size_t TMemoryStream::Write(const void* buffer, std::size_t count) {
  if (count == 0) {
    return 0;
  }
  // A Position past the end is first zero-filled up to it, so replace never gets a start beyond
  // the string.
  if (Position > Bytes.size()) {
    Bytes.resize(Position, '\0');
  }
  Bytes.replace(Position, std::min(count, Bytes.size() - Position),
                static_cast<const char*>(buffer), count);
  Position += count;
  return count;
}

}  // namespace faxclient
