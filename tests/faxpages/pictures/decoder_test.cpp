// The page decoder on hand-made pages: what becomes of every kind of row, damage and
// end, in both layouts, and how pages are found.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "faxpages/decoder/KwFaxUnpacker.h"
#include "faxpages/format/apf_format.h"
#include "tests/faxpages/pictures/pictures_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using picturestest::BitWriter;
using picturestest::decode;
using picturestest::runsRow;
using Row = std::vector<std::uint8_t>;

// Short names for the page flags: kWide selects the 2048-pixel width used below, kChunked the
// chunked layout, and a page without kFine is standard, whose rows reach the sink twice.
constexpr std::uint16_t kFine = apf::kFlagFine;
constexpr std::uint16_t kWide = apf::kFlagWide;
constexpr std::uint16_t kChunked = apf::kFlagChunked;

// One hand-coded page: code writes its bits, rows gives each expected row as alternating run
// lengths starting with white, and damaged is the count the decoder must report. Every case is run
// in both layouts.
struct RowCase {
  const char* name;
  std::uint16_t flags;
  std::function<void(BitWriter&)> code;
  std::vector<std::vector<int>> rows;  // expected rows as runs from white
  std::uint32_t damaged;
};

// text sums to 100+20+300+8+1300 = 1728, one full standard row; other sums to 0+5+1723 = 1728 and
// begins black.
std::vector<RowCase> rowCases() {
  const std::vector<int> text = {100, 20, 300, 8, 1300};  // 1728
  const std::vector<int> other = {0, 5, 1723};
  return {
      {"a page of only its end-of-page mark has no rows",
       kFine,
       [](BitWriter& w) { w.eol().endOfPage(); },
       {},
       0},
      {"runs before the first EOL belong to no row",
       kFine,
       [=](BitWriter& w) { w.row(other).eol().row(text).endOfPage(); },
       {text},
       0},
      {"make-up 1728 and terminating 0 fill a whole row",
       kFine,
       [](BitWriter& w) { w.eol().run(false, 1728).eol().row({1728}).endOfPage(); },
       {{1728}, {1728}},
       0},
      {"a row beginning black starts with white 0",
       kFine,
       [](BitWriter& w) {
         // The leading white run of length 0 makes the first pixel black; 0+1+1727 = 1728.
         w.eol().row({0, 1, 1727}).endOfPage();
       },
       {{0, 1, 1727}},
       0},
      {"make-up codes of both tables and the extended ones",
       kFine | kWide,
       [](BitWriter& w) {
         // 64+1920+64 = 2048 fills a wide row; a run of 1920 needs a make-up code beyond 1728,
         // from the extended table.
         w.eol().row({64, 1920, 64}).endOfPage();
       },
       {{64, 1920, 64}},
       0},
      {"1 to 7 pixels too many are kept outside the row",
       kFine,
       [](BitWriter& w) {
         // 1000+735 = 1735 is 7 over and 1000+729 = 1729 is 1 over; both come out as 1000 white
         // and 728 black, and damaged stays 0.
         w.eol().row({1000, 735}).eol().row({1000, 729}).endOfPage();
       },
       {{1000, 728}, {1000, 728}},
       0},
      {"a short row is kept, white after its end, and counted",
       kFine,
       [=](BitWriter& w) {
         // 1000+727 = 1727 is one pixel short; the expected row pads it with 1 white pixel and
         // damaged counts 1.
         w.eol().row({1000, 727}).eol().row(text).endOfPage();
       },
       {{1000, 727, 1}, text},
       1},
      {"a row 8 or more pixels too long is cut at its width",
       kFine,
       [=](BitWriter& w) {
         // 1000+736 = 1736 is 8 over, so unlike the 1 to 7 case it is still cut to 728 black but
         // now counted as damaged.
         w.eol().row({1000, 736}).eol().row(text).endOfPage();
       },
       {{1000, 728}, text},
       1},
      {"a code that matches none spoils its row only",
       kFine,
       [=](BitWriter& w) {
         // The 12 written bits match no code: the row keeps its first 30 pixels, is padded white
         // to 10+20+1698 = 1728, and the row after the next EOL decodes normally.
         w.eol().row({10, 20}).written("000000001111").eol().row(text).endOfPage();
       },
       {{10, 20, 1698}, text},
       1},
      {"a row without its EOL runs into the next, which is lost",
       kFine,
       [=](BitWriter& w) {
         // The second row follows text with no EOL between them, so its runs would overflow the
         // row; text is kept whole, those runs are lost, damaged counts 1, and other still decodes
         // after the EOL.
         w.eol().row(text).row({3, 900, 825}).eol().row(other).endOfPage();
       },
       {text, other},
       1},
      {"any number of fill bits before an EOL",
       kFine,
       [=](BitWriter& w) {
         // Fill zeros of any length before an EOL, 2000 included, change nothing; the closing
         // EOLs, with fill between them, end the page without an end-of-page mark.
         w.zeros(5)
             .eol()
             .row(text)
             .zeros(3)
             .eol()
             .row(other)
             .zeros(2000)
             .eol()
             .zeros(9)
             .eol()
             .eol();
       },
       {text, other},
       0},
      {"three EOLs end the page; what follows is not decoded",
       kFine,
       [=](BitWriter& w) { w.eol().row(text).eol().eol().eol().row(other).eol(); },
       {text},
       0},
      {"data that end without an end-of-page mark end the last row",
       kFine,
       [=](BitWriter& w) { w.eol().row(text).eol().row(other); },
       {text, other},
       0},
      {"a standard row reaches the sink twice",
       0,
       [=](BitWriter& w) { w.eol().row(text).eol().row(other).endOfPage(); },
       {text, text, other, other},
       0},
      {"a wide row has 2048 pixels",
       kFine | kWide,
       [](BitWriter& w) {
         w.eol().row({2000, 48}).eol().row({2048}).endOfPage();
       },
       {{2000, 48}, {2048}},
       0},
      {"a 1728-pixel row on a wide page is short",
       kFine | kWide,
       [](BitWriter& w) { w.eol().row({1728}).endOfPage(); },
       {{2048}},
       1},
      {"a make-up code alone does not switch the colour",
       kFine,
       // white make-up 64, make-up 1600, make-up 64, then terminating 0
       [](BitWriter& w) {
         // Per the comment above: white make-up 64, make-up 1600, make-up 64 and terminating white
         // 0, so all 1728 pixels stay white because no terminating code switched the colour
         // between them.
         w.eol().written("11011").written("010011010").written("11011").written("00110101");
         w.endOfPage();
       },
       {{1728}},
       0},
  };
}

// Each case is coded once, then wrapped as a continuous page and as a chunked page, so both
// layouts must give the same rows and the same damage count.
TEST(KwFaxUnpacker, DecodesEveryKindOfRowInBothLayouts) {
  for (const RowCase& rowCase : rowCases()) {
    BitWriter writer;
    rowCase.code(writer);
    const std::string coded = writer.bytes();
    for (const bool chunks : {false, true}) {
      SCOPED_TRACE(std::string(rowCase.name) + (chunks ? ", chunked" : ", continuous"));
      const std::uint16_t flags =
          static_cast<std::uint16_t>(rowCase.flags | (chunks ? kChunked : 0));
      const std::string file = apftest::apfFile(
          {apftest::rawPage(flags, chunks ? picturestest::chunked(coded) : coded)});
      const auto decoded = decode(file, 1);
      EXPECT_EQ(decoded.status, kDecodeOk);
      // The expected width comes from the flags, so the same runs expand to 2048 pixels on a wide
      // page and 1728 otherwise.
      const int width = (flags & kWide) != 0 ? 2048 : 1728;
      std::vector<Row> expected;
      for (const auto& runs : rowCase.rows) {
        expected.push_back(runsRow(width, runs));
      }
      EXPECT_EQ(decoded.rows, expected);
      EXPECT_EQ(decoded.damaged, rowCase.damaged);
    }
  }
}

// Inputs that code no full row or keep repeating one code; each must end with kDecodeOk and at
// most one row instead of looping.
TEST(KwFaxUnpacker, EndlessFillAndEolSequencesEnd) {
  const std::string zeros(1 << 20, '\0');
  std::string eols;
  BitWriter manyEols;
  for (int i = 0; i < 20000; ++i) {
    manyEols.eol();
  }
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {{"a megabyte of fill", zeros},
               {"a megabyte of ones", std::string(1 << 20, '\xFF')},
               {"twenty thousand EOLs", manyEols.bytes()},
               {"white runs of 0 and black runs of 0", [] {
                  // A hundred thousand pairs of zero-length white and black runs add no pixels, so
                  // this row never grows.
                  BitWriter w;
                  w.eol();
                  for (int i = 0; i < 100000; ++i) {
                    w.run(false, 0).run(true, 0);
                  }
                  return w.eol().bytes();
                }()}};
  for (const Case& c : cases) {
    for (const std::uint16_t flags : {kFine, static_cast<std::uint16_t>(kFine | kChunked)}) {
      SCOPED_TRACE(c.name);
      const std::string data = (flags & kChunked) != 0 ? picturestest::chunked(c.data) : c.data;
      const auto decoded = decode(apftest::apfFile({apftest::rawPage(flags, data)}), 1);
      EXPECT_EQ(decoded.status, kDecodeOk);
      EXPECT_LE(decoded.rows.size(), 1u);
    }
  }
}

// A fully black standard row: a white run of 0, then 1728 black pixels.
Row blackRow() {
  return runsRow(1728, {0, 1728});
}

TEST(KwFaxUnpacker, KeepsInsideThePagesData) {
  const std::string blackRows = BitWriter().eol().row({0, 1728}).eol().row({0, 1728}).bytes();
  const std::string page2 = apftest::rawPage(kFine, blackRows + BitWriter().endOfPage().bytes());
  // A continuous page of length 0 has no rows, whatever follows it.
  auto decoded = decode(apftest::apfFile({apftest::rawPage(kFine, ""), page2}), 1);
  EXPECT_EQ(decoded.status, kDecodeOk);
  EXPECT_TRUE(decoded.rows.empty());
  // Neither layout reads past its page's data into the next page.
  const std::string text = BitWriter().eol().row({1728}).bytes();
  // page2 follows as a trap: reading past page 1 would pick up its black rows, so page 1 must give
  // only its single white row and page 2 must still give its two black rows.
  for (const std::uint16_t flags : {kFine, static_cast<std::uint16_t>(kFine | kChunked)}) {
    const std::string data = (flags & kChunked) != 0 ? picturestest::chunked(text) : text;
    decoded = decode(apftest::apfFile({apftest::rawPage(flags, data), page2}), 1);
    EXPECT_EQ(decoded.status, kDecodeOk);
    EXPECT_EQ(decoded.rows, std::vector<Row>{runsRow(1728, {1728})});
    decoded = decode(apftest::apfFile({apftest::rawPage(flags, data), page2}), 2);
    EXPECT_EQ(decoded.rows, (std::vector<Row>{blackRow(), blackRow()}));
  }
}

TEST(KwFaxUnpacker, ReadsChunksWhole) {
  // A chunk of 5000 bytes: two rows around 4500 bytes of fill. Read as 4096 bytes and a
  // new length, the second row would be lost or garbled.
  BitWriter first;
  first.eol().row({100, 1628});
  std::string coded = first.bytes() + std::string(4500, '\0') +
                      BitWriter().eol().row({0, 1728}).endOfPage().bytes();
  // The chunk's bytes are padded with fill to exactly the 5000 its length word claims.
  coded.resize(5000, '\0');
  std::string data;
  // The length word is little-endian: 5000 is 0x1388, so the low byte 0x88 comes first, then 0x13.
  data += static_cast<char>(5000 & 0xFF);
  data += static_cast<char>(5000 >> 8);
  data += coded;
  const auto decoded = decode(apftest::apfFile({apftest::rawPage(kFine | kChunked, data)}), 1);
  EXPECT_EQ(decoded.status, kDecodeOk);
  EXPECT_EQ(decoded.rows, (std::vector<Row>{runsRow(1728, {100, 1628}), blackRow()}));
}

TEST(KwFaxUnpacker, EndsChunkedPagesAtBadLengths) {
  const std::string row = BitWriter().eol().row({0, 1728}).eol().bytes();
  const std::string chunk = picturestest::chunked(row);
  struct Case {
    const char* name;
    std::string data;
    int status;
    std::size_t rows;
  } cases[] = {
      {"a chunk of 0 bytes ends the page", chunk + std::string("\0\0", 2) + chunk, kDecodeOk, 1},
      {"a chunk past the page's end", chunk + std::string("\xE8\x03", 2) + row, kPageNotFound, 1},
      {"a length word cut by the page's end", chunk + std::string("\x05", 1), kDecodeOk, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode(apftest::apfFile({apftest::rawPage(kFine | kChunked, c.data)}), 1);
    EXPECT_EQ(decoded.status, c.status);
    EXPECT_EQ(decoded.rows.size(), c.rows);
  }
}

TEST(KwFaxUnpacker, FindsPagesOrSaysTheyAreMissing) {
  const std::string row = BitWriter().eol().row({0, 1728}).endOfPage().bytes();
  const std::string good = apftest::rawPage(kFine, row);
  const std::string wide = apftest::rawPage(kFine | kWide, BitWriter().eol().row({2048}).bytes());
  struct Case {
    const char* name;
    std::string file;
    int page;
    int status;
    int width;
  } cases[] = {
      {"page 1", apftest::apfFile({good, wide}), 1, kDecodeOk, 1728},
      {"page 2 has its own width", apftest::apfFile({good, wide}), 2, kDecodeOk, 2048},
      {"a first page offset other than 64", apftest::apfFile({wide}, -1, 100, std::string(36, 'x')),
       1, kDecodeOk, 2048},
      {"page 0", apftest::apfFile({good}), 0, kPageNotFound, 0},
      {"a page above the count", apftest::apfFile({good, good}), 3, kPageNotFound, 0},
      {"a count above the pages there are", apftest::apfFile({good}, 2), 2, kPageNotFound, 0},
      {"not a fax file", "APF11" + apftest::apfFile({good}).substr(5), 1, kPageNotFound, 0},
      {"a header cut short", apftest::apfFile({good}).substr(0, 40), 1, kPageNotFound, 0},
      {"data past the end of the file", apftest::apfFile({apftest::rawPage(5000, kFine, row)}), 1,
       kPageNotFound, 0},
      {"a negative data length", apftest::apfFile({apftest::rawPage(-20, kFine, row), good}), 2,
       kPageNotFound, 0},
  };
  // Only a found page is checked for width and a single row; a page that is not found must deliver
  // no rows at all.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode(c.file, c.page);
    EXPECT_EQ(decoded.status, c.status);
    if (c.status == kDecodeOk) {
      EXPECT_EQ(decoded.width, c.width);
      EXPECT_EQ(decoded.rows.size(), 1u);
    } else {
      EXPECT_TRUE(decoded.rows.empty());
    }
  }
}

// A missing file throws EApfFileError from both calls, while a readable file that is not APF gives
// a page count of -1 and kPageNotFound, and an APF file with no pages counts 0.
TEST(KwFaxUnpacker, FilesThatCannotBeOpenedRaise) {
  testsupport::TempDir dir;
  TKwFaxUnpacker decoder;
  decoder.PrepareDecoder(nullptr, nullptr);
  EXPECT_THROW(decoder.DecodeFilePage(dir.file("missing.apf"), 1), EApfFileError);
  EXPECT_THROW(decoder.ReadPageCount(dir.file("missing.apf")), EApfFileError);
  testsupport::writeText(dir.file("text.apf"),
                         "not a fax file at all, but long enough to be read "
                         "as a header of sixty-four bytes");
  EXPECT_EQ(decoder.ReadPageCount(dir.file("text.apf")), -1);
  EXPECT_EQ(decoder.DecodeFilePage(dir.file("text.apf"), 1), kPageNotFound);
  testsupport::writeText(dir.file("empty.apf"), apftest::apfFile({}));
  EXPECT_EQ(decoder.ReadPageCount(dir.file("empty.apf")), 0);
  decoder.ReleaseDecoder();
}

// A sink's negative status ends the page; a standard row is then not delivered again.
TEST(KwFaxUnpacker, ASinksNegativeStatusEndsThePage) {
  struct Count {
    int calls = 0;
  } count;
  // The third call returns -77, which DecodeSourcePage must pass back; the page has flags 0, so it
  // is standard, and after the failure no repeated delivery follows, leaving the calls at 3 and
  // the row counter at 2.
  const auto sink = [](TKwFaxUnpacker&, void* userValue) {
    auto& c = *static_cast<Count*>(userValue);
    return ++c.calls == 3 ? -77 : kDecodeOk;
  };
  BitWriter writer;
  writer.eol();
  for (int i = 0; i < 10; ++i) {
    writer.row({1728}).eol();
  }
  const std::string file = apftest::apfFile({apftest::rawPage(0, writer.endOfPage().bytes())});
  apf::MemorySource source(file);
  TKwFaxUnpacker decoder;
  decoder.PrepareDecoder(sink, &count);
  EXPECT_EQ(decoder.DecodeSourcePage(source, 1), -77);
  EXPECT_EQ(count.calls, 3);
  EXPECT_EQ(decoder.RowCounter(), 2u);
  decoder.ReleaseDecoder();
}

// Reaching every page of a long file in turn reads each page header about once.
class CountingSource final : public apf::ByteSource {
 public:
  // Wraps a MemorySource and counts every read whose length equals kPageHeaderSize as a
  // page-header read.
  explicit CountingSource(const std::string& bytes) : inner_(bytes) {}
  std::uint64_t size() const override { return inner_.size(); }
  platform::Status readAt(std::uint64_t offset, void* into, std::size_t length) const override {
    if (length == apf::kPageHeaderSize) {
      ++pageHeaderReads;
    }
    return inner_.readAt(offset, into, length);
  }
  // Mutable because readAt is const but must still count.
  mutable long pageHeaderReads = 0;

 private:
  apf::MemorySource inner_;
};

// The third argument true to DecodeSourcePage declares the source the same as before, which lets
// the decoder keep where pages start; the bound of two header reads per page allows each page to
// be found and then decoded.
TEST(KwFaxUnpacker, WalksALongFileOnce) {
  const int pages = 2000;
  const std::string page =
      apftest::rawPage(kFine, BitWriter().eol().row({1728}).endOfPage().bytes());
  const std::string file = apftest::apfFile(std::vector<std::string>(pages, page));
  CountingSource source(file);
  TKwFaxUnpacker decoder;
  decoder.PrepareDecoder(nullptr, nullptr);
  for (int number = 1; number <= pages; ++number) {
    ASSERT_EQ(decoder.DecodeSourcePage(source, number, true), kDecodeOk);
  }
  EXPECT_LE(source.pageHeaderReads, 2L * pages);
  // Without the promise that it is the same file, every page is walked to afresh.
  source.pageHeaderReads = 0;
  EXPECT_EQ(decoder.DecodeSourcePage(source, pages), kDecodeOk);
  // Without that argument, reaching page 2000 reads exactly one header per page walked: 2000.
  EXPECT_EQ(source.pageHeaderReads, pages);
  decoder.ReleaseDecoder();
}

// The same through a file, which the decoder recognises again by itself; a changed file
// is walked afresh.
TEST(KwFaxUnpacker, RemembersPageOffsetsOnlyForTheSameFile) {
  testsupport::TempDir dir;
  const std::string white = apftest::rawPage(kFine, BitWriter().eol().row({1728}).bytes());
  const std::string black = apftest::rawPage(kFine, BitWriter().eol().row({0, 1728}).bytes());
  const std::string path = dir.file("fax.apf");
  testsupport::writeText(path, apftest::apfFile({white, white, white}));
  Row seen;
  // The sink copies the row buffer, RowBytes long, into seen, so after each decode seen holds the
  // last row delivered.
  const auto sink = [](TKwFaxUnpacker& decoder, void* userValue) {
    auto& row = *static_cast<Row*>(userValue);
    row.assign(decoder.RowBuffer(), decoder.RowBuffer() + decoder.RowBytes());
    return kDecodeOk;
  };
  TKwFaxUnpacker decoder;
  decoder.PrepareDecoder(sink, &seen);
  for (int number = 1; number <= 3; ++number) {
    ASSERT_EQ(decoder.DecodeFilePage(path, number), kDecodeOk);
    EXPECT_EQ(seen, runsRow(1728, {1728}));
  }
  // A longer first page moves the others: a stale offset would land inside page 1.
  testsupport::writeText(
      path, apftest::apfFile({apftest::rawPage(kFine, std::string(300, '\0')), black, black}));
  // The rewritten page 1 holds 300 bytes of fill, so page 3 lies further on; a remembered offset
  // from the old file would land inside page 1 and not give the black row.
  ASSERT_EQ(decoder.DecodeFilePage(path, 3), kDecodeOk);
  EXPECT_EQ(seen, blackRow());
  decoder.ReleaseDecoder();
}

}  // namespace
