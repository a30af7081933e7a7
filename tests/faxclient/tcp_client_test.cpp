/*
 * Tests TTcpClient against a peer the test controls. LineReaderTest attaches the client to one end
 * of a UNIX socket pair and reads and writes raw bytes on the other end. The fixture checks line
 * splitting, time-outs that return nullopt, the line length cap, hang-up, bytes kept after a line
 * for ReadBytes, and the write helpers. The TcpConnect tests use a real loopback listener from
 * listeningSocket to check connect errors and time-outs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "corvide/faxclient/TcpClient.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// A client attached to one end of a socket pair; the test plays the peer on the other.
class LineReaderTest : public ::testing::Test {
 protected:
  // SOCK_CLOEXEC keeps both ends out of child processes. The fixture keeps fds[1] as the peer and
  // closes it in the destructor unless closePeer already set it to -1.
  LineReaderTest() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair");
    }
    client.Attach(fds[0]);
    peer = fds[1];
  }
  ~LineReaderTest() override {
    if (peer >= 0) {
      ::close(peer);
    }
  }

  void send(const std::string& bytes) {
    ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void closePeer() {
    ::close(peer);
    peer = -1;
  }
  // MSG_DONTWAIT makes the loop stop once nothing is queued, so it returns only bytes already
  // written and never blocks.
  std::string receiveAll() {
    std::string out;
    char block[4096];
    ssize_t n;
    while ((n = ::recv(peer, block, sizeof block, MSG_DONTWAIT)) > 0) {
      out.append(block, static_cast<std::size_t>(n));
    }
    return out;
  }

  TTcpClient client;
  int peer = -1;
};

// Only LF ends a line, and a single CR just before it is dropped. A lone CR ("c\rd") stays, and
// "e\r\r\n" keeps one CR.
TEST_F(LineReaderTest, LinesEndAtLineFeedAndLoseOneCarriageReturn) {
  send("a\r\nb\n\r\nc\rd\ne\r\r\n");
  const std::vector<std::string> expected = {"a", "b", "", "c\rd", "e\r"};
  for (const std::string& line : expected) {
    EXPECT_EQ(client.ReadLn(1s), line);
  }
}

// A partial line, even one ending in CR, gives nullopt when the wait runs out. Its bytes are kept
// and joined with what arrives later.
TEST_F(LineReaderTest, AnUnfinishedLineWaitsForItsEnd) {
  send("hel");
  EXPECT_EQ(client.ReadLn(30ms), std::nullopt);
  send("lo\r");
  EXPECT_EQ(client.ReadLn(30ms), std::nullopt);
  send("\nnext\n");
  EXPECT_EQ(client.ReadLn(1s), "hello");
  EXPECT_EQ(client.ReadLn(1s), "next");
}

// A line is cut to kMaxLineLength, and the rest up to its LF is discarded, so "after" still
// arrives intact. A trailing CR is not counted against the cap.
TEST_F(LineReaderTest, LongLinesAreCut) {
  const std::size_t cap = TTcpClient::kMaxLineLength;
  struct Case {
    std::size_t length;
    std::string end;
    std::size_t expected;
  };
  const Case cases[] = {
      {cap - 1, "\r\n", cap - 1}, {cap, "\r\n", cap},    {cap, "\n", cap},
      {cap + 1, "\n", cap},       {200000, "\r\n", cap},
  };
  for (const Case& c : cases) {
    // Sent in pieces, so the cut happens across reads too.
    const std::string line = std::string(c.length, 'x') + c.end + "after\n";
    // Sending 50000-byte pieces with a zero-wait ReadLn between them makes the client cut across
    // partial reads. It also drains the pair, so the 200000-byte case does not block in write.
    for (std::size_t at = 0; at < line.size(); at += 50000) {
      send(line.substr(at, 50000));
      if (at + 50000 < line.size()) {
        (void)client.ReadLn(0ms);
      }
    }
    const auto read = client.ReadLn(1s);
    ASSERT_TRUE(read.has_value()) << c.length;
    EXPECT_EQ(*read, std::string(c.expected, 'x')) << c.length;
    EXPECT_EQ(client.ReadLn(1s), "after") << c.length;
  }
}

// "partial" has no LF, so after the hang-up it is not returned as a line. ReadLn throws instead,
// and PeerClosed becomes true.
TEST_F(LineReaderTest, APeerThatHangsUpEndsTheRead) {
  send("last\npartial");
  closePeer();
  EXPECT_EQ(client.ReadLn(1s), "last");
  EXPECT_THROW(client.ReadLn(1s), ETcpError);
  EXPECT_TRUE(client.PeerClosed());
}

// ReadLn already pulled the bytes after "OK\n" in, and ReadBytes must take them from there. With
// nothing pending it returns 0 after its wait, without marking the peer closed.
TEST_F(LineReaderTest, BytesAfterALineAreKeptForAByteRead) {
  send("OK\n\x01\x02\x03tail");
  EXPECT_EQ(client.ReadLn(1s), "OK");
  char bytes[7] = {};
  EXPECT_EQ(client.ReadBytes(bytes, 7, 1s), 7u);
  EXPECT_EQ(std::string(bytes, 7), "\x01\x02\x03tail");
  EXPECT_EQ(client.ReadBytes(bytes, 1, 20ms), 0u);
  EXPECT_FALSE(client.PeerClosed());
}

// WriteLn appends CRLF, WriteInt32BigEndian sends the most significant byte first, and WriteFile
// copies exactly the given byte count.
TEST_F(LineReaderTest, WritesLinesNumbersAndFiles) {
  testsupport::TempDir dir;
  testsupport::writeText(dir.file("fax"), "0123456789");
  const int fd = ::open(dir.file("fax").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  client.WriteLn("FAX", 1s);
  client.WriteInt32BigEndian(0x00000078, 1s);
  client.WriteInt32BigEndian(0x01020304, 1s);
  client.WriteFile(fd, 10, 1s);
  ::close(fd);
  EXPECT_EQ(receiveAll(), "FAX\r\n\0\0\0\x78\x01\x02\x03\x04"s + "0123456789");
}

// The file holds 5 bytes but 6 are announced, so the short read raises EFileReadError rather than
// ETcpError.
TEST_F(LineReaderTest, AFileShorterThanAnnouncedIsAnError) {
  testsupport::TempDir dir;
  testsupport::writeText(dir.file("fax"), "short");
  const int fd = ::open(dir.file("fax").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_THROW(client.WriteFile(fd, 6, 1s), EFileReadError);
  ::close(fd);
}

// Up to 64 MiB go to a peer that never reads. Once the buffers are full, 200 ms without progress
// must throw.
TEST_F(LineReaderTest, APeerThatTakesNothingEndsTheWrite) {
  // The socket buffers fill up; then no byte moves for the time-out.
  const std::string block(1 << 20, 'b');
  EXPECT_THROW(
      {
        for (int i = 0; i < 64; ++i) {
          client.WriteBytes(block.data(), block.size(), 200ms);
        }
      },
      ETcpError);
}

// Binding to port 0 lets the system choose a port, and getsockname reads it back. backlog goes to
// listen unchanged.
int listeningSocket(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("listen");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// A closed port, port 0, port 70000 and an unresolvable .invalid name all throw. Connected stays
// false after a failure.
TEST(TcpConnect, ARefusedConnectionIsAnError) {
  int port = 0;
  const int fd = listeningSocket(1, port);
  ::close(fd);  // nobody listens there any more
  TTcpClient client;
  EXPECT_THROW(client.Connect("127.0.0.1", port, 2s), ETcpError);
  EXPECT_FALSE(client.Connected());
  EXPECT_THROW(client.Connect("127.0.0.1", 0, 2s), ETcpError);
  EXPECT_THROW(client.Connect("127.0.0.1", 70000, 2s), ETcpError);
  EXPECT_THROW(client.Connect("no-such-host.invalid", 108, 2s), ETcpError);
}

// A second Connect while already connected throws, and Disconnect clears Connected.
TEST(TcpConnect, ConnectsAndHangsUp) {
  int port = 0;
  const int listener = listeningSocket(1, port);
  TTcpClient client;
  client.Connect("localhost", port, 2s);
  EXPECT_TRUE(client.Connected());
  EXPECT_THROW(client.Connect("127.0.0.1", port, 2s), ETcpError);
  client.Disconnect();
  EXPECT_FALSE(client.Connected());
  ::close(listener);
}

// Connections the kernel still queues succeed and stay in fillers so that they keep the queue
// full. The first attempt that times out must take about its 300 ms and far less than 5 s.
TEST(TcpConnect, AServerThatNeverAnswersTheConnectionTimesOut) {
  // A listener that accepts nobody: once its queue is full, new attempts get no answer.
  int port = 0;
  const int listener = listeningSocket(0, port);
  std::vector<std::unique_ptr<TTcpClient>> fillers;
  bool timedOut = false;
  for (int i = 0; i < 8 && !timedOut; ++i) {
    auto client = std::make_unique<TTcpClient>();
    const auto start = std::chrono::steady_clock::now();
    try {
      client->Connect("127.0.0.1", port, 300ms);
      fillers.push_back(std::move(client));
    } catch (const ETcpError&) {
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_GE(took, 250ms);
      EXPECT_LT(took, 5s);
      timedOut = true;
    }
  }
  EXPECT_TRUE(timedOut);
  ::close(listener);
}

}  // namespace
