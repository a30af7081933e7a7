#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "corvide/ipc/VelnixInterface.h"

namespace {

using platform::COPYDATASTRUCT;

TEST(FaxMsgBody, SplitsPathAndTitle) {
  struct Case {
    const char* body;
    const char* path;
    const char* title;
  };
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

std::intptr_t sendText(TVelnixinterface& link, const std::string& text, std::uintptr_t dwData = 1) {
  COPYDATASTRUCT block{dwData, static_cast<std::uint32_t>(text.size()), text.data()};
  TMessage msg{platform::WM_COPYDATA, 0, reinterpret_cast<std::intptr_t>(&block), 0};
  link.Server()->HandleMessage(msg);
  return msg.Result;
}

std::intptr_t linkRequest(TVelnixinterface& link, int processId) {
  TMessage msg{kLinkRequestMessage, static_cast<std::uintptr_t>(processId), 0, 0};
  link.Server()->HandleMessage(msg);
  return msg.Result;
}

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
  EXPECT_EQ(linkRequest(link, 4242), 0);
  EXPECT_EQ(link.ClassID(), 0);
  EXPECT_EQ(asked, std::vector<int>{4242});
  TMessage other{1924, 5, 0, 0};
  link.Server()->HandleMessage(other);
  EXPECT_EQ(other.Result, 0);
}

}  // namespace
