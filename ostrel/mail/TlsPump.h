#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "ostrel/mail/TlsSession.h"

class TLineBuffer;

// Moves the bytes of one TLS session between the socket and the plain side: seals plain
// bytes into records, hands records to the socket as it takes them, and opens what the
// peer sent. Never waits: the socket layer decides when to call it again.
class TTlsPump {
 public:
  // Hands bytes to the socket: the count taken, or -1 with error set.
  using SendFunction = std::function<long(const char* data, std::size_t count, int& error)>;

  // A pump for a session with host (see TTlsSession::Create); null with error set when the
  // session cannot be made. Each send moves at most chunk bytes.
  static std::unique_ptr<TTlsPump> Create(const std::string& host, const std::string& caFile,
                                          SendFunction send, std::size_t chunk, std::string& error);

  bool HandshakeDone() const { return session_->HandshakeDone(); }
  const std::string& FailureText() const { return session_->FailureText(); }
  std::string Description() const { return session_->Description(); }
  // The peer ended the session, or its records cannot be read any more.
  bool Ended() const { return peerClosed_ || broken_; }
  // No sealed bytes wait for the socket.
  bool OutputEmpty() const { return output_.empty(); }

  // One step of the handshake; what it has to say waits in the output.
  TTlsSession::Result Handshake();
  // Sends what waits in the output until it is gone or the socket is full. False when
  // the connection broke; error is set on any failed send (a full socket included).
  bool Flush(int& error);
  // Encrypted bytes that came from the peer.
  void Feed(const char* data, std::size_t count);
  // Moves the opened plain bytes into the buffer; true when the session has queued an
  // answer (a key update) that the socket should send.
  bool TakePlain(TLineBuffer& into);
  // Seals plain bytes into the output; false when the session is broken.
  bool Seal(const char* data, std::size_t count);
  // A goodbye the peer can tell from a cut connection, sent once if the socket takes it.
  void Goodbye();

 private:
  TTlsPump(std::unique_ptr<TTlsSession> session, SendFunction send, std::size_t chunk);

  std::unique_ptr<TTlsSession> session_;
  SendFunction send_;
  std::size_t chunk_;
  std::string output_;       // encrypted bytes the socket has not taken yet
  bool peerClosed_ = false;  // the peer ended the TLS session (close_notify)
  bool broken_ = false;      // its records cannot be read any more
};
