/*
 * Moves bytes between a TTlsSession and a socket send function. Session output from the handshake,
 * sealed data and the close collects in output_, and only Flush sends it, in pieces of at most
 * chunk_ bytes. Feed passes received ciphertext in, and TakePlain reads decrypted text out.
 * peerClosed_ and broken_ latch, so after a close or a failure TakePlain reads nothing more.
 */
#include "ostrel/mail/TlsPump.h"

#include <algorithm>

#include "ostrel/mail/KwSock.h"
#include "platform/asyncsock.h"

std::unique_ptr<TTlsPump> TTlsPump::Create(const std::string& host, const std::string& caFile,
                                           SendFunction send, std::size_t chunk,
                                           std::string& error) {
  auto session = TTlsSession::Create(host, caFile, error);
  if (!session) {
    return nullptr;
  }
  return std::unique_ptr<TTlsPump>(new TTlsPump(std::move(session), std::move(send), chunk));
}

TTlsPump::TTlsPump(std::unique_ptr<TTlsSession> session, SendFunction send, std::size_t chunk)
    : session_(std::move(session)), send_(std::move(send)), chunk_(chunk) {}

TTlsSession::Result TTlsPump::Handshake() {
  const TTlsSession::Result step = session_->Handshake();
  session_->TakeOutput(output_);
  return step;
}

bool TTlsPump::Flush(int& error) {
  while (!output_.empty()) {
    int failure = 0;
    // On a negative result the unsent bytes stay in output_ for the next Flush; only kWouldBlock
    // then counts as success.
    const long sent = send_(output_.data(), std::min(chunk_, output_.size()), failure);
    if (sent < 0) {
      error = failure;
      // A full socket is no break: FD_WRITE tells when there is room again.
      return failure == platform::asyncsock::kWouldBlock;
    }
    output_.erase(0, static_cast<std::size_t>(sent));
  }
  return true;
}

void TTlsPump::Feed(const char* data, std::size_t count) {
  session_->Feed(data, count);
}

bool TTlsPump::TakePlain(TLineBuffer& into) {
  // A Done read appends count bytes and tries again; any other result ends the loop and latches
  // Closed or Failed.
  std::string plain(chunk_, '\0');
  while (!peerClosed_ && !broken_) {
    std::size_t count = 0;
    const TTlsSession::Result result = session_->Read(plain.data(), plain.size(), count);
    if (result == TTlsSession::Result::Done) {
      into.Append(plain.data(), count);
      continue;
    }
    peerClosed_ = result == TTlsSession::Result::Closed;
    broken_ = result == TTlsSession::Result::Failed;
    break;
  }
  // Reading may have produced something to answer.
  std::string answer;
  session_->TakeOutput(answer);
  if (answer.empty()) {
    return false;
  }
  // true tells the caller that output_ holds bytes needing a Flush.
  output_ += answer;
  return true;
}

bool TTlsPump::Seal(const char* data, std::size_t count) {
  if (!session_->Write(data, count)) {
    broken_ = true;
    return false;
  }
  session_->TakeOutput(output_);
  return true;
}

void TTlsPump::Goodbye() {
  if (!session_->HandshakeDone() || broken_) {
    return;
  }
  // Unsent bytes are dropped so that the close goes out alone, in one send whose result is
  // ignored.
  output_.clear();
  session_->Shutdown();
  session_->TakeOutput(output_);
  int error = 0;
  send_(output_.data(), output_.size(), error);
  output_.clear();
}
