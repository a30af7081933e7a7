/*
 * Installs the build into a temporary prefix with cmake --install and checks every program's
 * manual page found there. Each page must exist under share/man/man1 and render through man at 80
 * columns in the C.UTF-8 locale. The rendered text must contain the NAME and SYNOPSIS headings, a
 * "name - " summary line and the --version option. A second run with warnings on must print
 * nothing. The test is skipped when the build was configured without GATEWAY_MAN_PAGES.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::runProgram;

// The version test lists the same nine program names in its own parameter list.
constexpr const char* kPages[] = {"corvide",   "ostrel",  "apftool", "faxprint", "faxserverd",
                                  "faxsubmit", "faxstat", "faxjob",  "mail2fax"};

// An installation into a fresh prefix, as an administrator makes one, and every page read
// from there with man.
TEST(ManPages, EveryPageIsInstalledAndRendersWithoutWarnings) {
  if (!GATEWAY_MAN_PAGES) {
    GTEST_SKIP() << "scdoc was not found when the build was configured";
  }
  testsupport::TempDir prefix;
  std::string output;
  // Installing checks the install rules as well as the pages; on failure the captured cmake output
  // becomes the assertion message.
  ASSERT_EQ(runProgram(GATEWAY_CMAKE, {"--install", GATEWAY_BUILD_DIR, "--prefix", prefix.path()},
                       {}, &output),
            0)
      << output;
  for (const std::string page : kPages) {
    SCOPED_TRACE(page);
    // prefix.path() ends in a delimiter, which is why the page path can be built by plain
    // concatenation.
    const std::string file = prefix.path() + "share/man/man1/" + page + ".1";
    ASSERT_TRUE(std::filesystem::is_regular_file(file));
    std::string rendered;
    // MANWIDTH and LC_ALL are fixed so that the rendering does not depend on the terminal or
    // locale of the machine running the test.
    ASSERT_EQ(runProgram("/usr/bin/man", {"-l", file}, {{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}},
                         &rendered),
              0)
        << rendered;
    EXPECT_NE(rendered.find("NAME"), std::string::npos) << rendered;
    EXPECT_NE(rendered.find(page + " - "), std::string::npos) << rendered;
    EXPECT_NE(rendered.find("SYNOPSIS"), std::string::npos) << rendered;
    EXPECT_NE(rendered.find("--version"), std::string::npos) << rendered;
    // What groff complains about, alone: the page itself goes to /dev/null.
    std::string warnings;
    // The shell points stderr at the captured stdout before stdout goes to /dev/null, so only
    // warnings are captured. "sh" fills $0 and the page path arrives as $1, so the path is never
    // spliced into the command text.
    EXPECT_EQ(runProgram("/bin/sh", {"-c", "man --warnings -l \"$1\" 2>&1 > /dev/null", "sh", file},
                         {{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}}, &warnings),
              0);
    EXPECT_EQ(warnings, "");
  }
}

}  // namespace
