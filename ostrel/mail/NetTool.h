#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ostrel/mail/KwStream.h"
#include "platform/clock.h"

// Collects the bytes of one mail and hands them on in blocks: OnFlush fires as soon as
// Threshold bytes are pending. The pending bytes always lie at the start of Stream; a
// consumer takes exactly Pending of them, seeks Stream to 0 and sets Pending to 0.
// A single write that would bring the pending bytes to half a megabyte moves them to a
// temporary file first ("Ombrit" prefix, private to the user, removed at once from the
// folder so that nothing is left behind even by a crash).
class TBufferStream final : public mail::TStream {
 public:
  using TFlushEvent = std::function<void(TBufferStream& Sender)>;

  static constexpr std::int64_t kSpillLimit = 0x80000;

  TBufferStream();
  // Flushes first.
  ~TBufferStream() override;
  TBufferStream(const TBufferStream&) = delete;
  TBufferStream& operator=(const TBufferStream&) = delete;

  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  std::int64_t Seek(std::int64_t offset, mail::TSeekOrigin origin) override;
  // Hands the pending bytes to OnFlush and starts a new block.
  void Flush();
  // For an OnFlush handler: hands exactly the pending bytes to consume, in one or more
  // pieces, then starts a new block.
  void TakePending(const std::function<void(const char* data, std::size_t count)>& consume);

  std::unique_ptr<mail::TStream> Stream;
  // The name the spill file had; empty until the buffer spills.
  std::string TempFileName;
  std::int64_t Pending = 0;
  std::int64_t Threshold = 2147483647;
  TFlushEvent OnFlush;
  bool InMemory = true;
  // Where spill files go; empty means $TMPDIR, else /tmp.
  std::string TempDirectory;

 private:
  void SpillToFile();
};

// 16 upper-case hex digits of the local date-time as a day count since 1899-12-30 (a
// double): its low 32 bits first, then its high 32 bits. Changes every millisecond.
std::string TimeStampHex(const platform::Clock& clock = platform::systemClock());
