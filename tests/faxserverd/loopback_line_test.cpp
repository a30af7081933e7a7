// faxserverd --line loopback: each fax goes through a T.30 call to a software fax machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "corvide/faxclient/FaxMan.h"
#include "tests/faxclient/fax_server.h"
#include "tests/faxserverd/line_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using faxtest::serverLinesAfterStart;

using faxlinetest::apftool;
using faxlinetest::makePage;
using faxlinetest::Page;
using faxlinetest::readTiff;
using faxlinetest::writePbm;
using faxtest::FaxServer;
using testsupport::readText;
using testsupport::runProgram;
using testsupport::TempDir;

// Overlapping matches are counted too, since the search resumes one past the last match's start:
// "aa" occurs twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

// What one SendFax call left behind: its result, each OnRemoteState report as state text and
// progress, and the call figures the client kept.
struct Sent {
  std::uint8_t result = 0;
  std::vector<std::pair<std::string, int>> reports;
  std::string remoteId;  // what the client kept of the call
  int bitRate = 0;
  int pagesConfirmed = 0;
};

// Sends the APF file to +49 40 2222222 through the test server's port. With cancelOnFailure, a
// line failure is answered with RRCancel; without it, no handler is set, and the call-limit test
// expects result 1 and outcome "kept" in that case.
Sent sendFax(const FaxServer& server, const std::string& apf, bool cancelOnFailure = true) {
  TFaxSendRec job{};
  SetField(job.FaxNumber, "+49 40 2222222");
  TFaxMan fm;
  fm.port = server.port();
  Sent sent;
  fm.OnRemoteState = [&](TFaxMan&, const std::string& state, int progress) {
    sent.reports.emplace_back(state, progress);
  };
  if (cancelOnFailure) {
    fm.OnRemoteFaxException = [](TFaxMan&, TRFaxEResponse& response) { response = RRCancel; };
  }
  // In these tests, 2 means the fax went, 3 means it failed and was cancelled, and 1 means it was
  // kept.
  sent.result = fm.SendFax(job, apf, "127.0.0.1", "a:b", true);
  // Read only after SendFax returns, once the call's status lines have been processed.
  sent.remoteId = fm.RemoteId();
  sent.bitRate = fm.BitRate();
  sent.pagesConfirmed = fm.PagesConfirmed();
  return sent;
}

class LoopbackLine : public ::testing::Test {
 protected:
  std::string inbox() const { return dir_.path() + "inbox/"; }
  // All pages go into one PBM and then one APF, with --fine for fine resolution; both files are
  // overwritten on every call.
  std::string makeApf(const std::vector<Page>& pages, bool fine) {
    writePbm(dir_.file("doc.pbm"), pages);
    std::vector<std::string> arguments{"frompbm"};
    if (fine) {
      arguments.push_back("--fine");
    }
    arguments.insert(arguments.end(), {dir_.file("doc.pbm"), dir_.file("doc.apf")});
    std::string output;
    EXPECT_EQ(runProgram(apftool(), arguments, {}, &output), 0) << output;
    return dir_.file("doc.apf");
  }
  // Every server here runs the loopback line with its inbox in the temporary folder; extra holds
  // the case's line options.
  std::vector<std::string> lineArguments(std::vector<std::string> extra = {}) const {
    std::vector<std::string> arguments{"--line", "loopback", "--inbox", inbox()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  TempDir dir_;
};

TEST_F(LoopbackLine, EveryPageArrivesPixelForPixelAndTheStatusFollowsTheCall) {
  struct Case {
    std::string name;
    bool fine;
    bool ecm;
    int pages;
  };
  const Case cases[] = {
      {"fine, ECM, two pages", true, true, 2},
      {"standard, no ECM, one page", false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Page> pages;
    for (int i = 0; i < c.pages; ++i) {
      // 240 rows fine against 120 standard keeps the page height at double the vertical
      // resolution; seeds 17 and 18 make the pages differ.
      pages.push_back(makePage(c.fine ? 240 : 120, 17u + static_cast<unsigned>(i)));
    }
    const std::string apf = makeApf(pages, c.fine);
    // An empty inbox makes this call the first arrival, rx-000001.
    std::filesystem::remove_all(inbox());
    FaxServer server("ok", lineArguments(c.ecm ? std::vector<std::string>{}
                                               : std::vector<std::string>{"--no-ecm"}));
    const Sent sent = sendFax(server, apf);
    // The server must have closed the call before its files and transcript are read.
    ASSERT_TRUE(server.waitClosed());
    ASSERT_EQ(sent.result, 2) << readText(server.transcriptFile());

    // The software fax machine's file, read by libtiff, holds the very pages sent.
    const std::string tif = inbox() + "rx-000001.tif";
    std::vector<float> yResolutions;
    const std::vector<Page> received = readTiff(tif, &yResolutions);
    ASSERT_EQ(received.size(), pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(received[i].rows, pages[i].rows) << "page " << i + 1;
      EXPECT_TRUE(received[i].bits == pages[i].bits) << "page " << i + 1 << " differs";
      // Fine resolution is about 196 lines per inch and standard about 98.
      EXPECT_NEAR(yResolutions[i], c.fine ? 196 : 98, 2) << "page " << i + 1;
    }
    std::string info;
    ASSERT_EQ(runProgram("/usr/bin/tiffinfo", {tif}, {}, &info), 0) << info;
    std::size_t directories = 0;
    // tiffinfo prints one "Image Width: 1728" per directory, so counting them counts the pages.
    for (std::size_t at = info.find("Image Width: 1728"); at != std::string::npos;
         at = info.find("Image Width: 1728", at + 1)) {
      ++directories;
    }
    EXPECT_EQ(directories, pages.size()) << info;
    // TIFF Class F: every page G3 coded.
    EXPECT_EQ(count(info, "Compression Scheme: CCITT Group 3"), pages.size()) << info;

    // The status lines: the modem, dialling, negotiation with the far end's station ID, per page
    // a percentage, 4804 with the bit rate and 4807, the end of the document before the last
    // confirmation, then 100 and 4843.
    std::vector<std::string> expected{"4801", "4802", "4808", "4840", "4841 +49 40 2222222"};
    // For two pages this gives 0, 4804 14400, 4807, then 50, 4804 14400, 4805, 4807; i*100/pages
    // gives 0 and 50, and a single page gets only 0.
    for (int i = 0; i < c.pages; ++i) {
      expected.push_back(std::to_string(i * 100 / c.pages));
      expected.push_back("4804 14400");
      if (i == c.pages - 1) {
        expected.push_back("4805");
      }
      expected.push_back("4807");
    }
    expected.insert(expected.end(), {"100", "4843", "Fax Out End"});
    EXPECT_EQ(serverLinesAfterStart(server.transcript()), expected)
        << readText(server.transcriptFile());
    ASSERT_FALSE(sent.reports.empty());
    // The client's last report is the finished send at 100 percent.
    EXPECT_EQ(sent.reports.back(), (std::pair<std::string, int>{"File Fax out", 100}));
    // The client read the codes as ever and kept what followed them.
    EXPECT_NE(std::find(sent.reports.begin(), sent.reports.end(),
                        std::pair<std::string, int>{"Got called-station ID", 4841}),
              sent.reports.end());
    EXPECT_EQ(sent.remoteId, "+49 40 2222222");
    EXPECT_EQ(sent.bitRate, 14400);
    EXPECT_EQ(sent.pagesConfirmed, c.pages);

    const std::string record = server.record();
    // Line time against CPU time, for the record of a test run.
    RecordProperty(c.fine ? "fine_call" : "standard_call", record);
    EXPECT_NE(record.find("\"outcome\":\"sent\""), std::string::npos) << record;
    // The send record names the inbox file the call produced.
    EXPECT_NE(record.find("\"line\":{\"line\":\"loopback\",\"inbox\":\"rx-000001\""),
              std::string::npos)
        << record;
    EXPECT_NE(record.find("\"completionText\":\"OK\""), std::string::npos) << record;
    EXPECT_NE(record.find(c.ecm ? "\"ecm\":true" : "\"ecm\":false"), std::string::npos) << record;
    const std::string rx = readText(inbox() + "rx-000001.json");
    EXPECT_NE(rx.find("\"pages\":" + std::to_string(c.pages)), std::string::npos) << rx;
    EXPECT_NE(rx.find("\"bitRate\":14400"), std::string::npos) << rx;
    // The receiving side records the caller's ID as "faxserverd".
    EXPECT_NE(rx.find("\"remoteId\":\"faxserverd\""), std::string::npos) << rx;
    EXPECT_NE(rx.find("\"completion\":0,"), std::string::npos) << rx;
  }
}

TEST_F(LoopbackLine, ACallThatCannotTrainEndsAtTheCallLimitAndFailsVisibly) {
  const std::string apf = makeApf({makePage(120, 3)}, true);
  // Noise at -3 keeps the terminals from training. "ok,ok" lets the server accept the two
  // connections the loop makes.
  FaxServer server("ok,ok", lineArguments({"--line-noise", "-3", "--call-limit", "60"}));
  // Corvide's answer: cancel; then without a handler: keep.
  const std::uint8_t expectedResults[] = {3, 1};
  const char* outcomes[] = {"\"outcome\":\"failed\"", "\"outcome\":\"kept\""};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Sent sent = sendFax(server, apf, i == 0);
    // The i+1 argument selects the i-th call's connection, both for waiting and for its
    // transcript.
    ASSERT_TRUE(server.waitClosed(i + 1));
    EXPECT_EQ(sent.result, expectedResults[i]) << readText(server.transcriptFile());
    const std::vector<std::string> lines = serverLinesAfterStart(server.transcript(i + 1));
    const auto fail =
        std::find(lines.begin(), lines.end(), "Fax Out Fail: call-time limit reached");
    ASSERT_NE(fail, lines.end()) << readText(server.transcriptFile());
    ASSERT_NE(fail, lines.begin());
    // 4806 is the last status before the failure line.
    EXPECT_EQ(*(fail - 1), "4806");
    // When the failure is kept rather than cancelled, the connection ends with "Accept OK".
    EXPECT_EQ(lines.back(), i == 0 ? "Fax Out Fail: call-time limit reached" : "Accept OK");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "4807"), 0);
    bool noted = false;
    // The full transcript is searched because the note is not among the status lines after the
    // start.
    for (const std::string& line : server.transcript(i + 1)) {
      noted = noted || line.find(
                           "-- the call ended: no outcome within the call-time limit of "
                           "60 s") == 0;
    }
    EXPECT_TRUE(noted) << readText(server.transcriptFile());
    // Each job gets its own record, numbered in order: fax-000001, then fax-000002.
    const std::string name = i == 0 ? "fax-000001" : "fax-000002";
    const std::string record = server.record(name);
    EXPECT_NE(record.find(outcomes[i]), std::string::npos) << record;
    EXPECT_NE(record.find("\"completionText\":\"no outcome within the call-time limit"),
              std::string::npos)
        << record;
    EXPECT_NE(record.find("\"pagesSent\":0"), std::string::npos) << record;
  }
  // Nothing arrived, so the software fax machine filed no picture.
  EXPECT_FALSE(std::filesystem::exists(inbox() + "rx-000001.tif"));
  // The second call still left a receive record even though no page arrived.
  EXPECT_TRUE(std::filesystem::exists(inbox() + "rx-000002.json"));
}

TEST_F(LoopbackLine, NoiseBurstsThatDamagePagesAreRepairedByEcmOrTheFaxFailsVisibly) {
  // Bursts on the caller's direction every 2 s from 8 s on, while page data flows. The
  // noise is seeded, so each case takes the same course every time.
  struct Case {
    std::string noise;
    bool sent;
  };
  const Case cases[] = {
      {"-30:200@8/2", true},   // frames are hit and sent again until the pages are whole
      {"-20:200@8/2", false},  // too much for the dialogue: the call fails
  };
  const std::vector<Page> pages = {makePage(240, 5), makePage(240, 6)};
  const std::string apf = makeApf(pages, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.noise);
    std::filesystem::remove_all(inbox());
    // The same seeded noise and a 200 s call limit give each case a repeatable course.
    FaxServer server("ok", lineArguments({"--line-noise", c.noise, "--call-limit", "200"}));
    const Sent sent = sendFax(server, apf);
    ASSERT_TRUE(server.waitClosed());
    const std::vector<std::string> lines = serverLinesAfterStart(server.transcript());
    const std::string record = server.record();
    if (c.sent) {
      ASSERT_EQ(sent.result, 2) << readText(server.transcriptFile());
      const std::vector<Page> received = readTiff(inbox() + "rx-000001.tif");
      ASSERT_EQ(received.size(), pages.size());
      for (std::size_t i = 0; i < pages.size(); ++i) {
        EXPECT_TRUE(received[i].bits == pages[i].bits) << "page " << i + 1 << " differs";
      }
      // The pages were damaged on the way: ECM had frames sent again.
      EXPECT_EQ(record.find("\"ecmRetries\":0,"), std::string::npos) << record;
      // Two 4807 lines mean both pages were confirmed.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "4807"), 2);
      EXPECT_EQ(lines.back(), "Fax Out End");
    } else {
      // Never a page reported as sent that was not confirmed, never "Fax Out End".
      EXPECT_EQ(sent.result, 3) << readText(server.transcriptFile());
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "Fax Out End"), 0);
      // The line's cause follows the failure, whichever it was.
      EXPECT_EQ(lines.back().rfind("Fax Out Fail: ", 0), 0u) << lines.back();
      EXPECT_GT(lines.back().size(), std::string("Fax Out Fail: ").size());
      // Fewer than two confirmations: a page that was never confirmed is not reported.
      EXPECT_LT(std::count(lines.begin(), lines.end(), "4807"), 2);
      EXPECT_NE(record.find("\"outcome\":\"failed\""), std::string::npos) << record;
      EXPECT_EQ(record.find("\"completionText\":\"OK\""), std::string::npos) << record;
    }
  }
}

TEST_F(LoopbackLine, BadLineArgumentsAreOneLineAndStatusTwo) {
  const std::string outbox = dir_.path() + "outbox";
  // Each case holds one bad line setting, such as a missing --inbox, an unknown line kind, a
  // malformed noise value or an out-of-range --lines.
  const std::vector<std::vector<std::string>> cases = {
      {"--outbox", outbox, "--line", "loopback"},
      {"--outbox", outbox, "--line", "modem"},
      {"--outbox", outbox, "--line", "loopback", "--inbox", inbox(), "--line-noise", "loud"},
      {"--outbox", outbox, "--line", "loopback", "--inbox", inbox(), "--line-noise", "6"},
      {"--outbox", outbox, "--line", "loopback", "--inbox", inbox(), "--line-noise", "-20:200"},
      {"--outbox", outbox, "--line", "loopback", "--inbox", inbox(), "--line-noise",
       "-20:200@8/0.1"},
      {"--outbox", outbox, "--line", "command:"},
      {"--outbox", outbox, "--lines", "0"},
      {"--outbox", outbox, "--lines", "2.5"},
      {"--outbox", outbox, "--lines", "33"},
      {"--outbox", outbox, "--line", "loopback", "--inbox", inbox(), "--line-dropout", "200"},
      {"--outbox", outbox, "--line", "loopback", "--inbox", inbox(), "--call-limit", "0"},
  };
  for (const auto& arguments : cases) {
    std::string output;
    EXPECT_EQ(runProgram(faxtest::faxserverd(), arguments, {}, &output), 2) << output;
    EXPECT_EQ(output.rfind("faxserverd: ", 0), 0u) << output;
    // Exactly one newline: the whole message is a single line.
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  }
}

}  // namespace
