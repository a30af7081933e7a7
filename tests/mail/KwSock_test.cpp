// Tests of the socket layer against real loopback peers.
#include "ostrel/mail/KwSock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTimer>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/mail/KwConst.h"
#include "tests/mail/mail_test_support.h"

namespace {

namespace as = platform::asyncsock;
using mailtest::processEventsUntil;
using mailtest::steadyMs;

// A loopback listener whose one connection is served by a function on a thread.
class Peer {
 public:
  // Binding with port 0 lets the kernel choose a port, which getsockname reads back. Without
  // `serve` no thread runs, so connections only queue in the backlog. Otherwise the thread waits
  // up to 20 s for a single connection, serves it and closes it.
  explicit Peer(std::function<void(int fd)> serve, int backlog = 4) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd_, backlog);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (serve) {
      thread_ = std::thread([this, serve] {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, 20000) <= 0) {
          return;
        }
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client >= 0) {
          serve(client);
          ::close(client);
        }
      });
    }
  }
  // The shutdown must come before join so that a thread still polling wakes up. The close comes
  // after join so that the thread's descriptor stays valid.
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);  // a connection that never came ends the wait for it
    join();
    ::close(fd_);
  }
  // Waits for the serving function to end (each is bounded in time).
  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE. The
// result is ignored.
void sendText(int fd, const std::string& text) {
  (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// Waits (bounded) until the client closes its end; returns what it sent.
std::string readUntilClosed(int fd, int timeoutMs = 20000) {
  std::string all;
  char chunk[65536];
  const long long deadline = steadyMs() + timeoutMs;
  while (steadyMs() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) {
      continue;
    }
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) {
      break;
    }
    all.append(chunk, static_cast<std::size_t>(got));
  }
  return all;
}

// The peer's listener closes when this function returns, so a connect to the port is refused.
int freePort() {
  Peer closed(nullptr);
  return closed.port();  // nobody listens there once the peer is gone
}

// Counts the wait steps, to see that a wait sleeps instead of polling.
class CountingSock : public TKwSock {
 public:
  int steps = 0;
  void WaitStep() override {
    ++steps;
    TKwSock::WaitStep();
  }
};

// A dotted address is used as it is: neither the resolver nor OnHostResolved may run.
TEST(TKwSock, ADottedAddressNeedsNoLookup) {
  Peer peer([](int fd) { readUntilClosed(fd, 5000); });
  TKwSock sock;
  int resolved = 0;
  int lookups = 0;
  sock.Resolver = [&](const std::string&, std::uint32_t&) {
    ++lookups;
    return as::kHostNotFound;
  };
  sock.OnHostResolved = [&](TKwSock&) { ++resolved; };
  sock.Host = "127.0.0.1";
  sock.Port = peer.port();
  sock.Connect();
  EXPECT_TRUE(sock.Connected);
  EXPECT_EQ(resolved, 0);
  EXPECT_EQ(lookups, 0);
  sock.Disconnect();
}

// With the default resolver, a name resolves and OnHostResolved runs exactly once.
TEST(TKwSock, LooksUpHostNamesBesideTheThread) {
  Peer peer([](int fd) { readUntilClosed(fd, 5000); });
  TKwSock sock;
  int resolved = 0;
  sock.OnHostResolved = [&](TKwSock&) { ++resolved; };
  sock.Host = "localhost";  // from the hosts file, no name server involved
  sock.Port = peer.port();
  sock.Connect();
  EXPECT_TRUE(sock.Connected);
  EXPECT_EQ(resolved, 1);
  sock.Disconnect();
}

// The handler runs at most once. When its correction is also unknown ("still.unknown"), Connect
// fails instead of asking again. Without a handler, or with one that declines, Connect throws the
// invalid-address error.
TEST(TKwSock, AnUnknownHostMayBeCorrectedOnce) {
  Peer peer([](int fd) { readUntilClosed(fd, 5000); });
  const auto fakeResolver = [](const std::string& host, std::uint32_t& address) {
    if (host == "mail.test") {
      address = htonl(INADDR_LOOPBACK);
      return 0;
    }
    return as::kHostNotFound;
  };
  struct Case {
    bool handler;
    const char* correction;  // nullptr: the handler declines
    bool connects;
  };
  for (const Case& c : {Case{false, nullptr, false}, Case{true, nullptr, false},
                        Case{true, "mail.test", true}, Case{true, "still.unknown", false}}) {
    TKwSock sock;
    sock.Resolver = fakeResolver;
    sock.Host = "unknown.test";
    sock.Port = peer.port();
    int calls = 0;
    if (c.handler) {
      sock.OnInvalidHost = [&](TKwSock& s, bool& handled) {
        ++calls;
        if (c.correction != nullptr) {
          s.Host = c.correction;
          handled = true;
        }
      };
    }
    if (c.connects) {
      sock.Connect();
      EXPECT_TRUE(sock.Connected);
      sock.Disconnect();
    } else {
      try {
        sock.Connect();
        ADD_FAILURE() << "connected";
      } catch (const ESockError& error) {
        EXPECT_STREQ(error.what(), "Invalid or Null Remote Address");
      }
    }
    EXPECT_EQ(calls, c.handler ? 1 : 0);
  }
}

// Without OnConnectionFailed a refused connect throws. With it, the handler runs once and Connect
// returns normally, still unconnected.
TEST(TKwSock, ARefusedConnectionFailsOrCallsTheHandler) {
  const int port = freePort();
  {
    TKwSock sock;
    sock.Host = "127.0.0.1";
    sock.Port = port;
    try {
      sock.Connect();
      ADD_FAILURE() << "connected";
    } catch (const ESockError& error) {
      EXPECT_STREQ(error.what(), "Connection Failed");
    }
    EXPECT_FALSE(sock.Connected);
  }
  {
    TKwSock sock;
    sock.Host = "127.0.0.1";
    sock.Port = port;
    int failed = 0;
    sock.OnConnectionFailed = [&](TKwSock&) { ++failed; };
    EXPECT_NO_THROW(sock.Connect());
    EXPECT_EQ(failed, 1);
    EXPECT_FALSE(sock.Connected);
  }
}

// A listener whose queue is full and that never accepts: connection attempts hang.
class FullListener {
 public:
  // The backlog of 0 is filled by three connections that are never accepted. They are nonblocking
  // so their connects return at once, and the sleep lets their handshakes finish before a test
  // connects.
  FullListener() : peer_(nullptr, 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(peer_.port()));
    for (int i = 0; i < 3; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the handshakes land
  }
  ~FullListener() {
    for (const int fd : fillers_) {
      ::close(fd);
    }
  }
  int port() const { return peer_.port(); }

 private:
  Peer peer_;
  std::vector<int> fillers_;
};

// ConnectTimeOut is 300 ms, and at least 250 ms are accepted to allow for timer granularity. The
// cancel comes from a timer, so Connect must run the event loop while it waits.
TEST(TKwSock, ASilentListenerTimesOutAndCancelEndsTheWait) {
  FullListener listener;
  {
    TKwSock sock;
    sock.Host = "127.0.0.1";
    sock.Port = listener.port();
    sock.ConnectTimeOut = 300;
    const long long start = steadyMs();
    try {
      sock.Connect();
      ADD_FAILURE() << "connected";
    } catch (const ESockError& error) {
      EXPECT_STREQ(error.what(), "Connection Timed out");
    }
    const long long took = steadyMs() - start;
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 10000);
  }
  {
    TKwSock sock;
    sock.Host = "127.0.0.1";
    sock.Port = listener.port();
    QTimer::singleShot(100, [&] { sock.Cancel(); });
    try {
      sock.Connect();
      ADD_FAILURE() << "connected";
    } catch (const ESockError& error) {
      EXPECT_STREQ(error.what(), "Connection Canceled");
    }
  }
}

TEST(TKwSock, ConnectingTwiceIsRefused) {
  Peer peer([](int fd) { readUntilClosed(fd, 5000); });
  TKwSock sock;
  sock.Host = "127.0.0.1";
  sock.Port = peer.port();
  sock.Connect();
  try {
    sock.Connect();
    ADD_FAILURE() << "connected twice";
  } catch (const ESockError& error) {
    EXPECT_STREQ(error.what(), "Already connected");
  }
  sock.Disconnect();
}

// ReadLine returns up to and including CR LF. The rest may arrive later, so the buffer is awaited
// until it holds exactly "def".
TEST(TKwSock, ReadLineTakesOneLineAndKeepsTheRest) {
  Peer peer([](int fd) {
    sendText(fd, "abc\r\ndef");
    readUntilClosed(fd, 5000);
  });
  TKwSock sock;
  sock.Host = "127.0.0.1";
  sock.Port = peer.port();
  sock.Connect();
  EXPECT_EQ(sock.ReadLine(), "abc\r\n");
  ASSERT_TRUE(processEventsUntil([&] { return sock.RecvBuf().Size() == 3; }));
  EXPECT_EQ(std::string(sock.RecvBuf().Data(), 3), "def");
  sock.Disconnect();
}

// The peer sends one line and closes. After OnDisconnect has run once, the buffered line can still
// be read, and the next ReadLine returns "" at once instead of waiting.
TEST(TKwSock, ALineSentBeforeTheCloseCanStillBeRead) {
  Peer peer([](int fd) { sendText(fd, "last words\r\n"); });
  TKwSock sock;
  int disconnects = 0;
  sock.OnDisconnect = [&](TKwSock&) { ++disconnects; };
  sock.Host = "127.0.0.1";
  sock.Port = peer.port();
  sock.Connect();
  ASSERT_TRUE(processEventsUntil([&] { return !sock.Connected; }));
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(sock.ReadLine(), "last words\r\n");
  const long long start = steadyMs();
  EXPECT_EQ(sock.ReadLine(), "");
  EXPECT_LT(steadyMs() - start, 1000);
}

// Each pass sends 100 bytes more than MaxLineLength with no line feed. ReadLine then returns "",
// disconnects, sets Cancelled and drops the buffer, both at 4 KiB and at 1 MiB.
TEST(TKwSock, AnEndlessLineClosesTheConnection) {
  for (const std::size_t limit : {std::size_t{4096}, std::size_t{1048576}}) {
    Peer peer([limit](int fd) {
      sendText(fd, std::string(limit + 100, 'x'));
      readUntilClosed(fd, 10000);
    });
    TKwSock sock;
    sock.MaxLineLength = limit;
    sock.Host = "127.0.0.1";
    sock.Port = peer.port();
    sock.Connect();
    EXPECT_EQ(sock.ReadLine(), "");
    EXPECT_FALSE(sock.Connected);
    EXPECT_TRUE(sock.Cancelled);
    EXPECT_TRUE(sock.RecvBuf().Empty());
  }
}

// The read gets no data for 400 ms. It must last at least 390 ms and take no more than 10 WaitStep
// calls.
TEST(TKwSock, WaitsSleepUntilTheDeadlineInsteadOfPolling) {
  Peer peer([](int fd) { readUntilClosed(fd, 10000); });
  CountingSock sock;
  sock.Host = "127.0.0.1";
  sock.Port = peer.port();
  sock.Connect();
  sock.TimeOut = 400;
  sock.steps = 0;
  const long long start = steadyMs();
  EXPECT_EQ(sock.ReadLine(), "");
  const long long took = steadyMs() - start;
  EXPECT_GE(took, 390);
  EXPECT_LT(took, 5000);
  // A 2 ms nap per step would take some 200 steps here.
  EXPECT_LE(sock.steps, 10);
  sock.Disconnect();
}

// A byte every 40 ms would keep a timer that restarts on each byte running forever. The read must
// still end between 450 and 2000 ms, and it keeps the connection and the partial data.
TEST(TKwSock, TheTimeOutOfAReadOrASendCountsFromItsStartNotFromTheLastByte) {
  {
    std::atomic<bool> done{false};
    Peer peer([&](int fd) {
      // A byte every 40 ms, never a line feed; for 10 seconds at the most.
      for (int i = 0; i < 250 && !done; ++i) {
        sendText(fd, "x");
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
    });
    TKwSock sock;
    sock.Host = "127.0.0.1";
    sock.Port = peer.port();
    sock.Connect();
    sock.TimeOut = 500;
    const long long start = steadyMs();
    EXPECT_EQ(sock.ReadLine(), "");
    const long long took = steadyMs() - start;
    done = true;
    EXPECT_GE(took, 450);
    EXPECT_LT(took, 2000);
    EXPECT_TRUE(sock.Connected) << "a read that ran out of time leaves the connection";
    EXPECT_FALSE(sock.RecvBuf().Empty());
    sock.Disconnect();
  }
  {
    std::atomic<bool> done{false};
    // A peer that takes nothing: the block can never leave.
    Peer peer([&](int) {
      for (int i = 0; i < 200 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    // 64 MiB to a peer that never reads exceeds the socket buffers. After 500 ms the send gives
    // up, disconnects and empties its buffer.
    const std::string data = mailtest::randomBytes(64 * 1024 * 1024, 5);
    TKwSock sock;
    sock.Host = "127.0.0.1";
    sock.Port = peer.port();
    sock.Connect();
    sock.TimeOut = 500;
    const long long start = steadyMs();
    sock.SendBuffer(data.data(), data.size());
    const long long took = steadyMs() - start;
    done = true;
    EXPECT_GE(took, 450);
    EXPECT_LT(took, 3000);
    EXPECT_FALSE(sock.Connected) << "a block that did not leave in time broke the connection";
    EXPECT_EQ(sock.SendBufSize(), 0u);
  }
}

// With TimeOut left at its default, ReadLine waits the 300 ms for the late line.
TEST(TKwSock, WithoutTimeOutAReadWaitsForThePeerOrACancel) {
  {
    Peer peer([](int fd) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      sendText(fd, "late\r\n");
      readUntilClosed(fd, 5000);
    });
    TKwSock sock;
    sock.Host = "127.0.0.1";
    sock.Port = peer.port();
    sock.Connect();
    EXPECT_EQ(sock.ReadLine(), "late\r\n");
    sock.Disconnect();
  }
  {
    Peer peer([](int fd) {
      sendText(fd, "part");
      readUntilClosed(fd, 5000);
    });
    TKwSock sock;
    sock.Host = "127.0.0.1";
    sock.Port = peer.port();
    sock.Connect();
    ASSERT_TRUE(processEventsUntil([&] { return sock.RecvBuf().Size() == 4; }));
    // Handlers of the thread run inside the wait: this one cancels it.
    QTimer::singleShot(100, [&] { sock.Cancel(); });
    EXPECT_EQ(sock.ReadLine(), "part");  // what had come, without a line feed
    sock.Disconnect();
  }
}

// OnPacketSent runs after each piece, and BytesSent is a running total, so differences give piece
// sizes: 16383 + 16383 + 7234 = 40000.
TEST(TKwSock, ALargeSendGoesOutInPiecesOf16383) {
  std::string received;
  Peer peer([&](int fd) { received = readUntilClosed(fd); });
  TKwSock sock;
  std::vector<std::uint32_t> pieces;
  std::uint32_t last = 0;
  sock.OnPacketSent = [&](TKwSock& s) {
    pieces.push_back(s.BytesSent - last);
    last = s.BytesSent;
  };
  sock.Host = "127.0.0.1";
  sock.Port = peer.port();
  sock.Connect();
  const std::string data = mailtest::randomBytes(40000, 1);
  sock.SendString(data);
  EXPECT_EQ(sock.SendBufSize(), 0u);
  EXPECT_EQ(pieces, (std::vector<std::uint32_t>{16383, 16383, 7234}));
  // Disconnect lets readUntilClosed return, and join makes the peer thread's write to `received`
  // visible before it is read.
  sock.Disconnect();
  peer.join();
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

// A SendLine while not connected is dropped, not queued, so the peer receives only the later "NEW"
// with its CR LF.
TEST(TKwSock, NothingIsQueuedWithoutAConnection) {
  std::string received;
  Peer peer([&](int fd) {
    sendText(fd, "hello\r\n");
    received = readUntilClosed(fd, 5000);
  });
  TKwSock sock;
  sock.Host = "127.0.0.1";
  sock.Port = peer.port();
  sock.SendLine("QUIT");  // not connected: must not reach the next connection
  EXPECT_EQ(sock.SendBufSize(), 0u);
  sock.Connect();
  EXPECT_EQ(sock.ReadLine(), "hello\r\n");
  sock.SendLine("NEW");
  sock.Disconnect();
  peer.join();
  EXPECT_EQ(received, "NEW\r\n");
}

TEST(TKwSock, APeerThatGoesAwayEndsASendWithoutSigpipe) {
  // The peer reads once and then closes with a zero linger, which sends a reset. The large send
  // must then end with the socket disconnected and its buffer empty, without the process dying of
  // SIGPIPE.
  Peer peer([](int fd) {
    char some[1024];
    (void)!::recv(fd, some, sizeof some, 0);
    linger hard{1, 0};  // reset instead of an orderly close
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  });
  TKwSock sock;
  sock.Host = "127.0.0.1";
  sock.Port = peer.port();
  sock.Connect();
  const long long start = steadyMs();
  sock.SendString(std::string(64 * 1024 * 1024, 'x'));  // far more than the socket buffers
  EXPECT_LT(steadyMs() - start, 20000);
  EXPECT_FALSE(sock.Connected);
  EXPECT_EQ(sock.SendBufSize(), 0u);
}

// ConnectBlocking returns true and leaves a connection that ReadLine serves as after Connect. On a
// refused port it returns false instead of throwing.
TEST(TKwSock, ConnectBlockingSwitchesToNotifications) {
  Peer peer([](int fd) {
    sendText(fd, "ready\r\n");
    readUntilClosed(fd, 5000);
  });
  TKwSock sock;
  sock.Host = "127.0.0.1";
  sock.Port = peer.port();
  EXPECT_TRUE(sock.ConnectBlocking(2));
  EXPECT_TRUE(sock.Connected);
  EXPECT_EQ(sock.ReadLine(), "ready\r\n");
  sock.Disconnect();

  TKwSock refused;
  refused.Host = "127.0.0.1";
  refused.Port = freePort();
  EXPECT_FALSE(refused.ConnectBlocking(1));
}

}  // namespace
