#pragma once

#include <cstddef>
#include <memory>
#include <string>

// A TLS client session over memory buffers: the socket layer carries the encrypted bytes
// both ways and waits for the socket itself, so a handshake or a record never blocks the
// thread. The server's certificate must chain to the system's trust store (or to an extra
// CA file) and name the host the connection was made to, by name or by address.
class TTlsSession {
 public:
  enum class Result { Done, NeedMore, Closed, Failed };

  ~TTlsSession();
  TTlsSession(const TTlsSession&) = delete;
  TTlsSession& operator=(const TTlsSession&) = delete;

  // A session for host; caFile (may be empty) is trusted beside the system's store. Null
  // with error set when it cannot be made (a CA file that cannot be read).
  static std::unique_ptr<TTlsSession> Create(const std::string& host, const std::string& caFile,
                                             std::string& error);

  // One step of the handshake: Done, NeedMore (bytes from the peer are needed; what is to
  // be sent waits in the output) or Failed (FailureText says why).
  Result Handshake();
  bool HandshakeDone() const { return done_; }
  const std::string& FailureText() const { return failure_; }

  // Encrypted bytes that came from the peer.
  void Feed(const char* data, std::size_t count);
  // Encrypts plain bytes into the output; false when the session is broken.
  bool Write(const char* data, std::size_t count);
  // Takes plain bytes: Done with count set, NeedMore when none are whole yet, Closed when
  // the peer ended the session, Failed when its records are broken.
  Result Read(char* buffer, std::size_t size, std::size_t& count);
  // Encrypted bytes waiting to be sent, appended to out.
  void TakeOutput(std::string& out);
  // Queues the goodbye (close_notify) into the output.
  void Shutdown();
  // "TLSv1.3 TLS_AES_256_GCM_SHA384", for the log.
  std::string Description() const;

 private:
  TTlsSession() = default;
  std::string errorText(const char* what);

  struct Handles;
  std::unique_ptr<Handles> handles_;
  std::string host_;
  std::string failure_;
  bool done_ = false;
};
