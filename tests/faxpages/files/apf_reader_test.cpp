/*
 * Exercises the APF reader over in-memory and on-disk sources; every test calls readHeader first,
 * before pages, locatePage, readPageData or readCodedData. Files are built byte by byte with the
 * apftest helpers, so page headers, counts and offsets can be made to disagree with the bytes that
 * follow. Good files are walked and read. Damaged ones must fail with a status whose message names
 * the fault, and any pages returned before the failure must still end inside the file.
 */
#include "faxpages/format/apf_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/faxpages/files/apf_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using apftest::apfFile;
using apftest::rawPage;

TEST(ApfReader, WalksPagesFromTheFirstPageOffset) {
  // The expected offsets fix the page header at 16 bytes: page 1 is 16 + 3 = 19 bytes and the
  // empty page 2 is 16 bytes, so pages start at 0, 19 and 35 past the first page offset.
  const std::vector<std::string> pages = {rawPage(4, "abc"), rawPage(0, ""), rawPage(7, "defghij")};
  // Gap bytes sit between the 64-byte file header and page 1, and the first page offset is set to
  // 64 + gap, so the walk must start from that offset and not straight after the header.
  for (const int gap : {0, 36, 1000}) {
    const std::string file = apfFile(pages, -1, 64 + gap, std::string(gap, 'x'));
    apf::MemorySource source(file);
    apf::ApfReader reader(source);
    ASSERT_TRUE(reader.readHeader());
    EXPECT_EQ(reader.header().stationId, "TEST");
    std::vector<apf::PageInfo> walked;
    ASSERT_TRUE(reader.pages(walked)) << gap;
    ASSERT_EQ(walked.size(), 3u);
    EXPECT_EQ(walked[0].offset, 64u + gap);
    EXPECT_EQ(walked[1].offset, 64u + gap + 19);
    EXPECT_EQ(walked[2].offset, 64u + gap + 35);
    EXPECT_EQ(walked[2].header.flags, 7);
    // locatePage numbers pages from 1 and must land on the same offsets as the walk.
    for (int k = 1; k <= 3; ++k) {
      apf::PageInfo page;
      ASSERT_TRUE(reader.locatePage(k, page));
      EXPECT_EQ(page.offset, walked[k - 1].offset);
    }
    std::string data;
    ASSERT_TRUE(reader.readPageData(walked[2], data));
    EXPECT_EQ(data, "defghij");
  }
}

TEST(ApfReader, HeaderOnlyFileIsADocumentWithoutPages) {
  const std::string file = apfFile({});
  apf::MemorySource source(file);
  apf::ApfReader reader(source);
  ASSERT_TRUE(reader.readHeader());
  // The vector starts with one entry, so the test shows that pages() empties it rather than
  // appending to it.
  std::vector<apf::PageInfo> pages{apf::PageInfo{}};
  EXPECT_TRUE(reader.pages(pages));
  EXPECT_TRUE(pages.empty());
  apf::PageInfo page;
  EXPECT_FALSE(reader.locatePage(1, page));
}

TEST(ApfReader, NotAnApfFile) {
  const struct {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"empty", "", "shorter than 64"},
      {"63 bytes", apfFile({}).substr(0, 63), "shorter than 64"},
      {"wrong signature", "APF11" + apfFile({}).substr(5), "signature"},
      {"text", std::string(100, 'a'), "signature"},
  };
  // Length is checked before the signature: the empty and 63-byte inputs must report the length,
  // while 100 bytes of text get as far as the signature. The free ReadApfHeader must refuse the
  // same inputs.
  for (const auto& c : cases) {
    apf::MemorySource source(c.bytes);
    apf::ApfReader reader(source);
    const platform::Status status = reader.readHeader();
    EXPECT_FALSE(status) << c.name;
    EXPECT_NE(status.message().find(c.message), std::string::npos)
        << c.name << ": " << status.message();
    apf::FileHeader header;
    EXPECT_FALSE(apf::ReadApfHeader(source, header)) << c.name;
  }
}

// Every length and offset is checked against the file's size before it is used.
TEST(ApfReader, DamagedFilesAreClearErrors) {
  // good is a 16-byte page header plus 4 data bytes, 20 in all, so cutting two such pages at 64 +
  // 20 + 18 leaves page 2 two bytes short.
  const std::string good = rawPage(4, "abcd");
  const struct {
    const char* name;
    std::string file;
    const char* message;
  } cases[] = {
      {"data past the end", apfFile({rawPage(100, 4, "abcd")}), "reach past the end"},
      {"last page cut short", apfFile({good, good}).substr(0, 64 + 20 + 18), "reach past the end"},
      {"negative data length", apfFile({good, rawPage(-1, 4, "")}), "negative data length"},
      {"most negative data length", apfFile({rawPage(INT32_MIN, 4, "")}), "negative"},
      {"largest data length", apfFile({rawPage(INT32_MAX, 4, "")}), "reach past the end"},
      {"page count beyond the pages", apfFile({good}, 65535), "page 2"},
      {"header cut off", apfFile({good}, 2) + "0123456789", "header of page 2"},
      {"first page past the end", apfFile({good}, 1, 0x7FFFFFFF), "past the end"},
      {"first page inside the file header", apfFile({good}, 1, 10), "inside the file header"},
      {"negative first page offset", apfFile({good}, 1, -64), "inside the file header"},
  };
  // Every file here has a readable header, so each fault is found only while walking pages. The
  // most negative length must be reported as negative and the largest as past the end; a count of
  // 65535 with one page fails at page 2; first offsets of 10 and -64 both fall before byte 64.
  for (const auto& c : cases) {
    apf::MemorySource source(c.file);
    apf::ApfReader reader(source);
    ASSERT_TRUE(reader.readHeader()) << c.name;
    std::vector<apf::PageInfo> pages;
    const platform::Status status = reader.pages(pages);
    EXPECT_FALSE(status) << c.name;
    EXPECT_NE(status.message().find(c.message), std::string::npos)
        << c.name << ": " << status.message();
    // Pages handed back before the failure must still lie wholly inside the file.
    for (const apf::PageInfo& page : pages) {
      EXPECT_LE(page.end(), c.file.size()) << c.name;
    }
    apf::PageInfo page;
    // In a damaged file, even the last page the header counts can't be located.
    EXPECT_FALSE(reader.locatePage(reader.pageCount(), page)) << c.name;
  }
}

TEST(ApfReader, PageNumbersOutsideTheFileDoNotExist) {
  const std::string file = apfFile({rawPage(4, "ab")});
  apf::MemorySource source(file);
  apf::ApfReader reader(source);
  ASSERT_TRUE(reader.readHeader());
  apf::PageInfo page;
  // 0 and -1 come before page 1, 2 is past the one-page count, and 65536 is beyond any 16-bit
  // count.
  for (const int number : {0, -1, 2, 65536}) {
    EXPECT_FALSE(reader.locatePage(number, page)) << number;
  }
}

TEST(ApfReader, ChunkWordsAreTakenOut) {
  // Coded data is a run of chunks, each a two-byte length word, low byte first, followed by that
  // many bytes. A zero-length chunk adds nothing, so these chunks give "abcde".
  const std::string chunked = std::string("\x03\x00", 2) + "abc" + std::string("\x00\x00", 2) +
                              std::string("\x02\x00", 2) + "de";
  // Pages with flag 4 are read through their chunk words, and the flag 0 page is read as it
  // stands. The third page's chunk claims 5 bytes where only 2 follow, so reading it must fail.
  const std::string file = apfFile({rawPage(4, chunked), rawPage(0, "xyz"),
                                    rawPage(4, std::string("\x05\x00"
                                                           "ab",
                                                           4))});
  apf::MemorySource source(file);
  apf::ApfReader reader(source);
  ASSERT_TRUE(reader.readHeader());
  std::vector<apf::PageInfo> pages;
  ASSERT_TRUE(reader.pages(pages));
  std::string coded;
  ASSERT_TRUE(reader.readCodedData(pages[0], coded));
  EXPECT_EQ(coded, "abcde");
  ASSERT_TRUE(reader.readCodedData(pages[1], coded));
  EXPECT_EQ(coded, "xyz");
  const platform::Status cut = reader.readCodedData(pages[2], coded);
  EXPECT_FALSE(cut);
  EXPECT_NE(cut.message().find("reaches past the page's data"), std::string::npos);
  // A single trailing byte can't be a whole length word, so unchunk fails.
  std::string odd;
  EXPECT_FALSE(apf::unchunk(std::string("\x01\x00"
                                        "a"
                                        "\x07",
                                        4),
                            odd));
}

TEST(ApfReader, FileSourceReadsFilesAndRefusesFolders) {
  testsupport::TempDir dir;
  const std::string file = apfFile({rawPage(4, "abcd")});
  testsupport::writeText(dir.file("a.apf"), file);
  apf::FileSource source;
  ASSERT_TRUE(source.open(dir.file("a.apf")));
  EXPECT_EQ(source.size(), file.size());
  apf::ApfReader reader(source);
  ASSERT_TRUE(reader.readHeader());
  apf::PageInfo page;
  ASSERT_TRUE(reader.locatePage(1, page));
  std::string data;
  ASSERT_TRUE(reader.readPageData(page, data));
  EXPECT_EQ(data, "abcd");
  char byte = 0;
  // Reads that start at the end of the file, or at the largest 64-bit offset, must fail.
  EXPECT_FALSE(source.readAt(file.size(), &byte, 1));
  EXPECT_FALSE(source.readAt(UINT64_MAX, &byte, 1));

  apf::FileSource folder;
  // Opening a folder fails, and the message for a missing file names that file.
  EXPECT_FALSE(folder.open(dir.path()));
  apf::FileSource missing;
  const platform::Status status = missing.open(dir.file("none.apf"));
  EXPECT_FALSE(status);
  EXPECT_NE(status.message().find("none.apf"), std::string::npos);
}

}  // namespace
