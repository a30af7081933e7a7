// The server's reference-header coder against the client's: each reads what the other
// writes, both write the same bytes, and damaged records read alike on both sides.
#include "tools/stand-ins/faxserverd/reference_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>

#include "corvide/faxclient/ByteStream.h"
#include "corvide/faxclient/RefUtils.h"

namespace {

using faxserverd::ReferenceHeader;
using faxserverd::ReferenceReadFailure;
using faxserverd::ReferenceTag;

// Fills every client field with values that probe the coders' edges: an empty text, aux bytes at
// 0, 128 and 255, an AuxValue with bytes above 127 and a zero at its end, a tag whose data holds a
// zero byte, and a tag with the highest 16-bit id and no data.
void fillClient(TRefHeader& h) {
  h.AuxText1 = "aux one";
  h.FaxTitle = "Quarterly figures";
  h.Sender = "Anna Berg";
  h.Receiver = "Pieter Claes";
  h.AuxShort = "short text";
  h.FaxNumber = "0031201234567";
  h.ServerIp = "127.0.0.1";
  h.AuxText2 = "two";
  h.AuxText3 = "";
  h.FileType = "APF";
  h.AuxText4 = "four";
  h.PageHeader = "From Berg & Co";
  h.AuxText5 = "five";
  h.AuxValue = {1, 2, 3, 4, 250, 251, 252, 0};
  h.AuxByte1 = 7;
  h.AuxByte2 = 0;
  h.AuxByte3 = 255;
  h.AuxByte4 = 128;
  h.AuxByte5 = 1;
  h.AddTag(1, "first tag");
  // The explicit length 9 keeps the zero byte and "zero" after it; built from the literal alone,
  // the string would stop at the zero and hold only "with".
  h.AddTag(0xBEEF, std::string("with\0zero", 9));
  h.AddTag(65535, "");
}

// Copies the client fields into the server's struct in the same order, tags in list order;
// recordLength is not set here, so a caller comparing against a read result sets it itself, as
// ClientReadsWhatTheServerWrites does.
ReferenceHeader serverFields(const TRefHeader& h) {
  ReferenceHeader s;
  s.auxText1 = h.AuxText1;
  s.faxTitle = h.FaxTitle;
  s.sender = h.Sender;
  s.receiver = h.Receiver;
  s.auxShort = h.AuxShort;
  s.faxNumber = h.FaxNumber;
  s.serverIp = h.ServerIp;
  s.auxText2 = h.AuxText2;
  s.auxText3 = h.AuxText3;
  s.fileType = h.FileType;
  s.auxText4 = h.AuxText4;
  s.pageHeader = h.PageHeader;
  s.auxText5 = h.AuxText5;
  s.auxValue = h.AuxValue;
  s.auxBytes = {h.AuxByte1, h.AuxByte2, h.AuxByte3, h.AuxByte4, h.AuxByte5};
  for (const TRefTag& tag : h.Tags) {
    s.tags.push_back(ReferenceTag{tag.Id, tag.Data});
  }
  return s;
}

// recordLength must match the size of the client's Buffer, whether Encode or a read filled that
// Buffer.
void expectSameFields(const TRefHeader& client, const ReferenceHeader& server) {
  EXPECT_EQ(server.recordLength, client.Buffer.size());
  EXPECT_EQ(server.auxText1, client.AuxText1);
  EXPECT_EQ(server.faxTitle, client.FaxTitle);
  EXPECT_EQ(server.sender, client.Sender);
  EXPECT_EQ(server.receiver, client.Receiver);
  EXPECT_EQ(server.auxShort, client.AuxShort);
  EXPECT_EQ(server.faxNumber, client.FaxNumber);
  EXPECT_EQ(server.serverIp, client.ServerIp);
  EXPECT_EQ(server.auxText2, client.AuxText2);
  EXPECT_EQ(server.auxText3, client.AuxText3);
  EXPECT_EQ(server.fileType, client.FileType);
  EXPECT_EQ(server.auxText4, client.AuxText4);
  EXPECT_EQ(server.pageHeader, client.PageHeader);
  EXPECT_EQ(server.auxText5, client.AuxText5);
  EXPECT_EQ(server.auxValue, client.AuxValue);
  const std::array<std::uint8_t, 5> clientBytes = {
      client.AuxByte1, client.AuxByte2, client.AuxByte3, client.AuxByte4, client.AuxByte5};
  EXPECT_EQ(server.auxBytes, clientBytes);
  // ASSERT rather than EXPECT, so a count mismatch ends the check before the loop indexes past the
  // shorter tag list.
  ASSERT_EQ(server.tags.size(), client.Tags.size());
  for (std::size_t i = 0; i < client.Tags.size(); ++i) {
    EXPECT_EQ(server.tags[i].id, client.Tags[i].Id) << "tag " << i;
    EXPECT_EQ(server.tags[i].data, client.Tags[i].Data) << "tag " << i;
  }
}

// What the server's reader makes of the bytes, read the way a transfer is.
std::variant<ReferenceHeader, ReferenceReadFailure> serverRead(const std::string& bytes) {
  // The reader pulls bytes through this callback, which copies at most count bytes and returns how
  // many it gave: from a 10-byte string, two requests of 8 get 8, then 2, and any later one 0, as
  // from a transfer that has ended; at never passes bytes.size(), so the subtraction cannot wrap.
  std::size_t at = 0;
  return faxserverd::readReferenceHeader([&](char* buffer, std::size_t count) {
    const std::size_t n = std::min(count, bytes.size() - at);
    std::copy_n(bytes.data() + at, n, buffer);
    at += n;
    return n;
  });
}

int clientRead(const std::string& bytes, TRefHeader& client) {
  faxclient::TMemoryStream stream(bytes);
  return client.ReadFromStream(stream);
}

// Reads the bytes on both sides and checks they agree on failure or on every field.
void expectBothReadAlike(const std::string& bytes) {
  TRefHeader client;
  const int clientResult = clientRead(bytes, client);
  const auto server = serverRead(bytes);
  // On a client failure the server must fail too, with a failure whose integer value equals the
  // client's code, so both sides number their failures alike.
  if (clientResult != TRefHeader::kRead) {
    ASSERT_TRUE(std::holds_alternative<ReferenceReadFailure>(server));
    EXPECT_EQ(static_cast<int>(std::get<ReferenceReadFailure>(server)), clientResult);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<ReferenceHeader>(server));
  expectSameFields(client, std::get<ReferenceHeader>(server));
}

// Overwrites bytes 6 and 7, the length the head names, low byte first: 34 becomes 0x22, 0x00 and
// 300 becomes 0x2C, 0x01; the record needs at least 8 bytes.
std::string withLength(std::string record, std::size_t length) {
  record[6] = static_cast<char>(length & 0xFF);
  record[7] = static_cast<char>(length >> 8);
  return record;
}

TEST(ReferenceHeaderCrossCheck, ServerReadsWhatTheClientWrites) {
  TRefHeader client;
  fillClient(client);
  ASSERT_GT(client.Encode(), 0);
  const ReferenceHeader server = faxserverd::parseReferenceRecord(client.Buffer);
  expectSameFields(client, server);
}

TEST(ReferenceHeaderCrossCheck, ClientReadsWhatTheServerWrites) {
  TRefHeader filled;
  fillClient(filled);
  const auto record = faxserverd::encodeReferenceRecord(serverFields(filled));
  ASSERT_TRUE(record.has_value());
  TRefHeader client;
  ASSERT_EQ(clientRead(*record, client), TRefHeader::kRead);
  ReferenceHeader expected = serverFields(filled);
  // serverFields leaves recordLength unset, so the expectation takes it from the server's own
  // record.
  expected.recordLength = record->size();
  expectSameFields(client, expected);
}

TEST(ReferenceHeaderCrossCheck, BothWriteTheSameBytes) {
  TRefHeader empty;
  TRefHeader full;
  fillClient(full);
  // Zero bytes inside texts, an over-long short text and many tags: each side cuts them
  // the same way.
  TRefHeader awkward;
  awkward.Sender = std::string("Anna\0Berg", 9);
  awkward.AuxShort = std::string(300, 'x');
  awkward.PageHeader = std::string("\0hidden", 7);
  // Tags 0 to 24 with data of 0 to 24 'a's, more than the twenty a reader keeps in
  // BothKeepTheFirstTwentyTags.
  for (std::uint16_t i = 0; i < 25; ++i) {
    awkward.AddTag(i, std::string(i, 'a'));
  }
  TRefHeader shortWithZero;
  shortWithZero.AuxShort = std::string("ab\0cd", 5);
  // For each header the server's encoding must equal the client's byte for byte, and those bytes
  // must then read alike on both sides.
  for (TRefHeader* h : {&empty, &full, &awkward, &shortWithZero}) {
    const auto serverRecord = faxserverd::encodeReferenceRecord(serverFields(*h));
    ASSERT_GT(h->Encode(), 0);
    ASSERT_TRUE(serverRecord.has_value());
    EXPECT_EQ(*serverRecord, h->Buffer);
    expectBothReadAlike(h->Buffer);
  }
}

TEST(ReferenceHeaderCrossCheck, BothRefuseRecordsBeyondTheirLength) {
  TRefHeader bigTag;
  // One tag of 65536 bytes, one more than a 16-bit count holds: the client answers with a negative
  // result and the server with an empty optional.
  bigTag.Tags.push_back(TRefTag{1, std::string(65536, 't'), TTagKind::Memory});
  EXPECT_LT(bigTag.Encode(), 0);
  EXPECT_FALSE(faxserverd::encodeReferenceRecord(serverFields(bigTag)).has_value());

  TRefHeader bigRecord;
  // Each tag fits alone, but together their 66000 bytes pass 65535.
  bigRecord.AddTag(1, std::string(65000, 'r'));
  bigRecord.AddTag(2, std::string(1000, 'r'));
  EXPECT_LT(bigRecord.Encode(), 0);
  EXPECT_FALSE(faxserverd::encodeReferenceRecord(serverFields(bigRecord)).has_value());

  TRefHeader justFits;
  // 65535 - 34 - 4 - 4 leaves 65493 bytes of data; the client reports 65531 for it, and the server
  // must encode it too and give the very same bytes.
  justFits.AddTag(1, std::string(65535 - 34 - 4 - 4, 'f'));
  ASSERT_EQ(justFits.Encode(), 65535 - 4);
  const auto record = faxserverd::encodeReferenceRecord(serverFields(justFits));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, justFits.Buffer);
}

TEST(ReferenceHeaderCrossCheck, BothKeepTheFirstTwentyTags) {
  TRefHeader many;
  for (std::uint16_t i = 0; i < 30; ++i) {
    many.AddTag(i, "tag");
  }
  ASSERT_GT(many.Encode(), 0);
  const ReferenceHeader server = faxserverd::parseReferenceRecord(many.Buffer);
  // Thirty tags were written but the server keeps twenty, and the cross-read checks that the
  // client keeps the same twenty.
  EXPECT_EQ(server.tags.size(), 20u);
  expectBothReadAlike(many.Buffer);
}

TEST(ReferenceHeaderCrossCheck, EveryCutRecordReadsAlike) {
  TRefHeader full;
  fillClient(full);
  ASSERT_GT(full.Encode(), 0);
  for (std::size_t length = 0; length <= full.Buffer.size(); ++length) {
    SCOPED_TRACE("cut to " + std::to_string(length));
    // The head names the cut length, so the record ends inside its fields.
    if (length >= 8) {
      expectBothReadAlike(withLength(full.Buffer.substr(0, length), length));
    }
    // The head names the whole record but the transfer ends early.
    expectBothReadAlike(full.Buffer.substr(0, length));
  }
}

TEST(ReferenceHeaderCrossCheck, EveryDamagedByteReadsAlike) {
  TRefHeader full;
  fillClient(full);
  ASSERT_GT(full.Encode(), 0);
  for (std::size_t at = 0; at < full.Buffer.size(); ++at) {
    // Zero, one, 0x7F and 0xFF sit at the ends of the signed and unsigned byte ranges, so a
    // damaged length or count is tried both small and large.
    for (const char value : {'\0', '\x01', '\x7F', '\xFF'}) {
      SCOPED_TRACE("byte " + std::to_string(at) + " set to " +
                   std::to_string(static_cast<unsigned char>(value)));
      std::string damaged = full.Buffer;
      damaged[at] = value;
      // Past a changed length the bytes run out or are left over, as on a real transfer.
      expectBothReadAlike(damaged + std::string(64, 'z'));
      expectBothReadAlike(damaged);
    }
  }
}

TEST(ReferenceHeaderCrossCheck, BothRefuseTheSameHeads) {
  TRefHeader full;
  fillClient(full);
  ASSERT_GT(full.Encode(), 0);
  std::string otherMagic = full.Buffer;
  otherMagic[0] = 'X';
  expectBothReadAlike(otherMagic);
  // 33 is one byte short of the 34-byte shortest record that ShortestRecordReadsAsEmptyFields
  // reads; 0 does not even cover the 8-byte head.
  expectBothReadAlike(withLength(full.Buffer, 33));
  expectBothReadAlike(withLength(full.Buffer, 0));
  // Only the four bytes the head begins with, then nothing; the next case is no bytes at all.
  expectBothReadAlike(std::string("KPXH"));
  expectBothReadAlike(std::string());

  // Beyond agreeing, the server names its failures: a wrong first byte is kNotAHeader, while a
  // head that stops after four bytes is kTransferEnded.
  EXPECT_EQ(std::get<ReferenceReadFailure>(serverRead(otherMagic)),
            ReferenceReadFailure::kNotAHeader);
  EXPECT_EQ(std::get<ReferenceReadFailure>(serverRead("KPXH")),
            ReferenceReadFailure::kTransferEnded);
}

TEST(ReferenceHeaderCrossCheck, ShortestRecordReadsAsEmptyFields) {
  // An 8-byte head and 26 zero bytes make 34, the length written into the head; every text comes
  // out empty and no tag is read.
  const std::string record =
      withLength(std::string("KPXH\x64\0\0\0", 8) + std::string(26, '\0'), 34);
  expectBothReadAlike(record);
  const ReferenceHeader server = faxserverd::parseReferenceRecord(record);
  EXPECT_EQ(server.recordLength, 34u);
  EXPECT_TRUE(server.sender.empty());
  EXPECT_TRUE(server.tags.empty());
}

}  // namespace
