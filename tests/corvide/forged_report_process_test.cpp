// A program of the user that posts a driver report while a real conversion runs cannot make
// its own file the job's fax: Corvide, the real faxprint as converter, faxserverd, and a
// forger that only posts the pieces of a "PF:" report naming its fax file in the work folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>

#include "tests/corvide/fax_road_fixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::waitUntil;
using testsupport::writeText;

using faxroad::kBin;
constexpr std::uint32_t kMultiPart = 1026;

// A raw PBM of fax width with pages of stripes every `period` rows.
std::string stripedPages(int pages, int period) {
  std::string pbm;
  for (int page = 0; page < pages; ++page) {
    pbm += "P4\n1728 64\n";
    for (int y = 0; y < 64; ++y) {
      pbm += std::string(1728 / 8, (y / period) % 2 == 0 ? '\0' : '\xF0');
    }
  }
  return pbm;
}

class ForgedReportProcessTest : public faxroad::FaxRoadFixture {
 protected:
  ForgedReportProcessTest() : FaxRoadFixture("ok") {
    // The real faxprint converts, once the test lets it: the forged report then certainly
    // comes while the conversion is under way and before the genuine one.
    const std::string converter = dir.file("converter");
    writeText(converter, "#!/bin/sh\ni=0\nwhile [ ! -e '" + gate + "' ] && [ $i -lt 600 ]; do\n" +
                             "  sleep 0.05; i=$((i + 1))\ndone\nexec '" + kBin +
                             "/faxprint' \"$1\"\n");
    chmod(converter.c_str(), 0755);
    registry.openKey("SOFTWARE\\Vantrel\\Corvide\\FileType", true)->writeString("pbm", converter);
  }

  // The pages of a fax file as one PBM stream, by apftool.
  std::string pages(const std::string& fax) {
    const std::string pbm = dir.file("pages.pbm");
    std::filesystem::remove(pbm);
    std::string output;
    EXPECT_EQ(testsupport::runProgram(kBin + "/apftool", {"topbm", fax, pbm}, {}, &output), 0)
        << output;
    return readText(pbm);
  }

  // The arguments of winmsg_peer posting text to the driver link as a multi-part transfer.
  static std::vector<std::string> postedReport(const std::string& text) {
    std::vector<std::string> arguments{
        "post", "QVL_IPCSvrWndCls",         "VelnixAPIPCServer", std::to_string(kMultiPart),
        "0",    std::to_string(text.size())};
    for (std::size_t at = 0; at < text.size(); at += 4) {
      std::uint32_t bytes = 0;
      for (std::size_t i = 0; i < 4 && at + i < text.size(); ++i) {
        bytes |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[at + i])) << (8 * i);
      }
      arguments.push_back(std::to_string((at / 4 + 1) << 16));
      arguments.push_back(std::to_string(bytes));
    }
    return arguments;
  }

  std::string gate = dir.file("go");
};

TEST_F(ForgedReportProcessTest, APostedReportOfAnotherProgramIsRefusedAndTheConvertersFaxIsSent) {
  const std::string document = dir.file("letter.pbm");
  writeText(document, stripedPages(1, 4));
  // What the forger wants faxed instead, a fax file of its own in the work folder.
  writeText(dir.file("forged.pbm"), stripedPages(3, 1));
  const std::string forged = work + ".forged.apf";
  ASSERT_EQ(testsupport::runProgram(kBin + "/apftool",
                                    {"frompbm", "--fine", dir.file("forged.pbm"), forged}),
            0);
  const std::string forgedBytes = readText(forged);
  // The genuine conversion's pages, for comparison.
  const std::string genuine = dir.file("genuine.apf");
  ASSERT_EQ(testsupport::runProgram(kBin + "/apftool", {"frompbm", "--fine", document, genuine}),
            0);
  const std::string genuinePages = pages(genuine);
  ASSERT_NE(genuinePages, pages(forged));

  ChildProcess corvide(kBin + "/corvide", {}, environment(), dir.file("corvide.log"));
  ASSERT_TRUE(waitUntil([&] { return log().find("corvide: running") != std::string::npos; }))
      << log();
  std::string base;
  ASSERT_EQ(
      testsupport::runProgram(kBin + "/faxsubmit",
                              {"--to", "0301234", "--title", "Offer", "--workdir", work, document},
                              environment(), &base),
      0)
      << base;
  const std::string name = std::filesystem::path(base.substr(0, base.size() - 1)).filename();
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(work + ".corvide-converting"); }, 30s))
      << log();

  // The forger posts its report in pieces, and asks for the job as the driver would.
  ChildProcess forger(kBin + "/winmsg_peer",
                      postedReport("PF:IPCFaxMsgFile=" + forged + ";IPCFaxMsgTitle=Offer"),
                      environment(), dir.file("forger.log"));
  ASSERT_EQ(forger.waitForExit(20s), 0) << readText(dir.file("forger.log"));
  std::string answer;
  ASSERT_EQ(
      testsupport::runProgram(kBin + "/faxprint",
                              {"send-raw", "RA:IPCFaxMsgFile=" + forged + ";IPCFaxMsgTitle=Offer"},
                              environment(), &answer),
      0)
      << answer;
  EXPECT_EQ(answer, "0\n") << "a job request of another program is refused";
  const std::string refusal = "Reported fax file refused: process " + std::to_string(forger.pid()) +
                              " is not the converter";
  ASSERT_TRUE(waitUntil([&] { return log().find(refusal) != std::string::npos; })) << log();
  EXPECT_NE(log().find("Job request refused"), std::string::npos) << log();

  // Now the converter runs, and its fax is the job's.
  writeText(gate, "");
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(backup + name + ".ini"); }, 60s))
      << log();
  EXPECT_EQ(status(backup + name + ".ini", "Outcome"), "sent");
  ASSERT_TRUE(std::filesystem::exists(server.outbox() + "fax-000001.apf")) << log();
  EXPECT_EQ(pages(server.outbox() + "fax-000001.apf"), genuinePages);
  EXPECT_FALSE(std::filesystem::exists(server.outbox() + "fax-000002.apf"));
  EXPECT_EQ(pages(backup + name + ".apf"), genuinePages);
  EXPECT_EQ(readText(forged), forgedBytes) << "the forger's file is nobody's fax";
  // Nothing of the converter's is left behind: its report was the one taken.
  for (const auto& entry : std::filesystem::directory_iterator(work)) {
    EXPECT_TRUE(entry.path() == forged || entry.path().filename() == ".corvide.lock")
        << entry.path() << "\n"
        << log();
  }
}

}  // namespace
