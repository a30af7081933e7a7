/*
 * Shared fixture for process tests that run the built programs against a fake fax server. The
 * constructor creates the folders and stores registry settings that point Corvide at that server's
 * local port, with one converter for txt files. Tests then start corvide as a child process, drop
 * jobs with faxsubmit, and poll the log, the backup folder and the tickets' Status keys.
 * environment() is passed to every child, so all of them read the same registry folder and runtime
 * folder.
 */
#pragma once

// A work folder, a registry and a faxserverd for tests that run the real Corvide on the fax
// road: faxsubmit drops jobs, faxprint converts them, faxserverd takes the faxes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/profile.h"
#include "platform/registry.h"
#include "tests/faxclient/fax_server.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace faxroad {

// A preprocessor definition giving the folder that holds the built programs.
inline const std::string kBin = GATEWAY_BIN_DIR;

class FaxRoadFixture : public ::testing::Test {
 protected:
  // The script is handed to the fake fax server. Because server is built in the initializer list,
  // its port is already known when the body stores FaxServerIp.
  explicit FaxRoadFixture(const std::string& script) : server(script) {
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(backup);
    std::filesystem::create_directories(run);
    // The runtime folder is limited to its owner, as the XDG base directory rules expect of
    // XDG_RUNTIME_DIR.
    chmod(run.c_str(), 0700);
    auto key = registry.openKey("SOFTWARE\\Vantrel\\Corvide", true);
    key->writeString("workpath", work);
    key->writeString("backupPath", backup);
    key->writeString("FaxServerIp", "127.0.0.1:" + std::to_string(server.port()));
    key->writeInteger("RetryInterval", 0);
    key->writeInteger("suspend", 0);
    registry.openKey("SOFTWARE\\Vantrel\\Corvide\\FileType", true)
        ->writeString("txt", kBin + "/faxprint");
  }

  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> variables = {
        {"QT_QPA_PLATFORM", "offscreen"},
        {"VANTREL_REGISTRY_DIR", dir.path() + "registry"},
        {"XDG_RUNTIME_DIR", run}};
    // map::insert never overwrites an existing key, so extraEnvironment can add variables but
    // cannot replace the three set above.
    variables.insert(extraEnvironment.begin(), extraEnvironment.end());
    return variables;
  }

  // A program that writes its argument as one line into the file it is named after.
  std::string recorder(const std::string& name) {
    const std::string program = dir.file(name);
    // Each call appends its first argument and a newline to <program>.calls. A test can therefore
    // check the arguments and the number of calls, and can tell that no call happened when the
    // file is absent.
    testsupport::writeText(program, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$0.calls\"\n");
    chmod(program.c_str(), 0755);
    return program;
  }

  std::unique_ptr<testsupport::ChildProcess> startServer() {
    auto corvide = std::make_unique<testsupport::ChildProcess>(
        kBin + "/corvide", std::vector<std::string>{}, environment(), dir.file("corvide.log"));
    // The server counts as started once its log says "corvide: running". EXPECT rather than ASSERT
    // records a timeout but still returns the process.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return log().find("corvide: running") != std::string::npos; }));
    return corvide;
  }

  // Drops a job with faxsubmit; its name in the work directory.
  std::string submit(std::string document = std::string(), const std::string& to = "0301234") {
    // With no document given, a short letter is written and submitted.
    if (document.empty()) {
      document = dir.file("letter.txt");
      testsupport::writeText(document, "Dear Bob,\n\nthe offer stands.\n\nAnn\n");
    }
    std::string base;
    EXPECT_EQ(testsupport::runProgram(
                  kBin + "/faxsubmit",
                  {"--to", to, "--title", "Offer", "--sender", "Ann", "--receiver", "Bob",
                   "--cover-text", "For $R from $F", "--workdir", work, document},
                  environment(), &base),
              0)
        << base;
    // faxsubmit prints the job's path without extension followed by one newline. Dropping that
    // last character and keeping the file name turns ".../work/job\n" into "job".
    return std::filesystem::path(base.substr(0, base.size() - 1)).filename();
  }

  bool archived(const std::string& name, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return testsupport::waitUntil([&] { return std::filesystem::exists(backup + name + ".ini"); },
                                  limit);
  }

  std::string log() const { return testsupport::readText(dir.file("corvide.log")); }

  // The search resumes one character past each hit, so overlapping matches count: "aa" is found
  // twice in "aaa".
  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++found;
    }
    return found;
  }

  // Every line of the transfer log parses as JSON; the number of lines.
  int transferLogLines() {
    const std::string path = backup + "transfer.log";
    std::string output;
    // Python exits non-zero if any line fails to parse as JSON, which fails the expectation. If
    // the script prints nothing, atoi returns 0.
    const int status =
        testsupport::runProgram("/usr/bin/python3",
                                {"-c",
                                 "import json,sys\nlines=open(sys.argv[1]).read().splitlines()\n"
                                 "[json.loads(l) for l in lines]\nprint(len(lines))",
                                 path},
                                {}, &output);
    EXPECT_EQ(status, 0) << output << testsupport::readText(path);
    return std::atoi(output.c_str());
  }

  std::string status(const std::string& ticket, const std::string& key) {
    auto document = platform::profile::IniDocument::parse(testsupport::readText(ticket));
    // A missing file, section or key yields an empty string.
    return document.value("Status", key).value_or("");
  }

  std::map<std::string, std::string> extraEnvironment;
  faxtest::FaxServer server;
  testsupport::TempDir dir;
  std::string work = dir.path() + "work/";
  std::string backup = dir.path() + "backup/";
  std::string run = dir.path() + "run";
  platform::Registry registry{dir.path() + "registry"};
};

}  // namespace faxroad
