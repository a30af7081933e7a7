/*
 * Runs a throw-away Postfix for tests. The constructor checks the host, starts a Python SMTP sink
 * as a child process, writes main.cf and master.cf into the temporary folder, starts the master,
 * and waits until smtpd answers a probe. SmtpDialogue carries one SMTP session over a loopback
 * socket and keeps a transcript for its error messages; send uses it to hand mail to smtpd. The
 * other methods read what Postfix and the sink leave behind (the log file, numbered sink files,
 * postqueue output), mostly by polling through waitUntil. running_ guards stop, so an explicit
 * stop and the destructor do not both stop Postfix.
 */
#include "tests/support/private_postfix.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "tests/support/wait.h"

namespace testsupport {

namespace {

constexpr const char* kPostfix = "/usr/sbin/postfix";
constexpr const char* kPostconf = "/usr/sbin/postconf";
constexpr const char* kPostqueue = "/usr/sbin/postqueue";
constexpr const char* kPython = "/usr/bin/python3";
// Debian's postfix package runs its daemons as this user and its set-gid commands with this
// group.
constexpr const char* kMailOwner = "postfix";
constexpr const char* kSetgidGroup = "postdrop";
// The sink script is found in the source tree through the GATEWAY_SOURCE_DIR macro.
const std::string kSink = std::string(GATEWAY_SOURCE_DIR) + "/tests/mail/smtp_sink.py";

// A loopback port nobody listens on right now.
int freeLoopbackPort() {
  // address is zeroed, so binding with port 0 lets the kernel pick a free port, which getsockname
  // then reads back. Closing the socket releases the port for Postfix. Any failure, including a
  // failed socket call, gives 0.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// One SMTP conversation with smtpd, each reply checked where it is read.
class SmtpDialogue {
 public:
  explicit SmtpDialogue(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      fail("cannot connect to port " + std::to_string(port));
    }
  }
  ~SmtpDialogue() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  SmtpDialogue(const SmtpDialogue&) = delete;
  SmtpDialogue& operator=(const SmtpDialogue&) = delete;

  // Reads a whole reply ("250-…" lines up to "250 …") and checks its first digit.
  std::string expect(char digit) {
    std::string reply;
    for (;;) {
      const std::string line = readLine();
      reply += line + "\n";
      // A reply line continues when its fourth character is '-': "250-PIPELINING" reads on, while
      // "250 OK" ends the reply. A line shorter than four characters also ends it.
      if (line.size() < 4 || line[3] != '-') {
        break;
      }
    }
    transcript_ += "S: " + reply;
    // Only the first character of the whole reply is checked, which is the first line's class. The
    // reply is returned with its lines joined by newlines and no trailing newline.
    if (reply.empty() || reply[0] != digit) {
      fail("unexpected reply");
    }
    return reply.substr(0, reply.size() - 1);
  }
  void say(const std::string& line) {
    transcript_ += "C: " + line + "\n";
    write(line + "\r\n");
  }
  // The message with CR LF line ends, dot-stuffed, and the final dot.
  void data(const std::string& message) {
    std::string wire;
    bool lineStart = true;
    for (std::size_t i = 0; i < message.size(); ++i) {
      const char c = message[i];
      // Dot-stuffing and line ends, traced: "a\n.b" becomes "a\r\n..b\r\n", followed by the
      // terminating ".\r\n". An LF that already follows a CR is left alone.
      if (lineStart && c == '.') {
        wire += '.';
      }
      if (c == '\n' && (i == 0 || message[i - 1] != '\r')) {
        wire += '\r';
      }
      wire += c;
      lineStart = c == '\n';
    }
    if (!lineStart) {
      wire += "\r\n";
    }
    // Only the size of the data goes into the transcript, which keeps error messages short.
    transcript_ += "C: (" + std::to_string(message.size()) + " bytes of data)\n";
    write(wire + ".\r\n");
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("SMTP: " + what + "\n" + transcript_);
  }
  void write(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a closed peer into an error return here, instead of a SIGPIPE that
      // would end the test program. The loop also covers partial sends.
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        fail("the connection broke while writing");
      }
      sent += static_cast<std::size_t>(n);
    }
  }
  std::string readLine() {
    // The 30 s deadline covers the whole line, across as many polls and reads as it takes. Bytes
    // after the first CR LF stay in buffer_ for the next call, so several reply lines arriving in
    // one read are not lost.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (const std::size_t end = buffer_.find("\r\n"); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd readable{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
        fail("no reply within 30 s");
      }
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        fail("the server closed the connection");
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int fd_;
  std::string buffer_;
  std::string transcript_;
};

// This is a readiness probe: a refused connection, silence or a non-2xx greeting all count as not
// ready instead of throwing. The reply to QUIT is not read.
bool smtpdGreets(int port) {
  try {
    SmtpDialogue dialogue(port);
    dialogue.expect('2');
    dialogue.say("QUIT");
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// An empty parts list matches every line, since all_of over nothing is true.
bool containsAll(const std::string& line, const std::vector<std::string>& parts) {
  return std::all_of(parts.begin(), parts.end(),
                     [&](const std::string& part) { return line.find(part) != line.npos; });
}

// queue ends with '/', so this reads the pid file inside the queue directory. A missing file, a
// non-number or a non-positive value gives nullopt.
std::optional<pid_t> masterPid(const std::string& queue) {
  std::ifstream in(queue + "pid/master.pid");
  long pid = 0;
  if (in >> pid && pid > 0) {
    return static_cast<pid_t>(pid);
  }
  return std::nullopt;
}

// A daemon is no child of ours: once ended it may linger as a zombie nobody reaps, which is
// as good as gone.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) {
    return false;
  }
  // The state letter follows the closing parenthesis of the command name and a space. rfind is
  // used because the name itself may contain ')'. A missing stat file means the process is gone.
  const std::size_t name = stat.rfind(')');
  return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] != 'Z';
}

}  // namespace

std::string PrivatePostfix::unavailable() {
  // The checks run in this order, and the first one that fails is the reason given.
  if (::geteuid() != 0) {
    return "a private Postfix needs root: its master binds and changes users as root";
  }
  for (const char* program : {kPostfix, kPostconf, kPostqueue}) {
    if (::access(program, X_OK) != 0) {
      return std::string(program) + " is not installed (apt-get install postfix)";
    }
  }
  if (::getpwnam(kMailOwner) == nullptr || ::getgrnam(kSetgidGroup) == nullptr) {
    return "the postfix user or the postdrop group is missing";
  }
  if (runProgram(kPython, {"-c", "import aiosmtpd"}) != 0) {
    return "python3-aiosmtpd is not installed";
  }
  return {};
}

// dir_ is declared before the other members, so it already exists when these initializers compute
// paths from it.
PrivatePostfix::PrivatePostfix(Options options)
    : config_(dir_.file("etc")),
      queue_(dir_.file("queue/")),
      logFile_(dir_.file("postfix.log")),
      sinkDir_(dir_.file("sink/")),
      faxUser_(options.faxUser) {
  if (const std::string why = unavailable(); !why.empty()) {
    throw std::runtime_error(why);
  }
  // The fax user has to reach what it writes into, below the private folder.
  ::chmod(dir_.path().c_str(), 0755);
  std::filesystem::create_directories(config_);
  std::filesystem::create_directories(queue_);
  std::filesystem::create_directories(dir_.file("data"));
  std::filesystem::create_directories(sinkDir_);
  const passwd* owner = ::getpwnam(kMailOwner);
  // The data directory goes to the mail owner with its group left unchanged (-1). getpwnam cannot
  // return null here, because unavailable() has already checked that the user exists.
  if (::chown(dir_.file("data").c_str(), owner->pw_uid, static_cast<gid_t>(-1)) != 0) {
    throw std::runtime_error("cannot give the data directory to " + std::string(kMailOwner));
  }

  // If a later step throws, the already built sink_ is destroyed along with the other members, and
  // its destructor ends the sink process.
  sink_ = std::make_unique<ChildProcess>(
      kPython, std::vector<std::string>{kSink, sinkDir_, dir_.file("sink.port"), "600"},
      std::map<std::string, std::string>{}, dir_.file("sink.log"));
  // The existence of sink.port is the only sign of readiness used; its content is then taken as
  // the sink's port.
  if (!waitUntil([&] { return std::filesystem::exists(dir_.file("sink.port")); })) {
    throw std::runtime_error("the SMTP sink did not start: " + readText(dir_.file("sink.log")));
  }
  const int sinkPort = std::stoi(readText(dir_.file("sink.port")));

  // The port is free when chosen; should another program take it meanwhile, a new one is tried.
  std::string problem;
  // Up to three attempts, each with a newly chosen port and rewritten configuration. problem keeps
  // the reason from the last attempt.
  for (int attempt = 0; attempt < 3 && !running_; ++attempt) {
    smtpPort_ = freeLoopbackPort();
    writeConfiguration(options, sinkPort);
    problem = postfixCommand({"-c", config_, "start"});
    // An existing master pid file counts as running even when the start command reported an error,
    // so that stop() still ends that master.
    running_ = masterPid(queue_).has_value() || problem.empty();
    // If smtpd never greets, Postfix is stopped (which clears running_) and the loop tries another
    // port.
    if (running_ && !waitUntil([&] { return smtpdGreets(smtpPort_); })) {
      stop();
      problem = "smtpd did not greet on port " + std::to_string(smtpPort_);
    }
  }
  if (!running_) {
    throw std::runtime_error("Postfix did not start: " + problem + "\n" + log());
  }
}

PrivatePostfix::~PrivatePostfix() {
  // Postfix is stopped first. The members then go in reverse declaration order, so sink_ ends
  // before dir_ is destroyed.
  stop();
}

void PrivatePostfix::writeConfiguration(const Options& options, int sinkPort) {
  // dir_.path() without its last character, the trailing separator, is given as the prefix that
  // maillog_file must lie under.
  const std::string base = dir_.path().substr(0, dir_.path().size() - 1);
  // Harness defaults: an empty mydestination means nothing is delivered locally, and relay_domains
  // makes smtpd accept the fax domain. A recipient limit of 1 for the fax transport gives each fax
  // recipient a pipe run of its own, so ${recipient} holds a single address.
  std::map<std::string, std::string> settings = {
      {"compatibility_level", "3.6"},
      {"queue_directory", queue_.substr(0, queue_.size() - 1)},
      {"data_directory", dir_.file("data")},
      {"mail_owner", kMailOwner},
      {"setgid_group", kSetgidGroup},
      {"myhostname", "postfix.private.test"},
      {"mydomain", "private.test"},
      {"mydestination", ""},
      {"relay_domains", options.faxDomain},
      {"inet_interfaces", "127.0.0.1"},
      {"inet_protocols", "ipv4"},
      {"mynetworks", "127.0.0.0/8"},
      {"transport_maps", "texthash:" + config_ + "/transport"},
      {"fax_destination_recipient_limit", "1"},
      // All other mail, bounces first of all, goes to the sink; there is no DNS to ask.
      {"default_transport", "smtp"},
      {"relayhost", "[127.0.0.1]:" + std::to_string(sinkPort)},
      {"smtp_dns_support_level", "disabled"},
      {"maillog_file", logFile_},
      {"maillog_file_prefixes", base},
      {"alias_maps", ""},
      {"alias_database", ""},
      {"biff", "no"},
      // A deferred mail waits for the test's flush, not for a retry of its own.
      {"minimal_backoff_time", "1h"},
      {"maximal_backoff_time", "2h"},
      {"queue_run_delay", "1h"},
  };
  // Options settings are applied after the defaults and replace any setting of the same name.
  // main.cf then lists all settings in name order, as the map iterates.
  for (const auto& [name, value] : options.settings) {
    settings[name] = value;
  }
  std::string mainCf;
  for (const auto& [name, value] : settings) {
    mainCf += name + " = " + value + "\n";
  }
  writeText(config_ + "/main.cf", mainCf);
  // Without faxProgram the transport file is written empty, so the texthash map still has a file
  // to read.
  writeText(config_ + "/transport",
            options.faxProgram.empty() ? "" : options.faxDomain + " fax:\n");
  // No service is chrooted: the queue is all they need, and it is ours.
  std::string masterCf = "127.0.0.1:" + std::to_string(smtpPort_) +
                         " inet n - n - - smtpd\n"
                         "pickup unix n - n 60 1 pickup\n"
                         "cleanup unix n - n - 0 cleanup\n"
                         "qmgr unix n - n 300 1 qmgr\n"
                         "rewrite unix - - n - - trivial-rewrite\n"
                         "bounce unix - - n - 0 bounce\n"
                         "defer unix - - n - 0 bounce\n"
                         "trace unix - - n - 0 bounce\n"
                         "verify unix - - n - 1 verify\n"
                         "flush unix n - n 1000? 0 flush\n"
                         "proxymap unix - - n - - proxymap\n"
                         "smtp unix - - n - - smtp\n"
                         "showq unix n - n - - showq\n"
                         "error unix - - n - - error\n"
                         "retry unix - - n - - error\n"
                         "discard unix - - n - - discard\n"
                         "anvil unix - - n - 1 anvil\n"
                         "scache unix - - n - 1 scache\n"
                         "postlog unix-dgram n - n - 1 postlogd\n";
  // The fax service is a pipe run as faxUser with a process limit of 1. Postfix fills in ${sender}
  // and ${recipient} in faxArguments.
  if (!options.faxProgram.empty()) {
    masterCf += "fax unix - n n - 1 pipe\n  flags=Rq user=" + options.faxUser +
                " argv=" + options.faxProgram + " " + options.faxArguments + "\n";
  }
  writeText(config_ + "/master.cf", masterCf);
}

std::string PrivatePostfix::postfixCommand(const std::vector<std::string>& arguments) const {
  std::string output;
  const int status = runProgram(kPostfix, arguments, {}, &output);
  // An empty string means success. Otherwise it holds the exit status and the tool's combined
  // output.
  return status == 0 ? std::string()
                     : "postfix exit status " + std::to_string(status) + ": " + output;
}

std::string PrivatePostfix::faxUserDirectory(const std::string& name) {
  // Repeated calls reuse the directory and set its owner and mode again. A missing user, or a
  // failed chown or chmod, throws.
  const std::string path = dir_.file(name) + "/";
  std::filesystem::create_directories(path);
  const passwd* user = ::getpwnam(faxUser_.c_str());
  if (user == nullptr || ::chown(path.c_str(), user->pw_uid, user->pw_gid) != 0 ||
      ::chmod(path.c_str(), 0755) != 0) {
    throw std::runtime_error("cannot give " + path + " to " + faxUser_);
  }
  return path;
}

std::string PrivatePostfix::send(const std::string& sender,
                                 const std::vector<std::string>& recipients,
                                 const std::string& message) {
  // Each step waits for its reply before the next. 2xx is expected for the greeting, EHLO, MAIL
  // and every RCPT, 3xx for DATA, then 2xx for the data. Any refusal throws, so a rejected
  // recipient stops the message before DATA.
  SmtpDialogue dialogue(smtpPort_);
  dialogue.expect('2');
  dialogue.say("EHLO test.private.test");
  dialogue.expect('2');
  dialogue.say("MAIL FROM:<" + sender + ">");
  dialogue.expect('2');
  for (const std::string& recipient : recipients) {
    dialogue.say("RCPT TO:<" + recipient + ">");
    dialogue.expect('2');
  }
  dialogue.say("DATA");
  dialogue.expect('3');
  dialogue.data(message);
  const std::string queued = dialogue.expect('2');
  // The QUIT reply is not awaited; the socket closes when dialogue goes out of scope.
  dialogue.say("QUIT");
  return queued;
}

std::string PrivatePostfix::log() const {
  return readText(logFile_);
}

int PrivatePostfix::logLinesWith(const std::vector<std::string>& parts) const {
  std::istringstream in(log());
  int found = 0;
  for (std::string line; std::getline(in, line);) {
    found += containsAll(line, parts) ? 1 : 0;
  }
  return found;
}

bool PrivatePostfix::waitForLog(const std::vector<std::string>& parts, int count,
                                std::chrono::milliseconds timeout) const {
  // Each poll reads and scans the whole log again.
  return waitUntil([&] { return logLinesWith(parts) >= count; }, timeout);
}

std::vector<PrivatePostfix::SinkMail> PrivatePostfix::sinkMails() const {
  std::vector<SinkMail> mails;
  // Mails are numbered from 1. The list ends at the first number lacking either its .eml or its
  // .env file, so a mail whose second file is not yet written ends the list for now.
  for (int n = 1;; ++n) {
    const std::string data = sinkDir_ + std::to_string(n) + ".eml";
    const std::string envelope = sinkDir_ + std::to_string(n) + ".env";
    if (!std::filesystem::exists(data) || !std::filesystem::exists(envelope)) {
      return mails;
    }
    mails.push_back({readText(data), readText(envelope)});
  }
}

bool PrivatePostfix::waitForSinkMails(std::size_t count, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return sinkMails().size() >= count; }, timeout);
}

std::string PrivatePostfix::queue() const {
  std::string output;
  // postqueue's exit status is ignored; whatever it printed is returned.
  runProgram(kPostqueue, {"-c", config_, "-p"}, {}, &output);
  return output;
}

bool PrivatePostfix::queueEmpty() const {
  // This relies on postqueue's own wording: if postqueue fails to print it, the queue counts as
  // not empty.
  return queue().find("Mail queue is empty") != std::string::npos;
}

void PrivatePostfix::flush() const {
  std::string output;
  // Unlike queue(), a failure here throws, with postqueue's output in the message.
  if (runProgram(kPostqueue, {"-c", config_, "-f"}, {}, &output) != 0) {
    throw std::runtime_error("postqueue -f failed: " + output);
  }
}

void PrivatePostfix::stop() {
  if (!running_) {
    return;
  }
  // running_ is cleared before anything else, so a second call returns at once, as the
  // destructor's does after an explicit stop.
  running_ = false;
  // The pid is read before postfix stop and then watched for up to 20 s. alive() counts a zombie
  // as gone, since the master is not this process's child, and a master that stays gets SIGKILL.
  const std::optional<pid_t> master = masterPid(queue_);
  (void)postfixCommand({"-c", config_, "stop"});
  // The master ends its children before itself; one that does not end is ended.
  if (master && !waitUntil([&] { return !alive(*master); }, std::chrono::seconds(20))) {
    ::kill(*master, SIGKILL);
  }
}

}  // namespace testsupport
