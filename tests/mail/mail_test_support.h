#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/mail/MimeWriter.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace mailtest {

// Runs this thread's event loop until the condition holds or the time-out passes.
bool processEventsUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Milliseconds since the epoch of the steady clock, for bounds on how long a wait took.
long long steadyMs();

// A scripted SMTP server on a loopback port, run on a thread of its own. It answers
// each command by its verb (first word, upper case; "." for the end of the data) from
// the script, falling back to a polite default, and records every line it receives.
// Special replies: "<close>" closes the connection, "<silent>" answers nothing.
struct PeerScript {
  std::string greeting = "220 peer ready\r\n";  // "<silent>": say nothing
  // verb -> the replies to its 1st, 2nd, ... use; the last one repeats.
  std::map<std::string, std::vector<std::string>> replies;
  // Close the connection after this many bytes of mail data (-1: never).
  long closeAfterDataBytes = -1;
  // Close then in order (the client gets everything said before) instead of abruptly.
  bool orderlyDataClose = false;
  // Connections to take one after the other.
  int connections = 1;
  // Greeting and replies go out one byte at a time, this far apart (0: at once).
  std::chrono::milliseconds byteDelay{0};
};

class ScriptedSmtpPeer {
 public:
  explicit ScriptedSmtpPeer(PeerScript script);
  ~ScriptedSmtpPeer();
  ScriptedSmtpPeer(const ScriptedSmtpPeer&) = delete;
  ScriptedSmtpPeer& operator=(const ScriptedSmtpPeer&) = delete;

  int port() const { return port_; }
  // Every command line received, without its CR LF; the mail data shows as "<data>".
  std::vector<std::string> transcript() const;
  // The raw bytes of each mail's data as they came, dot-stuffed, without the final ".".
  std::vector<std::string> mails() const;
  // The connections the client closed (or that the script closed) so far.
  int closedConnections() const;

 private:
  void run();
  void serve(int fd);

  PeerScript script_;
  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> transcript_;
  std::vector<std::string> mails_;
  int closed_ = 0;
  std::map<std::string, int> uses_;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
};

// aiosmtpd, the real SMTP server, started on a free loopback port; every mail it takes is
// stored as N.eml (with N.env: sender and recipients) in its folder.
class RealSmtpServer {
 public:
  // Options: "strict" refuses, as a strict Postfix does, a sender that is no plain address
  // and header bytes >= 0x80 without BODY=8BITMIME.
  explicit RealSmtpServer(const std::vector<std::string>& options = {});
  ~RealSmtpServer();
  int port() const { return port_; }
  const std::string& mailDir() const { return dir_.path(); }
  // Waits for the nth mail (1-based) and returns its path; "" when none came in time.
  std::string waitForMail(int number, std::chrono::milliseconds timeout);

 private:
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::ChildProcess> process_;
  int port_ = 0;
};

// A self-signed certificate for 127.0.0.1 (CN and IP address), made with the openssl
// program; cert() is also the CA that vouches for it.
class TestCertificate {
 public:
  // Self-signed, for the address 127.0.0.1 unless another subject name ("IP:10.9.8.7",
  // "DNS:mail.example") is given.
  explicit TestCertificate(const std::string& subjectAltName = "IP:127.0.0.1");
  const std::string& cert() const { return cert_; }
  const std::string& key() const { return key_; }

 private:
  testsupport::TempDir dir_;
  std::string cert_;
  std::string key_;
};

// aiosmtpd with TLS and login (tests/mail/tls_smtp_server.py): mode "starttls", "tls" or
// "plain"; account "user:password"; options such as "login-only". Mails as RealSmtpServer
// stores them, with N.auth naming who logged in.
class SecureSmtpServer {
 public:
  SecureSmtpServer(const std::string& mode, const TestCertificate& certificate,
                   const std::string& account, const std::vector<std::string>& options = {});
  ~SecureSmtpServer();
  int port() const { return port_; }
  const std::string& mailDir() const { return dir_.path(); }
  std::string waitForMail(int number, std::chrono::milliseconds timeout);
  // The commands the server has seen so far ("EHLO x", "STARTTLS", "AUTH PLAIN", "MAIL
  // FROM:<...>", "QUIT"), login data left out.
  std::vector<std::string> commands() const;

 private:
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::ChildProcess> process_;
  int port_ = 0;
};

// What Python's email package makes of a mail.
struct ParsedMail {
  bool ok = false;
  std::string error;
  std::vector<std::string> defects;
  std::vector<std::pair<std::string, std::string>> headers;
  struct Part {
    std::string contentType;
    std::string filename;
    std::string payload;  // decoded
  };
  std::vector<Part> parts;  // the leaf parts, in order
};
ParsedMail parseWithPython(const std::string& emlPath);

std::string sourcePath(const std::string& relative);

// count bytes of a fixed pattern that runs through every byte value.
std::string patternBytes(std::size_t count);

// The message of the plain fixture (plain.eml): three kinds of recipients, a reply address
// and a body whose lines start with dots.
void fillPlainFixtureMessage(TPostMessage& message);

// The text of a file of tests/mail/fixtures.
std::string fixtureText(const std::string& name);
std::string randomBytes(std::size_t count, unsigned seed);

}  // namespace mailtest
