/*
 * Tests the driver link: how SplitFaxMsgBody splits a report body into file and title, and how
 * TVelnixinterface turns copy-data texts and link requests into events and answers. Most tests
 * call HandleMessage on link.Server() directly, with no window. The last test starts the server
 * window and has helper processes post multi-part pieces to it, then pumps Qt events until a
 * report arrives and checks which process the report names.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include "corvide/ipc/VelnixInterface.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;

using platform::COPYDATASTRUCT;

TEST(FaxMsgBody, SplitsPathAndTitle) {
  struct Case {
    const char* body;
    const char* path;
    const char* title;
  };
  // The file key must come first and match case. The file value ends at the first ';', while the
  // title keeps any ';' after it. With the title before the file, neither is found. A path such as
  // "/a;b.apf" is cut to "/a" and loses the title.
  const Case cases[] = {
      {"IPCFaxMsgFile=C:\\out\\a.apf;IPCFaxMsgTitle=Report", "C:\\out\\a.apf", "Report"},
      {"IPCFaxMsgTitle=Report;IPCFaxMsgFile=C:\\out\\a.apf", "", ""},
      {"IPCFaxMsgTitle=Report", "", "Report"},
      {"IPCFaxMsgFile=/a;b.apf;IPCFaxMsgTitle=T", "/a", ""},
      {"IPCFaxMsgFile=/a.apf;IPCFaxMsgTitle=x;y", "/a.apf", "x;y"},
      {"ipcfaxmsgfile=/a.apf;IPCFaxMsgTitle=T", "", "T"},
      {"", "", ""},
      {";", "", ""},
  };
  for (const Case& c : cases) {
    const FaxMsgBody body = SplitFaxMsgBody(c.body);
    EXPECT_EQ(body.FilePath, c.path) << c.body;
    EXPECT_EQ(body.Title, c.title) << c.body;
  }
}

struct Recorder {
  std::vector<std::string> jobs;
  std::vector<std::pair<std::string, std::string>> docEnds;
  std::vector<int> links;
};

// The text is wrapped as copy data with a default dwData of 1 and handled directly, and the
// server's answer is returned.
std::intptr_t sendText(TVelnixinterface& link, const std::string& text, std::uintptr_t dwData = 1) {
  COPYDATASTRUCT block{dwData, static_cast<std::uint32_t>(text.size()), text.data()};
  TMessage msg{platform::WM_COPYDATA, 0, reinterpret_cast<std::intptr_t>(&block), 0};
  link.Server()->HandleMessage(msg);
  return msg.Result;
}

// The link request carries the process id in wParam.
std::intptr_t linkRequest(TVelnixinterface& link, int processId) {
  TMessage msg{kLinkRequestMessage, static_cast<std::uintptr_t>(processId), 0, 0};
  link.Server()->HandleMessage(msg);
  return msg.Result;
}

// "PF:" raises OnDocEnd and is answered 1. "RA:" raises OnNextJobRequest and is answered 1 if
// accepted; if refused it is answered 0 and ClassID drops to 0. The lower-case "ra:" prefix and a
// dwData of 7 raise no event: they are answered 1 and 7, the copy data's own tag, so at the end
// only two jobs and two reports were seen.
TEST(DriverInterface, TextsBecomeEventsWithTheirAnswers) {
  TVelnixinterface link;
  Recorder seen;
  bool acceptJobs = true;
  link.OnNextJobRequest = [&](const std::string& job, bool& accept) {
    seen.jobs.push_back(job);
    accept = acceptJobs;
  };
  link.OnDocEnd = [&](const std::string& file, const std::string& title) {
    seen.docEnds.emplace_back(file, title);
  };
  const std::string body = "IPCFaxMsgFile=C:\\out\\a.apf;IPCFaxMsgTitle=Report";
  EXPECT_EQ(sendText(link, "PF:" + body), 1);
  EXPECT_EQ(seen.docEnds,
            (std::vector<std::pair<std::string, std::string>>{{"C:\\out\\a.apf", "Report"}}));
  EXPECT_EQ(sendText(link, "RA:" + body), 1);
  link.setClassID(99);
  acceptJobs = false;
  EXPECT_EQ(sendText(link, "RA:" + body), 0);
  EXPECT_EQ(link.ClassID(), 0) << "a refused job unbinds the driver";
  EXPECT_EQ(seen.jobs, (std::vector<std::string>{"Report", "Report"}));

  EXPECT_EQ(sendText(link, "ra:" + body), 1);
  EXPECT_EQ(sendText(link, "PF:" + body, 7), 7);
  EXPECT_EQ(sendText(link, "PF:IPCFaxMsgTitle=Report"), 1);
  EXPECT_EQ(seen.docEnds.back(), (std::pair<std::string, std::string>{"", "Report"}));
  EXPECT_EQ(seen.docEnds.size(), 2u);
  EXPECT_EQ(seen.jobs.size(), 2u);
}

// With no handlers, a link request binds the requesting process: both the answer and ClassID
// become 4242.
TEST(DriverInterface, WithoutHandlersEverythingIsAccepted) {
  TVelnixinterface link;
  EXPECT_EQ(sendText(link, "RA:IPCFaxMsgTitle=x"), 1);
  EXPECT_EQ(sendText(link, "PF:IPCFaxMsgTitle=x"), 1);
  EXPECT_EQ(linkRequest(link, 4242), 4242);
  EXPECT_EQ(link.ClassID(), 4242);
}

TEST(DriverInterface, ALinkRequestIsAnsweredWithTheBoundProcess) {
  TVelnixinterface link;
  std::vector<int> asked;
  link.OnLinkRequest = [&](int processId, bool& accept) {
    asked.push_back(processId);
    accept = false;
  };
  // A refused link request is answered 0 and binds nothing. An unrelated message, 1924, is also
  // answered 0.
  EXPECT_EQ(linkRequest(link, 4242), 0);
  EXPECT_EQ(link.ClassID(), 0);
  EXPECT_EQ(asked, std::vector<int>{4242});
  TMessage other{1924, 5, 0, 0};
  link.Server()->HandleMessage(other);
  EXPECT_EQ(other.Result, 0);
}

// A program that only posts (tests/platform/winmsg_peer.cpp): the multi-part pieces of text
// to the driver link, or only some of them (chunk numbers, 0 for the start). Its process id.
pid_t postPieces(const std::string& text, const std::vector<int>& pieces) {
  // The helper's arguments are "post", the server's class and name, and the message number,
  // followed by one wParam and lParam pair per piece. The start piece has wParam 0 and lParam set
  // to the text length, and its byte loop is skipped. Chunks are packed as chunkBytes packs them,
  // but written as unsigned decimal.
  std::vector<std::string> arguments{"post", kIPCServerClassName, kDriverServerName,
                                     std::to_string(IPC_MULTI_PART)};
  for (const int index : pieces) {
    std::uint32_t bytes = 0;
    for (std::size_t i = 0; i < 4 && index > 0; ++i) {
      const std::size_t at = 4u * (index - 1) + i;
      if (at < text.size()) {
        bytes |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[at])) << (8 * i);
      }
    }
    arguments.push_back(std::to_string(static_cast<std::uint64_t>(index) << 16));
    arguments.push_back(std::to_string(index == 0 ? text.size() : bytes));
  }
  testsupport::ChildProcess poster(std::string(GATEWAY_BIN_DIR) + "/winmsg_peer", arguments,
                                   {{"XDG_RUNTIME_DIR", std::getenv("XDG_RUNTIME_DIR")}});
  // Waiting for the helper to exit makes successive calls post in order. The pid is returned so
  // the test can compare it with the sender a report names.
  EXPECT_EQ(poster.waitForExit(20s), 0);
  return poster.pid();
}

// Posts from other processes arrive only through the Qt event loop, so events are pumped in waits
// of at most 20 ms until the condition holds or 20 seconds pass.
bool processEventsUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// A report posted in pieces from another process names that process, as a sent one does;
// pieces posted by two processes never make one report.
TEST(DriverInterface, AReportPostedInPiecesNamesTheProcessThatPostedThem) {
  TVelnixinterface link;
  link.StartServer();
  ASSERT_NE(link.Server()->Handle(), 0u) << link.Server()->LoadProblem();
  std::vector<std::pair<std::string, platform::MessageSender>> reports;
  link.OnDocEnd = [&](const std::string& file, const std::string&) {
    reports.emplace_back(file, link.Sender());
  };
  const std::string genuine = "PF:IPCFaxMsgFile=/w/.genuine.apf;IPCFaxMsgTitle=t";
  const std::string forged = "PF:IPCFaxMsgFile=/w/.forged1.apf;IPCFaxMsgTitle=t";
  // Each text is 49 bytes, so chunks = (49+3)/4 = 13 for both. The first half is the start plus
  // chunks 1 to 6, and the second half is chunks 7 to 13.
  ASSERT_EQ(genuine.size(), forged.size());
  const int chunks = static_cast<int>((genuine.size() + 3) / 4);
  std::vector<int> all;
  for (int index = 0; index <= chunks; ++index) {
    all.push_back(index);
  }

  // A whole report posted by one process reaches OnDocEnd naming that process as its sender.
  const pid_t whole = postPieces(forged, all);
  ASSERT_TRUE(processEventsUntil([&] { return !reports.empty(); }));
  EXPECT_EQ(reports[0].first, "/w/.forged1.apf");
  EXPECT_EQ(reports[0].second, platform::MessageSender::peer(whole));

  // One process starts a report and sends its first half; another sends the second half of
  // its own; then a third posts a whole report. Posts are taken in order, so a report put
  // together from the first two would come before the third's.
  reports.clear();
  std::vector<int> firstHalf{0};
  std::vector<int> secondHalf;
  for (int index = 1; index <= chunks; ++index) {
    (index <= chunks / 2 ? firstHalf : secondHalf).push_back(index);
  }
  const pid_t starter = postPieces(genuine, firstHalf);
  const pid_t finisher = postPieces(forged, secondHalf);
  const pid_t third = postPieces(genuine, all);
  ASSERT_TRUE(processEventsUntil([&] { return !reports.empty(); }));
  EXPECT_NE(starter, finisher);
  // Only the third process's report arrives. The starter's half and the finisher's half never
  // combine, even though the two halves together cover all thirteen chunks.
  EXPECT_EQ(reports, (std::vector<std::pair<std::string, platform::MessageSender>>{
                         {"/w/.genuine.apf", platform::MessageSender::peer(third)}}));
}

}  // namespace
