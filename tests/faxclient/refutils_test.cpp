/*
 * Tests TRefHeader's binary record. Encode turns the fields and tags into Buffer, ReadFromStream
 * checks the eight-byte head and decodes fields and tags, and WriteToStream writes what Encode
 * produced. The helpers build records by hand, so expected bytes never come from Encode itself. As
 * the tests lay it out, a record is a four-byte magic, two bytes at offsets 4–5, a little-endian
 * 16-bit total length at 6–7, twelve zero-terminated texts with a length-prefixed AuxShort in
 * fifth place, eight AuxValue bytes, five AuxBytes, and then tags.
 */
#include "corvide/faxclient/RefUtils.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// Each int becomes one char, so the values 0–255 give raw bytes, including zeros that would end a
// string literal.
std::string bytesOf(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) {
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// A record head with the given magic and length field.
std::string head(std::string_view magic, std::uint16_t length) {
  // Writes 100 and 0 at offsets 4–5 and the length low byte first at 6–7; for example, 34 gives
  // 0x22, 0x00.
  return std::string(magic) + bytesOf({100, 0, length & 0xFF, length >> 8});
}

// Sets the record length in a hand-made record.
std::string withLength(std::string record) {
  // Patches offsets 6–7 with the record's real size, low byte first, so the record must already be
  // at least eight bytes long.
  record[6] = static_cast<char>(record.size() & 0xFF);
  record[7] = static_cast<char>(record.size() >> 8);
  return record;
}

// An encoded record whose fields are all empty, without tags and without its length set.
std::string emptyBody() {
  // The 26 zeros are twelve text terminators, AuxShort's length byte, eight AuxValue bytes and
  // five AuxBytes; with the eight-byte head they make the 34-byte minimum.
  return head("KPXH", 0) + std::string(26, '\0');
}

// A tag is a two-byte id and a two-byte data length, both low byte first, followed by the data.
std::string tagBytes(std::uint16_t id, std::string_view data) {
  return bytesOf({id & 0xFF, id >> 8, static_cast<int>(data.size() & 0xFF),
                  static_cast<int>(data.size() >> 8)}) +
         std::string(data);
}

// Returns ReadFromStream's status: 0 for a record read, -1 when the stream has too few bytes, and
// -2 when the head is refused.
int readRecord(TRefHeader& header, const std::string& bytes) {
  faxclient::TMemoryStream stream(bytes);
  return header.ReadFromStream(stream);
}

// Encode returns the record size, and the length field at offsets 6–7 carries the same 34.
TEST(RefHeaderEncode, EmptyRecordIsThirtyFourBytes) {
  TRefHeader header;
  EXPECT_EQ(header.Encode(), 34);
  EXPECT_EQ(header.Buffer, "KPXH"s + bytesOf({0x64, 0x00, 0x22, 0x00}) + std::string(26, '\0'));
}

// FaxTitle is the second text, so offsets 8–10 hold AuxText1's terminator, 'A' and its terminator.
// One byte more makes 35.
TEST(RefHeaderEncode, OneFieldSitsInItsPlace) {
  TRefHeader header;
  header.FaxTitle = "A";
  ASSERT_EQ(header.Encode(), 35);
  EXPECT_EQ(header.Buffer.substr(6, 2), bytesOf({35, 0}));
  EXPECT_EQ(header.Buffer.substr(8, 3), "\0A\0"s);
}

// Offsets 8–11 are the terminators of the four preceding texts. Offset 12 is the length byte 3,
// followed by "abc" with no terminator, so 34 + 3 = 37.
TEST(RefHeaderEncode, AuxShortIsLengthPrefixed) {
  TRefHeader header;
  header.AuxShort = "abc";
  ASSERT_EQ(header.Encode(), 37);
  // Four empty texts come first.
  EXPECT_EQ(header.Buffer.substr(8, 8), "\0\0\0\0\x03"s + "abc");
  EXPECT_EQ(header.Buffer[16], '\0');  // FaxNumber follows at once
}

// The expected bytes are spelled out in wire order, which differs from the order of the
// assignments above. withLength then fills in the length.
TEST(RefHeaderEncode, FieldsAndTagsInWireOrder) {
  TRefHeader header;
  header.AuxText1 = "1";
  header.FaxTitle = "T";
  header.Sender = "S";
  header.Receiver = "R";
  header.AuxShort = "xy";
  header.FaxNumber = "N";
  header.ServerIp = "I";
  header.AuxText2 = "2";
  header.AuxText3 = "3";
  header.FileType = "apf";
  header.AuxText4 = "4";
  header.PageHeader = "P";
  header.AuxText5 = "5";
  header.AuxValue = {1, 2, 3, 4, 5, 6, 7, 8};
  header.AuxByte1 = 11;
  header.AuxByte2 = 12;
  header.AuxByte3 = 13;
  header.AuxByte4 = 14;
  header.AuxByte5 = 15;
  ASSERT_TRUE(header.AddTag(0x0102, "zz"));
  const std::string expected =
      withLength(head("KPXH", 0) + "1\0T\0S\0R\0\x02xyN\0I\0002\0003\0"s + "apf\0004\0P\0005\0"s +
                 bytesOf({1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15}) + tagBytes(0x0102, "zz"));
  ASSERT_EQ(header.Encode(), static_cast<int>(expected.size()));
  EXPECT_EQ(header.Buffer, expected);
}

// Bytes after a zero are dropped, so the record grows by only 2 ("ab") + 1 ("S") + 1 ("x") = 38,
// and the following fields still decode in their places.
TEST(RefHeaderEncode, AZeroByteEndsItsTextAndShiftsNothing) {
  TRefHeader header;
  header.FaxTitle = "ab\0cd"s;
  header.Sender = "S";
  header.AuxShort = "x\0y"s;
  ASSERT_EQ(header.Encode(), 34 + 2 + 1 + 1);
  TRefHeader decoded;
  ASSERT_EQ(readRecord(decoded, header.Buffer), 0);
  EXPECT_EQ(decoded.FaxTitle, "ab");
  EXPECT_EQ(decoded.Sender, "S");
  EXPECT_EQ(decoded.AuxShort, "x");
}

// AuxShort's length is one byte, so 300 bytes are cut to 255, and offset 12 holds 255.
TEST(RefHeaderEncode, AuxShortIsCutTo255Bytes) {
  TRefHeader header;
  header.AuxShort = std::string(300, 'q');
  ASSERT_EQ(header.Encode(), 34 + 255);
  EXPECT_EQ(static_cast<unsigned char>(header.Buffer[12]), 255);
  TRefHeader decoded;
  ASSERT_EQ(readRecord(decoded, header.Buffer), 0);
  EXPECT_EQ(decoded.AuxShort, std::string(255, 'q'));
}

// A tag length is two bytes, so 65536 data bytes are refused. 65535 - 34 - 4 = 65497 bytes fill
// the record exactly to the largest length the field can hold. One title byte more needs 65536, so
// Encode returns -1 and empties Buffer, and WriteToStream writes nothing.
TEST(RefHeaderEncode, ARecordBeyondItsLengthFieldIsRefused) {
  TRefHeader header;
  EXPECT_FALSE(header.AddTag(1, std::string(65536, 't')));
  ASSERT_TRUE(header.AddTag(1, std::string(65535 - 34 - 4, 't')));
  EXPECT_EQ(header.Encode(), 65535);
  header.FaxTitle = "A";
  EXPECT_EQ(header.Encode(), -1);
  EXPECT_TRUE(header.Buffer.empty());
  faxclient::TMemoryStream sink;
  EXPECT_EQ(header.WriteToStream(sink), -1);
  EXPECT_TRUE(sink.Bytes.empty());
}

// The round trip covers a 256-byte text, a byte above 0x7F, AuxValue bytes with the high bit set,
// an empty tag, tag id 0xFFFF and tag data holding zeros. The tag kind given to AddTag is not
// kept: every decoded tag reports FromBuffer.
TEST(RefHeaderDecode, RoundTripGivesEveryFieldBack) {
  TRefHeader header;
  header.AuxText1 = "aux one";
  header.FaxTitle = "Quarterly report";
  header.Sender = "Ann";
  header.Receiver = "Bob";
  header.AuxShort = "short";
  header.FaxNumber = "+49 30 1234";
  header.ServerIp = "10.0.0.1";
  header.AuxText2 = "a2";
  header.AuxText3 = "a3";
  header.FileType = "apf";
  header.AuxText4 = std::string(256, '4');
  header.PageHeader = "page \xe9 header";
  header.AuxText5 = "a5";
  header.AuxValue = {0xFF, 0, 1, 2, 3, 4, 5, 0x80};
  header.AuxByte1 = 1;
  header.AuxByte2 = 2;
  header.AuxByte3 = 3;
  header.AuxByte4 = 4;
  header.AuxByte5 = 255;
  header.AddTag(7, "seven", TTagKind::Memory);
  header.AddTag(8, "", TTagKind::Object);
  header.AddTag(0xFFFF, "\0\1\2"s, TTagKind::Memory2);

  faxclient::TMemoryStream stream;
  const long written = header.WriteToStream(stream);
  ASSERT_EQ(written, static_cast<long>(header.Buffer.size()));
  // Writing left Position at the end, so the stream must be rewound before it is read back.
  stream.Position = 0;
  TRefHeader decoded;
  ASSERT_EQ(decoded.ReadFromStream(stream), 0);
  EXPECT_EQ(decoded.Buffer, header.Buffer);
  for (auto field :
       {&TRefHeader::AuxText1, &TRefHeader::FaxTitle, &TRefHeader::Sender, &TRefHeader::Receiver,
        &TRefHeader::AuxShort, &TRefHeader::FaxNumber, &TRefHeader::ServerIp, &TRefHeader::AuxText2,
        &TRefHeader::AuxText3, &TRefHeader::FileType, &TRefHeader::AuxText4,
        &TRefHeader::PageHeader, &TRefHeader::AuxText5}) {
    EXPECT_EQ(decoded.*field, header.*field);
  }
  EXPECT_EQ(decoded.AuxValue, header.AuxValue);
  EXPECT_EQ(decoded.AuxByte1, 1);
  EXPECT_EQ(decoded.AuxByte2, 2);
  EXPECT_EQ(decoded.AuxByte3, 3);
  EXPECT_EQ(decoded.AuxByte4, 4);
  EXPECT_EQ(decoded.AuxByte5, 255);
  ASSERT_EQ(decoded.Tags.size(), 3u);
  const std::pair<std::uint16_t, std::string> expected[] = {
      {7, "seven"}, {8, ""}, {0xFFFF, "\0\1\2"s}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(decoded.Tags[i].Id, expected[i].first);
    EXPECT_EQ(decoded.Tags[i].Data, expected[i].second);
    EXPECT_EQ(decoded.Tags[i].Length(), expected[i].second.size());
    EXPECT_EQ(decoded.Tags[i].Kind, TTagKind::FromBuffer);
  }
}

// Tag data must be a copy of its own: after Buffer is overwritten and freed, the tag still holds
// its 100 bytes.
TEST(RefHeaderDecode, DecodedTagsOutliveTheirBuffer) {
  TRefHeader header;
  header.AddTag(1, std::string(100, 'a'));
  header.Encode();
  TRefHeader decoded;
  ASSERT_EQ(readRecord(decoded, header.Buffer), 0);
  decoded.Buffer.assign(10000, 'z');
  decoded.Buffer.clear();
  decoded.Buffer.shrink_to_fit();
  ASSERT_EQ(decoded.Tags.size(), 1u);
  EXPECT_EQ(decoded.Tags[0].Data, std::string(100, 'a'));
}

// Of 21 well-formed tags, only the first 20 (ids 0–19) are kept, and the read still succeeds.
TEST(RefHeaderDecode, OnlyTwentyTagsAreRead) {
  std::string record = emptyBody();
  for (int i = 0; i < 21; ++i) {
    record += tagBytes(static_cast<std::uint16_t>(i), "d");
  }
  TRefHeader header;
  ASSERT_EQ(readRecord(header, withLength(record)), 0);
  ASSERT_EQ(header.Tags.size(), 20u);
  EXPECT_EQ(header.Tags.back().Id, 19);
}

// Decoding stops at the first tag that does not fit in the record: data one byte short (5 of 6
// bytes), a tag head cut to 3 bytes, or a length of 0xFFFF. Tags before it are kept, and the read
// still returns 0.
TEST(RefHeaderDecode, ATagThatDoesNotFitEndsTheList) {
  struct Case {
    const char* name;
    std::string tail;
    std::size_t tags;
  };
  const Case cases[] = {
      {"data short by one", tagBytes(1, "ab") + tagBytes(2, "cd").substr(0, 5), 1},
      {"head cut", tagBytes(1, "ab") + "\x02\0\x01"s, 1},
      {"only a tag", tagBytes(1, "ab"), 1},
      {"length beyond the record", bytesOf({5, 0, 0xFF, 0xFF}) + "x", 0},
  };
  for (const Case& c : cases) {
    TRefHeader header;
    ASSERT_EQ(readRecord(header, withLength(emptyBody() + c.tail)), 0) << c.name;
    EXPECT_EQ(header.Tags.size(), c.tags) << c.name;
    if (c.tags == 1) {
      EXPECT_EQ(header.Tags[0].Data, "ab") << c.name;
    }
  }
}

// The record is 8 + 17 + 20 = 45 bytes with no terminator, so AuxText1 takes everything to the
// end. The later texts are empty, and AuxValue and AuxByte5 are zeroed; AuxByte5 starts at 9 to
// show that it is overwritten rather than left alone.
TEST(RefHeaderDecode, TextsAndBytesStopAtTheRecordEnd) {
  // Texts without their terminator, and no room left for AuxValue: the missing bytes
  // read as zero and nothing is read outside the record.
  std::string record = head("KPXH", 0) + "title-without-end" + std::string(20, 'x');
  record = withLength(record);
  TRefHeader header;
  header.AuxByte5 = 9;
  ASSERT_EQ(readRecord(header, record), 0);
  EXPECT_EQ(header.AuxText1, "title-without-end" + std::string(20, 'x'));
  EXPECT_TRUE(header.FaxTitle.empty());
  EXPECT_EQ(header.AuxValue, (std::array<std::uint8_t, 8>{}));
  EXPECT_EQ(header.AuxByte5, 0);
  EXPECT_TRUE(header.Tags.empty());

  // An AuxShort length beyond the end takes what remains.
  std::string shortCut = head("KPXH", 0) + "\0\0\0\0"s + "\xC8" + std::string(30, 's');
  // The length byte 0xC8 asks for more than the 30 bytes left, and AuxShort takes just those 30.
  TRefHeader cut;
  ASSERT_EQ(readRecord(cut, withLength(shortCut)), 0);
  EXPECT_EQ(cut.AuxShort, std::string(30, 's'));
}

TEST(RefHeaderDecode, AZeroByteInsideAuxShortEndsItsTextOnly) {
  // AuxShort's length byte says 5; its text stops at the zero byte, FaxNumber still
  // begins after all five bytes, and the record encodes back to the same fields.
  const std::string record = withLength(head("KPXH", 0) + "\0\0\0\0"s + "\x05" + "ab\0cd"s +
                                        "0123\0"s + std::string(7, '\0') + std::string(13, '\0'));
  TRefHeader header;
  ASSERT_EQ(readRecord(header, record), 0);
  EXPECT_EQ(header.AuxShort, "ab");
  EXPECT_EQ(header.FaxNumber, "0123");
  // The record is 8 + 4 + 1 + 5 + 5 + 7 + 13 = 43 bytes. Re-encoding writes AuxShort as length 2
  // plus "ab" instead of five bytes, so it comes to 43 - 3 = 40.
  ASSERT_EQ(header.Encode(), static_cast<int>(record.size()) - 3);
  TRefHeader again;
  ASSERT_EQ(readRecord(again, header.Buffer), 0);
  EXPECT_EQ(again.AuxShort, "ab");
  EXPECT_EQ(again.FaxNumber, "0123");
}

// Fewer than 8 bytes, or a body cut short, gives -1. A length below 34 (33 or 0) or a different
// magic (case counts) gives -2. Exactly 34 bytes, or more bytes after the record, reads fine.
// Buffer stays empty on every failure.
TEST(RefHeaderRead, RefusedAndShortRecords) {
  struct Case {
    const char* name;
    std::string bytes;
    int result;
    bool bufferEmpty;
  };
  const std::string valid = withLength(emptyBody());
  const Case cases[] = {
      {"nothing", "", -1, true},
      {"seven head bytes", valid.substr(0, 7), -1, true},
      {"length 33", head("KPXH", 33) + std::string(25, '\0'), -2, true},
      {"length 0", head("KPXH", 0) + std::string(26, '\0'), -2, true},
      {"other magic", head("KPXh", 34) + std::string(26, '\0'), -2, true},
      {"body short by one", valid.substr(0, 33), -1, true},
      {"head only", valid.substr(0, 8), -1, true},
      {"smallest record", valid, 0, false},
      {"longer stream", valid + "next record", 0, false},
  };
  for (const Case& c : cases) {
    TRefHeader header;
    EXPECT_EQ(readRecord(header, c.bytes), c.result) << c.name;
    EXPECT_EQ(header.Buffer.empty(), c.bufferEmpty) << c.name;
  }
}

// A refused head returns before anything is touched, so the earlier Buffer, fields and tags all
// stay as they were.
TEST(RefHeaderRead, ARefusedHeadLeavesTheHeaderAsItWas) {
  TRefHeader header;
  header.FaxTitle = "kept";
  header.AddTag(3, "tag");
  header.Encode();
  const std::string before = header.Buffer;
  EXPECT_EQ(readRecord(header, head("XXXX", 40) + std::string(32, '\0')), -2);
  EXPECT_EQ(header.Buffer, before);
  EXPECT_EQ(header.FaxTitle, "kept");
  EXPECT_EQ(header.Tags.size(), 1u);
}

// Offset 4 is set to 7 instead of 100, and the record is still accepted.
TEST(RefHeaderRead, AcceptHeadDoesNotCheckTheVersion) {
  std::string record = withLength(emptyBody());
  record[4] = 7;
  TRefHeader header;
  EXPECT_EQ(readRecord(header, record), 0);
}

}  // namespace
