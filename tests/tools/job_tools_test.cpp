// faxsubmit and faxstat as producers and administrators run them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "faxpages/format/apf_format.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

using testsupport::readText;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeText;

namespace {

// Folder holding the built programs under test, given by the GATEWAY_BIN_DIR macro.
const std::string kBin = GATEWAY_BIN_DIR;

// Each test gets a work folder and a 64 KiB document whose name contains a space, so paths must
// reach the programs unsplit.
class JobToolsTest : public ::testing::Test {
 protected:
  JobToolsTest() {
    std::filesystem::create_directories(work);
    writeText(document, std::string(64 * 1024, 'x'));
  }
  int submit(std::vector<std::string> args, std::string* output = nullptr) {
    // No env is passed, so only --workdir decides where the job goes.
    args.insert(args.begin(), {"--workdir", work});
    return runProgram(kBin + "/faxsubmit", args, {}, output);
  }
  std::vector<std::string> tickets() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(work)) {
      // Only the lowercase ".ini" counts; the ".INI" file in another test is not in the work
      // folder anyway.
      if (entry.path().extension() == ".ini")
        names.push_back(entry.path().string());
    }
    return names;
  }

  TempDir dir;
  std::string work = dir.path() + "work/";
  std::string document = dir.file("report final.txt");
};

TEST_F(JobToolsTest, SubmitWritesDocumentAndTicketAndPrintsTheBasePath) {
  std::string output;
  ASSERT_EQ(submit({"--to", "bob@example.com", "--title", "Q4", "--sender", "Ann", "--cover-text",
                    "Hello $R", "--original", document},
                   &output),
            0)
      << output;
  // faxsubmit's first output line is the job's base path, without extension.
  const std::string base = output.substr(0, output.find('\n'));
  EXPECT_EQ(base.rfind(work, 0), 0u) << base;
  const std::string ticket = base + ".ini";
  ASSERT_TRUE(std::filesystem::exists(ticket));
  EXPECT_EQ(readText(base + ".txt"), readText(document));
  const auto value = [&](const char* key) {
    return platform::profile::readString(ticket, "information", key).value_or("?");
  };
  EXPECT_EQ(value("FaxNumber"), "bob@example.com");
  EXPECT_EQ(value("FaxTitle"), "Q4");
  EXPECT_EQ(value("CoverText"), "Hello $R");
  EXPECT_EQ(value("MailOriginal"), "1");
  // FaxFile holds only the file name, read beside the ticket.
  EXPECT_EQ(value("FaxFile"), std::filesystem::path(base + ".txt").filename().string());
  for (const auto& entry : std::filesystem::directory_iterator(work)) {
    // Staging files start with a dot, so any dot-named leftover means a submit did not finish its
    // renames.
    EXPECT_NE(entry.path().filename().string()[0], '.') << "temporary file left behind";
  }
}

TEST_F(JobToolsTest, SubmitRefusesBadInputWithItsExitStatus) {
  // A document named like a ticket would take the ticket's place.
  writeText(dir.file("notes.INI"), "[a]\nb=c\n");
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Exit 2 marks bad arguments or destinations; exit 1 marks a document or folder that cannot be
  // used.
  const Case cases[] = {
      {{"--to", "1\r\n[Status]", document}, 2},
      {{"--to", "1", "--title", "a\nb", document}, 2},
      {{document}, 2},
      {{"--to", "1"}, 2},
      {{"--to", "1", "--bogus", document}, 2},
      {{"--to", "1", dir.file("missing.txt")}, 1},
      {{"--to", "1", dir.path()}, 1},
      {{"--to", "1", dir.file("notes.INI")}, 1},
      // The document itself can only be mailed.
      {{"--to", "0123 456", "--original", document}, 2},
      {{"--original", "--to", "+1 (555) 123", document}, 2},
      // Neither an address nor something the fax server can dial.
      {{"--to", "Bob", document}, 2},
      {{"--to", "ext. 12", document}, 2},
      {{"--to", "+-()", document}, 2},
      {{"--to", "a@b@c", document}, 2},
      {{"--to", "@example.com", document}, 2},
      {{"--to", "bob@", document}, 2},
      {{"--to", "Bob <bob@example.com>", document}, 2},
      {{"--to", "bob@example.com,eve@example.com", document}, 2},
      {{"--to", "-t@example.com\tx", document}, 2},
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(submit(c.args, &output), c.status) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << "one-line reason: " << output;
  }
  // A work folder that does not exist fails with 1.
  EXPECT_EQ(
      runProgram(kBin + "/faxsubmit", {"--to", "1", "--workdir", dir.file("nowhere"), document}),
      1);
  // No refused submit may leave a ticket behind.
  EXPECT_TRUE(tickets().empty());
}

TEST_F(JobToolsTest, SubmitTakesNumbersAsPeopleWriteThemAndPlainAddresses) {
  // Destinations must be stored exactly as written, with spaces, brackets, dots and slashes kept.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--to", "+49 (30) 123-45.6/7"}, "+49 (30) 123-45.6/7"},
      {{"--to", "0123456789"}, "0123456789"},
      {{"--to", "ann.o'neil+fax@mail.example.com", "--original"},
       "ann.o'neil+fax@mail.example.com"},
  };
  for (const auto& [args, destination] : cases) {
    std::vector<std::string> full = args;
    full.push_back(document);
    std::string output;
    ASSERT_EQ(submit(full, &output), 0) << output;
    const std::string ticket = output.substr(0, output.find('\n')) + ".ini";
    EXPECT_EQ(platform::profile::readString(ticket, "information", "FaxNumber").value_or("?"),
              destination);
  }
}

TEST_F(JobToolsTest, TwoHundredSubmitsGiveTwoHundredCompleteJobs) {
  std::atomic<bool> done{false};
  std::atomic<int> incomplete{0};
  // A watcher lists the folder as the scan would: a ticket must never show before its
  // document is complete.
  std::thread watcher([&] {
    // Lists repeatedly until all producers finish, counting every visible ticket whose document is
    // missing or short.
    while (!done) {
      for (const auto& entry : std::filesystem::directory_iterator(work)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".ini" || name[0] == '.')
          continue;
        const auto faxFile =
            platform::profile::readString(entry.path().string(), "information", "FaxFile");
        std::error_code error;
        // On error file_size gives the all-ones value rather than throwing, which never equals
        // 65536, so a missing document is counted.
        if (!faxFile || std::filesystem::file_size(work + *faxFile, error) != 64 * 1024) {
          ++incomplete;
        }
      }
    }
  });
  std::vector<std::thread> producers;
  // Four threads of 50 submits each give 200 jobs racing on one folder.
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        submit({"--to", "123", document});
    });
  }
  for (auto& producer : producers)
    producer.join();
  done = true;
  watcher.join();
  const auto all = tickets();
  EXPECT_EQ(all.size(), 200u);
  // The set confirms all 200 names are distinct.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 200u);
  EXPECT_EQ(incomplete, 0);
}

TEST_F(JobToolsTest, ASubmittedJobIsPickedUpByARunningServer) {
  const std::string converted = dir.file("converted");
  const std::string converter = dir.file("convert");
  const std::string release = dir.file("release");
  // The converter stays busy, as a real one printing the document does, until the test has
  // looked; the server watches it and would note a converter that ends without a fax.
  writeText(converter, "#!/bin/sh\nprintf '%s' \"$1\" > '" + converted + ".tmp' && mv '" +
                           converted + ".tmp' '" + converted + "'\nfor i in $(seq 300); do [ -e '" +
                           release + "' ] && exit 0; sleep 0.1; done\n");
  chmod(converter.c_str(), 0755);
  platform::Registry registry(dir.path() + "registry");
  auto key = registry.openKey("SOFTWARE\\Vantrel\\Corvide", true);
  key->writeString("workpath", work);
  key->writeString("backupPath", dir.path());
  key->writeInteger("suspend", 0);
  // Documents ending in txt are converted by this script.
  registry.openKey("SOFTWARE\\Vantrel\\Corvide\\FileType", true)->writeString("txt", converter);
  std::filesystem::create_directories(dir.path() + "run");
  // The runtime folder is made private to the user.
  chmod((dir.path() + "run").c_str(), 0700);
  const std::map<std::string, std::string> env{{"QT_QPA_PLATFORM", "offscreen"},
                                               {"VANTREL_REGISTRY_DIR", dir.path() + "registry"},
                                               {"XDG_RUNTIME_DIR", dir.path() + "run"}};
  // The server's output goes to a log that is shown when the wait fails.
  testsupport::ChildProcess corvide(kBin + "/corvide", {}, env, dir.file("corvide.log"));

  std::string output;
  ASSERT_EQ(runProgram(kBin + "/faxsubmit", {"--to", "123", document}, env, &output), 0)
      << output;  // the work directory comes from the server's settings
  const std::string base = output.substr(0, output.find('\n'));
  ASSERT_TRUE(testsupport::waitUntil([&] { return std::filesystem::exists(converted); }))
      << readText(dir.file("corvide.log"));
  // The server passed the converter the submitted document's path.
  EXPECT_EQ(readText(converted), base + ".txt");

  std::string status;
  ASSERT_EQ(runProgram(kBin + "/faxstat", {"--json"}, env, &status), 0);
  // While the converter is blocked, the job shows as converting.
  EXPECT_NE(status.find("\"state\":\"converting\""), std::string::npos) << status;
  // The release file lets the converter exit.
  writeText(release, "");
}

TEST_F(JobToolsTest, StatusListsEveryStateAndItsJsonParses) {
  const std::string backup = dir.path() + "backup/";
  std::filesystem::create_directories(backup);
  writeText(work + "new.ini", "[information]\nFaxNumber=1\nFaxFile=new.txt\n");
  writeText(work + "new.txt", "d");
  writeText(work + "sent.ini", "[information]\nFaxNumber=a@b\n[Status]\nFaxProgress=100\n");
  // Quotes and a backslash in the destination test JSON escaping.
  writeText(work + "busy.ini", "[information]\nFaxNumber=\"q\\\"\n[Status]\nInFax=1\n");
  writeText(work + "ready.ini", "[information]\nFaxNumber=1\nReceiver=J\xF6rg\n");
  apf::FileHeaderBytes header = apf::makeFileHeader(0, "TEST", 3, 64);
  writeText(work + "ready.apf", std::string(header.begin(), header.end()));
  // A fax file with no valid header makes busy's page count unknown.
  writeText(work + "busy.apf", "not a fax file");
  // A ticket of binary bytes is listed as unreadable.
  writeText(work + "broken.ini", std::string("\0\1", 2));
  writeText(backup + "old.ini", "[information]\nFaxNumber=1\n[Status]\nFaxProgress=100\n");

  std::string table;
  ASSERT_EQ(
      runProgram(kBin + "/faxstat", {"--workdir", work, "--backup", backup, "--all"}, {}, &table),
      0);
  // A job whose progress says it went out is shown as sent until the scan archives it.
  for (const char* state :
       {"new", "sent", "transmitting", "converted, waiting to send", "unreadable", "archived"}) {
    EXPECT_NE(table.find(state), std::string::npos) << state << "\n" << table;
  }
  EXPECT_NE(table.find("3 pages"), std::string::npos) << table;
  EXPECT_NE(table.find("unreadable"), std::string::npos) << table;
  std::string json;
  ASSERT_EQ(runProgram(kBin + "/faxstat",
                       {"--workdir", work, "--backup", backup, "--all", "--json"}, {}, &json),
            0);
  writeText(dir.file("status.json"), json);
  std::string checked;
  EXPECT_EQ(runProgram("/usr/bin/python3",
                       {"-c",
                        "import json,sys; d=json.load(open(sys.argv[1])); "
                        "print(len(d), sorted(j['state'] for j in d), "
                        "sorted((j['name'], j['pages']) for j in d if j['fax_file']))",
                        dir.file("status.json")},
                       {}, &checked),
            0)
      << json;
  // Six jobs: five in the work folder and one archived.
  EXPECT_EQ(checked.substr(0, 2), "6 ") << checked;
  // Only busy and ready have a fax file; busy's unreadable file gives null pages.
  EXPECT_NE(checked.find("[('busy', None), ('ready', 3)]"), std::string::npos) << checked;
}

}  // namespace
