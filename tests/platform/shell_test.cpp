// Tests of platform/shell.
#include "platform/shell.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using testsupport::readText;
using testsupport::TempDir;
using testsupport::waitUntil;
using testsupport::writeText;

// A failing ASSERT here only returns from this helper; the caller goes on.
void makeExecutable(const std::string& path, const std::string& content) {
  writeText(path, content);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// What the probe program saw of its start.
struct ProbeReport {
  std::string argumentCount;
  pid_t pid = 0;
  std::string workingDirectory;
  std::string environmentValue;
  std::string extraDescriptor;
  // Hex masks from /proc status, where signal n is bit n - 1.
  unsigned long long blockedSignals = 0;
  unsigned long long ignoredSignals = 0;
  std::string argument;
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The masks are read before the shell forks anything: it blocks signals around its
    // children. The report is renamed into place, so a present file is a complete one.
    std::string script = R"(#!/bin/sh
PATH=/usr/bin:/bin
while read -r key value; do
  case "$key" in SigBlk:) blocked=$value ;; SigIgn:) ignored=$value ;; esac
done < /proc/$$/status
{
  printf '%s\n' "$#" "$$" "$PWD" "${GATEWAY_SHELL_PROBE-unset}"
  if [ -n "$GATEWAY_SHELL_FD" ] && [ -e "/proc/$$/fd/$GATEWAY_SHELL_FD" ]; then
    echo open
  else
    echo closed
  fi
  printf '%s\n' "$blocked" "$ignored"
  printf '%s' "$1"
} > "REPORT.tmp"
mv "REPORT.tmp" "REPORT"
)";
    // Every occurrence is replaced, so "REPORT.tmp" becomes the report path plus ".tmp".
    constexpr std::string_view kPlaceholder = "REPORT";
    // The search resumes past the inserted path, so a path that itself contains "REPORT" is not
    // rescanned.
    for (auto at = script.find(kPlaceholder); at != std::string::npos;
         at = script.find(kPlaceholder, at + report_.size())) {
      script.replace(at, kPlaceholder.size(), report_);
    }
    makeExecutable(probe_, script);
  }

  // Starts the probe with argument and waits for its report.
  ProbeReport runProbe(const std::string& argument) {
    // Removing the old report makes waitUntil see only this run's file.
    std::filesystem::remove(report_);
    const auto status = shell_.startProgram(probe_, argument);
    EXPECT_TRUE(status.ok()) << status.message();
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(report_); }));
    std::istringstream in(readText(report_));
    ProbeReport report;
    std::string line;
    std::getline(in, report.argumentCount);
    std::getline(in, line);
    // The probe's $$, its own process id, used later to check reaping.
    report.pid = static_cast<pid_t>(std::stol(line));
    std::getline(in, report.workingDirectory);
    std::getline(in, report.environmentValue);
    std::getline(in, report.extraDescriptor);
    std::getline(in, line);
    report.blockedSignals = std::stoull(line, nullptr, 16);
    std::getline(in, line);
    report.ignoredSignals = std::stoull(line, nullptr, 16);
    // The rest of the file is the argument verbatim: printf '%s' adds no newline, so embedded
    // newlines survive.
    report.argument.assign(std::istreambuf_iterator<char>(in), {});
    return report;
  }

  TempDir temp_;
  const std::string probe_ = temp_.file("probe.sh");
  const std::string report_ = temp_.file("report");
  platform::PosixShell shell_;
};

unsigned long long signalBit(int signal) {
  // For signal 1 this gives bit 0, matching the /proc layout.
  return 1ull << (signal - 1);
}

TEST_F(ShellTest, TheArgumentArrivesAsExactlyOneUnchangedParameter) {
  // The arguments carry quotes, expansions, operators, globs, high bytes, a newline and an
  // option-like word. Any shell parsing would change $# or $1.
  const std::string arguments[] = {
      "plain",
      "",
      "  blanks  around and inside  ",
      "'single' \"double\" `back`",
      "$HOME ${PATH} $(echo no) $1",
      "a; rm -rf /nonexistent | cat && echo x > y < z &",
      "*.* ? [a-z] ~ # not a comment",
      "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xFF\xFE",
      "two\nlines\ttabbed\\backslash",
      "--help",
  };
  for (const auto& argument : arguments) {
    const ProbeReport report = runProbe(argument);
    EXPECT_EQ(report.argumentCount, "1") << argument;
    EXPECT_EQ(report.argument, argument);
  }
}

TEST_F(ShellTest, TheProgramInheritsEnvironmentAndWorkingDirectory) {
  const testsupport::ScopedEnv probeValue("GATEWAY_SHELL_PROBE", "inherited value");
  const ProbeReport report = runProbe("x");
  EXPECT_EQ(report.environmentValue, "inherited value");
  EXPECT_EQ(std::filesystem::path(report.workingDirectory), std::filesystem::current_path());
}

TEST_F(ShellTest, TheProgramStartsWithDefaultSignalsAndNoStrayDescriptors) {
  // Deliberately without close-on-exec, and high enough that the shell opens nothing there.
  constexpr int kStrayDescriptor = 213;
  // A descriptor duplicated with dup2 lacks close-on-exec, so only the starter can close it in the
  // child.
  ASSERT_EQ(::dup2(STDIN_FILENO, kStrayDescriptor), kStrayDescriptor);
  const testsupport::ScopedEnv descriptor("GATEWAY_SHELL_FD", std::to_string(kStrayDescriptor));
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t previousMask;
  // Blocking SIGUSR1 and ignoring SIGPIPE in the parent gives the child two inherited states that
  // must be reset.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &previousMask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previousPipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previousPipe), 0);

  const ProbeReport report = runProbe("x");

  ::sigaction(SIGPIPE, &previousPipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::close(kStrayDescriptor);
  EXPECT_EQ(report.blockedSignals & signalBit(SIGUSR1), 0u);
  EXPECT_EQ(report.ignoredSignals & signalBit(SIGPIPE), 0u);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  EXPECT_EQ(report.extraDescriptor, "closed");
#endif
}

TEST_F(ShellTest, AFinishedProgramIsReapedAndLeavesNoZombie) {
  const ProbeReport report = runProbe("x");
  ASSERT_GT(report.pid, 0);
  // A zombie keeps its /proc entry until it is waited for.
  const std::string procEntry = "/proc/" + std::to_string(report.pid);
  // waitUntil polls until the entry disappears, which happens only once the child has been waited
  // for.
  EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(procEntry); }))
      << "process " << report.pid << " was not reaped";
}

TEST_F(ShellTest, OnlyAbsolutePathsOfExecutableFilesAreStarted) {
  const std::string plainFile = temp_.file("plain.txt");
  writeText(plainFile, "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(plainFile.c_str(), 0644), 0);
  const std::string folder = temp_.file("folder");
  std::filesystem::create_directory(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);

  // A relative path to the working probe is refused, so the refusal is about the path form, not
  // the file.
  const std::string relativeProbe =
      std::filesystem::relative(probe_, std::filesystem::current_path()).string();
  // An absolute path is not enough on its own: the first two entries fail for not being executable
  // files.
  const std::string refused[] = {
      plainFile, folder, relativeProbe, "probe.sh", temp_.file("missing"), "",
  };
  for (const auto& program : refused) {
    const auto status = shell_.startProgram(program, "x");
    EXPECT_FALSE(status.ok()) << program;
    EXPECT_NE(status.message().find("cannot start " + program), std::string::npos)
        << status.message();
  }
  // No report means the probe never ran for any refused path.
  EXPECT_FALSE(std::filesystem::exists(report_));
}

TEST_F(ShellTest, ABrokenInterpreterLineIsReportedAsAFailure) {
  const std::string broken = temp_.file("broken.sh");
  makeExecutable(broken, "#!" + temp_.file("no-such-interpreter") + "\n");
  // The missing interpreter surfaces as an error from startProgram itself, with a reason after the
  // colon.
  const auto status = shell_.startProgram(broken, "x");
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("cannot start " + broken + ": "), std::string::npos)
      << status.message();
}

TEST_F(ShellTest, OpenDocumentHandsTheTargetToXdgOpen) {
  const std::string bin = temp_.file("bin");
  std::filesystem::create_directory(bin);
  makeExecutable(bin + "/xdg-open",
                 "#!/bin/sh\n"
                 "PATH=/usr/bin:/bin\n"
                 "printf '%s\\n%s' \"$#\" \"$1\" > '" +
                     report_ +
                     ".tmp'\n"
                     "mv '" +
                     report_ + ".tmp' '" + report_ + "'\n");
  // PATH holds only the fake, so openDocument finds the recording script instead of a real
  // xdg-open.
  const testsupport::ScopedEnv path("PATH", bin);

  // The spaces, ';' and '$' check that the target reaches xdg-open as one unparsed argument.
  const std::string target = "/srv/fax/out box/page 1;$x.pdf";
  const auto status = shell_.openDocument(target);
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(report_); }));
  EXPECT_EQ(readText(report_), "1\n" + target);
}

TEST_F(ShellTest, OpenDocumentFailsClearlyWithoutXdgOpen) {
  const std::string emptyBin = temp_.file("empty-bin");
  std::filesystem::create_directory(emptyBin);
  // An empty folder as the whole PATH guarantees no xdg-open can be found.
  const testsupport::ScopedEnv path("PATH", emptyBin);

  const auto status = shell_.openDocument("/srv/fax/out");
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("xdg-open"), std::string::npos) << status.message();
}

}  // namespace
