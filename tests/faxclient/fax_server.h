#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace faxtest {

// A faxserverd process on a free loopback port with an outbox and a transcript of its own.
class FaxServer {
 public:
  explicit FaxServer(const std::string& script = "ok",
                     const std::vector<std::string>& extraArguments = {});

  int port() const { return port_; }
  std::string outbox() const { return dir_.path() + "outbox/"; }
  std::string transcriptFile() const { return dir_.file("transcript.log"); }
  // The transcript lines of one connection, without the connection number.
  std::vector<std::string> transcript(int connection = 1) const;
  // Waits until the server has closed that connection and written its last line.
  bool waitClosed(int connection = 1) const;
  // The one-line record of a stored fax ("fax-000001"), empty when there is none.
  std::string record(const std::string& name = "fax-000001") const;
  const testsupport::TempDir& dir() const { return dir_; }

 private:
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::ChildProcess> process_;
  int port_ = 0;
};

std::string faxserverd();

// The server's lines of a transcript from "Fax Out Start" on, without their "S: " tag; with
// dropRepeats a line the server repeats while its line is quiet (as often as the client asks)
// is kept once.
std::vector<std::string> serverLinesAfterStart(const std::vector<std::string>& transcript,
                                               bool dropRepeats = false);

}  // namespace faxtest
