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
  float yResolution = 0;  // lines per inch as the TIFF says
  std::string bits;       // rows of width / 8 bytes, a set bit black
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
    std::uint16_t unit = RESUNIT_INCH;
    TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &page.yResolution);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (unit == RESUNIT_CENTIMETER) {
      page.yResolution *= 2.54f;
    }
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
  using Converters = std::vector<std::pair<std::string, std::string>>;
  void start(const std::vector<std::string>& lineOptions, int maxFailTimes = 0,
             const Converters& converters = {{"txt", kBin + "/faxprint"}}) {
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
    auto fileTypes = registry_.openKey("SOFTWARE\\Vantrel\\Corvide\\FileType", true);
    for (const auto& [type, entry] : converters) {
      fileTypes->writeString(type, entry);
    }
    corvide_ = std::make_unique<ChildProcess>(kBin + "/corvide", std::vector<std::string>{},
                                              environment(), dir_.file("corvide.log"));
    ASSERT_TRUE(waitUntil([&] { return log().find("corvide: running") != std::string::npos; }))
        << log();
  }

  std::map<std::string, std::string> environment() const {
    return {{"QT_QPA_PLATFORM", "offscreen"},
            {"VANTREL_REGISTRY_DIR", dir_.path() + "registry"},
            {"XDG_RUNTIME_DIR", run_},
            {"MAIL_SENDER_SENDMAIL", dir_.file("sendmail")}};
  }

  // Drops a letter (or the given document) with a cover text; the job's name.
  std::string submit(std::string document = std::string()) {
    if (document.empty()) {
      document = dir_.file("letter.txt");
      writeText(document, "Dear Bob,\n\nthe offer stands until Friday.\n\nAnn\n");
    }
    std::string base;
    EXPECT_EQ(testsupport::runProgram(
                  kBin + "/faxsubmit",
                  {"--to", "0301234", "--title", "Offer", "--sender", sender_, "--receiver", "Bob",
                   "--cover-text", "For $R from $F", "--workdir", work_, document},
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
  std::string sender_ = "Ann";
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
  // What the sender's report tells: the far end (the software fax machine answers with the
  // number it was called at), the pages, the speed and how long it took.
  EXPECT_EQ(status(name, "Pages"), "2");
  EXPECT_EQ(status(name, "PagesSent"), "2");
  EXPECT_EQ(status(name, "BitRate"), "14400");
  EXPECT_EQ(status(name, "RemoteId"), "0301234");
  const std::string seconds = status(name, "Seconds");
  ASSERT_FALSE(seconds.empty());
  EXPECT_GT(std::stod(seconds), 0.0) << seconds;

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

  // What the client read: per page a percentage, 4804 with the bit rate and 4807 in that
  // order, and the end.
  const std::vector<std::string> lines = serverLinesAfterStart(server_->transcript());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Fax Out End") << readText(server_->transcriptFile());
  auto at = lines.begin();
  for (const char* expected : {"0", "4804 14400", "4807", "50", "4804 14400", "4807", "100"}) {
    at = std::find(at, lines.end(), expected);
    ASSERT_NE(at, lines.end()) << expected << " missing or out of order\n"
                               << readText(server_->transcriptFile());
  }
  const std::string rx = readText(inbox_ + "rx-000001.json");
  EXPECT_NE(rx.find("\"pages\":2,"), std::string::npos) << rx;
  EXPECT_NE(rx.find("\"ecm\":true"), std::string::npos) << rx;
}

// The sender hears of the call as from a fax machine: mail-sender, started by Corvide as its
// notification program, reports what the line told and draws page 1.
TEST_F(FaxRoadLoopback, TheSenderGetsATransmissionReport) {
  const std::string mail = dir_.file("report.eml");
  writeText(dir_.file("sendmail"),
            "#!/bin/sh\ncat > '" + mail + ".part' && mv '" + mail + ".part' '" + mail + "'\n");
  ::chmod(dir_.file("sendmail").c_str(), 0755);
  registry_.openKey("SOFTWARE\\Vantrel\\Corvide", true)
      ->writeString("NotifyAp", kBin + "/mail-sender");
  sender_ = "ann@example.com";
  start({});
  const std::string name = submit();
  ASSERT_TRUE(archived(name)) << log();
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(mail); })) << log();
  const std::string report = readText(mail);
  for (const char* line :
       {"To: ann@example.com\n", "Destination:  0301234\n", "Outcome:      sent\n",
        "Pages:        2 of 2 sent\n", "Speed:        14400 bit/s\n", "Remote ID:    0301234\n",
        "Page 1 is attached as page-1.png.\n", "filename=\"page-1.png\""}) {
    EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
  }
}

TEST_F(FaxRoadLoopback, ANoisyLineFailsTheJobVisibly) {
  // Noise in which the terminals never train; the job is given up after one attempt.
  start({"--line-noise", "-40", "--call-limit", "60"}, 1);
  const std::string name = submit();
  ASSERT_TRUE(archived(name)) << log() << readText(server_->transcriptFile());
  EXPECT_EQ(status(name, "Outcome"), "failed");
  EXPECT_EQ(status(name, "FailTimes"), "1");
  EXPECT_NE(status(name, "FaxProgress"), "100");
  // The attempt is measured even though no page went.
  EXPECT_EQ(status(name, "Pages"), "2");
  EXPECT_EQ(status(name, "PagesSent"), "0");
  EXPECT_FALSE(status(name, "Seconds").empty());
  const std::vector<std::string> lines = serverLinesAfterStart(server_->transcript());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Fax Out End"), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Fax Out Fail: call-time limit reached")
      << readText(server_->transcriptFile());
  const std::string record = server_->record();
  EXPECT_NE(record.find("\"outcome\":\"failed\""), std::string::npos) << record;
  EXPECT_NE(record.find("call-time limit of 60 s"), std::string::npos) << record;
  // The ticket names the line's cause, not only that a page could not be sent.
  EXPECT_NE(status(name, "Reason").find("Fax Out Fail: call-time limit reached"), std::string::npos)
      << status(name, "Reason");
}

TEST_F(FaxRoadLoopback, AFailedCallLeavesTheLinesCauseInTheTicket) {
  const struct {
    const char* remote;
    const char* cause;
  } cases[] = {
      {"silent", "no answer"},
      {"busy", "busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    corvide_.reset();
    server_.reset();
    start({"--line-remote", c.remote, "--call-limit", "300"}, 1);
    const std::string name = submit();
    ASSERT_TRUE(archived(name)) << log() << readText(server_->transcriptFile());
    EXPECT_EQ(status(name, "Outcome"), "failed");
    const std::vector<std::string> lines = serverLinesAfterStart(server_->transcript());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::string("Fax Out Fail: ") + c.cause);
    EXPECT_EQ(status(name, "Reason"), std::string("Fax Out Fail: ") + c.cause +
                                          "; the fax was cancelled on the fax server");
  }
}

// The converter table's entry carries options: "faxprint --standard" makes standard-resolution
// faxes, and a page wider than the fax arrives whole, reduced to its width.
TEST_F(FaxRoadLoopback, AConverterEntryWithOptionsMakesStandardFaxesOfWidePagesWhole) {
  start({}, 0,
        {{"txt", kBin + "/faxprint --standard"},
         {"pbm", "'" + kBin + "/faxprint' \"--standard\""},
         {"ps", kBin + "/faxprint '--standard"}});
  // A B4-wide page: a bar along the top, a block at the right-hand edge.
  const int width = 2048;
  const int height = 400;
  std::string bits(static_cast<std::size_t>(width / 8 * height), '\0');
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if ((y >= 20 && y < 40) || (x >= 1950 && y >= 100 && y < 300)) {
        bits[static_cast<std::size_t>(y * width / 8 + x / 8)] |= static_cast<char>(0x80 >> (x % 8));
      }
    }
  }
  writeText(dir_.file("wide.pbm"), "P4\n2048 400\n" + bits);

  for (const std::string& document : {std::string(), dir_.file("wide.pbm")}) {
    SCOPED_TRACE(document.empty() ? "letter" : document);
    const std::string name = submit(document);
    ASSERT_TRUE(archived(name)) << log() << readText(server_->transcriptFile());
    EXPECT_EQ(status(name, "Outcome"), "sent") << status(name, "Reason");
  }
  // An entry that cannot be split holds its job with a reason naming the entry.
  writeText(dir_.file("memo.ps"), "%!PS\nshowpage\n");
  const std::string held = submit(dir_.file("memo.ps"));
  const auto reason = [&] {
    const auto ticket = platform::profile::IniDocument::parse(readText(work_ + held + ".ini"));
    return ticket.value("Status", "Reason").value_or("");
  };
  ASSERT_TRUE(waitUntil([&] { return !reason().empty(); })) << log();
  EXPECT_NE(reason().find("the converter entry \"" + kBin + "/faxprint '--standard\""),
            std::string::npos)
      << reason();
  EXPECT_NE(reason().find("single quote is not closed"), std::string::npos) << reason();

  const std::vector<Page> letter = tiffPages(inbox_ + "rx-000001.tif");
  const std::vector<Page> wide = tiffPages(inbox_ + "rx-000002.tif");
  ASSERT_EQ(letter.size(), 2u);
  ASSERT_EQ(wide.size(), 2u);
  for (const Page* page : {&letter[1], &wide[1]}) {
    EXPECT_EQ(page->width, 1728u);
    EXPECT_NEAR(page->yResolution, 98, 3) << "standard resolution";
  }
  // The reduced page: 400 rows become 337, the bar spans the whole width, and the block
  // reaches the last column.
  const Page& page = wide[1];
  ASSERT_EQ(page.rows, 399u * 1728 / 2048 + 1);
  const auto black = [&](int x, int y) {
    return (static_cast<unsigned char>(page.bits[static_cast<std::size_t>(y * 216 + x / 8)]) &
            (0x80 >> (x % 8))) != 0;
  };
  for (const int x : {0, 864, 1727}) {
    EXPECT_TRUE(black(x, 25)) << x;
  }
  EXPECT_TRUE(black(1727, 150));
  EXPECT_TRUE(black(1650, 150));
  EXPECT_FALSE(black(1600, 150));
  EXPECT_FALSE(black(1727, 300));
}

}  // namespace
