// The fax server peer as a program: its command line, its outbox and its scripts.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "corvide/faxclient/FaxMan.h"
#include "tests/faxclient/fax_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using faxtest::FaxServer;
using faxtest::faxserverd;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeText;

// The output must begin with the usage line. Each script name must also appear after six spaces
// and be followed by a space, which a bare substring search would not prove, because names such as
// "ok" also occur inside other words.
TEST(FaxServerProgram, HelpNamesEveryScript) {
  std::string output;
  ASSERT_EQ(runProgram(faxserverd(), {"--help"}, {}, &output), 0);
  // rfind with start position 0 can only match at offset 0, so comparing its result with 0 tests
  // that the output starts with the prefix.
  EXPECT_EQ(output.rfind("usage: faxserverd", 0), 0u) << output;
  for (const char* script : {"ok", "accept", "fail", "busy", "bad-version", "refuse-login",
                             "long-line", "close-mid-transfer", "stall-status", "flood"}) {
    EXPECT_NE(output.find(std::string("      ") + script + " "), std::string::npos) << script;
  }
}

// Each malformed command line must end with exit status 2 and print exactly one line starting
// "faxserverd: ". The cases are an unknown option, an option without its value, no outbox, a port
// above 65535, a non-numeric port, an unknown name in the script list, a host name given to
// --listen, and an accounts file that does not exist.
TEST(FaxServerProgram, BadUsageIsOneLineAndStatusTwo) {
  TempDir dir;
  const std::string outbox = dir.path() + "outbox";
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--outbox"},
      {},
      {"--port", "70000", "--outbox", outbox},
      {"--port", "12x", "--outbox", outbox},
      {"--outbox", outbox, "--script", "ok,nope"},
      {"--outbox", outbox, "--listen", "localhost"},
      {"--outbox", outbox, "--accounts", dir.path() + "missing"},
  };
  for (const auto& arguments : cases) {
    std::string output;
    EXPECT_EQ(runProgram(faxserverd(), arguments, {}, &output), 2) << output;
    EXPECT_EQ(output.rfind("faxserverd: ", 0), 0u) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  }
}

// The outbox already holds number 7, so new files must continue from 8. The four sends use only
// numbers 8 and 9, because 10 must not exist.
TEST(FaxServerProgram, ScriptsArePlayedInTurnAndNumbersGoOn) {
  TempDir dir;
  const std::string outbox = dir.path() + "outbox/";
  std::filesystem::create_directories(outbox);
  writeText(outbox + "fax-000007.json", "{}\n");
  FaxServer server("refuse-login,accept", {"--outbox", outbox});
  writeText(dir.file("a.apf"), "fax bytes");
  TFaxSendRec job{};
  SetField(job.FaxNumber, "0123");
  TFaxMan fm;
  fm.port = server.port();
  // There are four sends and two scripts, and the results alternate, so the script list starts
  // over after its last entry.
  const std::uint8_t expected[] = {0, 2, 0, 2};
  for (const std::uint8_t result : expected) {
    EXPECT_EQ(fm.SendFax(job, dir.file("a.apf"), "127.0.0.1", "a:b", true), result);
  }
  // The outbox is checked only after waitClosed succeeds, so the file checks do not race the
  // server's writes.
  ASSERT_TRUE(server.waitClosed(4));
  EXPECT_TRUE(std::filesystem::exists(outbox + "fax-000008.apf"));
  EXPECT_TRUE(std::filesystem::exists(outbox + "fax-000009.json"));
  EXPECT_FALSE(std::filesystem::exists(outbox + "fax-000010.json"));
}

// Port 0 lets the system pick a free port. SIGTERM is sent only once the listening line is in the
// output, so it reaches a running server, and a clean stop must exit with status 0 within ten
// seconds.
TEST(FaxServerProgram, StopsOnTermination) {
  TempDir dir;
  testsupport::ChildProcess server(faxserverd(), {"--port", "0", "--outbox", dir.path() + "outbox"},
                                   {}, dir.file("output"));
  ASSERT_TRUE(testsupport::waitUntil([&] {
    return testsupport::readText(dir.file("output")).find("listening on 127.0.0.1:") !=
           std::string::npos;
  }));
  server.signal(SIGTERM);
  EXPECT_EQ(server.waitForExit(std::chrono::seconds(10)), 0);
}

}  // namespace
