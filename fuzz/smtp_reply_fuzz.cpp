// What an SMTP server sends is read as lines and replies: any bytes, cut anywhere, must be
// read safely; a reply is complete only as "ddd" lines of one code; and the mail's data,
// once made safe, can never hold the end-of-data line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ostrel/mail/KwSock.h"
#include "ostrel/mail/SmtpWire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const auto* bytes = reinterpret_cast<const char*>(data);
  // The first byte sets how the stream is cut into pieces as the network would deliver it.
  const std::size_t piece = 1 + data[0] % 64;
  TLineBuffer buffer;
  TSmtpReplyReader reader;
  std::size_t taken = 0;
  for (std::size_t offset = 1; offset < size; offset += piece) {
    buffer.Append(bytes + offset, std::min(piece, size - offset));
    while (const std::size_t length = buffer.FindLine()) {
      const std::string line = buffer.TakeText(length);
      taken += line.size();
      if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) {
        std::abort();
      }
      (void)ParseReplyCode(line);
      const auto state = reader.Feed(line);
      if (state == TSmtpReplyReader::State::Complete) {
        if (reader.Code() < 100 || reader.Code() > 599 || line.size() < 4) {
          std::abort();
        }
        reader.Reset();
      } else if (state == TSmtpReplyReader::State::Garbled) {
        reader.Reset();
      }
    }
  }
  if (taken + buffer.Size() != size - 1) {
    std::abort();  // every byte is either in a line or still waiting
  }

  TDotStuffer stuffer;
  std::string safe = "\r\n";
  stuffer.Process(bytes, size, safe);
  stuffer.Finish(safe);
  for (std::size_t i = 0; i < safe.size(); ++i) {
    if (safe[i] == '\n' && (i == 0 || safe[i - 1] != '\r')) {
      std::abort();
    }
    if (safe[i] == '\r' && (i + 1 >= safe.size() || safe[i + 1] != '\n')) {
      std::abort();
    }
  }
  if (safe.find("\r\n.\r\n") != std::string::npos) {
    std::abort();
  }
  return 0;
}
