#include "ostrel/mail/NetTool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// How much of a spilled block is read back at a time.
constexpr std::size_t kSpillReadChunk = 65536;

}  // namespace

TBufferStream::TBufferStream() : Stream(std::make_unique<mail::TMemoryStream>()) {}

TBufferStream::~TBufferStream() {
  try {
    Flush();
  } catch (...) {
    // A consumer that fails while the buffer goes away has nobody left to tell.
  }
}

std::size_t TBufferStream::Read(void* buffer, std::size_t count) {
  return Stream->Read(buffer, count);
}

std::int64_t TBufferStream::Seek(std::int64_t offset, mail::TSeekOrigin origin) {
  return Stream->Seek(offset, origin);
}

std::size_t TBufferStream::Write(const void* buffer, std::size_t count) {
  if (InMemory && Pending + static_cast<std::int64_t>(count) >= kSpillLimit) {
    SpillToFile();
  }
  const std::size_t written = Stream->Write(buffer, count);
  Pending += static_cast<std::int64_t>(count);
  if (Pending >= Threshold && OnFlush) {
    OnFlush(*this);
  }
  return written;
}

void TBufferStream::Flush() {
  if (Pending > 0 && OnFlush) {
    OnFlush(*this);
  }
  Pending = 0;
  Stream->Seek(0, mail::TSeekOrigin::Beginning);
}

void TBufferStream::TakePending(
    const std::function<void(const char* data, std::size_t count)>& consume) {
  if (Pending <= 0) {
    return;
  }
  const auto pending = static_cast<std::size_t>(Pending);
  if (const auto* memory = dynamic_cast<const mail::TMemoryStream*>(Stream.get())) {
    consume(memory->Memory(), pending);
  } else {
    // Exactly the pending bytes at the start of the file; what lies behind them is an
    // older block.
    Stream->Seek(0, mail::TSeekOrigin::Beginning);
    std::string chunk;
    for (std::size_t done = 0; done < pending;) {
      chunk.resize(std::min(kSpillReadChunk, pending - done));
      const std::size_t got = Stream->Read(chunk.data(), chunk.size());
      if (got == 0) {
        break;
      }
      consume(chunk.data(), got);
      done += got;
    }
  }
  Stream->Seek(0, mail::TSeekOrigin::Beginning);
  Pending = 0;
}

void TBufferStream::SpillToFile() {
  InMemory = false;  // one try only, whatever becomes of it
  std::string directory = TempDirectory;
  if (directory.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    directory = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  if (directory.back() != '/') {
    directory += '/';
  }
  std::string name = directory + "OmbritXXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    return;  // the buffer goes on in memory
  }
  TempFileName = name;
  ::unlink(name.c_str());
  auto file = std::make_unique<mail::TFileStream>(fd, name);
  try {
    const auto* memory = static_cast<mail::TMemoryStream*>(Stream.get());
    file->Write(memory->Memory(), static_cast<std::size_t>(Pending));
  } catch (...) {
    return;  // the file stream closes; the memory stream stays
  }
  Stream = std::move(file);
}

std::string TimeStampHex(const platform::Clock& clock) {
  const double now = clock.now();
  std::uint64_t bits = 0;
  static_assert(sizeof bits == sizeof now);
  std::memcpy(&bits, &now, sizeof bits);
  char text[17];
  std::snprintf(text, sizeof text, "%08X%08X", static_cast<unsigned>(bits & 0xFFFFFFFFu),
                static_cast<unsigned>(bits >> 32));
  return text;
}
