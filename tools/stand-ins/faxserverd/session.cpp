#include "tools/stand-ins/faxserverd/session.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <variant>

#include "platform/write_all.h"

namespace {

using Millis = std::chrono::milliseconds;

constexpr Millis kIdle{30000};
// How long a stalling script waits for the client to give up.
constexpr Millis kStallLimit{60000};
// A silent server outwaits any client time-out; only a client that never leaves meets this.
constexpr Millis kSilenceLimit{600000};
// A chatting client is answered as fast as it asks; only its first answers go to the
// transcript, so a long chat does not fill the disk.
constexpr std::uint64_t kChatterShown = 10;
constexpr std::uint32_t kMaxTransfer = 1024u * 1024 * 1024;
constexpr int kMaxCommands = 100000;
constexpr std::size_t kSpliceBlock = 1024 * 1024;
// A status answer comes well within the client's time-out; a quiet call repeats its last
// line.
constexpr Millis kAnswerWait{3000};

// The session ends here; what happened is in the transcript already.
struct SessionEnd {};

// The transfer's bytes as a source for the reference header; it ends where the transfer
// does, so the header cannot take bytes of what follows.
faxserverd::ByteSource transferSource(Connection& client, std::uint64_t& left) {
  return [&client, &left](char* buffer, std::size_t count) {
    const std::size_t got = client.readBytes(
        buffer, static_cast<std::size_t>(std::min<std::uint64_t>(count, left)), kIdle);
    left -= got;
    return got;
  };
}

// "Fax Out Fail", with the line's cause after a colon when there is one: printable ASCII on
// one line, however a line program worded it.
std::string failLine(const std::string& cause) {
  constexpr std::size_t kMaxCause = 200;
  std::string printable;
  for (const char c : cause) {
    if (printable.size() == kMaxCause) {
      break;
    }
    printable += c >= 0x20 && c < 0x7F ? c : ' ';
  }
  return printable.empty() ? "Fax Out Fail" : "Fax Out Fail: " + printable;
}

}  // namespace

Session::Session(int fd, int number, const Script& script, ServerContext& context)
    : client_(fd), number_(number), script_(script), context_(context) {}

void Session::run() {
  note("connected, script " + std::string(script_.name));
  try {
    dialogue();
  } catch (const SessionEnd&) {
  } catch (const std::exception& error) {
    note(error.what());
  }
  discard();
  client_.close();
  note("closed");
}

void Session::say(std::string_view line) {
  context_.transcript.write(number_, "S:", line);
  client_.writeLine(line, kIdle);
}

std::string Session::hear() {
  std::optional<std::string> line = client_.readLine(kIdle);
  if (!line) {
    note("the client said nothing for " + std::to_string(kIdle.count()) + " ms");
    throw SessionEnd{};
  }
  context_.transcript.write(number_, "C:", *line);
  return std::move(*line);
}

void Session::note(std::string_view text) {
  context_.transcript.write(number_, "--", text);
}

void Session::commit(std::string_view outcome) {
  if (!script_.store) {
    note("not stored, as scripted (" + std::string(outcome) + ")");
    return;
  }
  record_.outcome = std::string(outcome);
  std::string name;
  const platform::Status status = context_.outbox.commit(incoming_, record_, name);
  incoming_.clear();
  note(status ? "stored " + name + " (" + record_.outcome + ")"
              : "cannot store the fax: " + status.message());
}

void Session::discard() {
  if (!incoming_.empty()) {
    context_.outbox.discard(incoming_);
    incoming_.clear();
    note("fax discarded");
  }
}

void Session::awaitClose(Millis limit) {
  char block[4096];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!client_.peerClosed() && std::chrono::steady_clock::now() < deadline) {
    const std::size_t n = client_.readBytes(block, sizeof block, Millis(1000));
    if (n > 0) {
      note("the client sent " + std::to_string(n) + " more bytes");
    }
  }
}

void Session::dialogue() {
  if (script_.silentFromStart) {
    note("falling silent as scripted");
    awaitClose(kSilenceLimit);
    return;
  }
  if (hear() != "FAX") {
    note("not a fax client");
    return;
  }
  const std::string protocol = hear();
  if (script_.closeAfterOpening) {
    note("hanging up as scripted");
    return;
  }
  say("faxserverd fax server");
  say("protocol Qindel 1.0");
  if (protocol != "Qindel 1.0" || script_.refuseVersion) {
    say("Version Refused");
    awaitClose(kStallLimit);
    return;
  }
  say("Version OK");
  if (hear() != "Version OK") {
    note("the client did not confirm the version");
    return;
  }
  const std::string login = hear();
  record_.loginId = login.substr(0, login.find(':'));
  record_.fileName = hear();
  record_.faxNumber = hear();
  if (script_.silentAfterLogin) {
    note("falling silent as scripted");
    awaitClose(kSilenceLimit);
    return;
  }
  if (script_.longLoginReply > 0) {
    say(std::string(script_.longLoginReply, 'X'));
    awaitClose(kStallLimit);
    return;
  }
  const bool loginOk =
      !script_.refuseLogin && (context_.accounts.empty() || context_.accounts.count(login) > 0);
  if (!loginOk) {
    say("Login Refused");
    awaitClose(kStallLimit);
    return;
  }
  if (record_.fileName.empty() || record_.fileName.find('/') != std::string::npos) {
    say("File Refused");
    awaitClose(kStallLimit);
    return;
  }
  if (record_.faxNumber.empty()) {
    say("Number Refused");
    awaitClose(kStallLimit);
    return;
  }
  say("OK");
  if (!receiveFax()) {
    return;
  }
  switch (script_.after) {
    case AfterTransfer::Watch:
      say("Fax Out Start");
      if (context_.line != nullptr) {
        watchCall();
      } else {
        watchStatus();
      }
      break;
    case AfterTransfer::AcceptAtOnce:
      commit("accepted");
      say("Accept OK");
      break;
    case AfterTransfer::Busy:
      say("In Busy");
      keepOrCancel();
      break;
    case AfterTransfer::OddAnswer:
      say("Out Of Paper");
      break;
    case AfterTransfer::Stall:
      stall();
      return;
    case AfterTransfer::Flood:
      flood();
      return;
    case AfterTransfer::Chatter:
      say("Fax Out Start");
      chatter();
      break;
  }
  awaitClose(kStallLimit);
}

std::uint64_t Session::receiveInto(int fd, std::uint64_t count, bool& written) {
  std::uint64_t received = 0;
  // What the line reader holds already comes first.
  std::string block(std::min<std::uint64_t>(client_.buffered(), count), '\0');
  received = client_.readBytes(block.data(), block.size(), kIdle);
  written = fd < 0 || platform::writeAll(fd, block.data(), static_cast<std::size_t>(received)) == 0;
  // The rest moves from the socket to the file through a pipe, without passing through
  // this process: the server should not be what limits a transfer.
  int pipeFds[2];
  bool unsupported = fd < 0 || ::pipe2(pipeFds, O_CLOEXEC) != 0;
  if (!unsupported) {
    ::fcntl(pipeFds[1], F_SETPIPE_SZ, static_cast<int>(kSpliceBlock));
    while (received < count && written) {
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kSpliceBlock, count - received));
      const ssize_t n = ::splice(client_.handle(), nullptr, pipeFds[1], nullptr, want,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) {
        break;
      }
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        if (errno == EAGAIN) {
          pollfd entry{client_.handle(), POLLIN, 0};
          if (::poll(&entry, 1, static_cast<int>(kIdle.count())) > 0) {
            continue;
          }
          break;
        }
        unsupported = errno == EINVAL || errno == ENOSYS;
        break;
      }
      auto inPipe = static_cast<std::size_t>(n);
      while (inPipe > 0 && written) {
        const ssize_t m = ::splice(pipeFds[0], nullptr, fd, nullptr, inPipe, SPLICE_F_MOVE);
        if (m < 0 && errno == EINTR) {
          continue;
        }
        written = m > 0;
        inPipe -= written ? static_cast<std::size_t>(m) : 0;
      }
      received += static_cast<std::uint64_t>(n);
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
  }
  if (unsupported) {
    // Where splicing is not possible, plain reads and writes do.
    block.assign(1024 * 1024, '\0');
    while (received < count && written) {
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), count - received));
      const std::size_t got = client_.readBytes(block.data(), want, kIdle);
      if (got == 0) {
        break;
      }
      written = fd < 0 || platform::writeAll(fd, block.data(), got) == 0;
      received += got;
    }
  }
  return received;
}

bool Session::receiveFax() {
  unsigned char head[4];
  if (client_.readBytes(head, sizeof head, kIdle) < sizeof head) {
    note("the transfer ended before its length");
    return false;
  }
  const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                               (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  record_.transferLength = length;
  if (length > kMaxTransfer) {
    say("Transfer Refused");
    note("transfer of " + std::to_string(length) + " bytes is too large");
    return false;
  }
  std::uint64_t left = length;
  auto read = faxserverd::readReferenceHeader(transferSource(client_, left));
  if (const auto* failure = std::get_if<faxserverd::ReferenceReadFailure>(&read)) {
    note("no reference header (" + std::to_string(static_cast<int>(*failure)) + ")");
    say("Header Refused");
    return false;
  }
  record_.header = std::move(std::get<faxserverd::ReferenceHeader>(read));
  // A fax that is not to be stored still arrives in full, so the client does the same
  // work either way; its bytes are read and dropped (fd -1).
  const int fd = script_.store ? context_.outbox.createIncoming(incoming_) : -1;
  if (script_.store && fd < 0) {
    note("cannot create a file in the outbox");
    say("Server Error");
    return false;
  }
  const std::uint64_t fileLength = left;
  // Reserving the space at once spares the file system growing the file block by block;
  // where it cannot, the file grows as it is written.
  if (script_.store) {
    (void)::fallocate(fd, 0, 0, static_cast<off_t>(fileLength));
  }
  const std::uint64_t wanted = script_.closeMidTransfer ? fileLength / 2 : fileLength;
  bool written = true;
  const std::uint64_t received = receiveInto(fd, wanted, written);
  left -= received;
  if (fd >= 0) {
    ::close(fd);
  }
  context_.transcript.write(number_, "C:",
                            "<transfer " + std::to_string(length) + " bytes: header " +
                                std::to_string(record_.header.recordLength) + ", file " +
                                std::to_string(received) + ">");
  if (script_.closeMidTransfer) {
    note("hanging up as scripted");
    return false;
  }
  if (!written) {
    note("cannot write the fax to the outbox");
    return false;
  }
  if (left > 0) {
    note("the transfer ended " + std::to_string(left) + " bytes early");
    return false;
  }
  return true;
}

void Session::watchStatus() {
  std::size_t next = 0;
  for (int command = 0; command < kMaxCommands; ++command) {
    const std::string line = hear();
    if (line == "Hide Status") {
      commit("taken");
      return;
    }
    if (line != "Status") {
      note("unexpected command");
      return;
    }
    if (script_.closeOnStatus) {
      note("hanging up as scripted");
      throw SessionEnd{};
    }
    if (next < script_.statusLines.size() ||
        (script_.repeatLastStatus && !script_.statusLines.empty())) {
      if (script_.statusDelayMs > 0) {
        std::this_thread::sleep_for(Millis(script_.statusDelayMs));
      }
      const std::size_t index = std::min(next++, script_.statusLines.size() - 1);
      say(script_.statusLines[index]);
      continue;
    }
    if (script_.stallAfterStatus) {
      stall();
      throw SessionEnd{};
    }
    if (script_.finalLine == "Fax Out End") {
      commit("sent");
      say(script_.finalLine);
    } else {
      say(script_.finalLine);
      keepOrCancel();
    }
    return;
  }
  note("too many commands");
}

void Session::watchCall() {
  note("calling " + record_.faxNumber);
  Call call(*context_.line, context_.slots,
            LineJob{incoming_, record_.faxNumber, context_.outbox.directory()});
  bool settled = false;
  try {
    settled = followCall(call);
  } catch (...) {
    settleUnwatched(call);
    throw;
  }
  if (!settled) {
    settleUnwatched(call);
  }
}

void Session::awaitCallEnd(Call& call) {
  std::string ignored;
  while (call.progress().next(kAnswerWait, ignored) != CallProgress::Next::Ended) {
  }
}

bool Session::callEnded(Call& call) {
  const CallOutcome& outcome = call.progress().outcome();
  record_.line = outcome.recordJson;
  note("the call ended: " + outcome.text);
  return outcome.sent;
}

void Session::settleUnwatched(Call& call) {
  // Nobody follows the call any more. One still waiting for a line is not made; one under
  // way ends by itself, and what the line did is kept on record.
  call.abandon();
  awaitCallEnd(call);
  if (call.progress().outcome().dialled && !incoming_.empty()) {
    const bool sent = callEnded(call);
    note("the client did not wait for the outcome");
    commit(sent ? "sent" : "failed");
  }
}

CallProgress::Next Session::nextStatus(Call& call, std::string& status) {
  // While the call is quiet the client waits for the answer; one that hangs up meanwhile
  // is noticed at once, so a fax still waiting for a line is not dialled for nobody.
  constexpr Millis kLook{100};
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  for (;;) {
    const CallProgress::Next next = call.progress().next(kLook, status);
    if (next != CallProgress::Next::Quiet || std::chrono::steady_clock::now() >= deadline) {
      return next;
    }
    if (client_.hungUp()) {
      note("the client hung up");
      throw SessionEnd{};
    }
  }
}

bool Session::followCall(Call& call) {
  std::string last = "4801";
  for (int command = 0; command < kMaxCommands; ++command) {
    const std::string line = hear();
    if (line == "Hide Status") {
      awaitCallEnd(call);
      commit(callEnded(call) ? "sent" : "failed");
      return true;
    }
    if (line != "Status") {
      note("unexpected command");
      return false;
    }
    std::string status;
    switch (nextStatus(call, status)) {
      case CallProgress::Next::Line:
        last = status;
        say(status);
        break;
      case CallProgress::Next::Quiet:
        say(last);
        break;
      case CallProgress::Next::Ended:
        if (callEnded(call)) {
          commit("sent");
          say("Fax Out End");
        } else {
          say(failLine(call.progress().outcome().cause));
          keepOrCancel();
        }
        return true;
    }
  }
  note("too many commands");
  return false;
}

void Session::keepOrCancel() {
  const std::string answer = hear();
  if (answer == "OK" && !record_.line.empty()) {
    // What the line did stays on record, with why the call failed.
    note("fax cancelled");
    commit("failed");
  } else if (answer == "OK") {
    note("fax cancelled");
    discard();
  } else if (answer == "Save") {
    if (script_.keepOnSave) {
      commit("kept");
      say("Accept OK");
    } else {
      say("Keep Refused");
    }
  } else {
    note("unexpected answer");
  }
}

void Session::chatter() {
  // The status lines in turn, again and again: one line, or lines that keep changing.
  const auto& answers = script_.statusLines;
  std::uint64_t answered = 0;
  try {
    for (;;) {
      const std::optional<std::string> line = client_.readLine(kIdle);
      if (!line || *line != "Status") {
        if (line) {
          context_.transcript.write(number_, "C:", *line);
        }
        break;
      }
      const std::string answer(answers[answered % answers.size()]);
      if (answered < kChatterShown) {
        context_.transcript.write(number_, "C:", *line);
        context_.transcript.write(number_, "S:", answer);
      }
      client_.writeLine(answer, kIdle);
      ++answered;
    }
  } catch (const ConnectionError&) {
    // The client cut the fax, as it should.
  }
  note("answered \"Status\" " + std::to_string(answered) + " times");
}

void Session::stall() {
  note("falling silent as scripted");
  awaitClose(kStallLimit);
}

void Session::flood() {
  note("flooding as scripted");
  const std::string block(16 * 1024, 'X');
  std::uint64_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + kStallLimit;
  try {
    while (std::chrono::steady_clock::now() < deadline) {
      client_.writeBytes(block.data(), block.size(), Millis(2000));
      sent += block.size();
    }
  } catch (const ConnectionError&) {
    // The client gave up, as it should.
  }
  note("flood ended after " + std::to_string(sent) + " bytes");
}
