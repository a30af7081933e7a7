// The whole fax road onto a real fax line: a job dropped with faxsubmit is converted by
// faxprint, sent by Corvide to faxserverd, which transmits it by T.30 over its loopback line
// to the software fax machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "platform/registry.h"
#include "tests/faxclient/fax_server.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using faxtest::serverLinesAfterStart;

using testsupport::ChildProcess;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::waitUntil;
using testsupport::writeText;

const std::string kBin = GATEWAY_BIN_DIR;

struct Page {
  std::uint32_t width = 0;
  std::uint32_t rows = 0;
  std::string bits;  // rows of width / 8 bytes, a set bit black
};

// The pages of a TIFF file as libtiff decodes them.
std::vector<Page> tiffPages(const std::string& path) {
  std::vector<Page> pages;
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) {
    return pages;
  }
  do {
    Page page;
    std::uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &page.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &page.rows);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    std::string row(static_cast<std::size_t>(TIFFScanlineSize(tiff)), '\0');
    for (std::uint32_t y = 0; y < page.rows; ++y) {
      if (TIFFReadScanline(tiff, row.data(), y, 0) < 0) {
        break;
      }
      for (std::size_t x = 0; x < page.width / 8; ++x) {
        page.bits += photometric == PHOTOMETRIC_MINISWHITE ? row[x] : static_cast<char>(~row[x]);
      }
    }
    pages.push_back(std::move(page));
  } while (TIFFReadDirectory(tiff));
  TIFFClose(tiff);
  return pages;
}

// The pages of a fax file, as apftool topbm writes them: one raw PBM image each.
std::vector<Page> faxPages(const std::string& apf, const std::string& scratch) {
  std::vector<Page> pages;
  std::string output;
  if (testsupport::runProgram(kBin + "/apftool", {"topbm", apf, scratch}, {}, &output) != 0) {
    ADD_FAILURE() << output;
    return pages;
  }
  const std::string pbm = readText(scratch);
  std::size_t at = 0;
  while (at < pbm.size()) {
    Page page;
    int consumed = 0;
    if (std::sscanf(pbm.c_str() + at, "P4 %u %u%n", &page.width, &page.rows, &consumed) != 2) {
      ADD_FAILURE() << "not a PBM image at byte " << at;
      break;
    }
    at += static_cast<std::size_t>(consumed) + 1;
    const std::size_t size = static_cast<std::size_t>(page.width / 8) * page.rows;
    page.bits = pbm.substr(at, size);
    at += size;
    pages.push_back(std::move(page));
  }
  return pages;
}

class FaxRoadLoopback : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& lineOptions, int maxFailTimes = 0) {
    std::filesystem::create_directories(work_);
    std::filesystem::create_directories(backup_);
    std::filesystem::create_directories(run_);
    ::chmod(run_.c_str(), 0700);
    std::vector<std::string> arguments{"--line", "loopback", "--inbox", inbox_};
    arguments.insert(arguments.end(), lineOptions.begin(), lineOptions.end());
    server_ = std::make_unique<faxtest::FaxServer>("ok", arguments);
    auto key = registry_.openKey("SOFTWARE\\Vantrel\\Corvide", true);
    key->writeString("workpath", work_);
    key->writeString("backupPath", backup_);
    key->writeString("FaxServerIp", "127.0.0.1:" + std::to_string(server_->port()));
    key->writeInteger("RetryInterval", 0);
    key->writeInteger("MaxFailTimes", maxFailTimes);
    key->writeInteger("suspend", 0);
    registry_.openKey("SOFTWARE\\Vantrel\\Corvide\\FileType", true)
        ->writeString("txt", kBin + "/faxprint");
    corvide_ = std::make_unique<ChildProcess>(kBin + "/corvide", std::vector<std::string>{},
                                              environment(), dir_.file("corvide.log"));
    ASSERT_TRUE(waitUntil([&] { return log().find("corvide: running") != std::string::npos; }))
        << log();
  }

  std::map<std::string, std::string> environment() const {
    return {{"QT_QPA_PLATFORM", "offscreen"},
            {"VANTREL_REGISTRY_DIR", dir_.path() + "registry"},
            {"XDG_RUNTIME_DIR", run_}};
  }

  // Drops a letter with a cover text; the job's name.
  std::string submit() {
    writeText(dir_.file("letter.txt"), "Dear Bob,\n\nthe offer stands until Friday.\n\nAnn\n");
    std::string base;
    EXPECT_EQ(testsupport::runProgram(
                  kBin + "/faxsubmit",
                  {"--to", "0301234", "--title", "Offer", "--sender", "Ann", "--receiver", "Bob",
                   "--cover-text", "For $R from $F", "--workdir", work_, dir_.file("letter.txt")},
                  environment(), &base),
              0)
        << base;
    return std::filesystem::path(base.substr(0, base.size() - 1)).filename();
  }

  bool archived(const std::string& name) {
    return waitUntil([&] { return std::filesystem::exists(backup_ + name + ".ini"); },
                     std::chrono::seconds(120));
  }

  std::string status(const std::string& name, const std::string& key) {
    const auto ticket = platform::profile::IniDocument::parse(readText(backup_ + name + ".ini"));
    return ticket.value("Status", key).value_or("");
  }

  std::string log() const { return readText(dir_.file("corvide.log")); }

  TempDir dir_;
  std::string work_ = dir_.path() + "work/";
  std::string backup_ = dir_.path() + "backup/";
  std::string run_ = dir_.path() + "run";
  std::string inbox_ = dir_.path() + "inbox/";
  platform::Registry registry_{dir_.path() + "registry"};
  std::unique_ptr<faxtest::FaxServer> server_;
  std::unique_ptr<ChildProcess> corvide_;
};

TEST_F(FaxRoadLoopback, AJobGoesOutOnTheLineAndArrivesPixelForPixel) {
  start({});
  const std::string name = submit();
  ASSERT_TRUE(archived(name)) << log() << readText(server_->transcriptFile());
  EXPECT_EQ(status(name, "FaxProgress"), "100");
  EXPECT_EQ(status(name, "Outcome"), "sent");

  // The software fax machine received the job's fax file, cover page first, every pixel.
  const std::vector<Page> sent = faxPages(backup_ + name + ".apf", dir_.file("sent.pbm"));
  const std::vector<Page> received = tiffPages(inbox_ + "rx-000001.tif");
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(received[i].width, sent[i].width) << "page " << i + 1;
    EXPECT_EQ(received[i].rows, sent[i].rows) << "page " << i + 1;
    EXPECT_TRUE(received[i].bits == sent[i].bits) << "page " << i + 1 << " differs";
  }

  // What the client read: per page a percentage, 4804 and 4807 in that order, and the end.
  const std::vector<std::string> lines = serverLinesAfterStart(server_->transcript());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Fax Out End") << readText(server_->transcriptFile());
  auto at = lines.begin();
  for (const char* expected : {"0", "4804", "4807", "50", "4804", "4807", "100"}) {
    at = std::find(at, lines.end(), expected);
    ASSERT_NE(at, lines.end()) << expected << " missing or out of order\n"
                               << readText(server_->transcriptFile());
  }
  const std::string rx = readText(inbox_ + "rx-000001.json");
  EXPECT_NE(rx.find("\"pages\":2,"), std::string::npos) << rx;
  EXPECT_NE(rx.find("\"ecm\":true"), std::string::npos) << rx;
}

TEST_F(FaxRoadLoopback, ANoisyLineFailsTheJobVisibly) {
  // Noise in which the terminals never train; the job is given up after one attempt.
  start({"--line-noise", "-40", "--call-limit", "60"}, 1);
  const std::string name = submit();
  ASSERT_TRUE(archived(name)) << log() << readText(server_->transcriptFile());
  EXPECT_EQ(status(name, "Outcome"), "failed");
  EXPECT_EQ(status(name, "FailTimes"), "1");
  EXPECT_NE(status(name, "FaxProgress"), "100");
  const std::vector<std::string> lines = serverLinesAfterStart(server_->transcript());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Fax Out End"), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Fax Out Fail") << readText(server_->transcriptFile());
  const std::string record = server_->record();
  EXPECT_NE(record.find("\"outcome\":\"failed\""), std::string::npos) << record;
  EXPECT_NE(record.find("call-time limit of 60 s"), std::string::npos) << record;
}

}  // namespace
