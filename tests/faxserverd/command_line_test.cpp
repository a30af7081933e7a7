// faxserverd --line command:PROGRAM and --lines N, with scripted programs on the line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "corvide/faxclient/FaxMan.h"
#include "tests/faxclient/fax_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using faxtest::serverLinesAfterStart;

using faxtest::FaxServer;
using testsupport::readText;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeText;

// GATEWAY_BIN_DIR comes from the build, so the tool is the one built alongside the server.
std::string apftool() {
  return std::string(GATEWAY_BIN_DIR) + "/apftool";
}

// Transcript notes start with "-- "; this is a prefix test on the text that follows.
bool noted(const std::vector<std::string>& transcript, const std::string& text) {
  return std::any_of(transcript.begin(), transcript.end(),
                     [&](const std::string& line) { return line.rfind("-- " + text, 0) == 0; });
}

// The tests expect 2 for a sent fax, 3 for a failed one and 0 when maxDurationMs runs out first; 0
// is the default and sets no limit.
std::uint8_t sendFax(int port, const std::string& apf, const std::string& number,
                     int maxDurationMs = 0) {
  TFaxSendRec job{};
  SetField(job.FaxNumber, number);
  TFaxMan fm;
  fm.port = port;
  fm.maxDuration = maxDurationMs;
  // Every remote fax exception is answered with cancel, so a failure ends the job instead of
  // waiting for a decision.
  fm.OnRemoteFaxException = [](TFaxMan&, TRFaxEResponse& response) { response = RRCancel; };
  return fm.SendFax(job, apf, "127.0.0.1", "a:b", true);
}

class CommandLine : public ::testing::Test {
 protected:
  CommandLine() {
    // Two fine pages, one of them wide.
    std::ofstream pbm(dir_.file("doc.pbm"), std::ios::binary);
    // Two P4 pages of 64 rows each; a row is width / 8 bytes, so the 1728-wide page takes 216 × 64
    // = 13824 bytes.
    for (const int width : {1728, 2048}) {
      pbm << "P4\n" << width << " 64\n";
      for (int i = 0; i < width / 8 * 64; ++i) {
        // A fixed pattern, so every run sends the same pages and the pages that come back can be
        // compared byte for byte.
        pbm.put(static_cast<char>((i * 37) % 251));
      }
    }
    pbm.close();
    std::string output;
    EXPECT_EQ(runProgram(apftool(), {"frompbm", "--fine", dir_.file("doc.pbm"), apf_}, {}, &output),
              0)
        << output;
  }

  // A shell script on the line; $DIR is the test's folder.
  std::string program(const std::string& name, const std::string& body) {
    const std::string path = dir_.file(name);
    // DIR is set inside single quotes, so the test folder's path must not contain a quote; mode
    // 0755 lets the server run the script directly.
    writeText(path, "#!/bin/sh\nDIR='" + dir_.path() + "'\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  TempDir dir_;
  // Declared after dir_, so dir_ already exists when this initializer calls dir_.file.
  std::string apf_ = dir_.file("doc.apf");
};

TEST_F(CommandLine, StatusLinesProgressAndSuccessComeFromTheProgram) {
  // Only whole numbers of 0-100 and 4801-4843 are status lines; the fax is its first
  // argument, the number its second, untouched by any shell.
  const std::string line = program("line.sh",
                                   "cp \"$1\" \"$DIR/got.tif\"\n"
                                   "printf '%s\\n' \"$2\" > \"$DIR/number\"\n"
                                   "printf '5\\nDialing\\n4802\\n 50 \\r\\n101\\n4850\\n4800\\n'\n"
                                   "printf '4804\\n-1\\n4807\\n100\\n'\n"
                                   "echo 'all went well' >&2\n"
                                   "exit 0\n");
  FaxServer server("ok", {"--line", "command:" + line});
  // The number holds shell characters; the check that it is written back unchanged shows no shell
  // read it.
  EXPECT_EQ(sendFax(server.port(), apf_, "030 $(id);*"), 2);
  ASSERT_TRUE(server.waitClosed());
  // 4801 comes from the server before the program's own lines; " 50 \r" is trimmed to 50, while
  // "Dialing", 101, 4850, 4800 and -1 are dropped because they are not status lines; "Fax Out End"
  // follows the exit with status 0.
  EXPECT_EQ(
      serverLinesAfterStart(server.transcript(), true),
      (std::vector<std::string>{"4801", "5", "4802", "50", "4804", "4807", "100", "Fax Out End"}))
      << readText(server.transcriptFile());
  EXPECT_EQ(readText(dir_.file("number")), "030 $(id);*\n");

  // The program had the fax itself, as TIFF Class F.
  std::string output;
  // The copy the program received is turned back into PBM and compared with the sent fax, wide
  // page included.
  ASSERT_EQ(
      runProgram(apftool(), {"fromtiff", dir_.file("got.tif"), dir_.file("got.apf")}, {}, &output),
      0)
      << output;
  ASSERT_EQ(
      runProgram(apftool(), {"topbm", dir_.file("got.apf"), dir_.file("got.pbm")}, {}, &output), 0);
  ASSERT_EQ(runProgram(apftool(), {"topbm", apf_, dir_.file("sent.pbm")}, {}, &output), 0);
  EXPECT_TRUE(readText(dir_.file("got.pbm")) == readText(dir_.file("sent.pbm")));

  const std::string record = server.record();
  EXPECT_NE(record.find("\"outcome\":\"sent\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"line\":{\"line\":\"command\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"pages\":2"), std::string::npos) << record;
  EXPECT_NE(record.find("\"exitStatus\":0"), std::string::npos) << record;
  // The fax handed over is gone with the call.
  for (const auto& entry : std::filesystem::directory_iterator(server.outbox())) {
    EXPECT_EQ(entry.path().filename().string().rfind("fax-000001.", 0), 0u) << entry.path();
  }
}

TEST_F(CommandLine, AFailingProgramIsFaxOutFailWithItsLastErrorLine) {
  struct Case {
    std::string name;
    std::string body;
    std::string number;
    std::vector<std::string> lines;
    std::string reason;
  };
  // Cases in order: the last non-empty stderr line becomes the reason, with the trailing blank
  // line skipped; a program killed by signal 9; a number starting with a dash, refused before the
  // program starts.
  const Case cases[] = {
      {"exit status",
       "echo 4802\necho 'modem answers' >&2\necho 'NO CARRIER' >&2\necho >&2\nexit 3\n",
       "0301234",
       {"4801", "4802", "4806", "Fax Out Fail: NO CARRIER"},
       "NO CARRIER (exit status 3)"},
      {"killed",
       "echo 10\nkill -KILL $$\n",
       "0301234",
       {"4801", "10", "4806", "Fax Out Fail: the sending program failed (ended by signal 9)"},
       "ended by signal 9"},
      {"a number that looks like an option",
       "touch \"$DIR/started\"\nexit 0\n",
       "-rf",
       {"4801", "4806", "Fax Out Fail"},
       "cannot be handed to a program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites line.sh with its own body.
    FaxServer server("ok", {"--line", "command:" + program("line.sh", c.body)});
    // Corvide cancels a failed fax.
    EXPECT_EQ(sendFax(server.port(), apf_, c.number), 3);
    ASSERT_TRUE(server.waitClosed());
    EXPECT_EQ(serverLinesAfterStart(server.transcript(), true), c.lines)
        << readText(server.transcriptFile());
    EXPECT_TRUE(noted(server.transcript(), "the call ended: "))
        << readText(server.transcriptFile());
    const std::string record = server.record();
    EXPECT_NE(record.find("\"outcome\":\"failed\""), std::string::npos) << record;
    EXPECT_NE(record.find(c.reason), std::string::npos) << record;
  }
  // Only the third case's script would create "started", so its absence shows the program never
  // ran for "-rf".
  EXPECT_FALSE(std::filesystem::exists(dir_.file("started")));
}

TEST_F(CommandLine, AFaxWithAPageThatCannotBeReadIsRefusedBeforeDialling) {
  // The second page is cut short: no line gets a page with rows made up.
  const std::string bytes = readText(apf_);
  // Dropping the last 2000 bytes cuts the second page short.
  writeText(dir_.file("cut.apf"), bytes.substr(0, bytes.size() - 2000));
  FaxServer server("ok", {"--line", "command:" + program("line.sh", "touch \"$DIR/started\"\n")});
  EXPECT_EQ(sendFax(server.port(), dir_.file("cut.apf"), "0301234"), 3);
  ASSERT_TRUE(server.waitClosed());
  EXPECT_EQ(serverLinesAfterStart(server.transcript(), true),
            (std::vector<std::string>{"4801", "4806", "Fax Out Fail"}));
  const std::string record = server.record();
  EXPECT_NE(record.find("the fax cannot be sent: "), std::string::npos) << record;
  EXPECT_NE(record.find("page 2 cannot be read"), std::string::npos) << record;
  // The refusal comes before the line program starts.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("started")));
}

TEST_F(CommandLine, AProgramThatNeverEndsIsStoppedWithItsGroupAtTheCallLimit) {
  // It ignores SIGTERM and leaves a child of its own behind.
  const std::string line = program("line.sh",
                                   "trap '' TERM\n"
                                   "sleep 1000 &\n"
                                   "echo $! > \"$DIR/child\"\n"
                                   "echo 4802\n"
                                   "while :; do sleep 1; done\n");
  FaxServer server("ok", {"--line", "command:" + line, "--call-limit", "2"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sendFax(server.port(), apf_, "0301234"), 3);
  // Under 20 s: the server did not wait for the ignored SIGTERM.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_TRUE(server.waitClosed());
  EXPECT_EQ(
      serverLinesAfterStart(server.transcript(), true),
      (std::vector<std::string>{"4801", "4802", "4806", "Fax Out Fail: call-time limit reached"}));
  const std::string record = server.record();
  EXPECT_NE(record.find("stopped at the call-time limit of 2 s"), std::string::npos) << record;
  // Signal 9 in the record: the program was killed with SIGKILL after ignoring TERM.
  EXPECT_NE(record.find("\"signal\":9"), std::string::npos) << record;
  // The script wrote the PID of its background sleep to this file.
  const pid_t child = std::stoi(readText(dir_.file("child")));
  const bool gone = testsupport::waitUntil([&] {
    const std::string stat = readText("/proc/" + std::to_string(child) + "/stat");
    // The child counts as gone once kill(pid, 0) fails or /proc shows it in state Z: dead, though
    // not yet reaped.
    return ::kill(child, 0) != 0 || stat.find(") Z ") != std::string::npos;
  });
  EXPECT_TRUE(gone) << "the program's child " << child << " still runs";
}

TEST_F(CommandLine, ThreeLinesCarryThreeFaxesAtOnce) {
  // Each call waits until all three are on the line (for at most 15 s) and tells how many
  // it saw.
  const std::string line = program("line.sh",
                                   "touch \"$DIR/on.$$\"\n"
                                   "n=0\n"
                                   "while [ $(ls \"$DIR\" | grep -c '^on\\.') -lt 3 ] && "
                                   "[ $n -lt 300 ]; do sleep 0.05; n=$((n+1)); done\n"
                                   "ls \"$DIR\" | grep -c '^on\\.' > \"$DIR/saw.$$\"\n"
                                   "echo 100\n");
  FaxServer server("ok", {"--line", "command:" + line, "--lines", "3"});
  std::vector<std::uint8_t> results(3);
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(
        [&, i] { results[i] = sendFax(server.port(), apf_, "030" + std::to_string(i)); });
  }
  for (std::thread& client : clients) {
    client.join();
  }
  // All three faxes are sent.
  EXPECT_EQ(results, (std::vector<std::uint8_t>{2, 2, 2})) << readText(server.transcriptFile());
  int calls = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    if (entry.path().filename().string().rfind("saw.", 0) == 0) {
      ++calls;
      // Every call saw three marks, so the three calls were on their lines at the same time.
      EXPECT_EQ(readText(entry.path()), "3\n") << "three calls at once";
    }
  }
  EXPECT_EQ(calls, 3);
  // Three faxes, three records, each under a number of its own.
  std::vector<std::string> numbers;
  for (const char* name : {"fax-000001", "fax-000002", "fax-000003"}) {
    const std::string record = server.record(name);
    EXPECT_NE(record.find("\"outcome\":\"sent\""), std::string::npos) << record;
    const std::size_t at = record.find("\"number\":\"");
    ASSERT_NE(at, std::string::npos);
    // The offset 10 is the length of "number":" ; the number is 4 characters long.
    numbers.push_back(record.substr(at + 10, 4));
  }
  // The calls run in no fixed order, so the numbers are sorted before comparing.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::string>{"0300", "0301", "0302"}));
}

TEST_F(CommandLine, WithOneLineAFurtherFaxWaitsForTheLine) {
  // A call finding another on the line leaves a mark.
  const std::string line = program("line.sh",
                                   "mkdir \"$DIR/busy\" || touch \"$DIR/overlap\"\n"
                                   "sleep 1\n"
                                   "rmdir \"$DIR/busy\"\n"
                                   "echo 100\n");
  FaxServer server("ok", {"--line", "command:" + line});
  std::vector<std::uint8_t> results(2);
  std::thread first([&] { results[0] = sendFax(server.port(), apf_, "0301"); });
  // The second client starts only after the first call holds the line.
  ASSERT_TRUE(testsupport::waitUntil([&] { return std::filesystem::exists(dir_.file("busy")); }));
  std::thread second([&] { results[1] = sendFax(server.port(), apf_, "0302"); });
  first.join();
  second.join();
  EXPECT_EQ(results, (std::vector<std::uint8_t>{2, 2}));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("overlap")));
  // The second waited with 4801 until the line was free.
  ASSERT_TRUE(server.waitClosed(2));
  // The second connection's transcript shows only 4801 before 100: it waited without progress
  // until the line was free.
  const std::vector<std::string> lines = serverLinesAfterStart(server.transcript(2), true);
  EXPECT_EQ(lines, (std::vector<std::string>{"4801", "100", "Fax Out End"}))
      << readText(server.transcriptFile());
}

TEST_F(CommandLine, AFaxWhoseClientLeavesWhileItWaitsForTheLineIsNeverDialled) {
  const std::string line = program("line.sh",
                                   "touch \"$DIR/call.$2\"\n"
                                   "sleep 2\n"
                                   "echo 100\n");
  FaxServer server("ok", {"--line", "command:" + line});
  std::uint8_t first = 0;
  std::thread firstClient([&] { first = sendFax(server.port(), apf_, "0301"); });
  ASSERT_TRUE(
      testsupport::waitUntil([&] { return std::filesystem::exists(dir_.file("call.0301")); }));
  // This client gives up after a moment, while the line is still busy with the first fax.
  EXPECT_EQ(sendFax(server.port(), apf_, "0302", 500), 0);
  firstClient.join();
  EXPECT_EQ(first, 2);
  ASSERT_TRUE(server.waitClosed(2));
  // The abandoned fax never reached the line, its file is gone from the outbox, and the first
  // fax's file remains.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("call.0302")));
  EXPECT_TRUE(noted(server.transcript(2), "fax discarded")) << readText(server.transcriptFile());
  EXPECT_FALSE(std::filesystem::exists(server.outbox() + "fax-000002.apf"));
  EXPECT_TRUE(std::filesystem::exists(server.outbox() + "fax-000001.apf"));
}

}  // namespace
