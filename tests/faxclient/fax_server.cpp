/*
 * Runs the faxserverd test daemon as a child process and reads back what it leaves behind. The
 * constructor starts it on a port the daemon picks, with an outbox folder and a transcript file,
 * and waits until its output announces the port. Transcript lines carry a connection number:
 * transcript filters by it, and waitClosed polls it for the closing line. record reads an outbox
 * JSON file. serverLinesAfterStart reduces a transcript to the server's lines after the fax
 * starts.
 */
#include "tests/faxclient/fax_server.h"

#include <sstream>
#include <stdexcept>

#include "tests/support/wait.h"

namespace faxtest {

std::string faxserverd() {
  return std::string(GATEWAY_BIN_DIR) + "/faxserverd";
}

FaxServer::FaxServer(const std::string& script, const std::vector<std::string>& extraArguments) {
  std::vector<std::string> arguments{"--port",   "0",    "--outbox",     outbox(),
                                     "--script", script, "--transcript", transcriptFile()};
  arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  process_ = std::make_unique<testsupport::ChildProcess>(
      faxserverd(), arguments, std::map<std::string, std::string>{}, dir_.file("output"));
  const std::string marker = "listening on 127.0.0.1:";
  const bool started = testsupport::waitUntil([&] {
    const std::string output = testsupport::readText(dir_.file("output"));
    const std::size_t at = output.find(marker);
    // The port is parsed only once the line has ended, so the number is complete. stoi stops at
    // the first non-digit.
    if (at == std::string::npos || output.find('\n', at) == std::string::npos) {
      return false;
    }
    port_ = std::stoi(output.substr(at + marker.size()));
    return true;
  });
  if (!started) {
    throw std::runtime_error("faxserverd did not start: " +
                             testsupport::readText(dir_.file("output")));
  }
}

// A line belongs to a connection when it begins with the number and a space. For connection 1, "1
// -- closed" yields "-- closed", while "12 ..." does not match.
std::vector<std::string> FaxServer::transcript(int connection) const {
  std::istringstream in(testsupport::readText(transcriptFile()));
  const std::string prefix = std::to_string(connection) + " ";
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) {
      lines.push_back(line.substr(prefix.size()));
    }
  }
  return lines;
}

bool FaxServer::waitClosed(int connection) const {
  return testsupport::waitUntil([&] {
    const auto lines = transcript(connection);
    // The connection counts as closed only when its last transcript line is "-- closed". The
    // method returns whatever waitUntil reports.
    return !lines.empty() && lines.back() == "-- closed";
  });
}

std::string FaxServer::record(const std::string& name) const {
  std::string text = testsupport::readText(outbox() + name + ".json");
  // Only one trailing newline is removed.
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

std::vector<std::string> serverLinesAfterStart(const std::vector<std::string>& transcript,
                                               bool dropRepeats) {
  std::vector<std::string> lines;
  bool started = false;
  // Only "S: " lines after "S: Fax Out Start" are kept, without their prefix, and the start line
  // itself is not kept. With dropRepeats, consecutive equal lines collapse: "S: 250", "S: 250",
  // "S: 354" give "250", "354".
  for (const std::string& line : transcript) {
    if (line == "S: Fax Out Start") {
      started = true;
    } else if (started && line.rfind("S: ", 0) == 0 &&
               !(dropRepeats && !lines.empty() && lines.back() == line.substr(3))) {
      lines.push_back(line.substr(3));
    }
  }
  return lines;
}

}  // namespace faxtest
