/*
 * Runs each built program with --version and expects exit status 0 and exactly one line, "name
 * version". The offscreen platform and a nonexistent registry folder let the run work without a
 * display or stored settings. A second test checks that GATEWAY_VERSION is digits with exactly two
 * dots.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/support/child_process.h"

namespace {

class Version : public ::testing::TestWithParam<const char*> {};

// Every program answers with its own name and the one project version, and starts nothing
// else: no window, no settings read.
TEST_P(Version, NamesTheProgramAndTheProjectVersion) {
  const std::string program = GetParam();
  std::string output;
  const int status = testsupport::runProgram(
      std::string(GATEWAY_BIN_DIR) + "/" + program, {"--version"},
      {{"QT_QPA_PLATFORM", "offscreen"}, {"VANTREL_REGISTRY_DIR", "/nonexistent/registry"}},
      &output);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, program + " " + GATEWAY_VERSION + "\n");
}

// The lambda names each instance after its program, as in
// EveryProgram/Version.NamesTheProgramAndTheProjectVersion/faxstat, instead of a numeric index.
INSTANTIATE_TEST_SUITE_P(EveryProgram, Version,
                         ::testing::Values("corvide", "ostrel", "apftool", "faxprint", "faxserverd",
                                           "faxsubmit", "faxstat", "faxjob", "mail2fax"),
                         [](const auto& info) { return std::string(info.param); });

// Any character other than a digit or a dot fails, and the dot count must be two: "1.20.3" passes,
// while "1.2" and "1.2.3-rc" fail.
TEST(Version, IsAProperVersionNumber) {
  const std::string version = GATEWAY_VERSION;
  int dots = 0;
  for (const char c : version) {
    dots += c == '.';
    EXPECT_TRUE(c == '.' || (c >= '0' && c <= '9')) << version;
  }
  EXPECT_EQ(dots, 2) << version;
}

}  // namespace
