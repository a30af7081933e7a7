// Hand-checked bytes: every vector below was worked out bit by bit from the code tables
// and the layouts, not produced by the code under test.
#include "faxpages/format/apf_format.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "faxpages/format/mh_encoder.h"
#include "tests/faxpages/files/apf_test_support.h"

namespace {

using apftest::Bitmap;
using Bytes = std::vector<std::uint8_t>;

// Only the size bytes that encodeRowChunk reports are kept from the fixed-capacity buffer.
Bytes chunkOf(const Bitmap& bitmap) {
  std::uint8_t out[apf::mh::kRowChunkCapacity];
  const std::size_t size = apf::mh::encodeRowChunk(bitmap.row(0), bitmap.width, out);
  return Bytes(out, out + size);
}

// Black covers columns blackFrom up to blackTo, the end not included, so (0, 1) makes one black
// pixel and (0, 0) leaves the row white.
Bitmap oneRow(int width, int blackFrom, int blackTo) {
  Bitmap row(width, 1);
  row.fill(blackFrom, 0, blackTo, 1);
  return row;
}

// Setting bits directly allows pixels beyond the width, which the encoder must ignore.
Bitmap rowOf(int width, Bytes bits) {
  Bitmap row(width, 1);
  row.bits = std::move(bits);
  return row;
}

// A row that starts black still begins with a white run of length 0. A run of 64 or more needs a
// make-up code and then a terminating code, even when the remainder is 0.
TEST(ApfRowChunk, HandCheckedChunks) {
  const struct {
    const char* name;
    Bitmap row;
    Bytes chunk;
  } cases[] = {
      // EOL16 | white make-up 1728 010011011 | white 0 00110101 = 33 bits -> 4 + 2 bytes.
      {"all white", oneRow(1728, 0, 0), {0x06, 0x00, 0x00, 0x80, 0xB2, 0x59, 0x01, 0x00}},
      // EOL16 | white 0 | black 1 010 | white 1664 011000 | white 63 00110100 = 41 bits.
      {"black first pixel",
       oneRow(1728, 0, 1),
       {0x07, 0x00, 0x00, 0x80, 0xAC, 0x32, 0x58, 0x00, 0x00}},
      // EOL16 | white 63 00110100 | black 1665: 0000001100100 + 010 = 40 bits,
      // a whole number of bytes: two 0 bytes follow.
      {"white 63 then black",
       oneRow(1728, 63, 1728),
       {0x07, 0x00, 0x00, 0x80, 0x2C, 0xC0, 0x44, 0x00, 0x00}},
      // EOL16 | white 64 11011 + white 0 00110101 | black 1664 0000001100100 + black 0
      // 0000110111 = 52 bits.
      {"white 64 then black",
       oneRow(1728, 64, 1728),
       {0x08, 0x00, 0x00, 0x80, 0x9B, 0x15, 0x98, 0xC0, 0x0E, 0x00}},
      // EOL16 | white 2048: extended make-up 000000010011 + white 0 = 36 bits.
      {"wide all white", oneRow(2048, 0, 0), {0x06, 0x00, 0x00, 0x80, 0x80, 0xCC, 0x0A, 0x00}},
      // Bits past the row's width are not pixels. EOL16 | white 0 | black 13 00000100 =
      // 32 bits.
      {"13 black pixels",
       rowOf(13, {0xFF, 0xFF}),
       {0x06, 0x00, 0x00, 0x80, 0xAC, 0x20, 0x00, 0x00}},
      // EOL16 | white 13 000011 = 22 bits.
      {"13 white pixels", rowOf(13, {0x00, 0x07}), {0x04, 0x00, 0x00, 0x80, 0x30, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunkOf(c.row), c.chunk) << c.name;
  }
}

// The end-of-page chunk is fixed, so it is compared byte for byte.
TEST(ApfRowChunk, EndOfPageIsSevenEolsInTwelveBytes) {
  const auto chunk = apf::mh::endOfPageChunk();
  const Bytes expected = {0x0C, 0x00, 0x00, 0x80, 0x00, 0x08, 0x80,
                          0x00, 0x08, 0x80, 0x00, 0x08, 0x80, 0x00};
  EXPECT_EQ(Bytes(chunk.begin(), chunk.end()), expected);
}

// Bits are printed from bit 0 upward, so a code stores its first sent bit lowest. The output then
// matches the left-first form in the cases.
std::string written(const std::vector<apf::mh::Code>& codes) {
  std::string text;
  for (const auto& code : codes) {
    if (!text.empty()) {
      text += ' ';
    }
    for (int bit = 0; bit < code.length; ++bit) {
      text += (code.bits >> bit) & 1 ? '1' : '0';
    }
  }
  return text;
}

// Runs up to 63 take one terminating code. Longer runs take a make-up code for the largest
// multiple of 64 that fits, then the remainder (2561 = 2560 + 1). Above 2560 the largest make-up
// repeats: black 5130 = 2560 + 2560 + 10.
TEST(ApfRunCodes, LongRunsAreMakeUpThenTerminating) {
  using apf::mh::Colour;
  const struct {
    Colour colour;
    int run;
    const char* codes;  // as T.4 prints them, first bit left
  } cases[] = {
      {Colour::White, 0, "00110101"},
      {Colour::White, 63, "00110100"},
      {Colour::White, 64, "11011 00110101"},
      {Colour::White, 1728, "010011011 00110101"},
      {Colour::White, 1792, "00000001000 00110101"},
      {Colour::White, 2560, "000000011111 00110101"},
      {Colour::White, 2561, "000000011111 000111"},
      {Colour::Black, 0, "0000110111"},
      {Colour::Black, 63, "000001100111"},
      {Colour::Black, 64, "0000001111 0000110111"},
      {Colour::Black, 1728, "0000001100101 0000110111"},
      {Colour::Black, 2560, "000000011111 0000110111"},
      {Colour::Black, 5130, "000000011111 000000011111 0000100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(apf::mh::runCodes(c.colour, c.run)), c.codes)
        << (c.colour == Colour::White ? "white " : "black ") << c.run;
  }
}

// Dates outside 1980–2099 stamp as 0, and parseDosStamp refuses 0. Seconds come back rounded down
// to an even number, so 59 becomes 58.
TEST(ApfFileHeader, DosStampPacksLocalTime) {
  const struct {
    platform::DateTimeParts when;
    std::uint32_t stamp;
  } cases[] = {
      {{2005, 3, 7, 14, 5, 9}, 0x326770A4},
      {{1980, 1, 1, 0, 0, 0}, 0x00210000},
      {{2099, 12, 31, 23, 59, 58}, 0xEF9FBF7D},
      {{1979, 12, 31, 23, 59, 59}, 0},
      {{2100, 1, 1, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apf::dosStamp(c.when), c.stamp) << c.when.year;
    if (c.stamp != 0) {
      const auto back = apf::parseDosStamp(c.stamp);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->year, c.when.year);
      EXPECT_EQ(back->minute, c.when.minute);
      EXPECT_EQ(back->second, c.when.second / 2 * 2);
    }
  }
  EXPECT_FALSE(apf::parseDosStamp(0).has_value());
}

// The layout is a six-byte signature, the stamp low byte first at 6–9, the ID length at 10, the
// space-padded ID at 11–30, and a zero at 31. The 16-bit page count follows at 32–33 and the
// 32-bit first-page offset at 34–37, with zeros up to 64 bytes.
TEST(ApfFileHeader, WholeHeaderBytes) {
  const auto header = apf::makeFileHeader(0x326770A4, "ACME", 3, 64);
  Bytes expected = {'A', 'P', 'F', '1', '0', 0x1A, 0xA4, 0x70, 0x67, 0x32, 4, 'A', 'C', 'M', 'E'};
  expected.resize(31, ' ');                    // station ID padded to 20 characters
  expected.insert(expected.end(), {0, 3, 0});  // reserved, page count
  expected.insert(expected.end(), {64, 0, 0, 0});
  expected.resize(64, 0);
  EXPECT_EQ(Bytes(header.begin(), header.end()), expected);
}

// The length byte is capped at 20, and longer IDs are cut. Parsing returns only that many bytes,
// so the padding spaces are stripped again.
TEST(ApfFileHeader, StationIdPadding) {
  const struct {
    std::string id;
    std::uint8_t length;
    std::string stored;
  } cases[] = {
      {"", 0, std::string(20, ' ')},
      {"+49 30 1234", 11, "+49 30 1234         "},
      {"exactly twenty chars", 20, "exactly twenty chars"},
      {"a station id that is far too long", 20, "a station id that is"},
  };
  for (const auto& c : cases) {
    const auto header = apf::makeFileHeader(0, c.id, 0, 64);
    EXPECT_EQ(header[10], c.length) << c.id;
    EXPECT_EQ(std::string(header.begin() + 11, header.begin() + 31), c.stored) << c.id;
    EXPECT_EQ(header[31], 0);
    EXPECT_EQ(apf::parseFileHeader(header).stationId, c.stored.substr(0, c.length));
  }
}

// Page count 65535 and offset -5 come back unchecked. hasSignature looks only at the signature, so
// changing byte 5 fails it.
TEST(ApfFileHeader, ParsesWhatItMakesAndChecksOnlyTheSignature) {
  auto header = apf::makeFileHeader(7, "X", 65535, -5);
  const apf::FileHeader parsed = apf::parseFileHeader(header);
  EXPECT_TRUE(apf::hasSignature(header));
  EXPECT_EQ(parsed.stamp, 7u);
  EXPECT_EQ(parsed.pageCount, 65535);
  EXPECT_EQ(parsed.firstPageOffset, -5);
  header[5] = 0x1B;
  EXPECT_FALSE(apf::hasSignature(header));
}

}  // namespace
