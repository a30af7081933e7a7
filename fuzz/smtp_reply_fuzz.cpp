// What an SMTP server sends is read as lines and replies: any bytes, cut anywhere, must be
// read safely, by the reply reader alone and by the client's own line reader; a reply is
// complete only as "ddd" lines of one code; the extensions an EHLO reply offers and the
// challenges of a login are read within bounds; and the mail's data,
// once made safe, can never hold the end-of-data line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/mail/KwSock.h"
#include "ostrel/mail/Kwsmtp.h"
#include "ostrel/mail/SmtpWire.h"

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The client's own reading of replies: what a server sent waits in the receive buffer,
// and each command reads the next reply from it (an unconnected client sends nothing and
// never waits). Every reply taken must be whole and well formed; the rest stays bounded.
void readRepliesAsTheClientDoes(const char* bytes, std::size_t size) {
  static TKwSMTP* const client = new TKwSMTP;  // lives as long as the process
  client->RecvBuf().Clear();
  client->RecvBuf().Append(bytes, size);
  for (std::size_t replies = 0;; ++replies) {
    if (replies > size) {
      std::abort();  // every reply takes at least one byte
    }
    const std::size_t before = client->RecvBuf().Size();
    client->SendCommand("NOOP");
    if (client->LastReplyState == TKwSMTP::TReplyState::None) {
      break;
    }
    if (client->RecvBuf().Size() >= before) {
      std::abort();
    }
    if (client->LastReplyState == TKwSMTP::TReplyState::Complete) {
      const std::string& line = client->ServerReply;
      if (line.size() < 4 || line.back() != '\n' || !isDigit(line[0]) || !isDigit(line[1]) ||
          !isDigit(line[2]) || client->LastCode < 100 || client->LastCode > 599 ||
          client->LastCode != (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0')) {
        std::abort();
      }
    }
  }
  if (client->RecvBuf().Size() >= client->MaxLineLength) {
    std::abort();  // a line without end is dropped, not kept
  }
}

// The extensions of an EHLO reply: a bounded list of distinct mechanisms, each one word in
// upper case.
void checkEhloOffer(const std::vector<std::string>& lines) {
  const TEhloOffer offer = ParseEhloReply(lines);
  if (offer.auth.size() > TEhloOffer::kMaxMechanisms) {
    std::abort();
  }
  for (std::size_t i = 0; i < offer.auth.size(); ++i) {
    const std::string& mechanism = offer.auth[i];
    if (mechanism.empty() || mechanism.size() > 20 ||
        mechanism.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") !=
            std::string::npos ||
        std::find(offer.auth.begin(), offer.auth.begin() + static_cast<long>(i), mechanism) !=
            offer.auth.begin() + static_cast<long>(i)) {
      std::abort();
    }
  }
}

// A login challenge decodes only from strict base64, which its own encoding gives back.
void checkChallenge(std::string_view line) {
  const auto decoded = DecodeAuthChallenge(line);
  if (!decoded) {
    return;
  }
  std::string_view text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  text.remove_prefix(std::min<std::size_t>(text.size(), 4));
  if (Base64Encode(*decoded) != text || decoded->size() > text.size()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const auto* bytes = reinterpret_cast<const char*>(data);
  // The first byte sets how the stream is cut into pieces as the network would deliver it.
  const std::size_t piece = 1 + data[0] % 64;
  TLineBuffer buffer;
  TSmtpReplyReader reader;
  std::vector<std::string> lines;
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
      lines.push_back(line);
      checkChallenge(line);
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
  checkEhloOffer(lines);
  const std::string_view raw(bytes, size);
  if (Base64Decode(Base64Encode(raw)) != std::string(raw)) {
    std::abort();
  }

  readRepliesAsTheClientDoes(bytes + 1, size - 1);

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
