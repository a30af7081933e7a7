/*
 * Test helpers for the mail code. ScriptedSmtpPeer answers SMTP on a loopback port from a
 * background thread, taking replies from a PeerScript and recording commands and mail bodies.
 * Those records sit under a mutex that the accessors also take, so tests can read them while the
 * thread runs. The destructor writes a byte to a stop pipe that every poll in the thread watches,
 * then joins the thread. RealSmtpServer, SecureSmtpServer and parseWithPython run Python scripts
 * as child processes and exchange data only through files: a port file, numbered .eml files,
 * commands.log and result.json. The remaining helpers build certificates, byte patterns and
 * fixture messages.
 */
#include "tests/mail/mail_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "platform/write_all.h"
#include "tests/support/wait.h"

namespace mailtest {
namespace {

// The whole peer gives up after this long, whatever the client does.
constexpr auto kPeerLifetime = std::chrono::seconds(60);

// Takes the first word of a command line and upper-cases it, so scripts key their replies by verb.
// A first word that merely starts with MAIL or RCPT is cut to those four letters. That prefix
// check is case-sensitive and runs before upper-casing. Example: "RCPT TO:<a>" gives "RCPT", and
// "ehlo host" gives "EHLO".
std::string upperVerb(const std::string& line) {
  std::string verb = line.substr(0, line.find(' '));
  if (verb.rfind("MAIL", 0) == 0 || verb.rfind("RCPT", 0) == 0) {
    verb = verb.substr(0, 4);
  }
  std::transform(verb.begin(), verb.end(), verb.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return verb;
}

// This reply is used when the script has none for a verb. "." is the pseudo-verb for the end of
// data. EHLO, MAIL, RCPT and any unknown verb get "250 OK".
std::string defaultReply(const std::string& verb) {
  if (verb == "HELO")
    return "250 peer\r\n";
  if (verb == "DATA")
    return "354 go ahead\r\n";
  if (verb == ".")
    return "250 queued\r\n";
  if (verb == "QUIT")
    return "221 bye\r\n";
  return "250 OK\r\n";
}

// platform::sendAll returns 0 on success; this turns that into true.
bool sendAll(int fd, const std::string& bytes) {
  return platform::sendAll(fd, bytes) == 0;
}

}  // namespace

// The condition is checked first and after each slice of at most 20 ms of Qt event processing. A
// condition that is already true returns at once without processing any events. The deadline is
// only looked at while the condition is still false.
bool processEventsUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// This is a monotonic clock with an arbitrary origin, so only differences between two values are
// meaningful.
long long steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The zeroed address has port 0, so the kernel picks a free loopback port, which getsockname then
// reads back. The stop pipe is made before the thread starts, and port_ is set before it too. Any
// failed step throws before a thread exists.
ScriptedSmtpPeer::ScriptedSmtpPeer(PeerScript script) : script_(std::move(script)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listenFd_, 4) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe(stopPipe_) != 0) {
    throw std::runtime_error("scripted peer cannot listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

// The stop byte wakes whichever poll the thread is blocked in. The join comes before the
// descriptors are closed, so the thread never polls a closed descriptor. The write's result is
// deliberately discarded.
ScriptedSmtpPeer::~ScriptedSmtpPeer() {
  const char stop = 's';
  (void)!::write(stopPipe_[1], &stop, 1);
  thread_.join();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

// Each accessor returns a copy taken under the mutex, so the caller gets a snapshot while the
// thread keeps appending.
std::vector<std::string> ScriptedSmtpPeer::transcript() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return transcript_;
}

std::vector<std::string> ScriptedSmtpPeer::mails() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return mails_;
}

int ScriptedSmtpPeer::closedConnections() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

// Serves at most script_.connections connections, one after another. All waits for a new
// connection share one 60-second deadline. The thread returns early on timeout, a poll error, the
// stop byte, or a failed accept. closed_ is raised only after the socket is closed, so a test can
// wait for that count.
void ScriptedSmtpPeer::run() {
  const auto deadline = std::chrono::steady_clock::now() + kPeerLifetime;
  for (int served = 0; served < script_.connections; ++served) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0 ||
        (fds[1].revents & POLLIN) != 0) {
      return;
    }
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      return;
    }
    serve(fd);
    ::close(fd);
    const std::lock_guard<std::mutex> lock(mutex_);
    ++closed_;
  }
}

// serve runs one SMTP conversation with its own 60-second deadline. It returns when the script
// says "<close>", on QUIT, when data reaches closeAfterDataBytes, or on stop, timeout, error or
// client close. run closes the socket afterwards.
void ScriptedSmtpPeer::serve(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kPeerLifetime;
  // "<silent>" sends nothing but keeps the conversation going, and "<close>" ends it. With a
  // non-zero byteDelay the text goes out one byte per wait. Example: a 100 ms delay spreads "250
  // OK\r\n" over about 800 ms. Any poll result other than a plain timeout ends the conversation.
  const auto reply = [&](const std::string& text) {
    if (text == "<silent>") {
      return true;
    }
    if (text == "<close>") {
      return false;
    }
    if (script_.byteDelay.count() == 0) {
      return sendAll(fd, text);
    }
    for (const char byte : text) {
      if (!sendAll(fd, std::string(1, byte))) {
        return false;
      }
      // The stop of the test, a client that went away or the peer's end cut the trickle.
      pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {fd, POLLRDHUP, 0}};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 ||
          ::poll(fds, 2, static_cast<int>(std::min(left, script_.byteDelay).count())) != 0) {
        return false;
      }
    }
    return true;
  };
  // The greeting passes through the same reply logic, so it can also be silent, closed or
  // trickled.
  if (!reply(script_.greeting)) {
    return;
  }
  std::string buffer;
  bool inData = false;
  std::string mail;
  // This 64 KiB buffer is reused both for normal reads and for draining after an orderly close.
  char chunk[65536];
  while (true) {
    std::size_t lineEnd;
    // Every complete line already buffered is handled before reading more, so pipelined commands
    // are answered in order. Each line keeps its own terminator.
    while ((lineEnd = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, lineEnd + 1);
      buffer.erase(0, lineEnd + 1);
      if (inData) {
        // Only ".\r\n" ends the data. Any other line, dot-stuffed ones included, is stored exactly
        // as received.
        if (line == ".\r\n") {
          inData = false;
          {
            const std::lock_guard<std::mutex> lock(mutex_);
            mails_.push_back(mail);
            // The transcript marks the whole data section with one "<data>" entry, not line by
            // line.
            transcript_.push_back("<data>");
            transcript_.push_back(".");
          }
          mail.clear();
        } else {
          mail += line;
          // A negative limit disables the cut. The check runs after whole lines, so the stored
          // mail can pass the limit by up to one line. Example: with a limit of 10, lines of 8 and
          // 6 bytes stop at 14. Here no "." is recorded in the transcript.
          if (script_.closeAfterDataBytes >= 0 &&
              static_cast<long>(mail.size()) >= script_.closeAfterDataBytes) {
            {
              const std::lock_guard<std::mutex> lock(mutex_);
              mails_.push_back(mail);
              transcript_.push_back("<data>");
            }
            if (script_.orderlyDataClose) {
              // The client surely gets what was said; the rest of the data is read and
              // dropped until the client lets go.
              ::shutdown(fd, SHUT_WR);
              while (true) {
                pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0 ||
                    (fds[1].revents & POLLIN) != 0 || ::recv(fd, chunk, sizeof chunk, 0) <= 0) {
                  break;
                }
              }
            }
            return;
          }
          // Data lines get no reply; this skips straight to the next buffered line.
          continue;
        }
      } else {
        // Commands are recorded without their CR and LF.
        std::string command = line;
        while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) {
          command.pop_back();
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        transcript_.push_back(command);
      }
      // The end-of-data line also falls through to here and is answered with the "." reply. Other
      // lines lose their last two bytes, the CRLF, before the verb is taken.
      const std::string verb = line == ".\r\n" ? "." : upperVerb(line.substr(0, line.size() - 2));
      std::string answer = defaultReply(verb);
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        // uses_ counts each verb across all connections and is never reset in serve. The n-th use
        // takes the n-th scripted reply, and the last one repeats. Example: {"250 OK", "550 no"}
        // for RCPT answers 250 first and 550 from then on. An empty list falls back to the default
        // reply.
        const int use = uses_[verb]++;
        const auto found = script_.replies.find(verb);
        if (found != script_.replies.end() && !found->second.empty()) {
          answer = found->second[std::min<std::size_t>(use, found->second.size() - 1)];
        }
      }
      // Data mode starts only when the DATA reply begins with 354, so a scripted refusal keeps the
      // peer reading commands.
      if (verb == "DATA" && answer.rfind("354", 0) == 0) {
        inData = true;
      }
      if (!reply(answer)) {
        return;
      }
      if (verb == "QUIT") {
        return;
      }
    }
    // Waits for more bytes until the deadline. The stop byte, a poll error or timeout, or recv
    // returning 0 (the client closed) or less ends the conversation.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0 ||
        (fds[1].revents & POLLIN) != 0) {
      return;
    }
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) {
      return;
    }
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

// Starts smtp_sink.py with the directory, the port file, "600" and any extra options, with output
// going to server.log. It waits up to 30 seconds for the port file to appear. If it never does,
// the constructor throws with the log text.
RealSmtpServer::RealSmtpServer(const std::vector<std::string>& options) {
  const std::string portFile = dir_.file("port");
  std::vector<std::string> arguments{sourcePath("tests/mail/smtp_sink.py"), dir_.path(), portFile,
                                     "600"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  process_ = std::make_unique<testsupport::ChildProcess>(
      "/usr/bin/python3", arguments, std::map<std::string, std::string>{}, dir_.file("server.log"));
  if (!testsupport::waitUntil([&] { return std::filesystem::exists(portFile); },
                              std::chrono::seconds(30))) {
    throw std::runtime_error("aiosmtpd did not start: " +
                             testsupport::readText(dir_.file("server.log")));
  }
  port_ = std::stoi(testsupport::readText(portFile));
}

RealSmtpServer::~RealSmtpServer() = default;

// Mail number n is expected as n.eml in the server directory. An empty string means the wait timed
// out, so callers must check for it.
std::string RealSmtpServer::waitForMail(int number, std::chrono::milliseconds timeout) {
  const std::string path = dir_.file(std::to_string(number) + ".eml");
  return testsupport::waitUntil([&] { return std::filesystem::exists(path); }, timeout) ? path : "";
}

TestCertificate::TestCertificate(const std::string& subjectAltName)
    : cert_(dir_.file("cert.pem")), key_(dir_.file("key.pem")) {
  // The CN is whatever follows the first ':'. Example: "DNS:localhost" gives "localhost". Without
  // a ':', find gives npos and npos + 1 wraps to 0, so the whole string is used.
  const std::string name = subjectAltName.substr(subjectAltName.find(':') + 1);
  std::string output;
  // -x509 makes a self-signed certificate, and -nodes leaves the key unencrypted so the server can
  // load it without a passphrase.
  const int status = testsupport::runProgram(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_, "-out", cert_, "-days",
       "2", "-subj", "/CN=" + name, "-addext", "subjectAltName=" + subjectAltName},
      {}, &output);
  if (status != 0) {
    throw std::runtime_error("openssl made no certificate: " + output);
  }
}

// Startup and failure handling match RealSmtpServer. The script also gets the mode, the
// certificate and key paths, and the account.
SecureSmtpServer::SecureSmtpServer(const std::string& mode, const TestCertificate& certificate,
                                   const std::string& account,
                                   const std::vector<std::string>& options) {
  const std::string portFile = dir_.file("port");
  std::vector<std::string> arguments = {sourcePath("tests/mail/tls_smtp_server.py"),
                                        dir_.path(),
                                        portFile,
                                        mode,
                                        certificate.cert(),
                                        certificate.key(),
                                        account};
  arguments.insert(arguments.end(), options.begin(), options.end());
  process_ = std::make_unique<testsupport::ChildProcess>(
      "/usr/bin/python3", arguments, std::map<std::string, std::string>{}, dir_.file("server.log"));
  if (!testsupport::waitUntil([&] { return std::filesystem::exists(portFile); },
                              std::chrono::seconds(30))) {
    throw std::runtime_error("aiosmtpd did not start: " +
                             testsupport::readText(dir_.file("server.log")));
  }
  port_ = std::stoi(testsupport::readText(portFile));
}

SecureSmtpServer::~SecureSmtpServer() = default;

std::string SecureSmtpServer::waitForMail(int number, std::chrono::milliseconds timeout) {
  const std::string path = dir_.file(std::to_string(number) + ".eml");
  return testsupport::waitUntil([&] { return std::filesystem::exists(path); }, timeout) ? path : "";
}

// A missing log gives no lines. A final newline adds no empty entry, because the loop stops once
// start reaches the end. Example: "EHLO x\nQUIT\n" gives {"EHLO x", "QUIT"}.
std::vector<std::string> SecureSmtpServer::commands() const {
  std::vector<std::string> lines;
  const std::string path = dir_.file("commands.log");
  if (!std::filesystem::exists(path)) {
    return lines;
  }
  const std::string text = testsupport::readText(path);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return lines;
}

// ok stays false unless the script succeeds and result.json can be opened, and error then says
// which step failed. Headers are [name, value] pairs kept in order. Part contents are read into
// memory here, so ParsedMail holds no file paths.
ParsedMail parseWithPython(const std::string& emlPath) {
  ParsedMail parsed;
  testsupport::TempDir out;
  std::string output;
  const int status = testsupport::runProgram(
      "/usr/bin/python3", {sourcePath("tests/mail/check_mail.py"), emlPath, out.path()}, {},
      &output);
  if (status != 0) {
    parsed.error = "check_mail.py failed: " + output;
    return parsed;
  }
  QFile file(QString::fromStdString(out.file("result.json")));
  if (!file.open(QIODevice::ReadOnly)) {
    parsed.error = "no result.json";
    return parsed;
  }
  // JSON that does not parse gives an empty object. That yields no defects, headers or parts, yet
  // ok is still set to true.
  const QJsonObject result = QJsonDocument::fromJson(file.readAll()).object();
  for (const auto& defect : result["defects"].toArray()) {
    parsed.defects.push_back(defect.toString().toStdString());
  }
  for (const auto& header : result["headers"].toArray()) {
    const QJsonArray pair = header.toArray();
    parsed.headers.emplace_back(pair[0].toString().toStdString(), pair[1].toString().toStdString());
  }
  for (const auto& value : result["parts"].toArray()) {
    const QJsonObject part = value.toObject();
    parsed.parts.push_back({part["content_type"].toString().toStdString(),
                            part["filename"].toString().toStdString(),
                            testsupport::readText(part["file"].toString().toStdString())});
  }
  parsed.ok = true;
  return parsed;
}

// Paths are resolved against the source tree fixed at build time, not the working directory.
std::string sourcePath(const std::string& relative) {
  return std::string(GATEWAY_SOURCE_DIR) + "/" + relative;
}

// mt19937 is deterministic, so the same seed and count always give the same bytes. Each byte is
// the low 8 bits of one draw.
std::string randomBytes(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(generator() & 0xFF);
  }
  return bytes;
}

std::string patternBytes(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    // Byte i is (7i + 3) mod 256. Example: i = 0 gives 3, and i = 37 gives 262 mod 256 = 6. Since
    // 7 is odd, every run of 256 bytes holds each value exactly once.
    bytes[i] = static_cast<char>((i * 7 + 3) % 256);
  }
  return bytes;
}

void fillPlainFixtureMessage(TPostMessage& message) {
  message.FromName = "Gateway Sender";
  message.FromAddress = "sender@example.test";
  message.ToAddress = {"\"Ann\" <ann@example.test>", "bob@example.test"};
  message.ToCarbonCopy = {"carol@example.test"};
  message.ToBlindCarbonCopy = {"dave@example.test"};
  message.Subject = "Plain test";
  message.LocalProgram = "Ostrel";
  message.ReplyTo = "reply@example.test";
  message.Date = "Mon, 1 Jan 2024 10:00:00 +0800";
  // The body has a lone "." and a line starting with '.', which SMTP requires the sender to
  // dot-stuff, plus an empty line.
  message.Body = {"First line", ".", ".dot start", "", "last"};
}

// Reads a fixture file from tests/mail/fixtures in the source tree.
std::string fixtureText(const std::string& name) {
  return testsupport::readText(sourcePath("tests/mail/fixtures/" + name));
}

}  // namespace mailtest
