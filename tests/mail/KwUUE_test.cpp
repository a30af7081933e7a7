// Tests of the attachment encoder.
#include "ostrel/mail/KwUUE.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/mail/NetTool.h"
#include "tests/mail/mail_test_support.h"

namespace {

// Rewinds the input after writing it, since the write leaves the position at the end. Returns
// every byte the encoder wrote.
std::string encode(const std::string& input, UUMethods method) {
  mail::TMemoryStream in;
  in.Write(input.data(), input.size());
  in.Seek(0, mail::TSeekOrigin::Beginning);
  mail::TMemoryStream out;
  TKwUUProcessor encoder;
  encoder.Method = method;
  encoder.Input = &in;
  encoder.Output = &out;
  encoder.Encode();
  return out.Bytes();
}

// Splits on CR LF and drops the separators.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    result.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return result;
}

struct Vector {
  std::string input;
  std::string expected;
};

// Empty input gives empty Base64 output, and every encoded line ends with CR LF.
TEST(KwUUE, Base64MatchesTheStandardVectors) {
  const Vector vectors[] = {
      {"", ""},
      {"f", "Zg==\r\n"},
      {"fo", "Zm8=\r\n"},
      {"foo", "Zm9v\r\n"},
      {"foob", "Zm9vYg==\r\n"},
      {"fooba", "Zm9vYmE=\r\n"},
      {"foobar", "Zm9vYmFy\r\n"},
      {"M", "TQ==\r\n"},
      {"abc", "YWJj\r\n"},
      {std::string("\0\0\0", 3), "AAAA\r\n"},
      {"\xff\xfe\xfd", "//79\r\n"},
  };
  for (const auto& vector : vectors) {
    EXPECT_EQ(encode(vector.input, UUMethods::uuMime), vector.expected) << vector.input;
  }
}

// Unlike Base64, every uuencoded output ends with the "`" end line, even for empty input.
TEST(KwUUE, UuencodeMatchesKnownLinesWithoutPaddingTheLastGroup) {
  const Vector vectors[] = {
      {"", "`\r\n"},
      {"M", "!30\r\n`\r\n"},
      {"abc", "#86)C\r\n`\r\n"},
      {"Cat", "#0V%T\r\n`\r\n"},
      {std::string("\0\0\0", 3), "#````\r\n`\r\n"},
      {"ab", "\"86(\r\n`\r\n"},
      {"The quick brown fox jumps over the lazy dog!!",
       "M5&AE('%U:6-K(&)R;W=N(&9O>\"!J=6UP<R!O=F5R('1H92!L87IY(&1O9R$A\r\n`\r\n"},
  };
  for (const auto& vector : vectors) {
    EXPECT_EQ(encode(vector.input, UUMethods::uuCode), vector.expected) << vector.input;
  }
}

// A line encodes 45 input bytes: 60 Base64 characters, or 61 uuencoded characters (a length
// character plus 60). For 100 bytes the lines hold 45, 45 and 10 bytes. The last gives 16 Base64
// characters (4 per started group of 3) or 15 uuencoded (1 + 14, unpadded), followed by the end
// line of 1.
TEST(KwUUE, LinesHold45BytesAndTheLastOneTheRest) {
  struct Layout {
    std::size_t inputSize;
    UUMethods method;
    std::vector<std::size_t> lineLengths;  // without CR LF
  };
  const Layout layouts[] = {
      {45, UUMethods::uuMime, {60}},
      {46, UUMethods::uuMime, {60, 4}},
      {45, UUMethods::uuCode, {61, 1}},
      {46, UUMethods::uuCode, {61, 3, 1}},
      {90, UUMethods::uuMime, {60, 60}},
      {100, UUMethods::uuMime, {60, 60, 16}},
      {100, UUMethods::uuCode, {61, 61, 15, 1}},
  };
  for (const auto& layout : layouts) {
    const std::string output = encode(mailtest::randomBytes(layout.inputSize, 7), layout.method);
    std::vector<std::size_t> lengths;
    for (const auto& line : lines(output)) {
      lengths.push_back(line.size());
    }
    EXPECT_EQ(lengths, layout.lineLengths) << layout.inputSize;
  }
  // The 46th byte alone fills one padded group, so the last line ends in "==".
  const auto last = lines(encode(mailtest::randomBytes(46, 3), UUMethods::uuMime)).back();
  EXPECT_EQ(last.substr(2), "==");
}

// Each line is at most 60 characters, and the joined lines must equal Qt's Base64 of the whole
// input.
TEST(KwUUE, LargeInputAgreesWithAnIndependentEncoder) {
  // Sizes across the encoder's block boundary (256 lines of 45 bytes).
  for (const std::size_t size : {11519u, 11520u, 11521u, 100000u, 1000003u}) {
    const std::string input = mailtest::randomBytes(size, static_cast<unsigned>(size));
    const std::string output = encode(input, UUMethods::uuMime);
    std::string joined;
    for (const auto& line : lines(output)) {
      ASSERT_LE(line.size(), 60u);
      joined += line;
    }
    const QByteArray reference =
        QByteArray(input.data(), static_cast<qsizetype>(input.size())).toBase64();
    EXPECT_EQ(joined, reference.toStdString()) << size;
  }
}

// OnBeginEncode and OnEndEncode fire once per Encode, also for empty input and also when Read
// throws. The exception still reaches the caller.
TEST(KwUUE, EventsFireAroundEveryEncodeAlsoWhenAStreamFails) {
  class FailingStream : public mail::TStream {
   public:
    std::size_t Read(void*, std::size_t) override { throw std::runtime_error("read failed"); }
    std::size_t Write(const void*, std::size_t count) override { return count; }
    std::int64_t Seek(std::int64_t, mail::TSeekOrigin) override { return 0; }
  };
  std::vector<std::string> events;
  TKwUUProcessor encoder;
  encoder.OnBeginEncode = [&](TKwUUProcessor&) { events.push_back("begin"); };
  encoder.OnEndEncode = [&](TKwUUProcessor&) { events.push_back("end"); };
  mail::TMemoryStream empty;
  mail::TMemoryStream out;
  encoder.Input = &empty;
  encoder.Output = &out;
  encoder.Encode();
  EXPECT_EQ(events, (std::vector<std::string>{"begin", "end"}));

  FailingStream failing;
  encoder.Input = &failing;
  EXPECT_THROW(encoder.Encode(), std::runtime_error);
  EXPECT_EQ(events, (std::vector<std::string>{"begin", "end", "begin", "end"}));
}

// Three blocks of input go in. With Threshold 1 the first written block flushes, and the flush
// handler sets Aborted. Encoding must stop after whole 61-character lines, end with CR LF and
// write no end line.
TEST(KwUUE, AbortStopsAtALineBoundaryWithoutTheEndLine) {
  const std::string input = mailtest::randomBytes(45 * 256 * 3, 11);
  mail::TMemoryStream in;
  in.Write(input.data(), input.size());
  in.Seek(0, mail::TSeekOrigin::Beginning);
  TBufferStream out;
  std::string received;
  TKwUUProcessor encoder;
  out.Threshold = 1;
  // Copies the pending bytes out and rewinds the memory stream, so each flush sees only new
  // output.
  out.OnFlush = [&](TBufferStream& buffer) {
    const auto* memory = dynamic_cast<const mail::TMemoryStream*>(buffer.Stream.get());
    received.append(memory->Memory(), static_cast<std::size_t>(buffer.Pending));
    buffer.Stream->Seek(0, mail::TSeekOrigin::Beginning);
    buffer.Pending = 0;
    encoder.Aborted = true;  // as a cancel from a handler that runs while a block leaves
  };
  encoder.Method = UUMethods::uuCode;
  encoder.Input = &in;
  encoder.Output = &out;
  encoder.Encode();
  ASSERT_FALSE(received.empty());
  EXPECT_LT(received.size(), input.size());
  EXPECT_EQ(received.substr(received.size() - 2), "\r\n");
  for (const auto& line : lines(received)) {
    EXPECT_EQ(line.size(), 61u);  // whole lines only, and no "`" end line
  }
}

}  // namespace
