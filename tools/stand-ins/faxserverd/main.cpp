// faxserverd: a fax server peer for the gateway's fax client, for tests and demos.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "common/version.h"
#include "tools/stand-ins/faxserverd/call_in_runner.h"
#include "tools/stand-ins/faxserverd/command_line.h"
#include "tools/stand-ins/faxserverd/loopback_line.h"
#include "tools/stand-ins/faxserverd/session.h"

namespace {

// Connections beyond this many running sessions are closed as soon as they are accepted.
constexpr int kMaxSessions = 32;
// Upper bound for --lines, so there are never more line slots than sessions.
constexpr int kMaxLines = kMaxSessions;

// Set from the signal handler and polled by the accept loop; atomic because the handler interrupts
// the main thread.
std::atomic<bool> stopRequested{false};
// Raised by the accept loop and lowered by each detached session thread when it ends, so shutdown
// can wait for the count to reach zero.
std::atomic<int> activeSessions{0};

// Only sets the flag; the accept loop's 250 ms poll timeout lets it notice within a quarter
// second.
void onStopSignal(int) {
  stopRequested = true;
}

void printUsage() {
  std::cout
      << "usage: faxserverd [--port N] --outbox DIR [--accounts FILE] [--script NAME[,NAME...]]\n"
         "                  [--transcript FILE] [--listen ADDRESS]\n"
         "                  [--line store|loopback|command:PROGRAM [LINE OPTIONS]] [--lines N]\n"
         "                  [--receive DIR [--call-in FILE.tif [--caller NUMBER]\n"
         "                  [--called NUMBER] [--station ID]]...]\n"
         "A fax server peer: speaks the server side of the fax dialogue on TCP, stores each\n"
         "received fax in DIR as fax-NNNNNN.apf with a one-line record fax-NNNNNN.json.\n"
         "  --port N         TCP port (108 by default; 0 picks a free one)\n"
         "  --listen ADDRESS address to listen on (127.0.0.1 by default)\n"
         "  --accounts FILE  accepted logins, one \"id:password\" a line ('#' starts a\n"
         "                   comment); without it every login is accepted\n"
         "  --script LIST    how to play each connection, in turn (\"ok\" by default):\n";
  // Pads each script name to a 20-column field so the summaries line up.
  for (const Script& script : allScripts()) {
    std::cout << "      " << script.name << std::string(20 - script.name.size(), ' ')
              << script.summary << "\n";
  }
  std::cout << "  --transcript FILE  append the dialogues to FILE (standard error by default)\n"
               "  --line store     the script plays the status lines (the default)\n"
               "  --line loopback  each fax is transmitted by a T.30 fax terminal over an\n"
               "                   in-memory audio line to a software fax machine that files it\n"
               "                   in the inbox as rx-NNNNNN.tif (TIFF Class F) with a one-line\n"
               "                   record rx-NNNNNN.json; the status lines follow the call,\n"
               "                   \"4841 ID\" with the far end's station ID and \"4804 RATE\"\n"
               "                   with the bit rate each page goes at\n"
               "  --line command:PROGRAM\n"
               "                   each fax is handed to PROGRAM (a modem or provider script,\n"
               "                   started without a shell) with two arguments: the fax as a\n"
               "                   TIFF Class F file and the number. Lines it prints that are\n"
               "                   0 to 100 or 4801 to 4843 become status lines; exit status 0\n"
               "                   is \"Fax Out End\", any other \"Fax Out Fail\" with its last\n"
               "                   line on standard error as the reason\n"
               "  --lines N        up to N faxes on the line at once (1 by default, at most "
            << kMaxLines
            << ");\n"
               "                   a further fax waits for a free line, reporting 4801\n"
               "  --inbox DIR      the software fax machine's folder (loopback needs it or\n"
               "                   --receive; without it the far end keeps nothing)\n"
               "  --receive DIR    the loopback line also answers: each fax that calls in is\n"
               "                   filed in DIR as fax-YYYYMMDDTHHMMSSZ-NNNNNN.tif (TIFF Class F)\n"
               "                   and then .json (caller, called, station, line, pages,\n"
               "                   bitRate, ecm, badRows, received, completionText, cpuSeconds),\n"
               "                   each renamed into place from a hidden temporary name, the\n"
               "                   record last; pages that arrived before a call failed are\n"
               "                   filed too, a call without a page files nothing\n"
               "  --call-in FILE.tif\n"
               "                   once listening, a software fax machine calls the line and\n"
               "                   sends FILE.tif (TIFF Class F, G3, fine or standard). Repeat\n"
               "                   it for more calls, placed one after another; the three\n"
               "                   options below belong to the --call-in before them. Needs\n"
               "                   --receive; one line per call on standard error says where\n"
               "                   its fax was filed\n"
               "  --caller NUMBER  the calling number, as the telephone network would tell it\n"
               "  --called NUMBER  the number dialled (the line's DID)\n"
               "  --station ID     the station ID the calling machine sends, up to 20 characters\n"
               "  --no-ecm         without error correction (on by default)\n"
               "  --call-limit S   end a call after S seconds of line time (900 by default);\n"
               "                   a command still running then is stopped with its group\n"
               "  --line-noise DBM0   white noise of that level on the line, both directions\n"
               "  --line-noise DBM0:MS@S[/EVERY]\n"
               "                   noise bursts of MS ms on the caller's direction, the first\n"
               "                   at S s of line time, repeated every EVERY s\n"
               "  --line-dropout MS@S silence on the caller's direction for MS ms from S s on\n"
               "  --realtime       pace the line at real time (default: as fast as it goes)\n"
               "  --line-remote answers|silent|busy\n"
               "                   the software fax machine answers (the default), never\n"
               "                   answers, or is busy; a silent machine that calls in says\n"
               "                   nothing after dialling\n"
               "The line options apply to calls in as well: the caller's direction is then the\n"
               "calling machine's.\n"
               "A failed call ends with \"Fax Out Fail: CAUSE\", the line's cause in a few\n"
               "words: no answer, busy, training failed at all speeds, training failed, too\n"
               "many ECM retries, too many page retries, the far end cannot receive this fax,\n"
               "the call dropped, call-time limit reached, the fax server hung up, line error:\n"
               "TEXT; a command line gives its program's last line.\n"
               "Prints \"faxserverd: listening on ADDRESS:PORT\" once it accepts connections.\n";
}

// Usage errors exit with 2, which keeps them apart from runtime failures, which exit with 1.
int usageError(const std::string& text) {
  std::cerr << "faxserverd: " << text << "\n";
  return 2;
}

// At most five digits keeps stoi within int range. For example "65536" passes the digit check but
// fails the range check, and "0" is accepted so the system picks a port.
bool parsePort(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos) {
    return false;
  }
  port = std::stoi(text);
  return port <= 65535;
}

// Each non-comment line is stored whole as "id:password". A trailing CR is dropped so files with
// CRLF line ends match, and blank lines are skipped. Returns false only when the file cannot be
// opened.
bool readAccounts(const std::string& path, std::set<std::string>& accounts) {
  std::ifstream in(path);
  if (!in) {
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (!line.empty() && line[0] != '#') {
      accounts.insert(line);
    }
  }
  return true;
}

// The character filter rejects exponents, '+', "inf" and "nan". strtod must consume the whole
// text, so "1.2.3" stops after "1.2" and fails, as does "5-".
bool parseNumber(const std::string& text, double& value) {
  if (text.empty() || text.find_first_not_of("0123456789.-") != text.npos) {
    return false;
  }
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(value);
}

// Returns -2 when the address cannot be parsed, -1 with errno set when socket setup fails, and
// otherwise the listening descriptor. shown gets the address and the port actually bound.
int listenOn(const std::string& address, int port, std::string& shown) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  // Any colon marks the address as IPv6.
  const bool v6 = address.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) {
      return -2;
    }
    size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) {
      return -2;
    }
    size = sizeof *a;
  }
  // ss_family was set through the family field of the chosen address type above, so the socket
  // matches the address.
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // getsockname reads back the bound address, which gives the real port when 0 was asked for.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
    // errno is saved across close so the caller's strerror reports the bind, listen or getsockname
    // failure.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  const int actual = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                              : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  // IPv6 addresses are bracketed so the port suffix stays unambiguous, as in [::1]:108.
  shown = (v6 ? "[" + address + "]" : address) + ":" + std::to_string(actual);
  return fd;
}

}  // namespace

int main(int argc, char* argv[]) {
  int port = 108;
  std::string outboxDir, accountsFile, scriptList = "ok", transcriptFile, address = "127.0.0.1";
  std::string lineKind = "store";
  LoopbackOptions loopback;
  CommandOptions command;
  std::vector<CallIn> callIns;
  int lines = 1;
  // Flags without a value are handled first. Every other option must appear in takesValue and
  // consume the next argument.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      printUsage();
      return 0;
    }
    if (arg == "--version") {
      std::cout << "faxserverd " << kGatewayVersion << "\n";
      return 0;
    }
    if (arg == "--no-ecm") {
      loopback.ecm = false;
      continue;
    }
    if (arg == "--realtime") {
      loopback.realtime = true;
      continue;
    }
    // The final else of the chain below is reached only by --listen. A new option therefore needs
    // both an entry here and its own branch before that else.
    const bool takesValue = arg == "--port" || arg == "--outbox" || arg == "--accounts" ||
                            arg == "--script" || arg == "--transcript" || arg == "--listen" ||
                            arg == "--line" || arg == "--inbox" || arg == "--call-limit" ||
                            arg == "--line-noise" || arg == "--line-dropout" || arg == "--lines" ||
                            arg == "--line-remote" || arg == "--receive" || arg == "--call-in" ||
                            arg == "--caller" || arg == "--called" || arg == "--station";
    if (!takesValue) {
      return usageError("unknown argument " + arg + " (see --help)");
    }
    if (i + 1 >= argc) {
      return usageError(arg + " needs a value");
    }
    const std::string value = argv[++i];
    if (arg == "--port") {
      if (!parsePort(value, port)) {
        return usageError("not a TCP port: " + value);
      }
    } else if (arg == "--outbox") {
      outboxDir = value;
    } else if (arg == "--accounts") {
      accountsFile = value;
    } else if (arg == "--script") {
      scriptList = value;
    } else if (arg == "--transcript") {
      transcriptFile = value;
    } else if (arg == "--line") {
      // The part after "command:" is the program; "command:" alone is rejected.
      if (value.rfind("command:", 0) == 0) {
        command.program = value.substr(8);
        if (command.program.empty()) {
          return usageError("--line command: needs a program");
        }
        lineKind = "command";
      } else if (value != "store" && value != "loopback") {
        return usageError("unknown line " + value + " (store, loopback or command:PROGRAM)");
      } else {
        lineKind = value;
      }
    } else if (arg == "--lines") {
      double number = 0;
      // Whole numbers only, for example "2.5" fails the floor test; the range is 1 to kMaxLines.
      if (!parseNumber(value, number) || number != std::floor(number) || number < 1 ||
          number > kMaxLines) {
        return usageError("not a number of lines from 1 to " + std::to_string(kMaxLines) + ": " +
                          value);
      }
      lines = static_cast<int>(number);
    } else if (arg == "--inbox") {
      loopback.inbox = value;
    } else if (arg == "--receive") {
      loopback.receive = value;
    } else if (arg == "--call-in") {
      // The tiff path is set now; --caller, --called and --station that follow fill in this last
      // entry.
      callIns.push_back({value, {}, {}, {}});
    } else if (arg == "--caller" || arg == "--called" || arg == "--station") {
      if (callIns.empty()) {
        return usageError(arg + " belongs to a call-in: give it after --call-in FILE.tif");
      }
      // T.30 carries at most 20 characters of station ID.
      if (arg == "--station" && value.size() > 20) {
        return usageError("--station is at most 20 characters: " + value);
      }
      CallIn& call = callIns.back();
      (arg == "--caller" ? call.caller : arg == "--called" ? call.called : call.station) = value;
    } else if (arg == "--call-limit") {
      // Zero and negative limits are rejected.
      if (!parseNumber(value, loopback.callLimitSeconds) || loopback.callLimitSeconds <= 0) {
        return usageError("not a number of seconds: " + value);
      }
    } else if (arg == "--line-noise") {
      // DBM0 for the whole call, or DBM0:MS@SECONDS[/EVERY] for bursts.
      const std::size_t colon = value.find(':');
      const std::size_t at = value.find('@');
      const std::size_t every = value.find('/');
      const bool burst = colon != std::string::npos;
      const std::string burstAt =
          burst && at != std::string::npos
              ? value.substr(at + 1,
                             every == std::string::npos ? std::string::npos : every - at - 1)
              : "";
      if (!parseNumber(value.substr(0, colon), loopback.noiseDbm0) || loopback.noiseDbm0 > 0 ||
          (burst && (at == std::string::npos || at < colon ||
                     !parseNumber(value.substr(colon + 1, at - colon - 1), loopback.burstMs) ||
                     !parseNumber(burstAt, loopback.burstAtSeconds) || loopback.burstMs <= 0 ||
                     loopback.burstAtSeconds < 0)) ||
          (burst && every != std::string::npos &&
           (!parseNumber(value.substr(every + 1), loopback.burstEverySeconds) ||
            loopback.burstEverySeconds * 1000 <= loopback.burstMs))) {
        return usageError("not a noise level in dBm0 (0 or below), nor DBM0:MS@SECONDS[/EVERY]: " +
                          value);
      }
      // Noise is switched on only after the whole value checked out; a failure returns before
      // this.
      loopback.noise = true;
    } else if (arg == "--line-remote") {
      if (value == "answers") {
        loopback.remote = LoopbackOptions::Remote::Answers;
      } else if (value == "silent") {
        loopback.remote = LoopbackOptions::Remote::Silent;
      } else if (value == "busy") {
        loopback.remote = LoopbackOptions::Remote::Busy;
      } else {
        return usageError("--line-remote is answers, silent or busy, not " + value);
      }
    } else if (arg == "--line-dropout") {
      // Example: "500@3" silences the caller's direction for 500 ms from 3 s of line time.
      const std::size_t at = value.find('@');
      if (at == std::string::npos || !parseNumber(value.substr(0, at), loopback.dropoutMs) ||
          !parseNumber(value.substr(at + 1), loopback.dropoutAtSeconds) ||
          loopback.dropoutMs <= 0 || loopback.dropoutAtSeconds < 0) {
        return usageError("not a dropout MS@SECONDS: " + value);
      }
    } else {
      address = value;
    }
  }
  // These checks run after every argument is read, so option order does not matter for them.
  if (outboxDir.empty()) {
    return usageError("--outbox DIR is required");
  }
  if (lineKind == "loopback" && loopback.inbox.empty() && loopback.receive.empty()) {
    return usageError("--line loopback needs --inbox DIR or --receive DIR");
  }
  if (lineKind != "loopback" && !loopback.receive.empty()) {
    return usageError("--receive needs --line loopback");
  }
  if (!callIns.empty() && loopback.receive.empty()) {
    return usageError("--call-in needs --receive DIR");
  }
  // Each call-in file must be readable before the server starts, so a bad path fails at once with
  // exit status 1.
  for (const CallIn& call : callIns) {
    if (::access(call.tiff.c_str(), R_OK) != 0) {
      std::cerr << "faxserverd: cannot read " << call.tiff << ": " << std::strerror(errno) << "\n";
      return 1;
    }
  }
  // Only a program given with a slash is checked here; a bare name is left to the command line to
  // run.
  if (lineKind == "command" && command.program.find('/') != std::string::npos &&
      ::access(command.program.c_str(), X_OK) != 0) {
    std::cerr << "faxserverd: cannot run " << command.program << ": " << std::strerror(errno)
              << "\n";
    return 1;
  }
  // Command lines share the loopback call-time limit.
  command.callLimitSeconds = loopback.callLimitSeconds;
  std::string unknown;
  const std::vector<const Script*> scripts = parseScriptList(scriptList, unknown);
  // An empty list means a name was not recognised; parseScriptList reports it in unknown.
  if (scripts.empty()) {
    return usageError("unknown script " + unknown + " (see --help)");
  }
  std::set<std::string> accounts;
  if (!accountsFile.empty() && !readAccounts(accountsFile, accounts)) {
    return usageError("cannot read " + accountsFile);
  }
  std::error_code error;
  // A creation error is ignored; is_directory decides whether the outbox can be used.
  std::filesystem::create_directories(outboxDir, error);
  if (!std::filesystem::is_directory(outboxDir)) {
    std::cerr << "faxserverd: cannot use " << outboxDir << " as the outbox\n";
    return 1;
  }
  Transcript transcript(transcriptFile);
  if (!transcript.ok()) {
    std::cerr << "faxserverd: cannot write " << transcriptFile << "\n";
    return 1;
  }
  std::string shown;
  const int listener = listenOn(address, port, shown);
  // -2 means the address did not parse, which is a usage error; other failures exit with 1 and
  // errno's text.
  if (listener == -2) {
    return usageError("not an IP address: " + address);
  }
  if (listener < 0) {
    std::cerr << "faxserverd: cannot listen on " << address << ":" << port << ": "
              << std::strerror(errno) << "\n";
    return 1;
  }

  // The handler only sets stopRequested; no flags are set, so the call blocked in poll returns
  // early.
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // Ignoring SIGPIPE makes a write to a closed client return an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  Outbox outbox(outboxDir);
  std::unique_ptr<FaxLine> line;
  LoopbackLine* loopbackLine = nullptr;
  // A raw pointer is kept for the call-in runner while line owns the object, so the pointer is
  // valid as long as line lives.
  if (lineKind == "loopback") {
    std::unique_ptr<LoopbackLine> made = makeLoopbackLine(loopback);
    loopbackLine = made.get();
    line = std::move(made);
    // Each folder given must be a directory once the line exists; an unset folder is skipped.
    for (const auto& [folder, role] : {std::pair{loopback.inbox, "the inbox"},
                                       std::pair{loopback.receive, "the receive folder"}}) {
      if (!folder.empty() && !std::filesystem::is_directory(folder)) {
        std::cerr << "faxserverd: cannot use " << folder << " as " << role << "\n";
        return 1;
      }
    }
  }
  if (lineKind == "command") {
    line = makeCommandLine(command);
  }
  // The slots are shared by client sessions and the call-in runner, limiting how many faxes use
  // the line at once.
  LineSlots slots(lines);
  ServerContext context{outbox, transcript, std::move(accounts), line.get(), slots};
  // std::endl flushes, so a process watching standard output sees this line as soon as connections
  // are accepted.
  std::cout << "faxserverd: listening on " << shown << std::endl;
  std::unique_ptr<CallInRunner> callInRunner;
  // Call-ins start only after the listening line is printed, using the same slots as client faxes.
  if (!callIns.empty()) {
    callInRunner = std::make_unique<CallInRunner>(
        *loopbackLine, slots, std::move(callIns),
        [](const std::string& text) { std::cerr << "faxserverd: " + text + "\n"; });
  }

  int connections = 0;
  while (!stopRequested) {
    pollfd entry{listener, POLLIN, 0};
    // The 250 ms timeout lets the loop check stopRequested even when no client connects; a
    // signal-interrupted poll also returns here.
    if (::poll(&entry, 1, 250) <= 0) {
      continue;
    }
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    // Over the session limit the new connection is closed without any dialogue.
    if (activeSessions >= kMaxSessions) {
      ::close(fd);
      continue;
    }
    // Scripts rotate per connection: with two scripts, connections alternate between them,
    // starting with the first.
    const Script& script = *scripts[static_cast<std::size_t>(connections) % scripts.size()];
    // Session numbers start at 1.
    const int number = ++connections;
    ++activeSessions;
    // The thread holds context by reference; it stays valid because main either waits for sessions
    // or leaves with _Exit.
    std::thread([fd, number, &script, &context] {
      try {
        Session(fd, number, script, context).run();
      } catch (const std::exception& e) {
        context.transcript.write(number, "--", e.what());
      }
      // Reached after an exception too, so the count always drops when a session thread ends.
      --activeSessions;
    }).detach();
  }
  ::close(listener);
  // No further call comes in. Calls under way end as failed, programs on the line with
  // them; a call-in's pages that arrived are filed before the server goes.
  if (callInRunner) {
    callInRunner->stop();
  }
  if (line) {
    line->hangUpAll();
  }
  callInRunner.reset();
  // Sessions have time-outs of their own; give the running ones a moment to finish.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(line ? 3 : 2);
  while (activeSessions > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // _Exit skips destructors, so objects that detached sessions still use are not destroyed beneath
  // them. Standard output is flushed first because _Exit does not flush it.
  if (activeSessions > 0) {
    std::cout.flush();
    std::_Exit(0);
  }
  return 0;
}
