// The fax client against the real fax server peer, faxserverd, on a loopback port.
#include "corvide/faxclient/FaxMan.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/faxclient/fax_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using faxtest::FaxServer;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::waitUntil;
using testsupport::writeText;

// One progress report from the client's OnRemoteState callback; the defaulted equality lets whole
// vectors of reports be compared with EXPECT_EQ.
struct Report {
  std::string state;
  int progress;
  bool operator==(const Report&) const = default;
};

// GoogleTest prints failing reports through this operator. The state is cut to 40 characters, so a
// report that carries a line kMaxLineLength long still gives a short failure message.
std::ostream& operator<<(std::ostream& out, const Report& report) {
  return out << '(' << report.state.substr(0, 40) << ", " << report.progress << ')';
}

// Size of the fax file each fixture writes. The server's outbox copy must equal faxBytes of this
// size, and transferLine adds it to the header size.
constexpr std::size_t kFaxBytes = 50;
// 34 bytes of an empty record plus the job's texts and "apf".
constexpr std::size_t kHeaderBytes = 34 + 6 + 3 + 3 + 4 + 3 + 11;

// With these texts the header is 34 + 6 ("Report") + 3 ("Ann") + 3 ("Bob") + 4 ("0123") + 3
// ("apf") + 11 ("Page header") = 64 bytes, which is the kHeaderBytes sum above. The server's
// "letter.apf" and "0123" lines in opening() come from the file name and FaxNumber.
TFaxSendRec job() {
  TFaxSendRec record{};
  SetField(record.FaxTitle, "Report");
  SetField(record.Sender, "Ann");
  SetField(record.Receiver, "Bob");
  SetField(record.FaxNumber, "0123");
  SetField(record.PageHeader, "Page header");
  return record;
}

// Fills the buffer with i * 7 + 3 cut to a byte, so it wraps past 255: byte 0 is 3, byte 1 is 10,
// byte 40 is 283 - 256 = 27. The content is known and not all one value, so a stored copy that
// loses or moves bytes compares unequal.
std::string faxBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(i * 7 + 3);
  }
  return bytes;
}

// Joins two transcripts. The left vector is taken by value, so the caller's vector is never
// changed.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The lines every connection starts with, up to and including the fax number. The server tags its
// own lines "S: ", the client's "C: " and its notes "-- ".
std::vector<std::string> opening(const std::string& script) {
  return {"-- connected, script " + script,
          "C: FAX",
          "C: Qindel 1.0",
          "S: faxserverd fax server",
          "S: protocol Qindel 1.0",
          "S: Version OK",
          "C: Version OK",
          "C: ann:secret",
          "C: letter.apf",
          "C: 0123"};
}

// The server's note on a transfer: the announced length, then the header and file bytes it
// actually got. With the job above, a full transfer reads "<transfer 114 bytes: header 64, file
// 50>".
std::string transferLine(std::size_t fileBytesSeen) {
  return "C: <transfer " + std::to_string(kHeaderBytes + kFaxBytes) + " bytes: header " +
         std::to_string(kHeaderBytes) + ", file " + std::to_string(fileBytesSeen) + ">";
}

// The transcript of a dialogue that got as far as a complete transfer after the server's "OK".
std::vector<std::string> throughTransfer(const std::string& script) {
  return opening(script) + std::vector<std::string>{"S: OK", transferLine(kFaxBytes)};
}

// Lines compare exactly; an expected line ending in '*' matches any line it begins.
void expectTranscript(const std::vector<std::string>& actual,
                      const std::vector<std::string>& expected, bool exact,
                      const std::string& context) {
  // When not exact, the real transcript may run on beyond the expected lines, and only the lines
  // both have are compared.
  if (exact) {
    EXPECT_EQ(actual.size(), expected.size()) << context;
  } else {
    EXPECT_GE(actual.size(), expected.size()) << context;
  }
  for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
    const std::string& want = expected[i];
    // A trailing '*' turns the expected line into a prefix. This is for notes whose ends vary,
    // such as how long a flood lasted.
    if (!want.empty() && want.back() == '*') {
      EXPECT_EQ(actual[i].substr(0, want.size() - 1), want.substr(0, want.size() - 1))
          << context << " line " << i;
    } else {
      EXPECT_EQ(actual[i], want) << context << " line " << i;
    }
  }
}

// Lists the file names in the server's outbox, sorted so the list can be compared. The error_code
// overload leaves the list empty when the directory does not exist, and does not throw.
std::vector<std::string> outboxEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a fresh temporary directory with letter.apf in it and a client whose progress
// reports are collected. dir is declared before faxFile because faxFile is built from dir, and
// members are built in declaration order.
class FaxManTest : public ::testing::Test {
 protected:
  // Writes the fax file before any send. The callback checks that it is called with this fixture's
  // client and records every report in order.
  FaxManTest() {
    writeText(faxFile, faxBytes(kFaxBytes));
    fm.timeout = 5000;
    fm.OnRemoteState = [this](TFaxMan& sender, const std::string& state, int progress) {
      EXPECT_EQ(&sender, &fm);
      reports.push_back({state, progress});
    };
  }

  // Every FaxServer listens on its own port, so the port is set again for each server before
  // sending.
  std::uint8_t send(const FaxServer& server, bool showStatus = true) {
    fm.port = server.port();
    return fm.SendFax(job(), faxFile, "127.0.0.1", "ann:secret", showStatus);
  }

  TempDir dir;
  std::string faxFile = dir.file("letter.apf");
  TFaxMan fm;
  std::vector<Report> reports;
};

// How a test answers the fax exception callback. NoHandler installs none, so the client decides by
// itself.
enum class Answer { NoHandler, Save, Cancel };
// Where the expected transcript tail starts: at the very start, after opening(), or after
// throughTransfer().
enum class Stage { FromStart, AfterOpening, AfterTransfer };

// One way the dialogue can end: the server script, the client settings, and the result, reports,
// transcript and outbox the test expects.
struct Ending {
  const char* script;
  bool showStatus;
  Answer answer;
  // timeoutMs goes to fm.timeout and silenceMs to fm.silenceLimit; a few endings use small values
  // so a silent server ends the send quickly.
  int timeoutMs;
  int silenceMs;
  // Results as these endings use them: 2 when the server ends with "Fax Out End" or accepts while
  // status is watched, 1 when status is hidden or the fax is kept after a failure, 3 when the user
  // cancels, 0 when the fax goes nowhere.
  std::uint8_t result;
  std::vector<Report> reports;
  Stage stage;
  std::vector<std::string> tail;  // the transcript from the stage on
  const char* outcome;            // the stored fax's outcome; "" when none is stored
  bool exact = true;              // false: the reports and lines given begin the real ones
};

// Reports that many endings share: the server's "OK", the start of the transfer, and a status
// answer of 45.
const Report kOk{"OK", 0};
const Report kSending{"Sending", 0};
const Report k45{"Remote fax 45%", 45};

// The table of endings. In the second odd-status case, "99999999999999999999" is expected to give
// INT_MAX, in line with the ParseStatusNumber cases below.
std::vector<Ending> endings() {
  // A state line exactly kMaxLineLength long. The long-line server is expected to send a longer
  // one, and the client reports it in this cut form.
  const std::string longLine = std::string(TTcpClient::kMaxLineLength, 'X');
  return {
      {"ok",
       true,
       Answer::NoHandler,
       5000,
       60000,
       2,
       {kOk, kSending, k45, {"Sending page data", 4804}, {"File Fax out", 100}},
       Stage::AfterTransfer,
       {"S: Fax Out Start", "C: Status", "S: 45", "C: Status", "S: 4804", "C: Status",
        "-- stored fax-000001 (sent)", "S: Fax Out End", "-- closed"},
       "sent"},
      {"ok",
       false,
       Answer::NoHandler,
       5000,
       60000,
       1,
       {kOk, kSending, {"File Send to Remote", 0}},
       Stage::AfterTransfer,
       {"S: Fax Out Start", "C: Hide Status", "-- stored fax-000001 (taken)", "-- closed"},
       "taken"},
      {"accept",
       true,
       Answer::NoHandler,
       5000,
       60000,
       2,
       {kOk, kSending, {"File Send to Remote", 0}},
       Stage::AfterTransfer,
       {"-- stored fax-000001 (accepted)", "S: Accept OK", "-- closed"},
       "accepted"},
      {"sink",
       true,
       Answer::NoHandler,
       5000,
       60000,
       2,
       {kOk, kSending, {"File Send to Remote", 0}},
       Stage::AfterTransfer,
       {"-- not stored, as scripted (accepted)", "S: Accept OK", "-- closed"},
       ""},
      {"fail",
       true,
       Answer::Cancel,
       5000,
       60000,
       3,
       {kOk, kSending, k45, {"CancelFax", 0}},
       Stage::AfterTransfer,
       {"S: Fax Out Start", "C: Status", "S: 45", "C: Status", "S: Fax Out Fail", "C: OK",
        "-- fax cancelled", "-- fax discarded", "-- closed"},
       ""},
      {"fail",
       true,
       Answer::NoHandler,
       5000,
       60000,
       1,
       {kOk, kSending, k45, {"CancelFax", 0}},
       Stage::AfterTransfer,
       {"S: Fax Out Start", "C: Status", "S: 45", "C: Status", "S: Fax Out Fail", "C: Save",
        "-- stored fax-000001 (kept)", "S: Accept OK", "-- closed"},
       "kept"},
      {"fail-nokeep",
       true,
       Answer::Save,
       5000,
       60000,
       0,
       {kOk, kSending, k45, {"CancelFax", 0}},
       Stage::AfterTransfer,
       {"S: Fax Out Start", "C: Status", "S: 45", "C: Status", "S: Fax Out Fail", "C: Save",
        "S: Keep Refused", "-- fax discarded", "-- closed"},
       ""},
      {"busy",
       true,
       Answer::Cancel,
       5000,
       60000,
       3,
       {kOk, kSending},
       Stage::AfterTransfer,
       {"S: In Busy", "C: OK", "-- fax cancelled", "-- fax discarded", "-- closed"},
       ""},
      {"busy",
       true,
       Answer::Save,
       5000,
       60000,
       1,
       {kOk, kSending},
       Stage::AfterTransfer,
       {"S: In Busy", "C: Save", "-- stored fax-000001 (kept)", "S: Accept OK", "-- closed"},
       "kept"},
      {"busy-nokeep",
       false,
       Answer::NoHandler,
       5000,
       60000,
       0,
       {kOk, kSending},
       Stage::AfterTransfer,
       {"S: In Busy", "C: Save", "S: Keep Refused", "-- fax discarded", "-- closed"},
       ""},
      {"bad-version",
       true,
       Answer::NoHandler,
       5000,
       60000,
       0,
       {},
       Stage::FromStart,
       {"-- connected, script bad-version", "C: FAX", "C: Qindel 1.0", "S: faxserverd fax server",
        "S: protocol Qindel 1.0", "S: Version Refused", "-- closed"},
       ""},
      {"refuse-login",
       true,
       Answer::NoHandler,
       5000,
       60000,
       0,
       {{"Login Refused", 0}, {"Login Refused", 0}},
       Stage::AfterOpening,
       {"S: Login Refused", "-- closed"},
       ""},
      {"long-line",
       true,
       Answer::NoHandler,
       5000,
       60000,
       0,
       {{longLine, 0}, {longLine, 0}},
       Stage::AfterOpening,
       {"S: " + std::string(200, 'X') + "...(1048576 bytes)", "-- closed"},
       ""},
      {"odd-answer",
       true,
       Answer::NoHandler,
       5000,
       60000,
       0,
       {kOk, kSending, {"Out Of Paper", 0}},
       Stage::AfterTransfer,
       {"S: Out Of Paper", "-- fax discarded", "-- closed"},
       ""},
      {"stall-answer",
       true,
       Answer::NoHandler,
       300,
       60000,
       0,
       {kOk, kSending, {"", 0}},
       Stage::AfterTransfer,
       {"-- falling silent as scripted", "-- fax discarded", "-- closed"},
       ""},
      {"flood",
       true,
       Answer::NoHandler,
       300,
       60000,
       0,
       {kOk, kSending, {"", 0}},
       Stage::AfterTransfer,
       {"-- flooding as scripted", "-- flood ended after *", "-- fax discarded", "-- closed"},
       ""},
      {"stall-status",
       true,
       Answer::NoHandler,
       200,
       1000,
       0,
       {kOk, kSending, k45, {"Remote fax %", 0}},
       Stage::AfterTransfer,
       {"S: Fax Out Start", "C: Status", "S: 45", "C: Status", "-- falling silent as scripted"},
       "",
       false},
      {"odd-status",
       true,
       Answer::NoHandler,
       5000,
       60000,
       2,
       {kOk,
        kSending,
        {"", 7000},
        {"Remote fax letters%", 0},
        {"Remote fax %", 0},
        {"", -3},
        {"", INT_MAX},
        {"Remote fax  12abc%", 12},
        {"File Fax out", 100}},
       Stage::AfterTransfer,
       {"S: Fax Out Start", "C: Status", "S: 7000", "C: Status", "S: letters", "C: Status",
        "S: ", "C: Status", "S: -3", "C: Status", "S: 99999999999999999999", "C: Status",
        "S:  12abc", "C: Status", "-- stored fax-000001 (sent)", "S: Fax Out End", "-- closed"},
       "sent"},
  };
}

// Runs every ending against a fresh server on the same fixture. Per-ending state is reset at the
// top of each loop.
TEST_F(FaxManTest, EveryEndingOfTheDialogue) {
  for (const Ending& e : endings()) {
    const std::string context = std::string(e.script) + (e.showStatus ? " watched" : " hidden");
    SCOPED_TRACE(context);
    FaxServer server(e.script);
    // The fixture's client and report list live across the loop, so the reports of the previous
    // ending must be cleared first.
    reports.clear();
    fm.timeout = e.timeoutMs;
    fm.silenceLimit = e.silenceMs;
    int asked = 0;
    // The handler captures this iteration's e and asked by reference. It is reset so that no
    // ending runs with a handler whose captures belong to a finished iteration.
    fm.OnRemoteFaxException = nullptr;
    if (e.answer != Answer::NoHandler) {
      fm.OnRemoteFaxException = [&](TFaxMan& sender, TRFaxEResponse& response) {
        EXPECT_EQ(&sender, &fm);
        // The client is expected to offer RRSave as the default answer before the handler
        // overrides it.
        EXPECT_EQ(response, RRSave);
        ++asked;
        response = e.answer == Answer::Cancel ? RRCancel : RRSave;
      };
    }
    // Only a send that leaves the connection closed passes. The same is checked for thrown errors
    // below.
    EXPECT_EQ(send(server, e.showStatus), e.result);
    EXPECT_FALSE(fm.IsConnected());
    if (e.exact) {
      EXPECT_EQ(reports, e.reports);
    } else {
      // Some endings cannot predict how many reports come, for example how often a stalled server
      // is asked. For those, only the start of the report list is compared.
      ASSERT_GE(reports.size(), e.reports.size());
      EXPECT_EQ(std::vector<Report>(reports.begin(), reports.begin() + e.reports.size()),
                e.reports);
    }
    if (e.answer != Answer::NoHandler) {
      EXPECT_EQ(asked, 1);
    }

    // The server writes its last transcript lines only after the client hangs up, so the test
    // waits for that before reading the transcript.
    ASSERT_TRUE(server.waitClosed());
    std::vector<std::string> expected =
        e.stage == Stage::FromStart
            ? e.tail
            : (e.stage == Stage::AfterOpening ? opening(e.script) : throughTransfer(e.script)) +
                  e.tail;
    expectTranscript(server.transcript(), expected, e.exact, context);
    // The test expects the fax file to remain after every ending here, under the client's default
    // DeleteFax policy.
    EXPECT_TRUE(std::filesystem::exists(faxFile));

    // A non-empty outcome means the server stored exactly one fax: its .apf copy and its .json
    // record, which names that outcome.
    if (*e.outcome != '\0') {
      EXPECT_EQ(outboxEntries(server.outbox()),
                (std::vector<std::string>{"fax-000001.apf", "fax-000001.json"}));
      EXPECT_NE(server.record().find("\"outcome\":\""s + e.outcome + "\""), std::string::npos);
      EXPECT_EQ(readText(server.outbox() + "fax-000001.apf"), faxBytes(kFaxBytes));
    } else {
      EXPECT_TRUE(outboxEntries(server.outbox()).empty());
    }
  }
}

// Each case breaks one send and then makes a second, normal send to the same server. Because
// FaxServer gets "script,ok", the second connection runs the "ok" script.
TEST_F(FaxManTest, ErrorsLeaveWithTheConnectionClosed) {
  struct Case {
    const char* script;
    bool missingFile;
    bool tooLarge;
    bool fileError;  // EFaxFileError rather than ETcpError
  };
  const Case cases[] = {
      {"close-banner", false, false, false},
      {"close-status", false, false, false},
      {"ok", true, false, true},
      {"ok", false, true, true},
  };
  for (const Case& c : cases) {
    // The trace names the case, because two cases share the "ok" script.
    SCOPED_TRACE(std::string(c.script) + (c.missingFile ? " missing" : "") +
                 (c.tooLarge ? " too large" : ""));
    FaxServer server(c.script + ",ok"s);
    if (c.missingFile) {
      std::filesystem::remove(faxFile);
    }
    if (c.tooLarge) {
      // A sparse file just over what four bytes can announce.
      std::filesystem::resize_file(faxFile, (std::uint64_t{1} << 32));
    }
    if (c.fileError) {
      // Both file cases fail on the client's own file. The two close-* scripts make the server
      // drop the line, so those sends throw ETcpError instead.
      EXPECT_THROW(send(server), EFaxFileError);
    } else {
      EXPECT_THROW(send(server), ETcpError);
    }
    EXPECT_FALSE(fm.IsConnected());
    ASSERT_TRUE(server.waitClosed(1));
    if (c.fileError) {
      // After "OK" not one byte of the transfer went out.
      const auto lines = server.transcript(1);
      // The transcript ends "S: OK", then the server's note on the cut transfer, then one more
      // line. The second- and third-last lines are checked.
      ASSERT_GE(lines.size(), 3u);
      EXPECT_EQ(lines[lines.size() - 3], "S: OK");
      EXPECT_EQ(lines[lines.size() - 2], "-- the transfer ended before its length");
    }
    // The next fax is not blocked by a connection left behind.
    writeText(faxFile, faxBytes(kFaxBytes));
    EXPECT_EQ(send(server), 2);
  }
}

// How often the server answered "Status", from its note at the end of a chatter.
int statusRequestsAnswered(const FaxServer& server) {
  // Waits for the close first, because the server writes the note only at the end of the
  // connection.
  EXPECT_TRUE(server.waitClosed());
  for (const std::string& line : server.transcript()) {
    const std::string note = "-- answered \"Status\" ";
    // rfind at position 0 tests for a prefix. atoi then reads the count that follows the note.
    if (line.rfind(note, 0) == 0) {
      return std::atoi(line.c_str() + note.size());
    }
  }
  // If no line carries the note, the test fails and returns -1, which also fails the caller's
  // EXPECT_GT.
  ADD_FAILURE() << "no note of the answers";
  return -1;
}

// The chatter scripts answer every Status at once. maxDuration of 3000 ms ends each send after
// three seconds, so the number of requests measures the client's pacing.
TEST_F(FaxManTest, AServerThatAnswersAtOnceIsAskedAtABoundedPace) {
  fm.maxDuration = 3000;
  for (const char* script : {"chatter", "chatter-changing"}) {
    SCOPED_TRACE(script);
    FaxServer server(script);
    // A send cut by maxDuration gives 0, and WasCut tells it apart from other failures.
    EXPECT_EQ(send(server), 0);
    EXPECT_TRUE(fm.WasCut());
    // Three seconds: a repeated line is asked after a second's pause; changing ones at most
    // ten times a second.
    const int answered = statusRequestsAnswered(server);
    EXPECT_GT(answered, 0);
    // Ten requests a second for three seconds is 30, so 40 is the ceiling allowed here.
    EXPECT_LE(answered, 40);
  }
}

// The server hangs up after half the file. The transfer note shows 25 of the 50 file bytes, the
// server discards the fax, and the client returns 0 with no report beyond "Sending".
TEST_F(FaxManTest, AFaxThatEndsEarlyIsNotCompleted) {
  FaxServer server("close-mid-transfer");
  EXPECT_EQ(send(server), 0);
  EXPECT_EQ(reports, (std::vector<Report>{kOk, kSending}));
  ASSERT_TRUE(server.waitClosed());
  expectTranscript(
      server.transcript(),
      opening("close-mid-transfer") + std::vector<std::string>{"S: OK", transferLine(kFaxBytes / 2),
                                                               "-- hanging up as scripted",
                                                               "-- fax discarded", "-- closed"},
      true, "close-mid-transfer");
  EXPECT_TRUE(outboxEntries(server.outbox()).empty());
}

// The fax file is written again before each case, because earlier cases may have deleted it. The
// test checks whether it exists afterwards.
TEST_F(FaxManTest, DeletingTheFaxFileFollowsThePolicy) {
  struct Case {
    const char* script;
    bool showStatus;
    Answer answer;
    TDelFax policy;
    std::uint8_t result;
    bool deleted;
  };
  // Under DFStandard the file is deleted after a send, after an accept, and after a kept failure.
  // It stays after a cancel, a refused keep, a refused login or an odd answer. DFAlways also
  // deletes it after a refused login and after a cancel, but not after a version refusal. DFNever
  // deletes it in neither of its two cases.
  const Case cases[] = {
      {"ok", true, Answer::NoHandler, DFStandard, 2, true},
      {"ok", false, Answer::NoHandler, DFStandard, 1, true},
      {"accept", true, Answer::NoHandler, DFStandard, 2, true},
      {"fail", true, Answer::Save, DFStandard, 1, true},
      {"fail", true, Answer::Cancel, DFStandard, 3, false},
      {"fail-nokeep", true, Answer::Save, DFStandard, 0, false},
      {"refuse-login", true, Answer::NoHandler, DFStandard, 0, false},
      {"odd-answer", true, Answer::NoHandler, DFStandard, 0, false},
      {"refuse-login", true, Answer::NoHandler, DFAlways, 0, true},
      {"fail", true, Answer::Cancel, DFAlways, 3, true},
      {"bad-version", true, Answer::NoHandler, DFAlways, 0, false},
      {"ok", true, Answer::NoHandler, DFNever, 2, false},
      {"busy", true, Answer::Save, DFNever, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.script) + " policy " + std::to_string(c.policy));
    writeText(faxFile, faxBytes(kFaxBytes));
    FaxServer server(c.script);
    fm.DeleteFax = c.policy;
    // Set for every case, and ignored where the dialogue never asks.
    fm.OnRemoteFaxException = [&](TFaxMan&, TRFaxEResponse& response) {
      response = c.answer == Answer::Cancel ? RRCancel : RRSave;
    };
    EXPECT_EQ(send(server, c.showStatus), c.result);
    EXPECT_EQ(!std::filesystem::exists(faxFile), c.deleted);
  }
}

// Fills every job field so the stored JSON record can be compared whole. This shows how each field
// is named, escaped and ordered.
TEST_F(FaxManTest, TheStoredFaxCarriesTheJobRecord) {
  FaxServer server("ok");
  // The header is 34 + 4 + 18 (the title with its two quotes) + 3 + 3 + 5 + 8 + 4 + 2 + 2 + 2 + 3
  // ("apf") + 11 = 99 bytes. Adding the 50 file bytes gives the record's transferLength of 149.
  TFaxSendRec record{};
  SetField(record.AuxText1, "aux1");
  SetField(record.FaxTitle, "Quarterly \"report\"");
  SetField(record.Sender, "Ann");
  SetField(record.Receiver, "Bob");
  record.AuxByte1 = 1;
  SetField(record.AuxShort, "short");
  SetField(record.ServerIp, "10.1.2.3");
  SetField(record.FaxNumber, "0123");
  SetField(record.AuxText2, "a2");
  SetField(record.AuxText3, "a3");
  record.AuxByte2 = 2;
  record.AuxByte3 = 3;
  // The record's AuxValue "0102030405060708" shows each of the two values written lowest byte
  // first.
  record.AuxValue[0] = 0x04030201;
  record.AuxValue[1] = 0x08070605;
  record.AuxByte4 = 4;
  SetField(record.AuxText4, "a4");
  SetField(record.PageHeader, "Page header");
  fm.port = server.port();
  ASSERT_EQ(fm.SendFax(record, faxFile, "127.0.0.1", "ann:secret", true), 2);
  ASSERT_TRUE(server.waitClosed());
  EXPECT_EQ(server.record(),
            "{\"name\":\"fax-000001\",\"outcome\":\"sent\",\"login\":\"ann\",\"file\":"
            "\"letter.apf\",\"number\":\"0123\",\"transferLength\":149,\"headerLength\":99,"
            "\"header\":{\"AuxText1\":\"aux1\",\"FaxTitle\":\"Quarterly \\\"report\\\"\","
            "\"Sender\":\"Ann\",\"Receiver\":\"Bob\",\"AuxShort\":\"short\",\"FaxNumber\":\"0123\","
            "\"ServerIp\":\"10.1.2.3\",\"AuxText2\":\"a2\",\"AuxText3\":\"a3\",\"FileType\":"
            "\"apf\",\"AuxText4\":\"a4\",\"PageHeader\":\"Page header\",\"AuxText5\":\"\","
            "\"AuxValue\":\"0102030405060708\",\"AuxByte1\":1,\"AuxByte2\":2,\"AuxByte3\":3,"
            "\"AuxByte4\":4,\"AuxByte5\":0,\"Tags\":[]}}");
}

// With no host argument and an empty ServerIp, the send gives 0 and one OnMessage text before any
// connection, so no report is made.
TEST_F(FaxManTest, TheServerAddressComesFromTheJobWhenNotGiven) {
  std::vector<std::string> messages;
  fm.OnMessage = [&](TFaxMan&, const std::string& text) { messages.push_back(text); };
  EXPECT_EQ(fm.SendFax(job(), faxFile, "", "ann:secret", true), 0);
  EXPECT_EQ(messages, (std::vector<std::string>{"Cannot find IP Address."}));
  EXPECT_TRUE(reports.empty());

  FaxServer server("ok");
  fm.port = server.port();
  TFaxSendRec record = job();
  SetField(record.ServerIp, "127.0.0.1");
  // A ServerIp in the job stands in for the missing host argument, and no further message appears.
  EXPECT_EQ(fm.SendFax(record, faxFile, "", "ann:secret", true), 2);
  EXPECT_EQ(messages.size(), 1u);
}

// A CR or LF in the login, the file name or the fax number would split one protocol line into two.
// Each is refused with its own LastError text, and the client never connects.
TEST_F(FaxManTest, LineBreaksInProtocolValuesAreRefusedBeforeConnecting) {
  FaxServer server("ok");
  fm.port = server.port();
  struct Case {
    std::string login, file, number, error;
  };
  const Case cases[] = {
      {"ann:secret\r\nFAX", "letter.apf", "0123", "the login contains a line break"},
      {"ann:secret", "let\nter.apf", "0123", "the fax file name contains a line break"},
      {"ann:secret", "letter.apf", "01\r23", "the fax number contains a line break"},
  };
  for (const Case& c : cases) {
    TFaxSendRec record = job();
    SetField(record.FaxNumber, c.number);
    // The file is created even under a name that holds a line break, so the refusal cannot come
    // from a missing file.
    writeText(dir.file(c.file), "fax");
    EXPECT_EQ(fm.SendFax(record, dir.file(c.file), "127.0.0.1", c.login, true), 0);
    EXPECT_EQ(fm.LastError(), c.error);
  }
  EXPECT_TRUE(reports.empty());
  // The first connection the server saw is the one that follows.
  EXPECT_EQ(send(server), 2);
  ASSERT_TRUE(server.waitClosed(1));
  // Index 7 of connection 1 is the login line: after the connect note, the client's two lines, the
  // server's three lines and the client's "Version OK". So the refused sends never reached the
  // server.
  EXPECT_EQ(server.transcript(1)[7], "C: ann:secret");
}

// The server goes out of scope before the send, so its port has no listener and the connection
// fails.
TEST_F(FaxManTest, AServerThatIsNotThereGivesZero) {
  {
    // A port that was free a moment ago and has nobody listening any more.
    FaxServer gone("ok");
    fm.port = gone.port();
  }
  // Nothing listens, so the send gives 0 and reports no progress.
  EXPECT_EQ(fm.SendFax(job(), faxFile, "127.0.0.1", "ann:secret", true), 0);
  EXPECT_NE(fm.LastError().find("connect"), std::string::npos) << fm.LastError();
  EXPECT_FALSE(fm.IsConnected());
  EXPECT_TRUE(reports.empty());
}

// The accounts file has a comment line and a line ending in CR LF. The test expects ann:secret to
// be accepted from that line, and a wrong password to give 0.
TEST_F(FaxManTest, LoginsAreCheckedAgainstTheAccounts) {
  writeText(dir.file("accounts"), "# who may send\nann:secret\r\nbob:pw\n");
  FaxServer server("ok", {"--accounts", dir.file("accounts")});
  fm.port = server.port();
  EXPECT_EQ(fm.SendFax(job(), faxFile, "127.0.0.1", "ann:wrong", true), 0);
  EXPECT_EQ(fm.SendFax(job(), faxFile, "127.0.0.1", "bob:pw", true), 2);
  EXPECT_EQ(fm.SendFax(job(), faxFile, "127.0.0.1", "ann:secret", true), 2);
}

// A listening socket on a free loopback port, for a bare peer; its port through port.
int loopbackListener(int& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  port = ntohs(address.sin_port);
  return listener;
}

// The whole client side of a dialogue, byte for byte, taken by a bare peer.
TEST(FaxManWire, TheClientSendsExactlyTheseBytes) {
  int port = 0;
  const int listener = loopbackListener(port);

  std::string received;
  // The peer runs on its own thread while SendFax blocks the test thread. The 10-second receive
  // timeout keeps it from waiting forever if the client stops writing.
  std::thread peer([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto say = [&](const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); };
    // Reads blocks until the condition holds or recv ends with close, error or timeout. Everything
    // read is kept, so the size check can show extra bytes.
    auto until = [&](auto done) {
      char block[4096];
      while (!done()) {
        const ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n <= 0) {
          return;
        }
        received.append(block, static_cast<std::size_t>(n));
      }
    };
    // The banner mixes CR LF and bare LF line ends, and the client is expected to take both.
    say("banner one\r\nbanner two\nVersion OK\r\n");
    // Six newlines are the client's six lines, from "FAX" to the fax number.
    until([&] { return std::count(received.begin(), received.end(), '\n') >= 6; });
    say("OK\r\n");
    const std::size_t lines = received.size();
    // Four length bytes, the 100-byte header and the 20-byte file.
    until([&] { return received.size() >= lines + 4 + 100 + 20; });
    say("Accept OK\r\n");
    // A condition that is never true reads until the client hangs up. Any byte the client sends
    // after "Accept OK" would then break the size check.
    until([] { return false; });
    ::close(fd);
  });

  // Texts that make the header exactly 100 bytes: 34 + 30 + 29 + "0123" + "apf".
  TFaxSendRec record{};
  // 34 + 30 + 29 + 4 + 3 = 100 header bytes. Adding the 20-byte file gives a transfer of 120
  // bytes.
  SetField(record.FaxTitle, std::string(30, 't'));
  SetField(record.Sender, std::string(29, 's'));
  SetField(record.FaxNumber, "0123");
  TempDir dir;
  writeText(dir.file("letter.apf"), std::string(20, 'F'));
  TFaxMan fm;
  fm.port = port;
  EXPECT_EQ(fm.SendFax(record, dir.file("letter.apf"), "127.0.0.1", "ann:secret", true), 2);
  peer.join();
  ::close(listener);

  const std::string lines =
      "FAX\r\nQindel 1.0\r\nVersion OK\r\nann:secret\r\nletter.apf\r\n0123\r\n";
  // The exact size also proves that the client sent nothing after the file and no Status line
  // after the peer accepted.
  ASSERT_EQ(received.size(), lines.size() + 4 + 100 + 20);
  EXPECT_EQ(received.substr(0, lines.size()), lines);
  // The length comes first, four bytes with the highest byte first: 120 is 0x78.
  EXPECT_EQ(received.substr(lines.size(), 4), "\0\0\0\x78"s);
  EXPECT_EQ(received.substr(lines.size() + 4, 8), "KPXH\x64\0\x64\0"s);
  // Everything after the length and the 100-byte header is the file, unchanged.
  EXPECT_EQ(received.substr(lines.size() + 104), std::string(20, 'F'));
}

// The peer announces nothing of the file: it takes the length, then stops reading while the
// file is cut to nothing behind the client's back. The client has promised the old length
// and cannot keep that promise, so the send ends with an error instead of a short fax.
TEST(FaxManWire, AFileThatShrinksWhileSentEndsTheSend) {
  // The peer answers the login, reads the four length bytes and then cuts the file, so the
  // client's count of bytes still to send no longer matches the file.
  int port = 0;
  const int listener = loopbackListener(port);

  TempDir dir;
  const std::string faxFile = dir.file("letter.apf");
  // Far more than the socket buffers hold, so the client is still reading the file when
  // the peer cuts it; sparse, so it costs no disk.
  constexpr std::uint64_t kAnnounced = std::uint64_t{64} << 20;
  writeText(faxFile, "");
  std::filesystem::resize_file(faxFile, kAnnounced);

  std::uint32_t announced = 0;
  std::uint64_t transferBytes = 0;
  bool sawEnd = false;
  std::thread peer([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto say = [&](const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); };
    say("one\ntwo\nVersion OK\n");
    std::string lines;
    char c = 0;
    // The peer reads one byte at a time, so it takes no byte of the length before answering "OK".
    while (std::count(lines.begin(), lines.end(), '\n') < 6 && ::recv(fd, &c, 1, 0) == 1) {
      lines += c;
    }
    say("OK\r\n");
    unsigned char length[4] = {};
    // MSG_WAITALL waits for all four length bytes, unless the client closes or the timeout ends
    // the wait.
    if (::recv(fd, length, sizeof length, MSG_WAITALL) == 4) {
      announced = (std::uint32_t{length[0]} << 24) | (std::uint32_t{length[1]} << 16) |
                  (std::uint32_t{length[2]} << 8) | length[3];
      // The length is out, so the file is open: cut it now, then take what comes.
      std::filesystem::resize_file(faxFile, 0);
      char block[65536];
      ssize_t n = 0;
      // Reads until the client closes or the timeout strikes. recv gives 0 only for an orderly
      // close, and that is what sawEnd records.
      while ((n = ::recv(fd, block, sizeof block, 0)) > 0) {
        transferBytes += static_cast<std::uint64_t>(n);
      }
      sawEnd = n == 0;
    }
    ::close(fd);
  });

  TFaxSendRec record{};
  SetField(record.FaxNumber, "0123");
  TFaxMan fm;
  fm.port = port;
  // The client is expected to throw EFaxFileError and still leave the connection closed.
  EXPECT_THROW(fm.SendFax(record, faxFile, "127.0.0.1", "ann:secret", true), EFaxFileError);
  EXPECT_FALSE(fm.IsConnected());
  peer.join();
  ::close(listener);

  TRefHeader header;
  header.FaxNumber = "0123";
  header.FileType = "apf";
  // The header is built the way the client builds it for this job, and the value Encode returns is
  // taken as its length. The announced length must be that plus the full 64 MiB.
  const auto headerBytes = static_cast<std::uint64_t>(header.Encode());
  EXPECT_EQ(announced, headerBytes + kAnnounced);
  EXPECT_TRUE(sawEnd);  // the client hung up rather than leave the peer waiting
  // Fewer bytes than announced reached the peer, so the client never made up the cut file with
  // padding.
  EXPECT_LT(transferBytes, headerBytes + kAnnounced);
}

// A bare peer that takes the fax, answers the first Status with failLine and waits for the
// client's "OK" (cancel); what the client wrote is kept.
std::string failingPeer(int listener, const std::string& failLine) {
  // Every byte the client writes is kept, so the caller can look for the client's answer to the
  // failure.
  std::string received;
  const int fd = ::accept(listener, nullptr, nullptr);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto say = [&](const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); };
  auto until = [&](auto done) {
    // Reading one byte at a time never takes more than the condition needs. If the client closes
    // early, each wait ends at the failed recv.
    char c = 0;
    while (!done() && ::recv(fd, &c, 1, 0) == 1) {
      received += c;
    }
  };
  auto lines = [&] { return std::count(received.begin(), received.end(), '\n'); };
  say("one\ntwo\nVersion OK\n");
  until([&] { return lines() >= 6; });
  say("OK\r\n");
  const std::size_t start = received.size();
  until([&] { return received.size() >= start + 4; });
  // The big-endian length is decoded only when all four bytes arrived. A client that hung up
  // earlier skips the rest of the dialogue.
  if (received.size() >= start + 4) {
    const auto* length = reinterpret_cast<const unsigned char*>(received.data() + start);
    const std::size_t announced = (std::size_t{length[0]} << 24) | (std::size_t{length[1]} << 16) |
                                  (std::size_t{length[2]} << 8) | length[3];
    until([&] { return received.size() >= start + 4 + announced; });
    say("Fax Out Start\r\n");
    // The seventh newline is the client's first "Status". The eighth is its answer to failLine.
    until([&] { return lines() >= 7; });
    say(failLine + "\r\n");
    until([&] { return lines() >= 8; });
  }
  ::close(fd);
  return received;
}

// Each case runs its own listener, peer thread and client, and cancels through the handler. The
// send then gives kCancelled and FailCause holds the cleaned text.
TEST(FaxManWire, TheLinesCauseOfAFailureIsKeptAsOnePrintableLine) {
  const struct {
    std::string line;
    std::string cause;
  } cases[] = {
      {"Fax Out Fail", ""},  // an older server's plain line
      {"Fax Out Fail: no answer", "no answer"},
      {"Fax Out Fail: training failed at all speeds", "training failed at all speeds"},
      {"Fax Out Fail:   ", ""},
      {"Fax Out Fail: busy\x1b[2J\a\tReason=sent\x7f", "busy?[2J??Reason=sent?"},
      {"Fax Out Fail: caf\xc3\xa9 " + std::string(400, 'x'), "caf?? " + std::string(194, 'x')},
  };
  TempDir dir;
  writeText(dir.file("letter.apf"), std::string(20, 'F'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    int port = 0;
    const int listener = loopbackListener(port);
    std::string received;
    std::thread peer([&] { received = failingPeer(listener, c.line); });
    TFaxSendRec record{};
    SetField(record.FaxNumber, "0123");
    TFaxMan fm;
    fm.port = port;
    fm.OnRemoteFaxException = [](TFaxMan&, TRFaxEResponse& response) { response = RRCancel; };
    EXPECT_EQ(fm.SendFax(record, dir.file("letter.apf"), "127.0.0.1", "ann:secret", true),
              TFaxMan::kCancelled);
    peer.join();
    ::close(listener);
    EXPECT_EQ(fm.FailCause(), c.cause);
    // The client still answers the failure with "OK", its cancel line, whatever text followed the
    // colon.
    EXPECT_NE(received.find("Status\r\nOK\r\n"), std::string::npos) << "cancelled as before";
  }
}

// A bare peer that takes the fax and answers each Status with the next of lines, the last
// ending the fax; what the client wrote is kept.
std::string statusPeer(int listener, const std::vector<std::string>& lines) {
  // Like failingPeer, but it plays a list of status answers. The last one, "Fax Out End" or a
  // failure line, ends the fax.
  std::string received;
  const int fd = ::accept(listener, nullptr, nullptr);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto say = [&](const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); };
  auto until = [&](auto done) {
    char c = 0;
    while (!done() && ::recv(fd, &c, 1, 0) == 1) {
      received += c;
    }
  };
  auto count = [&] { return std::count(received.begin(), received.end(), '\n'); };
  say("one\ntwo\nVersion OK\n");
  until([&] { return count() >= 6; });
  say("OK\r\n");
  const std::size_t start = received.size();
  until([&] { return received.size() >= start + 4; });
  if (received.size() >= start + 4) {
    const auto* length = reinterpret_cast<const unsigned char*>(received.data() + start);
    const std::size_t announced = (std::size_t{length[0]} << 24) | (std::size_t{length[1]} << 16) |
                                  (std::size_t{length[2]} << 8) | length[3];
    until([&] { return received.size() >= start + 4 + announced; });
    say("Fax Out Start\r\n");
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The i-th answer waits for newline 7 + i: the six login lines, then i + 1 Status requests.
      const auto asked = static_cast<std::ptrdiff_t>(7 + i);
      until([&] { return count() >= asked; });
      say(lines[i] + "\r\n");
    }
    until([] { return false; });  // until the client hangs up
  }
  ::close(fd);
  return received;
}

// The far end's station ID, the bit rate and the confirmed pages come from the text after the
// status codes; an older server's bare codes leave them unknown, and server text reaches the
// ticket as one bounded printable line.
TEST(FaxManWire, TheCallsFactsComeFromTheStatusLines) {
  // For each case, the list of answers and the station ID, bit rate and page count the client
  // should derive from them.
  const struct {
    const char* what;
    std::vector<std::string> lines;
    std::string remoteId;
    int bitRate;
    int pages;
  } cases[] = {
      {"a call of two pages",
       {"4840", "4841 +49 30 1234567", "0", "4804 9600", "4807", "50", "4804 7200", "4805", "4807",
        "100", "4843", "Fax Out End"},
       "+49 30 1234567",
       7200,
       2},
      {"an older server's bare codes", {"4840", "4841", "4804", "4807", "Fax Out End"}, "", 0, 1},
      {"hostile text",
       {"4841 \x1b]0;x\x07"
        "Bcc: eve  ",
        "4804 fast", "Fax Out End"},
       "?]0;x?Bcc: eve",
       0,
       0},
      {"a long ID",
       {"4841 " + std::string(40, 'A'), "4804 -9600", "Fax Out End"},
       std::string(20, 'A'),
       0,
       0},
      {"no blank after the code", {"4841x", "4804x14400", "Fax Out End"}, "", 0, 0},
      {"a quiet call repeats its last line", {"4807", "4807", "Fax Out End"}, "", 0, 1},
      {"a failed call",
       {"4841 Far End", "4804 14400", "Fax Out Fail: the call dropped"},
       "Far End",
       14400,
       0},
  };
  TempDir dir;
  writeText(dir.file("letter.apf"), std::string(20, 'F'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int port = 0;
    const int listener = loopbackListener(port);
    std::string received;
    std::thread peer([&] { received = statusPeer(listener, c.lines); });
    TFaxSendRec record{};
    SetField(record.FaxNumber, "0123");
    TFaxMan fm;
    fm.port = port;
    // Both pacing settings are zeroed for this test.
    fm.repeatedStatusPause = 0;
    fm.maxStatusRequestsPerSecond = 0;
    fm.OnRemoteFaxException = [](TFaxMan&, TRFaxEResponse& response) { response = RRCancel; };
    const std::uint8_t result =
        fm.SendFax(record, dir.file("letter.apf"), "127.0.0.1", "ann:secret", true);
    peer.join();
    ::close(listener);
    // A call that ends with "Fax Out End" gives kRemoteOut. A failure line runs into the handler's
    // cancel.
    EXPECT_EQ(result, c.lines.back() == "Fax Out End" ? TFaxMan::kRemoteOut : TFaxMan::kCancelled);
    EXPECT_EQ(fm.RemoteId(), c.remoteId);
    EXPECT_EQ(fm.BitRate(), c.bitRate);
    EXPECT_EQ(fm.PagesConfirmed(), c.pages);
  }
}

// Linux RUSAGE_THREAD counts the user and system time of the calling thread only, so the peer and
// server threads do not count.
double threadCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A QCoreApplication exists during the send. The queued call and the timer can only run if SendFax
// processes events while it waits for the server.
TEST_F(FaxManTest, WindowEventsRunWhileTheStatusIsAwaitedWithoutSpinning) {
  int argc = 1;
  char name[] = "faxclient_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  FaxServer server("slow-status");

  bool postedRanDuringSend = false;
  // A queued call runs only when events are processed. If it sees a live connection, it ran inside
  // SendFax.
  QMetaObject::invokeMethod(
      &app, [&] { postedRanDuringSend = fm.IsConnected(); }, Qt::QueuedConnection);
  std::vector<bool> timerSawConnection;
  std::uint8_t nested = 99;
  // After 150 ms the send is still waiting on the slow server, so the timer also fires inside it.
  QTimer::singleShot(150, &app, [&] {
    timerSawConnection.push_back(fm.IsConnected());
    // A handler that tries to send meanwhile is turned away.
    nested = fm.SendFax(job(), faxFile, "127.0.0.1", "ann:secret", true);
  });

  const auto wallStart = std::chrono::steady_clock::now();
  const double cpuStart = threadCpuSeconds();
  // The CPU clock is read on this thread, which is the one doing the send and the waiting.
  EXPECT_EQ(send(server), 2);
  const double cpu = threadCpuSeconds() - cpuStart;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();

  EXPECT_TRUE(postedRanDuringSend);
  EXPECT_EQ(timerSawConnection, (std::vector<bool>{true}));
  EXPECT_EQ(nested, 0);
  EXPECT_EQ(
      reports,
      (std::vector<Report>{
          kOk, kSending, {"Remote fax 30%", 30}, {"Remote fax 60%", 60}, {"File Fax out", 100}}));
  // The server takes 400 ms per status line; the client sleeps through them.
  EXPECT_GE(wall, 0.8);
  // A client that polled the socket in a loop would use close to a full core. Less than a quarter
  // of the wall time shows it waits blocked.
  EXPECT_LT(cpu, wall / 4) << "cpu " << cpu << " s in " << wall << " s";
}

TEST(FaxManText, StatusTexts) {
  // Codes without text give an empty string. Codes 65536 apart are expected to give the same text,
  // as 4843 + 65536 and 4802 - 3 * 65536 show.
  const std::pair<int, std::string> cases[] = {
      {4801, "Initializing modem for fax processing"},
      {4804, "Sending page data"},
      {4808, "Connecting..."},
      {4809, ""},
      {4820, "Waiting for incoming call"},
      {4829, ""},
      {4843, "Finished"},
      {4844, ""},
      {4800, ""},
      {100, ""},
      {0, ""},
      {-1, ""},
      {4843 + 65536, "Finished"},
      {4802 - 65536 * 3, "Dialing"},
      {INT_MAX, ""},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(TFaxMan::StatusText(code), text) << code;
  }
}

TEST(FaxManText, StatusNumbers) {
  // Leading blanks and tabs are skipped, and digits are read up to the first other character. A
  // sign counts only directly before a digit. Values beyond int are held at INT_MAX or INT_MIN.
  const std::pair<std::string, int> cases[] = {
      {"45", 45},
      {"  45", 45},
      {"\t7", 7},
      {"100", 100},
      {"4804", 4804},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"-3", -3},
      {"+5", 5},
      {"- 5", 0},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"99999999999999999999999999", INT_MAX},
      {"-99999999999999999999999999", INT_MIN},
  };
  for (const auto& [line, value] : cases) {
    EXPECT_EQ(ParseStatusNumber(line), value) << line;
  }
}

TEST(FaxManText, RecordFieldsAreCutToTheirWidth) {
  // FaxNumber holds 14 characters. A text of exactly that width fills it with no terminator.
  TFaxSendRec record{};
  EXPECT_TRUE(SetField(record.FaxNumber, "0123"));
  EXPECT_EQ(FieldText(record.FaxNumber), "0123");
  EXPECT_TRUE(SetField(record.FaxNumber, "01234567890123"));
  EXPECT_EQ(FieldText(record.FaxNumber), "01234567890123");  // full width, no terminator
  EXPECT_EQ(record.AuxText2[0], '\0');                       // the next field is untouched
  // A text one character too long is refused, and the field keeps its old value.
  EXPECT_FALSE(SetField(record.FaxNumber, "012345678901234"));
  EXPECT_EQ(FieldText(record.FaxNumber), "01234567890123");
  // An empty text is accepted and clears the field.
  EXPECT_TRUE(SetField(record.FaxNumber, ""));
  EXPECT_EQ(FieldText(record.FaxNumber), "");
}

}  // namespace
