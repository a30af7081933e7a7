// Tests of the write buffer and the time stamp.
#include "ostrel/mail/NetTool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/mail/mail_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

// A consumer that takes the pending block the way the SMTP client does.
struct Collector {
  // Pending as it stood at each call, in order, so a test can tell how many flushes happened and
  // how big each block was.
  std::vector<std::int64_t> pendingAtFlush;
  std::string bytes;
  // Reads the block from the start of the stream, then rewinds and zeroes Pending so the next
  // writes start a fresh block; without the second Seek, new bytes would land after the old ones.
  void operator()(TBufferStream& buffer) {
    pendingAtFlush.push_back(buffer.Pending);
    buffer.Stream->Seek(0, mail::TSeekOrigin::Beginning);
    std::string block(static_cast<std::size_t>(buffer.Pending), '\0');
    const std::size_t got = buffer.Stream->Read(block.data(), block.size());
    bytes += block.substr(0, got);
    buffer.Stream->Seek(0, mail::TSeekOrigin::Beginning);
    buffer.Pending = 0;
  }
};

// Ten writes of 100 bytes make 1000, below the 1024 threshold, so nothing flushes. The eleventh
// makes 1100 and flushes once, with the whole write in the block rather than cut at 1024.
TEST(TBufferStream, FlushesWhenThePendingBytesReachTheThreshold) {
  Collector collector;
  TBufferStream buffer;
  buffer.Threshold = 1024;
  buffer.OnFlush = [&](TBufferStream& b) { collector(b); };
  const std::string hundred(100, 'x');
  for (int i = 0; i < 10; ++i) {
    buffer.Write(hundred.data(), hundred.size());
  }
  EXPECT_TRUE(collector.pendingAtFlush.empty());
  buffer.Write(hundred.data(), hundred.size());
  EXPECT_EQ(collector.pendingAtFlush, std::vector<std::int64_t>{1100});
  EXPECT_EQ(buffer.Pending, 0);
}

// Pending starts at zero, so Flush has no block to hand over: OnFlush is not called, yet the
// stream position is still put back to 0.
TEST(TBufferStream, FlushWithNothingPendingOnlyRewinds) {
  TBufferStream buffer;
  int calls = 0;
  buffer.OnFlush = [&](TBufferStream&) { ++calls; };
  buffer.Stream->Seek(5, mail::TSeekOrigin::Beginning);
  buffer.Flush();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(buffer.Stream->Position(), 0);
}

// 524288 is 512 × 1024. One byte less stays in memory; exactly that many moves the buffer to a
// file in TempDirectory whose name starts with the folder path and "Ombrit".
TEST(TBufferStream, SpillsOnlyWhenAWriteReachesHalfAMegabyte) {
  struct Case {
    std::size_t size;
    bool spills;
  };
  for (const Case& c : {Case{524287, false}, Case{524288, true}}) {
    testsupport::TempDir dir;
    std::string bytes;
    {
      Collector collector;
      TBufferStream buffer;
      buffer.TempDirectory = dir.path();
      buffer.OnFlush = [&](TBufferStream& b) { collector(b); };
      const std::string block = mailtest::randomBytes(c.size, 5);
      buffer.Write(block.data(), block.size());
      EXPECT_EQ(!buffer.InMemory, c.spills) << c.size;
      if (c.spills) {
        EXPECT_EQ(buffer.TempFileName.rfind(dir.path() + "Ombrit", 0), 0u) << buffer.TempFileName;
        // Private and already gone from the folder: nothing is left behind, even by a crash.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
      }
      // After a spill the flushed block must still be read back whole from the file.
      buffer.Flush();
      EXPECT_EQ(collector.bytes, block);
      // A second, smaller block after the spill: exactly its bytes, none of the first.
      const std::string small = "second block";
      buffer.Write(small.data(), small.size());
      buffer.Flush();
      EXPECT_EQ(collector.bytes, block + small);
    }
    // The destroyed buffer leaves no file in the folder.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

// With a folder that cannot take a file, InMemory still turns false but no file name is set, and
// every byte still reaches OnFlush.
TEST(TBufferStream, AFolderThatCannotTakeTheFileKeepsTheBytesInMemory) {
  Collector collector;
  TBufferStream buffer;
  buffer.TempDirectory = "/nonexistent-folder/for/sure";
  buffer.OnFlush = [&](TBufferStream& b) { collector(b); };
  const std::string block = mailtest::randomBytes(600000, 9);
  buffer.Write(block.data(), block.size());
  EXPECT_FALSE(buffer.InMemory);
  EXPECT_TRUE(buffer.TempFileName.empty());
  buffer.Flush();
  EXPECT_EQ(collector.bytes, block);
}

TEST(TBufferStream, DestroyingFlushesTheRest) {
  std::string bytes;
  {
    Collector collector;  // outlives the buffer, whose destruction flushes into it
    TBufferStream buffer;
    // The collected bytes are copied out on each flush, because the destructor's flush is the one
    // that delivers "tail".
    buffer.OnFlush = [&](TBufferStream& b) {
      collector(b);
      bytes = collector.bytes;
    };
    buffer.Write("tail", 4);
  }
  EXPECT_EQ(bytes, "tail");
}

// The date's 64 bits split into a low half 00000000 and a high half 40E5F910, written in that
// order as 16 upper-case hex digits.
TEST(TimeStampHex, WritesTheLowHalfOfTheDateThenTheHighHalf) {
  platform::ManualClock clock;
  clock.setNow(45000.5);  // bits 0x40E5F91000000000
  EXPECT_EQ(TimeStampHex(clock), "0000000040E5F910");
  clock.setNow(45000.5 + 1.0 / 86400000.0);  // one millisecond later
  const std::string later = TimeStampHex(clock);
  EXPECT_EQ(later.size(), 16u);
  EXPECT_NE(later, "0000000040E5F910");
  EXPECT_EQ(later.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

}  // namespace
