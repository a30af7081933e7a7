/*
 * Tests platform::WatchedProgram by running small shell scripts written into a temporary folder
 * and checking what their end reports. A test starts a script through the fixture's start, which
 * appends each reported line to lines and stores the exit code and last line in outcome.
 * waitForEnd then pumps the Qt event loop until outcome is set, because the end is delivered
 * through that loop. The cases cover exit status and standard-error lines, stopping a program
 * together with everything it started, refusals to start, and arguments passed on unchanged.
 */
#include "platform/watched_program.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <optional>

#include "tests/support/qt_application.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

using testsupport::readText;
using testsupport::TempDir;
using testsupport::waitUntil;
using testsupport::writeText;

namespace {

// Registers a test environment that creates the QCoreApplication the event loop needs; the
// variable exists only for that side effect.
[[maybe_unused]] ::testing::Environment* const qtApplication =
    testsupport::addQtApplication<QCoreApplication>();

struct Outcome {
  // -1 stays only if the end callback never fills in a real code.
  int exitCode = -1;
  std::string lastLine;
};

class WatchedProgramTest : public ::testing::Test {
 protected:
  // Writes a shell script under the test folder and makes it executable, so it can be started
  // directly as a program.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir.file(name);
    writeText(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Runs the event loop until the program's end is reported.
  bool waitForEnd() {
    // The end callback runs from the event loop, so each check must process events first or
    // outcome would never be set.
    return waitUntil([&] {
      QCoreApplication::processEvents();
      return outcome.has_value();
    });
  }

  // The single-argument form: the script receives argument as its one $1, and each reported line
  // goes to lines.
  platform::Status start(const std::string& program, const std::string& argument) {
    return watched.start(
        program, argument, [this](const std::string& line) { lines.push_back(line); },
        [this](int exitCode, const std::string& lastLine) {
          outcome = Outcome{exitCode, lastLine};
        });
  }

  TempDir dir;
  platform::WatchedProgram watched;
  std::vector<std::string> lines;
  std::optional<Outcome> outcome;
};

TEST_F(WatchedProgramTest, TheEndComesWithTheExitStatusAndTheLastLineOnStandardError) {
  // Only the lines written to standard error are expected in lines; the standard-output line must
  // not appear there, and the last error line becomes lastLine.
  const std::string program = script("convert",
                                     "echo \"converting $1\" >&2\necho 'gs: cannot read it' >&2\n"
                                     "echo 'not for the log'\nexit 3\n");
  ASSERT_TRUE(start(program, "my document.pdf"));
  ASSERT_TRUE(waitForEnd());
  EXPECT_EQ(outcome->exitCode, 3);
  EXPECT_EQ(outcome->lastLine, "gs: cannot read it");
  EXPECT_EQ(lines, (std::vector<std::string>{"converting my document.pdf", "gs: cannot read it"}))
      << "one argument, blanks and all";
  EXPECT_FALSE(watched.running());
}

TEST_F(WatchedProgramTest, StoppingEndsTheProgramWithEverythingItStarted) {
  const std::string pidFile = dir.file("helper.pid");
  // A helper that ignores the polite signal, as a hung converter might.
  const std::string program = script(
      "hang", "sh -c 'trap \"\" TERM; echo $$ > " + pidFile + "; exec sleep 60' &\nsleep 60\n");
  ASSERT_TRUE(start(program, "x"));
  ASSERT_TRUE(waitUntil([&] { return !readText(pidFile).empty(); }));
  const pid_t helper = std::stoi(readText(pidFile));
  // 300 ms of grace is short, so the helper that ignores SIGTERM has to be ended some other way
  // once the grace time is over.
  watched.stop(std::chrono::milliseconds(300));
  ASSERT_TRUE(waitForEnd());
  // A program ended by a signal is reported as 128 plus the signal number, the way a shell reports
  // it.
  EXPECT_EQ(outcome->exitCode, 128 + SIGTERM);
  EXPECT_TRUE(waitUntil([&] {
    QCoreApplication::processEvents();
    return ::kill(helper, 0) != 0;
  })) << "the helper outlived the stop";
}

// The polite signal goes to the whole group at once: a converter that ignores it must not
// keep what it started running until the grace time is over.
TEST_F(WatchedProgramTest, StoppingSignalsEverythingTheProgramStartedAtOnce) {
  const std::string pidFile = dir.file("sleep.pid");
  // The grandchild starts before the converter turns deaf, so it keeps the usual signals;
  // the converter tells its number once deaf, waits for it and ends when it does.
  const std::string program =
      script("deaf", "/bin/sleep 120 &\nchild=$!\ntrap '' TERM\necho $child > " + pidFile +
                         "\nwait $child\n");
  ASSERT_TRUE(start(program, "x"));
  ASSERT_TRUE(waitUntil([&] { return !readText(pidFile).empty(); }));
  const pid_t grandchild = std::stoi(readText(pidFile));
  // Five minutes of grace is far longer than the wait below, so the end can only come in time if
  // SIGTERM reached the grandchild together with the converter.
  watched.stop(std::chrono::minutes(5));
  ASSERT_TRUE(waitForEnd()) << "the grandchild outlived the stop until the grace time";
  // The converter ignores SIGTERM itself; its wait returns with the grandchild's signal status,
  // and that becomes the script's exit status.
  EXPECT_EQ(outcome->exitCode, 128 + SIGTERM) << "the converter's wait ended by the signal";
  EXPECT_TRUE(waitUntil([&] { return ::kill(grandchild, 0) != 0; }));
}

TEST_F(WatchedProgramTest, WhatCannotBeStartedSaysWhyAndRunsNothing) {
  writeText(dir.file("plain"), "not a program");
  for (const std::string& program :
       {std::string("relative/prog"), dir.file("missing"), dir.file("plain")}) {
    const platform::Status started = start(program, "x");
    EXPECT_FALSE(started) << program;
    EXPECT_NE(started.message().find(program), std::string::npos) << started.message();
    EXPECT_FALSE(watched.running());
  }
}

TEST_F(WatchedProgramTest, EveryArgumentArrivesAsItIsWithoutAShell) {
  const std::string program =
      script("args", "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >&2; done\n");
  // The first element is the program itself; the rest include text a shell would expand or split,
  // and an empty string, which must still arrive as its own argument.
  const std::vector<std::string> arguments = {program, "--standard", "two words", "$HOME",
                                              "*",     "",           "last"};
  ASSERT_TRUE(watched.start(
      arguments, [this](const std::string& line) { lines.push_back(line); },
      [this](int exitCode, const std::string& lastLine) {
        outcome = Outcome{exitCode, lastLine};
      }));
  ASSERT_TRUE(waitForEnd());
  EXPECT_EQ(outcome->exitCode, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"[--standard]", "[two words]", "[$HOME]", "[*]", "[]",
                                             "[last]"}));
  const platform::Status nul =
      watched.start(std::vector<std::string>{program, std::string("a\0b", 3)}, nullptr, nullptr);
  EXPECT_FALSE(nul);
  EXPECT_NE(nul.message().find("NUL"), std::string::npos) << nul.message();
}

}  // namespace
