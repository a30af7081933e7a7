/*
 * Checks the cover page path from end to end: a text template is read with CRLF line ends, its $
 * placeholders are filled from the job values and a fixed clock, and the result is drawn with Qt
 * into a picture centred on a fax-width row. That page is then joined in front of an APF fax. The
 * drawing tests share one QGuiApplication for the suite, which runs offscreen when no Qt platform
 * is chosen. Each case writes a fax and a template into a temp dir, calls AddCoverPage, then reads
 * the joined file back and decodes page one with g3topbm. A refused cover must leave both the fax
 * bytes and the directory listing as they were.
 */
#include "faxpages/cover/cover_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QGuiApplication>
#include <memory>
#include <string>
#include <vector>

#include "faxpages/combine/combinefiles.h"
#include "faxpages/format/apf_reader.h"
#include "platform/clock.h"
#include "tests/faxpages/files/apf_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using apftest::apfFile;
using apftest::Bitmap;
using apftest::pageBlobs;
using apftest::rawPage;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

// Returns a ManualClock set to the given parts, so the date and time placeholders come out the
// same in every run.
platform::ManualClock clockAt(int year, int month, int day, int hour, int minute, int second) {
  platform::ManualClock clock;
  platform::DateTimeParts parts;
  parts.year = year;
  parts.month = month;
  parts.day = day;
  parts.hour = hour;
  parts.minute = minute;
  parts.second = second;
  clock.setNow(platform::encodeDateTime(parts));
  return clock;
}

// The stem is "~tmpcv" and a two-digit year, then month and day with no padding, then hour, minute
// and second padded to two digits each. For example, 2005-03-07 14:05:09 gives "05-3-7-140509".
TEST(CoverTemplate, TempFileNameStem) {
  platform::DateTimeParts when;
  when.year = 2005;
  when.month = 3;
  when.day = 7;
  when.hour = 14;
  when.minute = 5;
  when.second = 9;
  EXPECT_EQ(cover::TempCoverFileName(when), "~tmpcv05-3-7-140509.apf");
  when.year = 2030;
  when.month = 12;
  when.day = 31;
  when.hour = 0;
  when.minute = 0;
  when.second = 0;
  EXPECT_EQ(cover::TempCoverFileName(when), "~tmpcv30-12-31-000000.apf");
}

// The time is on a 12-hour clock with AM or PM, and its hour is padded to two digits: hour 0 gives
// "12:05 AM", 9 gives "09:30 AM" and 12 gives "12:00 PM". The date is MM/DD/YY whatever the time.
TEST(CoverTemplate, DateAndTimePatterns) {
  const struct {
    int hour, minute;
    const char* time;
  } cases[] = {{0, 5, "12:05 AM"}, {9, 30, "09:30 AM"}, {12, 0, "12:00 PM"}, {23, 59, "11:59 PM"}};
  for (const auto& c : cases) {
    platform::DateTimeParts when;
    when.year = 2005;
    when.month = 3;
    when.day = 7;
    when.hour = c.hour;
    when.minute = c.minute;
    EXPECT_EQ(cover::FormatCoverTime(when), c.time);
    EXPECT_EQ(cover::FormatCoverDate(when), "03/07/05");
  }
}

// $N is the page count, $R the receiver, $F the sender, $S the subject, $D the date and $T the
// time, in either case. Each letter is replaced everywhere in turn, with N before R and R before S
// and D. So a receiver holding "$D and $s" is filled in later, while one holding "$N" stays as
// written. In "$$N" only the second dollar starts a placeholder, giving "$4".
TEST(CoverTemplate, PlaceholdersAreReplacedInOrderWithoutRegardToCase) {
  const platform::ManualClock clock = clockAt(2005, 3, 7, 14, 5, 9);
  const struct {
    const char* name;
    std::string text;
    std::string receiver;
    std::string expected;
  } cases[] = {
      {"no placeholders", "Dear reader,\r\n", "Bob", "Dear reader,\r\n"},
      {"all of them", "$N pages to $R from $F about $S on $D at $T", "Bob",
       "4 pages to Bob from Ann about Offer on 03/07/05 at 02:05 PM"},
      {"lower case", "$n|$r|$f|$s|$d|$t", "Bob", "4|Bob|Ann|Offer|03/07/05|02:05 PM"},
      {"every occurrence", "$R, $r and $R", "Bob", "Bob, Bob and Bob"},
      {"a value holding a later placeholder", "to $R", "$D and $s", "to 03/07/05 and Offer"},
      {"a value holding an earlier placeholder stays", "to $R", "$N", "to $N"},
      {"dollar alone and other letters", "$ $X $$N", "Bob", "$ $X $4"},
  };
  // The fixed arguments are 4 pages, subject "Offer" and sender "Ann"; only the text and the
  // receiver vary by case.
  for (const auto& c : cases) {
    EXPECT_EQ(cover::FillCoverTemplate(c.text, 4, "Offer", "Ann", c.receiver, clock), c.expected)
        << c.name;
  }
}

// Each line comes back ended by CRLF, whether the file ended it with LF, CR, CRLF or nothing at
// all. An empty file gives empty text, and a missing file makes the read return false.
TEST(CoverTemplate, ReadAsLinesEachEndedByCrLf) {
  TempDir dir;
  const struct {
    std::string file;
    std::string text;
  } cases[] = {
      {"", ""},
      {"one line", "one line\r\n"},
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\r\nb", "a\r\nb\r\n"},
      {"a\rb\r\n\r\nc", "a\r\nb\r\n\r\nc\r\n"},
  };
  for (const auto& c : cases) {
    writeText(dir.file("cover.txt"), c.file);
    std::string text;
    ASSERT_TRUE(cover::ReadCoverTemplate(dir.file("cover.txt"), text));
    EXPECT_EQ(text, c.text);
  }
  std::string text;
  EXPECT_FALSE(cover::ReadCoverTemplate(dir.file("missing.txt"), text));
}

// The expected values fit a picture 800 columns wide, times the scale, centred on the row. Fine
// and narrow gives (1728 - 800) / 2 = 464; standard and narrow gives (1728 - 1600) / 2 = 64. Every
// left edge also lies on a byte boundary and at or past kLeftMargin.
TEST(CoverPlacement, PictureKeepsItsProportionsAndIsCentred) {
  const struct {
    bool fine, wide;
    int width, left, scale;
  } cases[] = {
      {false, false, 1728, 64, 2},
      {false, true, 2048, 224, 2},
      {true, false, 1728, 464, 1},
      {true, true, 2048, 624, 1},
  };
  for (const auto& c : cases) {
    const cover::CoverPlacement placement = cover::PlaceCoverPicture(c.fine, c.wide);
    EXPECT_EQ(placement.width, c.width);
    EXPECT_EQ(placement.left, c.left);
    EXPECT_EQ(placement.scale, c.scale);
    EXPECT_GE(placement.left, cover::kLeftMargin);
    EXPECT_EQ(placement.left % 8, 0);
  }
}

// Drawing needs the GUI part of Qt; tests run it without a display.
class CoverPageTest : public ::testing::Test {
 protected:
  // One application serves the whole suite and is created only when none exists yet. The offscreen
  // platform is set only when QT_QPA_PLATFORM is empty, so a platform chosen by the caller wins.
  // argc and argv are static because Qt requires them to stay valid as long as the application
  // lives.
  static void SetUpTestSuite() {
    if (QGuiApplication::instance() == nullptr) {
      if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
      }
      static int argc = 1;
      static char name[] = "faxpages_files_tests";
      static char* argv[] = {name, nullptr};
      application_ = std::make_unique<QGuiApplication>(argc, argv);
    }
  }
  // Qt must be gone before the program's static objects are.
  static void TearDownTestSuite() { application_.reset(); }

  // Each call overwrites job.apf in the fixture dir with an APF built from the raw pages, and also
  // returns those bytes.
  std::string faxOf(const std::vector<std::string>& pages) {
    const std::string file = apfFile(pages);
    writeText(dir.file("job.apf"), file);
    return file;
  }

  // The cover page of the joined fax, decoded by netpbm.
  Bitmap coverBitmap(const std::string& joined) {
    // Reads the joined file from memory, finds page 1 (pages are numbered from 1) and decodes its
    // codes in a temp dir that goes away on return. EXPECT is used instead of ASSERT because the
    // function returns a value.
    apf::MemorySource source(joined);
    apf::ApfReader reader(source);
    EXPECT_TRUE(reader.readHeader());
    apf::PageInfo page;
    EXPECT_TRUE(reader.locatePage(1, page));
    std::string coded;
    EXPECT_TRUE(reader.readCodedData(page, coded));
    TempDir work;
    return apftest::decodeWithG3topbm(coded, work.path());
  }

  // Shared by every test in the suite and released in TearDownTestSuite.
  static std::unique_ptr<QGuiApplication> application_;
  TempDir dir;
  platform::ManualClock clock = clockAt(2005, 3, 7, 14, 5, 9);
};

std::unique_ptr<QGuiApplication> CoverPageTest::application_;

// The default typeface resolves at a pixel size of 32. An unknown typeface gives a failing status
// whose message names that typeface and the package to install.
TEST_F(CoverPageTest, ArialIsServedAndAMissingFontIsAClearError) {
  QFont font;
  const platform::Status arial = cover::ResolveCoverFont(font);
  ASSERT_TRUE(arial) << arial.message();
  EXPECT_EQ(font.pixelSize(), 32);
  const platform::Status missing =
      cover::ResolveCoverFont(font, QStringLiteral("No Such Typeface Anywhere"));
  EXPECT_FALSE(missing);
  EXPECT_NE(missing.message().find("No Such Typeface Anywhere"), std::string::npos);
  EXPECT_NE(missing.message().find("fonts-liberation2"), std::string::npos);
}

// The cover takes the fine and wide bits (1 and 2) from the first page's flags and always carries
// 4. So 7 stays 7, 1 becomes 5, and a fax with no pages gets 4 alone. A wide first page gives a
// 2048-column cover.
TEST_F(CoverPageTest, CoverFollowsTheFirstPageAndIsJoinedInFront) {
  const struct {
    const char* name;
    std::vector<std::string> pages;
    std::uint16_t coverFlags;
    int coverWidth;
  } cases[] = {
      {"three standard pages", {rawPage(4, "p1"), rawPage(4, "p2"), rawPage(5, "p3")}, 4, 1728},
      {"wide and fine", {rawPage(7, "p1"), rawPage(4, "p2")}, 7, 2048},
      {"fine, continuous layout", {rawPage(1, "p1")}, 5, 1728},
      {"no pages at all", {}, 4, 1728},
  };
  for (const auto& c : cases) {
    faxOf(c.pages);
    writeText(dir.file("cover.txt"), "Page count: $N");
    std::string error;
    ASSERT_TRUE(AddCoverPage(dir.file("job.apf"), dir.file("cover.txt"), "Offer", "Ann", "Bob",
                             clock, &error))
        << c.name << ": " << error;
    const std::string joined = readText(dir.file("job.apf"));
    const std::vector<std::string> blobs = pageBlobs(joined);
    // The cover comes first, and the fax's own pages follow it unchanged and in order.
    ASSERT_EQ(blobs.size(), c.pages.size() + 1) << c.name;
    EXPECT_EQ(std::vector<std::string>(blobs.begin() + 1, blobs.end()), c.pages) << c.name;
    // The joined file keeps the fax's file header, so the station id that apfFile wrote survives.
    EXPECT_EQ(apf::parseFileHeader(*reinterpret_cast<const apf::FileHeaderBytes*>(joined.data()))
                  .stationId,
              "TEST")
        << c.name << ": the fax keeps its own header";
    const apf::PageHeader coverHeader =
        apf::parsePageHeader(*reinterpret_cast<const apf::PageHeaderBytes*>(blobs[0].data()));
    EXPECT_EQ(coverHeader.flags, c.coverFlags) << c.name;
    const Bitmap page = coverBitmap(joined);
    EXPECT_EQ(page.width, c.coverWidth) << c.name;
    // The cover is 400 rows high at both resolutions.
    EXPECT_EQ(page.height, 400) << c.name;
    // The temporary ~tmpcv cover file is deleted after the join, leaving only the template and the
    // fax.
    EXPECT_EQ(apftest::listDirectory(dir.path()),
              (std::vector<std::string>{"cover.txt", "job.apf"}))
        << c.name << ": the temporary cover file stayed";
  }
}

// Black only where the picture's text rectangle lands; a long text wraps onto many lines
// and is cut off at the rectangle's bottom.
TEST_F(CoverPageTest, BlackPixelsStayInsideThePictureArea) {
  // Three header lines, 60 repeats of the filler to force wrapping, and one word too wide to fit
  // on any line.
  std::string longText = "To: $R\nFrom: $F\nSubject: $S\n";
  for (int i = 0; i < 60; ++i) {
    longText += "wrapping words fill the page ";
  }
  longText += "\nWIDEWORDWIDEWORDWIDEWORDWIDEWORDWIDEWORDWIDEWORDWIDEWORDWIDEWORD\n";
  // The first page's flags are 4 for standard and 5 for fine, so the cover follows each layout in
  // turn.
  for (const bool fine : {false, true}) {
    faxOf({rawPage(static_cast<std::uint16_t>(4 | (fine ? 1 : 0)), "p1")});
    writeText(dir.file("cover.txt"), longText);
    std::string error;
    ASSERT_TRUE(
        AddCoverPage(dir.file("job.apf"), dir.file("cover.txt"), "S", "F", "R", clock, &error))
        << error;
    const Bitmap page = coverBitmap(readText(dir.file("job.apf")));
    const cover::CoverPlacement placement = cover::PlaceCoverPicture(fine, false);
    // The horizontal bounds are in picture units times the scale, shifted by the left edge. The
    // vertical bounds use the picture's rows as they are.
    const int x0 = placement.left + cover::kTextMargin * placement.scale;
    const int x1 = placement.left + (cover::kPictureWidth - cover::kTextMargin) * placement.scale;
    const int y0 = cover::kTextMargin;
    const int y1 = cover::kPictureHeight - cover::kTextMargin;
    int black = 0;
    int outside = 0;
    // A row counts as inked if it has any black pixel; each inked row below a blank one starts a
    // new line of text.
    std::vector<bool> inkedRow(static_cast<std::size_t>(page.height));
    for (int y = 0; y < page.height; ++y) {
      for (int x = 0; x < page.width; ++x) {
        if (page.black(x, y)) {
          ++black;
          inkedRow[static_cast<std::size_t>(y)] = true;
          outside += (x < x0 || x >= x1 || y < y0 || y >= y1) ? 1 : 0;
        }
      }
    }
    // More than 5000 black pixels shows that the text was really drawn.
    EXPECT_GT(black, 5000) << fine;
    EXPECT_EQ(outside, 0) << fine;
    int lines = 0;
    for (int y = 1; y < page.height; ++y) {
      lines += inkedRow[static_cast<std::size_t>(y)] && !inkedRow[static_cast<std::size_t>(y - 1)];
    }
    EXPECT_GE(lines, 8) << fine << ": the text did not wrap";
    // Ink three rows above the rectangle's bottom shows the text ran down to the edge and was cut
    // there.
    EXPECT_TRUE(inkedRow[static_cast<std::size_t>(y1 - 3)])
        << fine << ": text is cut at the bottom";
  }
}

// The template and the job values are ticket bytes in the ticket's code page: the same
// words written in UTF-8 and in windows-1252 draw the same page; the Latin-1 reading of
// the UTF-8 bytes, what a cover without the code page would show, draws another.
TEST_F(CoverPageTest, TicketTextsAreDrawnInTheirCodePage) {
  // Draws a cover from these bytes in the given code page and returns the raw bits, so two
  // drawings can be compared byte for byte.
  const auto coverOf = [&](const std::string& templateBytes, const std::string& subject,
                           const std::string& receiver, const std::string& codePage) {
    faxOf({rawPage(4, "p1")});
    writeText(dir.file("cover.txt"), templateBytes);
    std::string error;
    EXPECT_TRUE(AddCoverPage(dir.file("job.apf"), dir.file("cover.txt"), subject, "Ann", receiver,
                             clock, &error, codePage))
        << error;
    return coverBitmap(readText(dir.file("job.apf"))).bits;
  };
  const auto utf8 = coverOf(
      "Gr\xC3\xBC\xC3\x9F"
      "e an $R: $S",
      "5 \xE2\x82\xAC", "Zo\xC3\xAB", "UTF-8");
  const auto cp1252 = coverOf(
      "Gr\xFC\xDF"
      "e an $R: $S",
      "5 \x80", "Zo\xEB", "windows-1252");
  const auto misread = coverOf(
      "Gr\xC3\xBC\xC3\x9F"
      "e an $R: $S",
      "5 \xE2\x82\xAC", "Zo\xC3\xAB", "ISO-8859-1");
  EXPECT_TRUE(utf8 == cp1252);
  // Read as ISO-8859-1, each multi-byte UTF-8 sequence becomes several characters, so that page
  // must differ.
  EXPECT_FALSE(utf8 == misread);
  // Bytes that are no text in the code page are drawn as replacement marks, never raw.
  const auto broken = coverOf(
      "Gr\xFC\xDF"
      "e",
      "", "", "UTF-8");
  // The page must differ from one without the bad bytes, so those bytes leave a visible mark and
  // are not dropped.
  EXPECT_FALSE(broken == coverOf("Gre", "", "", "UTF-8"));
}

// A cover source with an APF extension, here in upper case, is taken as a finished fax. Its page
// is joined in front unchanged, flags included, and the source file is left untouched.
TEST_F(CoverPageTest, ReadyMadeCoverIsJoinedAsItIsAndKept) {
  const std::vector<std::string> fax = {rawPage(4, "f1"), rawPage(4, "f2")};
  faxOf(fax);
  const std::vector<std::string> ready = {rawPage(6, "ready cover")};
  writeText(dir.file("ready.APF"), apfFile(ready));
  std::string error;
  ASSERT_TRUE(
      AddCoverPage(dir.file("job.apf"), dir.file("ready.APF"), "S", "F", "R", clock, &error))
      << error;
  EXPECT_EQ(pageBlobs(readText(dir.file("job.apf"))),
            (std::vector<std::string>{ready[0], fax[0], fax[1]}));
  EXPECT_EQ(readText(dir.file("ready.APF")), apfFile(ready));
}

// Each refusal must give an error naming the stated cause, leave the fax bytes exactly as written,
// and add no file to the directory.
TEST_F(CoverPageTest, RefusedCoversLeaveTheFaxAsItWas) {
  const std::string good = apfFile({rawPage(4, "f1")});
  const struct {
    const char* name;
    const char* fax;
    std::string faxBytes;
    const char* source;
    std::string sourceBytes;
    const char* message;
  } cases[] = {
      {"fax with another extension", "job.pdf", good, "cover.txt", "Hi", "extension"},
      {"missing cover source", "job.apf", good, nullptr, "", "does not exist"},
      {"fax not an APF file", "job.apf", "%PDF-1.4 not a fax", "cover.txt", "Hi", "not an APF"},
      {"fax with a damaged first page", "job.apf", apfFile({rawPage(500, 4, "x")}), "cover.txt",
       "Hi", "damaged"},
      {"fax with a damaged later page", "job.apf", apfFile({rawPage(4, "x"), rawPage(-2, 4, "")}),
       "cover.txt", "Hi", "damaged"},
      {"fax already full", "job.apf", apfFile({rawPage(4, "x")}, 65535), "cover.txt", "Hi",
       "most pages"},
      {"ready cover not an APF file", "job.apf", good, "cover.apf", "not a fax", "not an APF"},
  };
  for (const auto& c : cases) {
    TempDir local;
    writeText(local.file(c.fax), c.faxBytes);
    std::vector<std::string> before = {c.fax};
    if (c.source != nullptr) {
      writeText(local.file(c.source), c.sourceBytes);
      before.push_back(c.source);
    }
    // Sorted so that it matches the sorted order the listing is compared in.
    std::sort(before.begin(), before.end());
    std::string error;
    // When no source was written, the name passed is one that never exists.
    EXPECT_FALSE(AddCoverPage(local.file(c.fax), local.file(c.source ? c.source : "none.txt"), "S",
                              "F", "R", clock, &error))
        << c.name;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(readText(local.file(c.fax)), c.faxBytes) << c.name;
    EXPECT_EQ(apftest::listDirectory(local.path()), before) << c.name;
  }
  // Without an error pointer, the call still fails and returns false.
  EXPECT_FALSE(AddCoverPage(dir.file("none.apf"), dir.file("none.txt"), "S", "F", "R", clock));
}

// With fine and wide set, RenderCoverPage writes a standalone one-page APF. Its header has the
// fixed stamp, an empty station id, and the first page starting right after the 64-byte file
// header.
TEST_F(CoverPageTest, RenderCoverPageWritesOnePage) {
  ASSERT_TRUE(RenderCoverPage(dir.file("cover.apf"), "Hello & welcome", true, true, clock));
  const std::string file = readText(dir.file("cover.apf"));
  const std::vector<std::string> blobs = pageBlobs(file);
  ASSERT_EQ(blobs.size(), 1u);
  const apf::FileHeader header =
      apf::parseFileHeader(*reinterpret_cast<const apf::FileHeaderBytes*>(file.data()));
  EXPECT_EQ(header.stamp, 0x326770A4u);
  EXPECT_EQ(header.stationId, "");
  EXPECT_EQ(header.firstPageOffset, 64);
}

}  // namespace
