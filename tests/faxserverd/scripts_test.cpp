// faxserverd's scripts that hold a client without ever ending the fax, played against the
// real fax client, which has to cut them.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "corvide/faxclient/FaxMan.h"
#include "tests/faxclient/fax_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using faxtest::FaxServer;
using testsupport::readText;
using testsupport::runProgram;
using testsupport::TempDir;

// Everything the server said on the first connection, in order.
std::vector<std::string> serverLines(const std::vector<std::string>& transcript) {
  std::vector<std::string> lines;
  for (const std::string& line : transcript) {
    if (line.rfind("S: ", 0) == 0) {
      lines.push_back(line.substr(3));
    }
  }
  return lines;
}

// How often the chatter answered, from its closing note; -1 without one.
long answeredStatus(const std::vector<std::string>& transcript) {
  const std::string prefix = "-- answered \"Status\" ";
  for (const std::string& line : transcript) {
    if (line.rfind(prefix, 0) == 0) {
      return std::stol(line.substr(prefix.size()));
    }
  }
  return -1;
}

TEST(HoldingScripts, TheClientCutsAServerThatNeverEndsTheFax) {
  TempDir dir;
  {
    std::ofstream pbm(dir.file("doc.pbm"), std::ios::binary);
    pbm << "P4\n1728 16\n" << std::string(1728 / 8 * 16, '\x0f');
  }
  const std::string apf = dir.file("doc.apf");
  std::string output;
  ASSERT_EQ(runProgram(std::string(GATEWAY_BIN_DIR) + "/apftool",
                       {"frompbm", dir.file("doc.pbm"), apf}, {}, &output),
            0)
      << output;

  const std::vector<std::string> banner{"faxserverd fax server", "protocol Qindel 1.0",
                                        "Version OK"};
  struct Case {
    std::string script;
    std::vector<std::string> said;  // dropping the chatter's repeats
    bool loginHeard;
  };
  const Case cases[] = {
      {"silent", {}, false},
      {"silent-after-login", banner, true},
      {"chatter",
       {"faxserverd fax server", "protocol Qindel 1.0", "Version OK", "OK", "Fax Out Start", "45"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    FaxServer server(c.script);
    TFaxSendRec job{};
    SetField(job.FaxNumber, "0301234");
    TFaxMan fm;
    fm.port = server.port();
    // Short line time-outs and a silence limit longer than the whole send: only the
    // send's own limit can end the chatter.
    fm.timeout = 1000;
    fm.silenceLimit = 60000;
    fm.maxDuration = 3000;
    fm.OnRemoteFaxException = [](TFaxMan&, TRFaxEResponse& response) { response = RRCancel; };
    std::uint8_t result = TFaxMan::kRemoteOut;
    try {
      result = fm.SendFax(job, apf, "127.0.0.1", "a:b", true);
    } catch (const std::exception&) {
      result = TFaxMan::kFailed;
    }
    EXPECT_EQ(result, TFaxMan::kFailed) << fm.LastError();
    ASSERT_TRUE(server.waitClosed()) << readText(server.transcriptFile());
    const std::vector<std::string> transcript = server.transcript();
    std::vector<std::string> said = serverLines(transcript);
    said.erase(std::unique(said.begin(), said.end()), said.end());
    EXPECT_EQ(said, c.said) << readText(server.transcriptFile());
    const bool loginHeard =
        std::find(transcript.begin(), transcript.end(), "C: a:b") != transcript.end();
    EXPECT_EQ(loginHeard, c.loginHeard) << readText(server.transcriptFile());
    if (c.script == "chatter") {
      // Answered each time it was asked until the client's own limit cut the fax.
      EXPECT_TRUE(fm.WasCut()) << fm.LastError();
      EXPECT_GE(answeredStatus(transcript), 2) << readText(server.transcriptFile());
      for (std::size_t i = 0; i < transcript.size(); ++i) {
        if (transcript[i] == "C: Status") {
          ASSERT_LT(i + 1, transcript.size());
          EXPECT_EQ(transcript[i + 1], "S: 45") << i;
        }
      }
    }
  }
}

}  // namespace
