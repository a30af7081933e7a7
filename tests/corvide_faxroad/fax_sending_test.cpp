// One fax send against the real fax server peer, and what it leaves in the job file.
#include "corvide/fax_sending.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <sstream>

#include "platform/profile.h"
#include "tests/corvide_faxroad/fax_road_support.h"
#include "tests/faxclient/fax_server.h"
#include "tests/support/scoped_env.h"

namespace {

using faxroad::allStatuses;
using faxroad::emptyFax;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

// cutToField keeps at most width bytes without splitting a UTF-8 sequence. For "J\xC3\xB6rg" at 2,
// the second byte would be half of ö, so only "J" is kept. For two euro signs at 4, the second
// sign starts at byte 3, so one sign is kept. A lone \xF6 is not valid UTF-8, so it is cut at the
// byte.
TEST(FieldCut, CutsOnCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string expected;
  };
  const Case cases[] = {
      {"Hello", 10, "Hello"},
      {"Hello", 5, "Hello"},
      {"Hello", 3, "Hel"},
      {"J\xC3\xB6rg", 2, "J"},  // the two bytes of ö stay together
      {"J\xC3\xB6rg", 3, "J\xC3\xB6"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC"},
      {"J\xF6rgen", 2, "J\xF6"},  // Latin-1 is cut at the byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cutToField(c.text, c.width), c.expected) << c.text << " " << c.width;
  }
}

// Pairs a real JobLoop with FaxSending driving a TFaxMan. Each test starts a faxtest::FaxServer
// whose script decides the peer's answers, and points faxServerIp at its port. The clock is fixed,
// so FaxTime values can be compared exactly.
class FaxSendingTest : public ::testing::Test {
 protected:
  FaxSendingTest() {
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(dir.path() + "backup/");
    settings.workPath = work;
    settings.backupPath = dir.path() + "backup/";
    settings.faxServerIp = "127.0.0.1";
    settings.loginId = "guest";
    settings.loginPassword = "pw";
    settings.retryInterval = 10;
    clock.setNow(platform::encodeDateTime({2026, 12, 12, 9, 0, 0, 0}));
    // Milliseconds: a later test sets 1000 and expects the reason "within 1 s".
    faxMan.timeout = 5000;
    faxMan.silenceLimit = 3000;
    // TFaxMan's remote-state and exception callbacks are routed into sending, so the tests observe
    // the send's states through FaxSending.
    faxMan.OnRemoteState = [this](TFaxMan&, const std::string& state, int progress) {
      sending.FaxManRemoteState(state, progress);
    };
    faxMan.OnRemoteFaxException = [this](TFaxMan&, TRFaxEResponse& response) {
      sending.FaxManRemoteFaxException(response);
    };
  }

  // A converted fax job, queued as the scan queues it.
  void queueJob(const std::string& number = "555123", const std::string& status = "") {
    writeText(work + "job.txt", "letter");
    writeText(work + "job.apf", emptyFax());
    writeText(work + "job.ini", "[information]\nFaxNumber=" + number +
                                    "\nReceiver=J\xC3\xB6rg\nFaxTitle=Offer\nSender=Ann\n"
                                    "FaxFile=job.txt\n[Status]\n" +
                                    status);
    loop.StartFax(work + "job.ini");
    ASSERT_EQ(loop.pendingFaxJob(), work + "job.ini");
  }

  // Re-reads the ticket on each call, so a value written during the send is seen. A missing key
  // gives "".
  std::string status(const std::string& key) {
    auto ticket = platform::profile::IniDocument::parse(readText(work + "job.ini"));
    return ticket.value("Status", key).value_or("");
  }

  TempDir dir;
  std::string work = dir.path() + "work/";
  ServerSettings settings;
  ConverterTable converters;
  faxroad::FakeHost host;
  faxroad::FakeShell shell;
  platform::ManualClock clock;
  JobLoop loop{settings, converters, host, shell, shell, clock};
  TFaxMan faxMan;
  FaxSending sending{loop, host, settings, faxMan, clock};
};

TEST_F(FaxSendingTest, EachOutcomeIsWrittenIntoTheJobFile) {
  struct Case {
    const char* script;
    const char* shown;
    const char* progress;
    const char* failTimes;
    bool faxFileGone = false;
  };
  // Each row gives the server script, a status the send must show, the expected FaxProgress (empty
  // means only "not done") and the expected FailTimes.
  const Case cases[] = {
      {"ok", "remote out", "100", "0"},
      {"accept", "remote out", "100", "0"},
      {"fail", "cancel", "", "1"},
      {"refuse-login", "connect fail", "", "1"},
      {"close-mid-transfer", "connect fail", "", "1"},
      {"stall-status", "connect fail", "", "1"},
      // The client raises an error: it counts as a failed attempt all the same.
      {"ok", "failed", "", "1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    faxtest::FaxServer server(c.script);
    settings.faxServerIp = "127.0.0.1:" + std::to_string(server.port());
    host.statuses.clear();
    // FailTimes starts at 0 in every case, so the expected 0 or 1 counts this attempt alone.
    queueJob("555123", "FailTimes=0\n");
    if (c.faxFileGone) {
      std::filesystem::remove(work + "job.apf");
    }
    sending.WMFaxJob();
    EXPECT_NE(allStatuses(host.statuses).find(c.shown), std::string::npos)
        << allStatuses(host.statuses);
    if (*c.progress) {
      EXPECT_EQ(status("FaxProgress"), c.progress);
    } else {
      EXPECT_NE(status("FaxProgress"), "100");
    }
    EXPECT_EQ(status("FailTimes"), c.failTimes);
    // Whatever the outcome, the send is unmarked, FaxTime is set to the clock's time, the queue is
    // emptied and the connection is closed.
    EXPECT_EQ(status("InFax"), "0");
    EXPECT_EQ(status("FaxTime"), "2026-12-12 09:00:00");
    EXPECT_TRUE(loop.pendingFaxJob().empty());
    EXPECT_FALSE(faxMan.IsConnected());
    EXPECT_FALSE(sending.Sending());
    EXPECT_EQ(std::filesystem::exists(work + "job.apf"), !c.faxFileGone)
        << "the fax file stays for archiving";
  }
}

TEST_F(FaxSendingTest, TheServerGetsTheJobsValuesAndTheSendIsMarkedWhileItRuns) {
  faxtest::FaxServer server("slow-status");
  settings.faxServerIp = "127.0.0.1:" + std::to_string(server.port());
  queueJob();
  std::vector<std::string> duringSend;
  // Snapshots the ticket on each "fax " progress status, so InFax and FaxProgress are checked
  // while the send is still running.
  host.onStatus = [&](const std::string& text) {
    if (text.rfind("fax ", 0) == 0) {
      duringSend.push_back(text + " InFax=" + status("InFax") +
                           " FaxProgress=" + status("FaxProgress"));
    }
  };
  sending.WMFaxJob();
  ASSERT_FALSE(duringSend.empty());
  for (const std::string& line : duringSend) {
    EXPECT_NE(line.find("InFax=1"), std::string::npos) << line;
    EXPECT_EQ(line.find("FaxProgress=100"), std::string::npos)
        << "only the send's result marks a job done: " << line;
  }
  EXPECT_EQ(status("FaxProgress"), "100");
  // The server's record shows the ticket's number and title reached the peer.
  const std::string record = server.record();
  EXPECT_NE(record.find("555123"), std::string::npos) << record;
  EXPECT_NE(record.find("Offer"), std::string::npos) << record;
}

TEST_F(FaxSendingTest, AnOverlongNumberIsNeverCutAndDialled) {
  faxtest::FaxServer server("ok");
  settings.faxServerIp = "127.0.0.1:" + std::to_string(server.port());
  // Fifteen characters even once the blanks are gone.
  queueJob("+49 30 1234 567890");
  // The 15 characters exceed the limit of 14, so the attempt fails, FailTimes goes from 0 to 1,
  // and the server sees no traffic.
  sending.WMFaxJob();
  EXPECT_NE(allStatuses(host.statuses).find("longer than 14"), std::string::npos)
      << allStatuses(host.statuses);
  EXPECT_EQ(status("FailTimes"), "1");
  EXPECT_EQ(status("InFax"), "0");
  EXPECT_TRUE(server.transcript().empty()) << "nothing was dialled";
}

TEST_F(FaxSendingTest, AFaxServerSettingWithoutAValidPortFailsTheAttemptAndSaysWhy) {
  faxtest::FaxServer server("ok");
  // Port 0 lies outside 1..65535, and the Reason quotes the whole setting along with the range.
  settings.faxServerIp = "127.0.0.1:0";
  queueJob();
  sending.WMFaxJob();
  EXPECT_NE(status("Reason").find("127.0.0.1:0\" has no valid port: 0 is not within 1..65535"),
            std::string::npos)
      << status("Reason");
  EXPECT_EQ(status("FailTimes"), "1");
  EXPECT_EQ(status("InFax"), "0");
  EXPECT_TRUE(server.transcript().empty()) << "nothing was dialled";
}

TEST_F(FaxSendingTest, TheFaxServerGetsTheNumberAsDialled) {
  faxtest::FaxServer server("ok");
  settings.faxServerIp = "127.0.0.1:" + std::to_string(server.port());
  // Blanks, brackets and the hyphen are dropped and the plus is kept: "+49 (30) 1234-567" reaches
  // the server as "+49301234567".
  queueJob("+49 (30) 1234-567");
  sending.WMFaxJob();
  EXPECT_EQ(status("FaxProgress"), "100");
  const std::vector<std::string> transcript = server.transcript();
  EXPECT_NE(std::find(transcript.begin(), transcript.end(), "C: +49301234567"), transcript.end())
      << allStatuses(transcript);
}

TEST_F(FaxSendingTest, AFaxFileWithASecondNameIsNotSent) {
  faxtest::FaxServer server("ok");
  settings.faxServerIp = "127.0.0.1:" + std::to_string(server.port());
  queueJob();
  // The hard link gives the fax file a second name, and the send refuses it for that reason.
  std::filesystem::create_hard_link(work + "job.apf", dir.file("elsewhere.apf"));
  sending.WMFaxJob();
  EXPECT_NE(status("Reason").find("more than one name"), std::string::npos) << status("Reason");
  // The outbox is either empty or lacks the first fax file name.
  EXPECT_TRUE(std::filesystem::is_empty(server.outbox()) ||
              !std::filesystem::exists(server.outbox() + "fax-000001.apf"));
}

TEST_F(FaxSendingTest, ASilentFaxServerIsNamedAsSuch) {
  faxMan.timeout = 1000;
  // A server that never answers and one that falls silent after login both give the same timeout
  // reason.
  for (const char* script : {"silent", "silent-after-login"}) {
    SCOPED_TRACE(script);
    faxtest::FaxServer server(script);
    settings.faxServerIp = "127.0.0.1:" + std::to_string(server.port());
    queueJob();
    sending.WMFaxJob();
    EXPECT_EQ(status("Reason"), "no answer from the fax server within 1 s");
    EXPECT_EQ(status("InFax"), "0");
  }
}

TEST_F(FaxSendingTest, TheGateLeavesJobsThatAreBusyDoneOrWaiting) {
  faxtest::FaxServer server("ok");
  settings.faxServerIp = "127.0.0.1:" + std::to_string(server.port());
  // A send already running, a job already done, and a FaxTime five minutes before now under a
  // ten-minute interval each leave the ticket byte for byte unchanged, and the job is dropped from
  // the queue.
  const char* statuses[] = {
      "InFax=1\n", "FaxProgress=100\n",
      "FaxTime=2026-12-12 08:55:00\n",  // five of ten minutes waited
  };
  for (const char* s : statuses) {
    SCOPED_TRACE(s);
    queueJob("555", s);
    const std::string before = readText(work + "job.ini");
    sending.WMFaxJob();
    EXPECT_EQ(readText(work + "job.ini"), before);
    EXPECT_TRUE(loop.pendingFaxJob().empty());
  }
  // An elapsed time equal to the interval passes.
  queueJob("555", "FaxTime=2026-12-12 08:50:00\n");
  sending.WMFaxJob();
  EXPECT_EQ(status("FaxProgress"), "100");
}

TEST_F(FaxSendingTest, StatusCodesAboveOneHundredShowTheirText) {
  faxtest::FaxServer server("odd-status");
  settings.faxServerIp = "127.0.0.1:" + std::to_string(server.port());
  queueJob();
  // Each line comes a second after the one before, so only repeats are left out.
  host.onStatus = [&](const std::string&) { clock.advanceTicks(1000); };
  sending.WMFaxJob();
  EXPECT_EQ(status("FaxProgress"), "100");
  // The server answers 7000, "letters", "", -3, a number beyond INT_MAX and " 12abc": codes
  // above 100 show their text or their number, everything else is a percentage.
  const std::vector<std::string> shown = {
      "fax 0%",                        // the login's answer; the fax going out repeats it
      "fax server status 7000",        // a code without a text
      "fax 0%",                        // "letters"; "" repeats it
      "fax -3%",                       //
      "fax server status 2147483647",  // a code, never "fax 2147483647%"
      "fax 12%",
      "fax 100%",
      "remote out"};
  // The whole list is compared, so both the order and the count of status lines matter.
  EXPECT_EQ(host.statuses, shown);
}

TEST_F(FaxSendingTest, ProgressIsSaidWhenItChangesAndAtMostOnceASecond) {
  // Trace: 45 is shown. The repeat is suppressed, and so is 45 five seconds later, because it is
  // unchanged. 46 is shown. 47 and the first 4804 come within a second of 46 and are dropped.
  // After a further second, 4804 is shown as its text.
  const auto state = [&](int progress) { sending.FaxManRemoteState("Remote fax", progress); };
  state(45);
  state(45);
  clock.advanceTicks(5000);
  state(45);  // the same line, however late, says nothing new
  state(46);
  state(47);  // within the second after 46
  state(4804);
  clock.advanceTicks(1000);
  state(4804);
  const std::vector<std::string> shown = {"fax 45%", "fax 46%", "Sending page data"};
  EXPECT_EQ(host.statuses, shown);
}

// Returns 0 when stat fails.
std::time_t modificationTime(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mtime : 0;
}

TEST_F(FaxSendingTest, ALiveSendTouchesItsTicketEvenWhenNothingChanges) {
  // A 100 ms heartbeat and a 3 s send limit. The FaxSending below is built after both variables
  // are set, rather than reusing the fixture's instance.
  const testsupport::ScopedEnv heartbeat("VANTREL_HEARTBEAT_MS", "100");
  const testsupport::ScopedEnv limit("CORVIDE_MAX_SEND_SECONDS", "3");
  FaxSending live{loop, host, settings, faxMan, clock};
  faxtest::FaxServer server("endless-status");
  settings.faxServerIp = "127.0.0.1:" + std::to_string(server.port());
  queueJob();
  const std::string ticket = work + "job.ini";
  const std::time_t longAgo = std::time(nullptr) - 2 * 3600;
  bool setBack = false;
  bool touchedUnchanged = false;
  std::string valuesWhenSetBack;
  // Once the fax is with the server, only line states come, and they change no value.
  const std::string lineState = TFaxMan::StatusText(4804);
  // Every status line the server sends, whether or not the journal hears of it.
  faxMan.OnRemoteState = [&](TFaxMan&, const std::string& state, int progress) {
    live.FaxManRemoteState(state, progress);
    if (state != lineState) {
      return;
    }
    // On the first line state, the mtime is set two hours back and the access time is left alone.
    // Each later line state checks whether the mtime has moved past an hour ago while the contents
    // stayed the same, which shows a touch without a change.
    if (!setBack) {
      // As a send that has gone on for two hours without a change would leave it.
      const timespec times[2] = {{0, UTIME_OMIT}, {longAgo, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, ticket.c_str(), times, 0), 0);
      valuesWhenSetBack = readText(ticket);
      setBack = true;
    } else if (!touchedUnchanged && modificationTime(ticket) > longAgo + 3600) {
      touchedUnchanged = readText(ticket) == valuesWhenSetBack;
    }
  };
  live.WMFaxJob();
  EXPECT_TRUE(setBack);
  EXPECT_TRUE(touchedUnchanged) << "the ticket of a live send was not touched";
}

TEST_F(FaxSendingTest, ASendWithoutOutcomeIsCutAtItsLimitAndCountsAsFailed) {
  const testsupport::ScopedEnv limit("CORVIDE_MAX_SEND_SECONDS", "1");
  std::filesystem::create_directories(settings.backupPath);
  faxtest::FaxServer server("endless-status");
  settings.faxServerIp = "127.0.0.1:" + std::to_string(server.port());
  // FailTimes starts at 2, so the cut send must raise it to 3.
  queueJob("555123", "FailTimes=2\n");
  const auto started = std::chrono::steady_clock::now();
  sending.WMFaxJob();
  // The 1 s limit must end an endless status stream well within 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(status("FailTimes"), "3");
  EXPECT_EQ(status("Infax"), "0");
  EXPECT_EQ(status("Reason"), "no outcome from the fax server within 1 seconds");
  EXPECT_FALSE(faxMan.IsConnected());
  // The cut attempt is logged as "cut" under the ticket's base name "job".
  const std::string log = readText(settings.backupPath + "transfer.log");
  EXPECT_NE(log.find("\"result\":\"cut\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"job\":\"job\""), std::string::npos) << log;
}

TEST_F(FaxSendingTest, ATicketRemovedDuringItsSendIsNotMadeAgain) {
  for (const char* script : {"slow-status", "fail"}) {
    SCOPED_TRACE(script);
    faxtest::FaxServer server(script);
    settings.faxServerIp = "127.0.0.1:" + std::to_string(server.port());
    queueJob();
    // Every status deletes the ticket. After the send, the ticket must still be absent: it must
    // not be rewritten holding only status values.
    host.onStatus = [&](const std::string&) { std::filesystem::remove(work + "job.ini"); };
    sending.WMFaxJob();
    host.onStatus = nullptr;
    EXPECT_FALSE(std::filesystem::exists(work + "job.ini")) << "a ticket of status alone";
    EXPECT_TRUE(loop.pendingFaxJob().empty());
  }
  EXPECT_NE(readText(settings.backupPath + "transfer.log").find("\"job\":\"job\""),
            std::string::npos);
}

TEST_F(FaxSendingTest, EveryAttemptIsOneTransferLogLineAndAFailureSaysWhy) {
  std::filesystem::create_directories(settings.backupPath);
  // An interval of 0 lets the second attempt pass the gate at once.
  settings.retryInterval = 0;
  for (const char* script : {"refuse-login", "ok"}) {
    faxtest::FaxServer server(script);
    settings.faxServerIp = "127.0.0.1:" + std::to_string(server.port());
    if (std::string(script) == "ok") {
      // The ticket from the failed attempt is queued again as it stands, with its Reason and
      // FailTimes.
      loop.StartFax(work + "job.ini");
    } else {
      queueJob();
    }
    sending.WMFaxJob();
    if (std::string(script) == "refuse-login") {
      EXPECT_FALSE(status("Reason").empty());
    }
  }
  EXPECT_EQ(status("FaxProgress"), "100");
  EXPECT_EQ(status("Reason"), "") << "a sent job keeps no reason of an earlier failure";
  std::istringstream log(readText(settings.backupPath + "transfer.log"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) {
    lines.push_back(line);
  }
  // One line per attempt, failed then sent. The sent line carries the number and the 0 pages of
  // the header-only fax.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"result\":\"failed\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"result\":\"sent\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"destination\":\"555123\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"pages\":0"), std::string::npos) << lines[1];
}

}  // namespace
