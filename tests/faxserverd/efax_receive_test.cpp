// efax-receive against a stand-in for efax that "receives" pages from a folder: the pages
// are joined and filed as NAME.tif with NAME.json, the record last, and a call without a
// page files nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/faxserverd/line_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using faxlinetest::apftool;
using faxlinetest::filesIn;
using faxlinetest::makePage;
using faxlinetest::Page;
using faxlinetest::readTiff;
using faxlinetest::writePbm;
using testsupport::readText;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeText;

const std::string kScript = std::string(GATEWAY_BIN_DIR) + "/faxline/efax-receive";

// Saves the pages in $FAKE_PAGES as efax saves a call's pages (PREFIX.001, ...), says
// what efax says of the caller, keeps its arguments and ends with $FAKE_STATUS.
constexpr const char* kFakeEfax = R"EFAX(#!/bin/bash
printf '%s\n' "$@" > "$FAKE_ARGUMENTS"
prefix=
while [ $# -gt 0 ]; do
  [ "$1" = -r ] && prefix=$2
  shift
done
n=0
for page in "$FAKE_PAGES"/*.tif; do
  [ -e "$page" ] || continue
  n=$((n + 1))
  cp "$page" "$(printf '%s.%03d' "$prefix" $n)"
done
echo "efax: 10:00 remote ID -> ACME Legal  "
exit "$FAKE_STATUS"
)EFAX";

class EfaxReceive : public ::testing::Test {
 protected:
  // The fake efax is written and made executable before any test body runs, because efax-receive
  // starts it through FAXLINE_EFAX, and without mode 0755 it could not be run.
  EfaxReceive() {
    writeText(efax_, kFakeEfax);
    ::chmod(efax_.c_str(), 0755);
  }

  // The pages as efax would save them, one single-page TIFF each.
  void givePages(const std::vector<Page>& pages) {
    // Clearing the folder first keeps the pages of an earlier case out of this call; an empty
    // vector leaves an empty folder, so the fake efax saves no page at all.
    std::filesystem::remove_all(pagesDir_);
    std::filesystem::create_directories(pagesDir_);
    for (std::size_t i = 0; i < pages.size(); ++i) {
      // Pages are named p1, p2, ... so that the fake efax's sorted *.tif glob takes them in page
      // order.
      const std::string base = pagesDir_ + "p" + std::to_string(i + 1);
      writePbm(base + ".pbm", {pages[i]});
      std::string output;
      // Each page goes PBM, then fine-resolution APF, then single-page TIFF through apftool; an
      // ASSERT in a void helper only leaves the helper, so the calling test goes on.
      ASSERT_EQ(
          runProgram(apftool(), {"frompbm", "--fine", base + ".pbm", base + ".apf"}, {}, &output),
          0)
          << output;
      ASSERT_EQ(runProgram(apftool(), {"totiff", base + ".apf", base + ".tif"}, {}, &output), 0)
          << output;
      std::filesystem::remove(base + ".pbm");
      std::filesystem::remove(base + ".apf");
    }
  }

  // The received folder is efax-receive's only argument, while device, own number and station ID
  // come from the environment. The FAKE_ variables steer the fake efax: where its pages come from,
  // where it writes its arguments and which status it exits with. Returns the script's exit status
  // and fills output.
  int receive(int efaxStatus, std::string& output) {
    return runProgram(kScript, {folder_},
                      {{"FAXLINE_EFAX", efax_},
                       {"FAXLINE_DEVICE", "/dev/ttyFAKE0"},
                       {"FAXLINE_NUMBER", "100"},
                       {"FAXLINE_ID", "GATEWAY"},
                       {"FAKE_PAGES", pagesDir_},
                       {"FAKE_ARGUMENTS", dir_.file("arguments")},
                       {"FAKE_STATUS", std::to_string(efaxStatus)}},
                      &output);
  }

  TempDir dir_;
  std::string efax_ = dir_.file("efax");
  // Ends in a slash because givePages appends file names directly; folder_ does not, so the tests
  // add "/" themselves.
  std::string pagesDir_ = dir_.path() + "pages/";
  std::string folder_ = dir_.path() + "received";
};

TEST_F(EfaxReceive, TheReceivedPagesAreFiledAsOneTiffWithTheRecordLast) {
  // Each case gives efax's exit status, how many of the two sent pages arrive, efax-receive's
  // expected exit status and the completion text the record must hold.
  const struct {
    std::string name;
    int efaxStatus;
    int pages;
    int exitStatus;
    std::string completion;
  } cases[] = {
      {"a whole call", 0, 2, 0, "\"completionText\":\"OK\""},
      {"a call that failed after a page", 3, 1, 1,
       "\"completionText\":\"the fax failed on the line, a modem protocol error (efax status 3)\""},
  };
  // 240 rows at fine resolution, and distinct seeds, so swapped or repeated pages would be caught.
  const std::vector<Page> sent = {makePage(240, 81), makePage(240, 82)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no folder, so every filing is the folder's first and must end in
    // -000001.
    std::filesystem::remove_all(folder_);
    givePages(std::vector<Page>(sent.begin(), sent.begin() + c.pages));
    std::string output;
    EXPECT_EQ(receive(c.efaxStatus, output), c.exitStatus) << output;

    const std::vector<std::string> files = filesIn(folder_);
    ASSERT_EQ(files.size(), 2u) << output;
    // Sorted, ".json" comes before ".tif", so files[0] is the record; cutting its 5-character
    // ".json" gives the shared name, e.g. "fax-X-000001.json" becomes "fax-X-000001".
    const std::string name = files[0].substr(0, files[0].size() - 5);
    EXPECT_EQ(files, (std::vector<std::string>{name + ".json", name + ".tif"}));
    // rfind at position 0 is a prefix test: the name must begin with "fax-".
    EXPECT_EQ(name.rfind("fax-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 7), "-000001") << name;

    const std::vector<Page> filed = readTiff(folder_ + "/" + name + ".tif");
    // A failed call still files the pages that came; in the status-3 case that is exactly one.
    ASSERT_EQ(filed.size(), static_cast<std::size_t>(c.pages));
    for (std::size_t i = 0; i < filed.size(); ++i) {
      EXPECT_TRUE(filed[i].bits == sent[i].bits) << "page " << i + 1 << " differs";
    }
    const std::string record = readText(folder_ + "/" + name + ".json");
    // The record is checked in pieces because the received time varies; ",\"received\":\"20" only
    // pins that a timestamp follows. The station must be "ACME Legal" without the trailing spaces
    // of efax's line.
    for (const std::string& part :
         {std::string("{\"line\":\"efax\",\"called\":\"100\",\"station\":\"ACME Legal\","),
          ",\"pages\":" + std::to_string(c.pages) + ",", std::string(",\"received\":\"20"),
          c.completion}) {
      EXPECT_NE(record.find(part), std::string::npos) << part << "\n" << record;
    }
    EXPECT_NE(output.find("efax-receive: filed " + folder_ + "/" + name + ".tif"),
              std::string::npos)
        << output;
  }
  // The modem answers by itself and efax waits for the call, the lock free meanwhile.
  const std::string arguments = readText(dir_.file("arguments"));
  // The fake efax writes one argument per line, so each part checks an option followed by its
  // value; the file holds only the last case's call. The lock path is built from the device's last
  // name, ttyFAKE0. Only "-r" is checked, since its prefix varies.
  for (const char* part : {"-d\n/dev/ttyFAKE0\n", "-o\n1\n", "-x\n/var/lock/LCK..ttyFAKE0\n",
                           "-w\n-iS0=2\n-s\n", "-l\nGATEWAY\n", "-r\n"}) {
    EXPECT_NE(arguments.find(part), std::string::npos) << part << "\n" << arguments;
  }
}

TEST_F(EfaxReceive, NamesGoOnAfterTheFoldersAndACallWithoutAPageFilesNothing) {
  std::filesystem::create_directories(folder_);
  // A record numbered 000041 is already in the folder; the next filing must be numbered one past
  // it.
  writeText(folder_ + "/fax-20260101T000000Z-000041.json", "{}\n");
  givePages({makePage(120, 91)});
  std::string output;
  ASSERT_EQ(receive(0, output), 0) << output;
  std::vector<std::string> files = filesIn(folder_);
  // The old record sorts first, and the new pair follows it.
  ASSERT_EQ(files.size(), 3u) << output;
  EXPECT_EQ(files[1].substr(files[1].size() - 12), "-000042.json");
  EXPECT_EQ(files[2].substr(files[2].size() - 11), "-000042.tif");

  // No pages and efax status 4: efax-receive exits 1, the listing stays as it was, and the message
  // names the device and efax's status.
  givePages({});
  EXPECT_EQ(receive(4, output), 1) << output;
  EXPECT_EQ(filesIn(folder_), files);
  EXPECT_NE(output.find("efax-receive: no page arrived, nothing filed (the modem on /dev/ttyFAKE0 "
                        "does not answer (efax status 4))"),
            std::string::npos)
      << output;
}

}  // namespace
