// faxserverd --line loopback --receive: software fax machines call the gateway's line, which
// files each fax in the receive folder as NAME.tif with NAME.json, the record last.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "corvide/faxclient/FaxMan.h"
#include "tests/faxclient/fax_server.h"
#include "tests/faxserverd/line_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using faxlinetest::apftool;
using faxlinetest::filesIn;
using faxlinetest::makePage;
using faxlinetest::Page;
using faxlinetest::readTiff;
using faxlinetest::writePbm;
using faxtest::FaxServer;
using testsupport::readText;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::waitUntil;

// A call-in runs as fast as the CPU allows; this is far beyond what one takes.
constexpr std::chrono::seconds kCallTime{60};

// The raw value of a member of a flat one-line JSON object: "text" with its quotes, a
// number or a boolean; empty when the member is missing.
std::string member(const std::string& json, const std::string& name) {
  // The key is matched with its colon and no space, so the record must be written compactly as
  // "name":value; find takes the first occurrence anywhere in the text.
  const std::string key = "\"" + name + "\":";
  std::size_t at = json.find(key);
  // A missing member gives an empty string, so a comparison with quoted(...) or a number fails
  // instead of matching by accident.
  if (at == std::string::npos) {
    return {};
  }
  at += key.size();
  std::size_t end = at;
  // For a string the scan starts after the opening quote and stops at the first quote not preceded
  // by a backslash, because a backslash makes the loop skip the next character; the ++end below
  // takes the closing quote in, so "caller":"100" yields "100" with its quotes.
  if (json[at] == '"') {
    for (end = at + 1; end < json.size() && json[end] != '"'; ++end) {
      end += json[end] == '\\' ? 1 : 0;
    }
    ++end;
  } else {
    // A number or boolean runs up to the next comma or closing brace, so "pages":3} yields 3; with
    // neither present, end is npos and substr keeps the rest of the text.
    end = json.find_first_of(",}", at);
  }
  return json.substr(at, end - at);
}

// Builds the form member() returns for a string value; nothing is escaped, so it suits only text
// without quotes or backslashes.
std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// The names of the faxes filed in a folder, by their records.
std::vector<std::string> recordsIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const std::string& file : filesIn(folder)) {
    // Names starting with a dot are skipped, which leaves out the line's temporary file (see the
    // stop test below), and the size check needs at least one character before ".json"; a fax is
    // counted by its record, not by its TIFF.
    if (file[0] != '.' && file.size() > 5 && file.substr(file.size() - 5) == ".json") {
      names.push_back(file.substr(0, file.size() - 5));
    }
  }
  return names;
}

class CallIn : public ::testing::Test {
 protected:
  std::string received() const { return dir_.path() + "received/"; }

  // A TIFF Class F file of the pages, made as a user would: PBM, fax file, TIFF.
  std::string makeTiff(const std::string& name, const std::vector<Page>& pages, bool fine) {
    writePbm(dir_.file(name + ".pbm"), pages);
    std::vector<std::string> fromPbm{"frompbm"};
    if (fine) {
      fromPbm.push_back("--fine");
    }
    fromPbm.insert(fromPbm.end(), {dir_.file(name + ".pbm"), dir_.file(name + ".apf")});
    std::string output;
    EXPECT_EQ(runProgram(apftool(), fromPbm, {}, &output), 0) << output;
    EXPECT_EQ(runProgram(apftool(), {"totiff", dir_.file(name + ".apf"), dir_.file(name + ".tif")},
                         {}, &output),
              0)
        << output;
    return dir_.file(name + ".tif");
  }

  // Every server here runs the loopback line and files into received(); the test's own options are
  // appended after these.
  std::unique_ptr<FaxServer> start(const std::vector<std::string>& extra) {
    std::vector<std::string> arguments{"--line", "loopback", "--receive", received()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return std::make_unique<FaxServer>("ok", arguments);
  }

  // Reread on each call, so every check sees the log as it stands at that moment.
  static std::string output(const FaxServer& server) {
    return readText(server.dir().file("output"));
  }

  // Waits for that many faxes in the receive folder; their names in order.
  std::vector<std::string> waitForFaxes(const FaxServer& server, std::size_t count) {
    // Waiting for at least count lets extra faxes end the wait too; callers then assert the exact
    // number, and the later tests rely on the listing coming back in name order.
    EXPECT_TRUE(waitUntil([&] { return recordsIn(received()).size() >= count; }, kCallTime))
        << output(server);
    return recordsIn(received());
  }

  TempDir dir_;
};

TEST_F(CallIn, AFaxThatCallsInIsFiledWithItsRecordPixelForPixel) {
  struct Case {
    std::string name;
    bool fine;
    bool ecm;
  };
  const Case cases[] = {
      {"fine, ECM", true, true},
      {"standard, no ECM", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(received());
    // Fine pages get twice the rows of standard ones, matching the doubled vertical resolution
    // checked below (196 against 98), so both cases send pages of the same height.
    const int rows = c.fine ? 240 : 120;
    const std::vector<Page> pages = {makePage(rows, 31), makePage(rows, 32), makePage(rows, 33)};
    const std::string tiff = makeTiff(c.fine ? "3page-fine" : "3page-standard", pages, c.fine);
    // Taken before the server starts, so it is a lower bound for the "received" time in the
    // record.
    const std::time_t before = std::time(nullptr);
    std::vector<std::string> extra{"--call-in", tiff,  "--caller",  "0301234567",
                                   "--called",  "100", "--station", "ACME Legal"};
    if (!c.ecm) {
      extra.push_back("--no-ecm");
    }
    const auto server = start(extra);
    const std::vector<std::string> names = waitForFaxes(*server, 1);
    ASSERT_EQ(names.size(), 1u) << output(*server);
    const std::string& name = names[0];
    // e.g. fax-20260101T000000Z-000007: a UTC date and time, then a six-digit sequence number.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(fax-\d{8}T\d{6}Z-\d{6})"))) << name;
    // The pair and nothing else: no temporary file is left behind.
    EXPECT_EQ(filesIn(received()), (std::vector<std::string>{name + ".json", name + ".tif"}));

    // The received file, read by libtiff, holds the very pages sent at their resolution.
    const std::string tif = received() + name + ".tif";
    std::vector<float> yResolutions;
    // readTiff gives one y resolution per page it returns, indexed like the pages.
    const std::vector<Page> arrived = readTiff(tif, &yResolutions);
    ASSERT_EQ(arrived.size(), pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(arrived[i].rows, pages[i].rows) << "page " << i + 1;
      EXPECT_TRUE(arrived[i].bits == pages[i].bits) << "page " << i + 1 << " differs";
      // A tolerance of 2 allows for resolutions stored with rounding.
      EXPECT_NEAR(yResolutions[i], c.fine ? 196 : 98, 2) << "page " << i + 1;
    }
    std::string info;
    // tiffinfo is a second, independent reader of the file; it prints one "Compression Scheme"
    // line per page, so counting the Group 3 ones checks that every page is stored that way.
    ASSERT_EQ(runProgram("/usr/bin/tiffinfo", {tif}, {}, &info), 0) << info;
    std::size_t g3Pages = 0;
    // Searching again from at + 1 counts each occurrence once and cannot loop on the same one.
    for (auto at = info.find("Compression Scheme: CCITT Group 3"); at != std::string::npos;
         at = info.find("Compression Scheme: CCITT Group 3", at + 1)) {
      ++g3Pages;
    }
    EXPECT_EQ(g3Pages, pages.size()) << info;

    const std::string record = readText(received() + name + ".json");
    EXPECT_EQ(member(record, "caller"), quoted("0301234567")) << record;
    EXPECT_EQ(member(record, "called"), quoted("100")) << record;
    EXPECT_EQ(member(record, "station"), quoted("ACME Legal")) << record;
    EXPECT_EQ(member(record, "line"), quoted("loopback")) << record;
    EXPECT_EQ(member(record, "pages"), "3") << record;
    EXPECT_EQ(member(record, "ecm"), c.ecm ? "true" : "false") << record;
    EXPECT_EQ(member(record, "bitRate"), "14400") << record;
    EXPECT_EQ(member(record, "badRows"), "0") << record;
    EXPECT_EQ(member(record, "completionText"), quoted("OK")) << record;
    // stod parses the raw member, so cpuSeconds must be a plain positive number.
    EXPECT_GT(std::stod(member(record, "cpuSeconds")), 0) << record;
    // Received now, in UTC, and named after that time.
    const std::string stamp = member(record, "received");
    ASSERT_TRUE(std::regex_match(stamp, std::regex(R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")")))
        << record;
    std::tm utc{};
    // The + 1 skips the opening quote; parsing stops at the literal Z and leaves the closing quote
    // alone.
    strptime(stamp.c_str() + 1, "%Y-%m-%dT%H:%M:%SZ", &utc);
    // timegm reads the fields as UTC, so the bounds below hold whatever the machine's local zone.
    const std::time_t when = timegm(&utc);
    // Both bounds are inclusive at one-second resolution, so a call that starts and ends within
    // the same second still passes.
    EXPECT_GE(when, before);
    EXPECT_LE(when, std::time(nullptr));
    // Characters 4 to 11 of the name are its date; offsets 1, 6 and 9 of the stamp skip the quote
    // and the dashes, so "2026-01-01..." gives 2026, 01 and 01, joined as 20260101.
    EXPECT_EQ(name.substr(4, 8), stamp.substr(1, 4) + stamp.substr(6, 2) + stamp.substr(9, 2));

    // One line in the server's log says where the fax went.
    ASSERT_TRUE(waitUntil([&] { return output(*server).find(name) != std::string::npos; }));
    EXPECT_NE(output(*server).find("filed " + tif + ", 3 pages (OK)"), std::string::npos)
        << output(*server);
  }
}

TEST_F(CallIn, ACallCutHalfWayFilesThePagesThatArrivedWithWhyItFailed) {
  // A short first page, then two long ones: the line fails 40 s into the call, while the
  // second page goes (the first is through after about 16 s, the second takes 100 more).
  const std::vector<Page> pages = {makePage(240, 41), makePage(2200, 42, 400),
                                   makePage(2200, 43, 400)};
  // One fine three-page TIFF is built once and sent in every case.
  const std::string tiff = makeTiff("3page-long", pages, true);
  // Two cases drop the line, with ECM and without it, and one ends the call at a call-time limit.
  const std::vector<std::vector<std::string>> cases = {
      {"--line-dropout", "600000@40"},
      {"--line-dropout", "600000@40", "--no-ecm"},
      {"--call-limit", "40"},
  };
  for (const auto& lineOptions : cases) {
    SCOPED_TRACE(lineOptions[0] + " " + lineOptions[1]);
    std::filesystem::remove_all(received());
    std::vector<std::string> extra{"--call-in", tiff, "--caller", "0301234567", "--called", "100"};
    extra.insert(extra.end(), lineOptions.begin(), lineOptions.end());
    const auto server = start(extra);
    const std::vector<std::string> names = waitForFaxes(*server, 1);
    ASSERT_EQ(names.size(), 1u) << output(*server);
    const std::string& name = names[0];
    EXPECT_EQ(filesIn(received()), (std::vector<std::string>{name + ".json", name + ".tif"}));

    const std::vector<Page> arrived = readTiff(received() + name + ".tif");
    // At least one page but not all: the first page came through and the cut fell before the end.
    ASSERT_GE(arrived.size(), 1u);
    ASSERT_LT(arrived.size(), pages.size());
    for (std::size_t i = 0; i < arrived.size(); ++i) {
      // The pages that were filed match the first pages sent bit for bit, so no page cut short is
      // filed as if it were whole.
      EXPECT_TRUE(arrived[i].bits == pages[i].bits) << "page " << i + 1 << " differs";
    }
    const std::string record = readText(received() + name + ".json");
    // The record counts exactly the pages in the file.
    EXPECT_EQ(member(record, "pages"), std::to_string(arrived.size())) << record;
    const std::string completion = member(record, "completionText");
    EXPECT_NE(completion, quoted("OK")) << record;
    // More than two characters means the quoted reason is not empty.
    EXPECT_GT(completion.size(), 2u) << record;
    ASSERT_TRUE(waitUntil([&] { return output(*server).find(name) != std::string::npos; }));
    // The prefix "NAME.tif, N page" matches both "page" and "pages", whatever count arrived.
    EXPECT_NE(output(*server).find(name + ".tif, " + std::to_string(arrived.size()) + " page"),
              std::string::npos)
        << output(*server);
  }
}

TEST_F(CallIn, ACallWithoutAPageFilesNothingAndSaysSo) {
  const std::string tiff = makeTiff("one", {makePage(240, 51)}, true);
  const std::vector<std::vector<std::string>> cases = {
      {"--line-remote", "silent"},                   // the caller dials and says nothing
      {"--line-noise", "-3", "--call-limit", "60"},  // the terminals never train
  };
  for (const auto& lineOptions : cases) {
    SCOPED_TRACE(lineOptions[0] + " " + lineOptions[1]);
    std::filesystem::remove_all(received());
    std::vector<std::string> extra{"--call-in", tiff, "--caller", "0301234567"};
    extra.insert(extra.end(), lineOptions.begin(), lineOptions.end());
    const auto server = start(extra);
    // Call-ins are numbered from 1 in the log.
    const std::string said =
        "call-in 1 from 0301234567 to the line: no page arrived, nothing filed";
    ASSERT_TRUE(
        waitUntil([&] { return output(*server).find(said) != std::string::npos; }, kCallTime))
        << output(*server);
    // The log line is awaited first, so by now the call is over and the folder must hold no file,
    // temporary or filed.
    EXPECT_EQ(filesIn(received()), std::vector<std::string>{});
  }
}

TEST_F(CallIn, CallInsOneAfterAnotherGetNamesThatGoOnAfterTheFolders) {
  // The folder is created up front so that a record can be placed in it before the server starts.
  std::filesystem::create_directories(received());
  // A fax already filed, since taken away by the intake, left its record behind.
  testsupport::writeText(received() + "fax-20260101T000000Z-000007.json", "{}\n");
  const std::string first = makeTiff("first", {makePage(240, 61)}, true);
  const std::string second = makeTiff("second", {makePage(120, 62), makePage(120, 63)}, false);
  const auto server = start({"--call-in", first, "--caller", "111", "--station", "FIRST",
                             "--call-in", second, "--caller", "222", "--called", "200"});
  // Three records: the planted one and the two new ones.
  const std::vector<std::string> names = waitForFaxes(*server, 3);
  ASSERT_EQ(names.size(), 3u) << output(*server);
  EXPECT_EQ(names[0], "fax-20260101T000000Z-000007");
  // --caller, --called and --station apply to the --call-in before them; an option not given is
  // filed as an empty string.
  const struct {
    std::string number;
    std::string caller;
    std::string called;
    std::string station;
    std::string pages;
  } expected[] = {
      {"000008", "111", "", "FIRST", "1"},
      {"000009", "222", "200", "", "2"},
  };
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string& name = names[i + 1];
    SCOPED_TRACE(name);
    // The last six characters of a name are its sequence number.
    EXPECT_EQ(name.substr(name.size() - 6), expected[i].number);
    EXPECT_TRUE(std::filesystem::exists(received() + name + ".tif"));
    const std::string record = readText(received() + name + ".json");
    EXPECT_EQ(member(record, "caller"), quoted(expected[i].caller)) << record;
    EXPECT_EQ(member(record, "called"), quoted(expected[i].called)) << record;
    EXPECT_EQ(member(record, "station"), quoted(expected[i].station)) << record;
    EXPECT_EQ(member(record, "pages"), expected[i].pages) << record;
    EXPECT_EQ(member(record, "completionText"), quoted("OK")) << record;
  }
  // Placed one after another: the first call's line comes first.
  ASSERT_TRUE(waitUntil([&] { return output(*server).find(names[2]) != std::string::npos; }));
  // The call-ins run one after another in the order given, so the first one's log line comes
  // before the second one's.
  EXPECT_LT(output(*server).find("call-in 1 from 111"), output(*server).find("call-in 2 from 222"))
      << output(*server);
}

TEST_F(CallIn, ACallInAndAnOutgoingFaxTakeTheOneLineInTurn) {
  // Without an inbox the far end of the outgoing call keeps nothing.
  const struct {
    std::string name;
    bool inbox;
  } cases[] = {{"with an inbox", true}, {"without an inbox", false}};
  const std::string tiff = makeTiff("in", {makePage(240, 101), makePage(240, 102)}, true);
  // The outgoing fax is a one-page APF; the incoming one has two pages, so the two can be told
  // apart.
  writePbm(dir_.file("out.pbm"), {makePage(240, 103)});
  std::string made;
  ASSERT_EQ(runProgram(apftool(), {"frompbm", "--fine", dir_.file("out.pbm"), dir_.file("out.apf")},
                       {}, &made),
            0)
      << made;
  const std::string inbox = dir_.path() + "inbox/";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(received());
    std::filesystem::remove_all(inbox);
    std::vector<std::string> extra{"--lines", "1", "--call-in", tiff, "--caller", "0301234567"};
    if (c.inbox) {
      extra.insert(extra.end(), {"--inbox", inbox});
    }
    const auto server = start(extra);
    TFaxSendRec job{};
    SetField(job.FaxNumber, "0407654321");
    TFaxMan fm;
    fm.port = server->port();
    // 2 is the result these tests expect from SendFax whenever the fax is sent.
    EXPECT_EQ(fm.SendFax(job, dir_.file("out.apf"), "127.0.0.1", "a:b", true), 2)
        << readText(server->transcriptFile());
    const std::vector<std::string> names = waitForFaxes(*server, 1);
    ASSERT_EQ(names.size(), 1u) << output(*server);
    EXPECT_EQ(readTiff(received() + names[0] + ".tif").size(), 2u);
    EXPECT_NE(server->record().find("\"outcome\":\"sent\""), std::string::npos) << server->record();
    // The inbox folder exists only when --inbox was given; the far end then files the outgoing fax
    // as rx-000001.tif with its one page.
    EXPECT_EQ(std::filesystem::exists(inbox), c.inbox);
    if (c.inbox) {
      EXPECT_EQ(readTiff(inbox + "rx-000001.tif").size(), 1u);
    }
  }
}

TEST_F(CallIn, AServerStoppedDuringACallInEndsItAndLeavesNoTemporaryFile) {
  const std::string tiff = makeTiff("long", {makePage(240, 111), makePage(2200, 112, 400)}, true);
  // The server is started directly as a child process rather than through FaxServer so the test
  // can signal it; --realtime paces the call so it is still going when the signal comes.
  testsupport::ChildProcess server(
      faxtest::faxserverd(),
      {"--port", "0", "--outbox", dir_.path() + "outbox", "--line", "loopback", "--receive",
       received(), "--realtime", "--call-in", tiff, "--caller", "0301234567"},
      {}, dir_.file("output"));
  // Pages are on their way once the line's temporary file is there; paced at real time, the
  // call has a couple of minutes to go.
  const auto receiving = [&] {
    // A name starting with a dot in the receive folder is the line's temporary file, so pages are
    // already arriving.
    const std::vector<std::string> files = filesIn(received());
    return std::any_of(files.begin(), files.end(),
                       [](const std::string& file) { return file[0] == '.'; });
  };
  ASSERT_TRUE(waitUntil(receiving, kCallTime)) << readText(dir_.file("output"));
  // SIGTERM is expected to end the call and the server with status 0 within 10 s.
  server.signal(SIGTERM);
  ASSERT_EQ(server.waitForExit(std::chrono::seconds(10)), 0) << readText(dir_.file("output"));
  // The first page, if it was whole, is filed with its record; nothing else is left.
  const std::vector<std::string> files = filesIn(received());
  // Either nothing, or exactly one filed pair; a dot name sorts before "fax-", so a leftover
  // temporary file would show up as the first entry.
  EXPECT_TRUE(files.empty() || (files.size() == 2 && files[0][0] != '.'))
      << ::testing::PrintToString(files);
  // The log says the call ended because the server hung up.
  EXPECT_NE(readText(dir_.file("output")).find("(the server hung up ("), std::string::npos)
      << readText(dir_.file("output"));
}

// Each case must fail with one line starting with "faxserverd: ": status 2 for bad arguments,
// status 1 when the call-in file does not exist.
TEST_F(CallIn, BadCallInArgumentsAreOneLine) {
  const std::string outbox = dir_.path() + "outbox";
  const std::string tiff = makeTiff("one", {makePage(120, 71)}, false);
  const struct {
    std::vector<std::string> arguments;
    int status;
  } cases[] = {
      {{"--line", "loopback", "--call-in", tiff}, 2},
      {{"--line", "loopback", "--receive", received(), "--caller", "1", "--call-in", tiff}, 2},
      {{"--line", "loopback", "--receive", received(), "--call-in", tiff, "--station",
        "TWENTY-ONE CHARACTERS"},
       2},
      {{"--receive", received()}, 2},
      {{"--line", "command:/bin/true", "--receive", received()}, 2},
      {{"--line", "loopback", "--receive", received(), "--call-in", dir_.file("missing.tif")}, 1},
  };
  for (const auto& c : cases) {
    // --outbox comes first in every case, so the cases differ only in the options under test.
    std::vector<std::string> arguments{"--outbox", outbox};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    std::string output;
    EXPECT_EQ(runProgram(faxtest::faxserverd(), arguments, {}, &output), c.status) << output;
    // rfind from position 0 is a prefix test.
    EXPECT_EQ(output.rfind("faxserverd: ", 0), 0u) << output;
    // Exactly one newline: the whole message is on one line.
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  }
}

}  // namespace
