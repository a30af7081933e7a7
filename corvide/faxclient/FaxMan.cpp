/*
 * Implements the fax client. SendFax resets the per-send facts and deadline, checks the header and
 * line values, connects, and hands over to converse. converse does the version handshake, sends
 * login, file name and number, and streams the length-prefixed header and file. It then either
 * follows status lines in watchStatus or asks the server to hide them. It returns kToRemote,
 * kRemoteOut, kFailed or kCancelled, leaving lastError_, failCause_, remoteId_, bitRate_ and
 * pagesConfirmed_ for the caller. Line reads and writes take lineTimeout, so none outlasts the
 * send's deadline.
 */
#include "corvide/faxclient/FaxMan.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <iostream>
#include <utility>

#include "corvide/faxclient/EventWait.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/status.h"

namespace {

using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The lines of the dialogue, compared exactly.
constexpr std::string_view kOpening = "FAX";
// The second opening line; the server's third reply must then equal kVersionOk.
constexpr std::string_view kProtocol = "Qindel 1.0";
constexpr std::string_view kVersionOk = "Version OK";
constexpr std::string_view kOk = "OK";
constexpr std::string_view kFaxOutStart = "Fax Out Start";
constexpr std::string_view kFaxOutEnd = "Fax Out End";
constexpr std::string_view kFaxOutFail = "Fax Out Fail";
constexpr std::string_view kAcceptOk = "Accept OK";
constexpr std::string_view kInBusy = "In Busy";
constexpr std::string_view kStatus = "Status";
constexpr std::string_view kHideStatus = "Hide Status";
constexpr std::string_view kSave = "Save";

struct StatusEntry {
  int code;
  std::string_view text;
};

// The fax engine's status codes as the server reports them while it sends.
constexpr StatusEntry kStatusTexts[] = {
    {4801, "Initializing modem for fax processing"},
    {4802, "Dialing"},
    {4803, "Busy, waiting until redial..."},
    {4804, "Sending page data"},
    {4805, "Sending EOP"},
    {4806, "Error sending page"},
    {4807, "Page accepted by remote"},
    {4808, "Connecting..."},
    {4820, "Waiting for incoming call"},
    {4821, "No connect on this call"},
    {4822, "Answering incoming call"},
    {4823, "Incoming call validated as fax"},
    {4824, "Getting page data"},
    {4825, "Getting end-of-page signal"},
    {4826, "Getting end-of-document status"},
    {4827, "Getting hangup command"},
    {4828, "Got Class 2 FHNG code"},
    {4830, "Switching modes"},
    {4831, "Monitoring for incoming faxes"},
    {4832, "Not monitoring for incoming faxes"},
    {4840, "Getting connection params"},
    {4841, "Got called-station ID"},
    {4842, "User abort"},
    {4843, "Finished"},
};

// A newer server names the line's cause after the failure: "Fax Out Fail: no answer".
constexpr std::string_view kFaxOutFailCause = "Fax Out Fail: ";
// A cause is a few words; a server that sends more is not copied into a ticket whole.
constexpr std::size_t kMaxFailCause = 200;

// T.30 carries 20 characters of station ID; a server that sends more is not copied whole.
constexpr std::size_t kMaxRemoteId = 20;
// The codes whose lines carry facts noteCallFacts keeps: a page being sent with its rate, a page
// accepted, and the remote station's ID.
constexpr int kPageSent = 4804;
constexpr int kPageAccepted = 4807;
constexpr int kCalledStationId = 4841;

// Matches the bare line and the "Fax Out Fail: cause" form; "Fax Out Failed" matches neither.
bool isFailLine(std::string_view line) {
  return line == kFaxOutFail || line.substr(0, kFaxOutFailCause.size()) == kFaxOutFailCause;
}

// Server text as it may go into a one-line ticket value: control and non-ASCII bytes become
// '?', blanks at either end go, the length is bounded.
std::string ticketText(std::string_view text, std::size_t limit) {
  std::string kept;
  for (const char c : text) {
    // The limit counts characters kept before trimming: with limit 20 and three leading blanks, at
    // most 17 remain.
    if (kept.size() == limit) {
      break;
    }
    // char may be signed, so bytes 0x80 and above compare negative and also become '?'.
    kept += c >= 0x20 && c < 0x7F ? c : '?';
  }
  const std::size_t first = kept.find_first_not_of(' ');
  if (first == std::string::npos) {
    return {};
  }
  // find_last_not_of cannot fail once first was found: "  ab " gives "ab", and all blanks give
  // empty.
  return kept.substr(first, kept.find_last_not_of(' ') - first + 1);
}

std::string failCauseOf(std::string_view line) {
  // A line of exactly "Fax Out Fail: " carries no cause and yields empty.
  if (line.size() <= kFaxOutFailCause.size()) {
    return {};
  }
  return ticketText(line.substr(kFaxOutFailCause.size()), kMaxFailCause);
}

// What follows a status code after a blank ("4841 ID"); empty when nothing does.
std::string_view afterCode(std::string_view line) {
  // "  4841 ABC" gives "ABC"; "4841" alone, "4841x" or "-5 x" give empty, because the first
  // character after the digits must be a blank.
  std::size_t i = line.find_first_not_of(" \t");
  if (i == line.npos) {
    return {};
  }
  i = line.find_first_not_of("0123456789", i);
  if (i == line.npos || line[i] != ' ') {
    return {};
  }
  return line.substr(i + 1);
}

bool breaksLine(std::string_view text) {
  return text.find_first_of("\r\n") != text.npos;
}

// Closes the descriptor on every exit from sendFile, thrown errors included.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// Disconnects the client when converse returns or throws.
class ConnectionCloser {
 public:
  explicit ConnectionCloser(TTcpClient& client) : client_(client) {}
  ~ConnectionCloser() { client_.Disconnect(); }
  ConnectionCloser(const ConnectionCloser&) = delete;
  ConnectionCloser& operator=(const ConnectionCloser&) = delete;

 private:
  TTcpClient& client_;
};

// Copies the job's fixed fields into the header. An empty FileType falls back to the fax file's
// extension without its dot: "x.apf" gives "apf", and no extension gives empty.
TRefHeader headerFor(const TFaxSendRec& job, const std::string& faxFile) {
  TRefHeader header;
  header.AuxText1 = FieldText(job.AuxText1);
  header.FaxTitle = FieldText(job.FaxTitle);
  header.Sender = FieldText(job.Sender);
  header.Receiver = FieldText(job.Receiver);
  header.AuxByte1 = job.AuxByte1;
  header.AuxShort = FieldText(job.AuxShort);
  header.ServerIp = FieldText(job.ServerIp);
  header.FaxNumber = FieldText(job.FaxNumber);
  header.AuxText2 = FieldText(job.AuxText2);
  header.AuxText3 = FieldText(job.AuxText3);
  header.FileType = FieldText(job.FileType);
  if (header.FileType.empty()) {
    const std::string ext = platform::paths::extractFileExt(faxFile);
    header.FileType = ext.empty() ? ext : ext.substr(1);
  }
  header.AuxByte2 = job.AuxByte2;
  header.AuxByte3 = job.AuxByte3;
  // Each of the two AuxValue words takes 4 header bytes, least significant first: 0x01020304
  // becomes 04 03 02 01.
  for (std::size_t word = 0; word < 2; ++word) {
    for (std::size_t byte = 0; byte < 4; ++byte) {
      header.AuxValue[word * 4 + byte] =
          static_cast<std::uint8_t>(job.AuxValue[word] >> (8 * byte));
    }
  }
  header.AuxByte4 = job.AuxByte4;
  header.AuxText4 = FieldText(job.AuxText4);
  header.PageHeader = FieldText(job.PageHeader);
  return header;
}

}  // namespace

// Reads an optionally signed decimal after blanks and tabs and stops at the first non-digit. A
// line without digits, such as "Dialing" or "", parses as 0.
int ParseStatusNumber(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
    ++i;
  }
  bool negative = false;
  if (i < line.size() && (line[i] == '-' || line[i] == '+')) {
    negative = line[i] == '-';
    ++i;
  }
  long long value = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    // The running value is capped at INT_MAX+1 so it cannot overflow. "99999999999" then gives
    // INT_MAX, and "-2147483648" gives exactly INT_MIN.
    value = std::min<long long>(value * 10 + (line[i] - '0'), 1LL + INT_MAX);
  }
  if (negative) {
    return static_cast<int>(std::max<long long>(-value, INT_MIN));
  }
  return static_cast<int>(std::min<long long>(value, INT_MAX));
}

// Owns a default event-loop wait, and wait_ points at it until SetSocketWait replaces it.
TFaxMan::TFaxMan() : defaultWait_(std::make_unique<TEventLoopWait>()), wait_(defaultWait_.get()) {}

TFaxMan::~TFaxMan() = default;

// Passing null goes back to the owned default.
void TFaxMan::SetSocketWait(TSocketWait* wait) {
  wait_ = wait != nullptr ? wait : defaultWait_.get();
}

// Only the low 16 bits are looked up, so 4807 and 70343 (0x10000+4807) both give "Page accepted by
// remote". An unknown code gives empty text.
std::string TFaxMan::StatusText(int Code) {
  const int low = static_cast<int>(static_cast<unsigned>(Code) & 0xFFFFu);
  for (const StatusEntry& entry : kStatusTexts) {
    if (entry.code == low) {
      return std::string(entry.text);
    }
  }
  return {};
}

// A negative timeout counts as 0. With a deadline, the wait is cut to the time left: timeout 30000
// with 5000 ms left gives 5000, and past the deadline gives 0.
std::chrono::milliseconds TFaxMan::lineTimeout() const {
  const Millis line(std::max(timeout, 0));
  if (!deadline_) {
    return line;
  }
  const auto left = std::chrono::duration_cast<Millis>(*deadline_ - Clock::now());
  return std::clamp(left, Millis(0), line);
}

// Being const, it reports a passed deadline without setting cut_; pastDeadline is the one that
// records it.
bool TFaxMan::WasCut() const {
  return cut_ || (deadline_ && Clock::now() >= *deadline_);
}

bool TFaxMan::pastDeadline() {
  if (deadline_ && Clock::now() >= *deadline_) {
    cut_ = true;
  }
  return cut_;
}

void TFaxMan::Report(const std::string& state, int progress) {
  if (OnRemoteState) {
    OnRemoteState(*this, state, progress);
  }
}

void TFaxMan::showMessage(const std::string& text) {
  if (OnMessage) {
    OnMessage(*this, text);
  } else {
    std::cerr << text << std::endl;
  }
}

// A failed delete is ignored.
void TFaxMan::deleteFaxFile(const std::string& FaxFile) const {
  (void)platform::files::deleteFile(FaxFile);
}

// The success paths remove the local fax through here unless DeleteFax is DFNever.
void TFaxMan::deleteUnlessNever(const std::string& FaxFile) const {
  if (DeleteFax != DFNever) {
    deleteFaxFile(FaxFile);
  }
}

void TFaxMan::writeLine(std::string_view line) {
  client_.WriteLn(line, lineTimeout());
}

// A missing line reads as empty, which matches none of the answers converse expects.
std::string TFaxMan::readLine() {
  return client_.ReadLn(lineTimeout()).value_or(std::string());
}

// Unlike readLine, it keeps a missing line apart and records why. After the deadline, pastDeadline
// also sets cut_. maxDuration 120000 reads as "120 s".
std::optional<std::string> TFaxMan::readAnswer() {
  std::optional<std::string> line = client_.ReadLn(lineTimeout());
  if (!line) {
    lastError_ = pastDeadline() ? "no outcome from the fax server within " +
                                      std::to_string(maxDuration / 1000) + " s"
                                : "no answer from the fax server within " +
                                      std::to_string(std::max(timeout, 0) / 1000) + " s";
  }
  return line;
}

std::uint8_t TFaxMan::SendFax(const TFaxSendRec& Job, const std::string& FaxFile,
                              const std::string& ServerIp, const std::string& Login,
                              bool ShowStatus) {
  // A handler that runs during a send must not start another one on this connection,
  // nor disturb the running send's state.
  if (IsConnected()) {
    return kFailed;
  }
  // Reset before any later early return, so a refused send leaves none of the previous send's
  // facts.
  lastError_.clear();
  failCause_.clear();
  remoteId_.clear();
  bitRate_ = 0;
  pagesConfirmed_ = 0;
  lastFactLine_.clear();
  cut_ = false;
  deadline_.reset();
  // A maxDuration of 0 or less sends without a deadline.
  if (maxDuration > 0) {
    deadline_ = Clock::now() + Millis(maxDuration);
  }
  TRefHeader header = headerFor(Job, FaxFile);
  // A negative answer from Encode refuses the send before any connection is made.
  if (header.Encode() < 0) {
    lastError_ = "the job's fields do not fit a reference header";
    return kFailed;
  }
  // A non-empty ServerIp argument takes precedence over the job's own field.
  const std::string address = ServerIp.empty() ? FieldText(Job.ServerIp) : ServerIp;
  if (address.empty()) {
    lastError_ = "Cannot find IP Address.";
    showMessage(lastError_);
    return kFailed;
  }
  // Each of these goes out as one protocol line; a line break inside would let it speak
  // lines of its own.
  const std::string faxNumber = FieldText(Job.FaxNumber);
  const std::pair<const char*, std::string> lineValues[] = {
      {"login", Login},
      {"fax file name", platform::paths::extractFileName(FaxFile)},
      {"fax number", faxNumber}};
  // A fax number such as "123\n456" is refused here instead of going out as two protocol lines.
  for (const auto& [what, value] : lineValues) {
    if (breaksLine(value)) {
      lastError_ = std::string("the ") + what + " contains a line break";
      return kFailed;
    }
  }
  try {
    // A negative connectTimeout counts as 0.
    client_.Connect(address, port, Millis(std::max(connectTimeout, 0)));
  } catch (const ETcpError& error) {
    // Disconnected on failure too, so no half-opened client is left for the next send.
    client_.Disconnect();
    lastError_ = error.what();
    return kFailed;
  }
  // From here the connection closes on every exit from converse, exceptions included.
  ConnectionCloser closer(client_);
  return converse(header, FaxFile, Login, faxNumber, ShowStatus);
}

std::uint8_t TFaxMan::converse(const TRefHeader& header, const std::string& FaxFile,
                               const std::string& Login, const std::string& faxNumber,
                               bool ShowStatus) {
  writeLine(kOpening);
  writeLine(kProtocol);
  std::optional<std::string> version;
  // The server answers three lines; only the third is compared with kVersionOk.
  for (int line = 0; line < 3; ++line) {
    version = readAnswer();
    if (!version) {
      return kFailed;
    }
  }
  if (*version != kVersionOk) {
    lastError_ = "the fax server does not speak this protocol version";
    return kFailed;
  }
  writeLine(kVersionOk);
  writeLine(Login);
  writeLine(platform::paths::extractFileName(FaxFile));
  writeLine(faxNumber);

  std::uint8_t result = kFailed;
  const std::optional<std::string> answered = readAnswer();
  if (!answered) {
    return kFailed;
  }
  const std::string& reply = *answered;
  Report(reply, 0);
  if (reply != kOk) {
    Report(reply, 0);
  } else {
    Report("Sending", 0);
    // Errors thrown by sendFile are not caught here; they leave converse with the connection
    // closed by the guard in SendFax.
    sendFile(header, FaxFile);
    std::string answer;
    try {
      answer = readLine();
    } catch (const ETcpError& error) {
      lastError_ = error.what();
      return kFailed;
    }
    // "Fax Out Start" means the server took the fax. With ShowStatus its status is followed to the
    // end; otherwise "Hide Status" is sent and the fax counts as handed over.
    if (answer == kFaxOutStart) {
      std::string last = answer;
      bool silent = false;
      if (ShowStatus) {
        if (auto end = watchStatus()) {
          last = std::move(*end);
          if (last == kFaxOutEnd) {
            deleteUnlessNever(FaxFile);
          }
        } else {
          silent = true;
        }
      } else {
        writeLine(kHideStatus);
      }
      // silent means watchStatus gave up, and cut_ tells the overall deadline apart from a quiet
      // server.
      if (silent && cut_) {
        lastError_ = "no outcome from the fax server within " + std::to_string(maxDuration) + " ms";
        result = kFailed;
      } else if (silent) {
        lastError_ = "the fax server sent no status for " + std::to_string(silenceLimit) + " ms";
        result = kFailed;
      } else if (last == kFaxOutEnd) {
        Report("File Fax out", 100);
        result = kRemoteOut;
      } else if (!ShowStatus) {
        Report("File Send to Remote", 0);
        deleteUnlessNever(FaxFile);
        result = kToRemote;
      } else {
        Report("CancelFax", 0);
        result = keepOrCancel(FaxFile);
      }
    } else if (answer == kAcceptOk) {
      Report("File Send to Remote", 0);
      deleteUnlessNever(FaxFile);
      result = kRemoteOut;
    } else if (answer == kInBusy) {
      result = keepOrCancel(FaxFile);
    } else {
      Report(answer, 0);
      result = kFailed;
    }
  }
  // The DFAlways delete runs for every outcome that reaches this point, failures included; the
  // early returns above skip it.
  client_.Disconnect();
  if (DeleteFax == DFAlways) {
    deleteFaxFile(FaxFile);
  }
  return result;
}

// Streams the fax as a four-byte big-endian total length, then the encoded header, then exactly
// fileSize bytes of the file opened.
void TFaxMan::sendFile(const TRefHeader& header, const std::string& FaxFile) {
  // Never through a link: a fax file swapped for one would send what it points at.
  const int fd = ::open(FaxFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    throw EFaxFileError(platform::errnoText("cannot open " + FaxFile));
  }
  FileCloser closer(fd);
  // Others may read the file meanwhile; a writer that takes its lock has to wait.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    throw EFaxFileError(FaxFile + " is being written by another program");
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    throw EFaxFileError(platform::errnoText("cannot read " + FaxFile));
  }
  if (!S_ISREG(info.st_mode)) {
    throw EFaxFileError(FaxFile + " is not a regular file");
  }
  // A file reachable under more than one name is refused as well.
  if (platform::files::hasSeveralNames(info)) {
    throw EFaxFileError(FaxFile + " " + std::string(platform::files::kSeveralNamesText));
  }
  // The length announced is the length of the file actually opened, and it must fit the
  // four bytes that announce it.
  const auto fileSize = static_cast<std::uint64_t>(info.st_size);
  // A 300-byte header with a 4294967000-byte file totals 4294967300, above UINT32_MAX
  // (4294967295), and is refused.
  const std::uint64_t total = header.Buffer.size() + fileSize;
  if (total > UINT32_MAX) {
    throw EFaxFileError(FaxFile + " is too large to send (" + std::to_string(fileSize) + " bytes)");
  }
  client_.WriteInt32BigEndian(static_cast<std::uint32_t>(total), lineTimeout());
  client_.WriteBytes(header.Buffer.data(), header.Buffer.size(), lineTimeout());
  try {
    client_.WriteFile(fd, fileSize, lineTimeout());
  } catch (const EFileReadError& error) {
    // A read failure of the file is rethrown as EFaxFileError naming the file.
    throw EFaxFileError(FaxFile + ": " + error.what());
  }
}

// Sends one Status request per answer and returns the end line (kFaxOutEnd or kFaxOutFail). It
// returns nullopt when the server stays quiet for silenceLimit or the deadline passes. Each round
// first runs pending window events, so handlers may run between lines.
std::optional<std::string> TFaxMan::watchStatus() {
  writeLine(kStatus);
  const Millis limit(std::max(silenceLimit, 0));
  auto lastHeard = Clock::now();
  std::string previous;
  // A line the server sent by itself while the client paused; it answers no request.
  std::optional<std::string> unasked;
  auto windowStart = Clock::now();
  // Counts the request just sent. Requests are limited to maxStatusRequestsPerSecond within each
  // one-second window.
  int requestsInWindow = 1;
  for (;;) {
    wait_->processPending();
    const auto quiet = std::chrono::duration_cast<Millis>(Clock::now() - lastHeard);
    // A server that keeps answering without ever ending the fax is cut as well.
    if (quiet >= limit || pastDeadline()) {
      return std::nullopt;
    }
    std::optional<std::string> received = std::move(unasked);
    unasked.reset();
    if (!received) {
      // The read never waits past the silence limit: with a limit of 10000 ms and 7000 ms already
      // quiet, it waits at most 3000 ms.
      received = client_.ReadLn(std::min(lineTimeout(), limit - quiet), wait_);
    }
    if (pastDeadline()) {
      return std::nullopt;
    }
    if (received) {
      lastHeard = Clock::now();
    } else if (Clock::now() - lastHeard >= limit) {
      return std::nullopt;
    }
    // A time-out still within the silence limit goes on as an empty line, which parses as 0; it is
    // reported as progress 0 and asked again.
    const std::string line = received.value_or(std::string());
    if (line == kFaxOutEnd) {
      return line;
    }
    if (isFailLine(line)) {
      failCause_ = failCauseOf(line);
      return std::string(kFaxOutFail);
    }
    const int value = ParseStatusNumber(line);
    if (received) {
      noteCallFacts(value, line);
    }
    // 0 to 100 is a percentage. Any other value goes through StatusText, which gives empty text
    // for an unknown code.
    if (value >= 0 && value <= 100) {
      Report("Remote fax " + line + "%", value);
    } else {
      Report(StatusText(value), value);
    }
    Millis pause(0);
    // A status repeated unchanged slows the polling by repeatedStatusPause ms.
    if (received && line == previous && repeatedStatusPause > 0) {
      pause = Millis(repeatedStatusPause);
    }
    const auto now = Clock::now();
    if (now - windowStart >= Millis(1000)) {
      windowStart = now;
      requestsInWindow = 0;
    } else if (maxStatusRequestsPerSecond > 0 && requestsInWindow >= maxStatusRequestsPerSecond) {
      pause = std::max(pause, std::chrono::duration_cast<Millis>(windowStart + Millis(1000) - now));
    }
    if (pause > Millis(0)) {
      // The socket is still read during a pause. A line the server sends by itself is handled next
      // round without a new request, and previous is cleared so it is not counted as a repeat.
      unasked = client_.ReadLn(std::min(lineTimeout(), pause), wait_);
      if (unasked) {
        previous.clear();
        continue;
      }
      if (Clock::now() - windowStart >= Millis(1000)) {
        windowStart = Clock::now();
        requestsInWindow = 0;
      }
    }
    previous = line;
    writeLine(kStatus);
    ++requestsInWindow;
  }
}

// lastFactLine_ is updated on every call, so only an identical consecutive 4807 line is skipped.
// "4807", "4807" counts 1 page, while "4807", "4804 9600", "4807" counts 2.
void TFaxMan::noteCallFacts(int code, std::string_view line) {
  // A repeated line (the server repeats its last status while a call is quiet) counts once.
  if (code == kPageAccepted && line != lastFactLine_) {
    ++pagesConfirmed_;
  } else if (code == kCalledStationId) {
    // The ID is kept only when non-empty after cleaning, at most 20 characters; an empty one
    // leaves the earlier ID.
    if (std::string id = ticketText(afterCode(line), kMaxRemoteId); !id.empty()) {
      remoteId_ = std::move(id);
    }
  } else if (code == kPageSent) {
    // The number after 4804 becomes the rate only when positive: "4804 14400" sets 14400.
    if (const int rate = ParseStatusNumber(afterCode(line)); rate > 0) {
      bitRate_ = rate;
    }
  }
  lastFactLine_ = line;
}

// Without a handler the default is to save. Cancelling answers OK and yields kCancelled. Saving
// sends Save and succeeds only on "Accept OK", deleting the local file unless DeleteFax is
// DFNever.
std::uint8_t TFaxMan::keepOrCancel(const std::string& FaxFile) {
  TRFaxEResponse response = RRSave;
  if (OnRemoteFaxException) {
    OnRemoteFaxException(*this, response);
  }
  if (response == RRCancel) {
    writeLine(kOk);
    return kCancelled;
  }
  writeLine(kSave);
  if (readLine() == kAcceptOk) {
    deleteUnlessNever(FaxFile);
    return kToRemote;
  }
  return kFailed;
}
