// The socket server against real loopback clients: a line service on top of it, clients
// that behave and clients that do not, cancelling and shutting down under load.
#include "ostrel/mail/KwSockServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "platform/write_all.h"
#include "tests/mail_server/line_service.h"
#include "tests/support/qt_application.h"

namespace {

using namespace std::chrono_literals;

// Registers, through the support helper, a test environment for a QCoreApplication; the server's
// event loop and QTimer need one. The pointer is unused and only makes the registration run at
// static initialisation.
[[maybe_unused]] ::testing::Environment* const qtApplication =
    testsupport::addQtApplication<QCoreApplication>();

// Runs this thread's event loop (where the listening server lives) until the condition
// holds or the time-out passes.
bool serveUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
  // The deadline is fixed once, so time spent inside condition() and processEvents also counts
  // against it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    // WaitForMoreEvents sleeps until an event arrives, but for at most 20 ms. A condition changed
    // by another thread without posting an event, such as the driver's done flag, is therefore
    // still seen within about 20 ms.
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// Runs the clients' side on a thread of its own while this thread serves; bounded.
void driveWhileServing(const std::function<void()>& clients,
                       std::chrono::milliseconds timeout = 60s) {
  // Atomic because the driver thread writes it while this thread reads it in the serving loop.
  std::atomic<bool> done{false};
  // The clients run off this thread because the listening server accepts in this thread's event
  // loop. Blocking client calls made here would stall the very server they talk to.
  std::thread driver([&] {
    clients();
    done = true;
  });
  const bool finished = serveUntil([&] { return done.load(); }, timeout);
  // Joined even after a time-out. A driver still blocked in its clients keeps the test waiting
  // until the 20-second socket time-outs set in connectTo let it finish, and done stays alive
  // meanwhile.
  driver.join();
  EXPECT_TRUE(finished) << "the clients did not finish in time";
}

// Returns a blocking socket connected to the given loopback port, or -1 after a failed connect.
// The refused-connection test reads the errno left behind.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // The 20-second receive and send time-outs bound every blocking call on this socket. A server
  // that never answers makes readLine return "" instead of hanging the driver thread.
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& text) {
  // Turns platform::sendAll's result into a bool, with zero taken as success.
  return platform::sendAll(fd, text) == 0;
}

// One line with its line feed; "" when the connection ended or nothing came in time.
std::string readLine(int fd) {
  std::string line;
  char c = 0;
  // Reads one byte per recv so nothing after the line feed is consumed; the next readLine on the
  // same descriptor starts exactly at the next line.
  while (::recv(fd, &c, 1, 0) == 1) {
    line += c;
    if (c == '\n') {
      return line;
    }
  }
  // A partial line without its line feed is dropped, so an end of stream mid-line and a time-out
  // both give "".
  return {};
}

// Whether the peer closed the connection within the time-out (data before the end is
// skipped).
bool closedByPeer(int fd, int timeoutMs = 20000) {
  // The data is thrown away; draining it only lets the end of the stream be reached.
  char chunk[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    // Polls in 100 ms slices so the deadline is checked about ten times a second; a poll error is
    // treated like no data.
    if (::poll(&entry, 1, 100) <= 0) {
      continue;
    }
    // MSG_DONTWAIT keeps a readiness that yields nothing from blocking for the socket's 20-second
    // receive time-out.
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    // A reset or other hard error counts as closed, just like an orderly end of stream; a
    // would-block result keeps looping.
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return true;
    }
  }
  return false;
}

void resetClose(int fd) {
  // SO_LINGER switched on with a zero time makes close send a reset instead of the orderly
  // shutdown.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

std::size_t entriesOf(const char* directory) {
  std::size_t count = 0;
  if (DIR* dir = ::opendir(directory)) {
    while (const dirent* entry = ::readdir(dir)) {
      // Skips every name starting with a dot, which drops "." and "..". The entries of
      // /proc/self/task and /proc/self/fd are numbers, so nothing else is lost.
      count += entry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(dir);
  }
  return count;
}
std::size_t threadCount() {
  // /proc/self/task has one directory per thread of this process, so this counts live threads.
  return entriesOf("/proc/self/task");
}
std::size_t openFiles() {
  return entriesOf("/proc/self/fd") - 1;  // without the one that lists them
}

// A client that says one line and expects it back, then says goodbye.
void expectServed(int port, const std::string& text) {
  const int fd = connectTo(port);
  // An ASSERT in a void helper only returns from this helper, not from the calling test.
  ASSERT_GE(fd, 0);
  // The line service is expected to echo each line and to answer QUIT with BYE.
  EXPECT_TRUE(sendAll(fd, text + "\r\n"));
  EXPECT_EQ(readLine(fd), text + "\r\n");
  EXPECT_TRUE(sendAll(fd, "QUIT\r\n"));
  EXPECT_EQ(readLine(fd), "BYE\r\n");
  ::close(fd);
}

// Waits until every session has ended and its thread has been joined.
bool allSessionsGone(TKwGeneralServer& server) {
  // Checks two things: the client list is empty and no session thread is still unjoined. It waits
  // up to serveUntil's default 30 s while running the event loop.
  return serveUntil([&] { return server.Clients->Count() == 0 && server.ThreadCount() == 0; });
}

std::unique_ptr<TLineService> startLineService() {
  auto service = std::make_unique<TLineService>();
  // Port 0 lets the system pick a free port. SetActive fills in the real one, which callers read
  // from service->Port.
  service->Port = 0;
  service->SetActive(true);
  return service;
}

// ---- listening and accepting ----

TEST(KwSockServerTest, ListenOnAPortInUseRaisesWithThePortAndTheErrorText) {
  // Occupies a port first: binding with port 0 lets the system choose one, and getsockname below
  // reads back which.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), length), 0);
  // Listening makes the port truly taken, so the server's own listen on it must fail.
  ASSERT_EQ(::listen(taken, 1), 0);
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  TKwGeneralServer server;
  server.Port = port;
  try {
    server.SetActive(true);
    ADD_FAILURE() << "listening on a port in use did not raise";
  } catch (const ESockError& error) {
    // Matched exactly: the port, then CRLF, then a numbered system error text.
    EXPECT_EQ(std::string(error.what()),
              "Cannot listen to port " + std::to_string(port) + "\r\n10048:Address already in use");
  }
  // A failed listen must leave the server inactive.
  EXPECT_FALSE(server.Active());
  ::close(taken);
}

TEST(KwSockServerTest, AServerLoadedActiveListensOnceLoadedAndStopsWhenInactive) {
  TLineService service;
  service.Port = 0;
  // While loading, SetActive only records the wish; Port stays 0 until Loaded() starts listening.
  service.BeginLoading();
  service.SetActive(true);
  EXPECT_TRUE(service.Active());
  EXPECT_EQ(service.Port, 0) << "listened while still loading";
  service.Loaded();
  // Loaded started listening and filled in the port the system chose.
  const int port = service.Port;
  ASSERT_NE(port, 0);
  int contacts = 0;
  // Expected to run once per accepted connection, on the listening server.
  service.OnClientContact = [&](TKwSock&) { ++contacts; };
  driveWhileServing([&] { expectServed(port, "hello"); });
  EXPECT_EQ(contacts, 1);

  service.SetActive(false);
  EXPECT_FALSE(service.Active());
  // Once inactive the port is closed, so a new connect is refused outright rather than left
  // waiting.
  EXPECT_EQ(connectTo(port), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_TRUE(allSessionsGone(service));
}

TEST(KwSockServerTest, AcceptInWaitModeTakesTheConnectionAndTellsThePeer) {
  TKwSock listener;
  listener.Port = 0;
  listener.Listen(true);
  // The client connects and writes one byte from another thread because Accept blocks this one
  // until a connection arrives.
  std::thread client([port = listener.Port] {
    const int fd = connectTo(port);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(sendAll(fd, "x"));
    ::close(fd);
  });
  const int accepted = listener.Accept();
  client.join();
  ASSERT_GE(accepted, 0);
  // After Accept, listener.Address holds the peer's address, which here is loopback.
  EXPECT_EQ(listener.Address.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  char c = 0;
  // The byte the client sent before closing is still readable on the accepted descriptor.
  EXPECT_EQ(::recv(accepted, &c, 1, 0), 1);
  EXPECT_EQ(c, 'x');
  ::close(accepted);
}

TEST(KwSockServerTest, CancelEndsAWaitingAccept) {
  TKwSock listener;
  listener.Port = 0;
  listener.Listen(true);
  // The single-shot timer can only fire while this thread processes events. The test therefore
  // relies on a waiting Accept doing so.
  QTimer::singleShot(50, [&] { listener.Cancel(); });
  try {
    listener.Accept();
    ADD_FAILURE() << "a cancelled Accept returned";
  } catch (const ESockError& error) {
    // A cancelled Accept throws with this text instead of returning a descriptor.
    EXPECT_EQ(std::string(error.what()), "Accepting Canceled");
  }
}

// ---- client sessions ----

// A server whose sessions tell where they ran.
class TRecordingServer : public TKwGeneralServer {
 public:
  using TKwGeneralServer::TKwGeneralServer;
  // Shuts down before the base part is destroyed, so sessions end while this class's override is
  // still the one dispatched to.
  ~TRecordingServer() override { Shutdown(); }

 protected:
  // Called for each accepted connection; the session is built with the listening server as its
  // owner.
  std::unique_ptr<TKwGeneralServer> CreateClientInstance(TKwGeneralServer& owner) override {
    return std::make_unique<TRecordingServer>(&owner);
  }
};

TEST(KwSockServerTest, EachConnectionRunsTheServersOnConnectOnAThreadOfItsOwn) {
  TRecordingServer server;
  server.Port = 0;
  std::atomic<bool> ownClass{false};
  std::atomic<bool> ownThread{false};
  std::atomic<bool> knowsServer{false};
  std::atomic<std::size_t> clientsDuring{0};
  const std::thread::id mainThread = std::this_thread::get_id();
  server.OnConnect = [&](TKwSock& sender) {
    auto* client = dynamic_cast<TRecordingServer*>(&sender);
    // An exact type check, not just a derived one, proves the override above made this session.
    ownClass = client != nullptr && typeid(*client) == typeid(TRecordingServer);
    if (client == nullptr) {
      return;
    }
    // The session's ServeThread must report the current thread, so OnConnect runs on that
    // session's own thread, never on the main one.
    ownThread = std::this_thread::get_id() != mainThread && client->ServeThread != nullptr &&
                client->ServeThread->RunningOn() == std::this_thread::get_id();
    knowsServer = client->Server == &server && client->Connected;
    // Read while the session is still running, so that session must already be in the list; the
    // test expects 1.
    clientsDuring = server.Clients->Count();
    const std::string line = client->ReadLine();
    client->SendString("got " + line);
  };
  int contacts = 0;
  server.OnClientContact = [&](TKwSock& sender) {
    // OnClientContact fires on the listening server itself, not on the session object.
    EXPECT_EQ(&sender, &server);
    ++contacts;
  };
  server.SetActive(true);

  driveWhileServing([&] {
    const int fd = connectTo(server.Port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(sendAll(fd, "one\r\n"));
    EXPECT_EQ(readLine(fd), "got one\r\n");
    // OnConnect returns after one reply, and that alone must end the session and close its
    // connection.
    EXPECT_TRUE(closedByPeer(fd)) << "the connection outlived its session";
    ::close(fd);
  });
  EXPECT_TRUE(ownClass);
  EXPECT_TRUE(ownThread);
  EXPECT_TRUE(knowsServer);
  EXPECT_EQ(clientsDuring, 1u);
  EXPECT_EQ(contacts, 1);
  EXPECT_TRUE(allSessionsGone(server));
}

TEST(KwSockServerTest, TheLineServiceServes200ConcurrentClients) {
  constexpr int kClients = 200;
  auto service = startLineService();
  const int port = service->Port;
  // Written by the driver thread and read only after driveWhileServing has joined it.
  std::size_t mostAtOnce = 0;
  driveWhileServing([&] {
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
      const int fd = connectTo(port);
      ASSERT_GE(fd, 0) << "client " << i;
      fds.push_back(fd);
    }
    // Every client is in a session of its own at the same time.
    for (int tries = 0; tries < 2000 && service->Clients->Count() < kClients; ++tries) {
      // Polls up to 2000 × 10 ms = 20 s for all 200 sessions to be listed.
      std::this_thread::sleep_for(10ms);
    }
    mostAtOnce = service->Clients->Count();
    // In each round every client sends before any reads, so all 200 sessions hold a pending line
    // at once.
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < kClients; ++i) {
        EXPECT_TRUE(sendAll(
            fds[i], "client " + std::to_string(i) + " round " + std::to_string(round) + "\r\n"));
      }
      for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(readLine(fds[i]),
                  "client " + std::to_string(i) + " round " + std::to_string(round) + "\r\n");
      }
    }
    for (const int fd : fds) {
      EXPECT_TRUE(sendAll(fd, "QUIT\r\n"));
    }
    for (const int fd : fds) {
      EXPECT_EQ(readLine(fd), "BYE\r\n");
      ::close(fd);
    }
  });
  EXPECT_EQ(mostAtOnce, static_cast<std::size_t>(kClients));
  EXPECT_TRUE(allSessionsGone(*service));
  // 200 sessions each started and ended, and 3 rounds × 200 = 600 echoed lines; the QUIT lines are
  // not counted among them.
  EXPECT_EQ(service->SessionsStarted, kClients);
  EXPECT_EQ(service->SessionsEnded, kClients);
  EXPECT_EQ(service->LinesEchoed, 3 * kClients);
}

// Clients that misbehave: each is done to one connection while well-behaved clients are
// served beside it; once it has gone, its session must end by itself.
struct Misbehaviour {
  const char* name;
  // Does it to the connected fd; answers whether the server reacted as it should.
  std::function<bool(int fd)> act;
  // Whether the connection is closed by the test afterwards (else act closed it).
  bool closeAfter;
};

TEST(KwSockServerTest, TheServerSurvivesClientsThatMisbehave) {
  const Misbehaviour cases[] = {
      {"connect and drop", [](int fd) { return ::close(fd) == 0; }, false},
      {"connect and reset", [](int fd) { return resetClose(fd), true; }, false},
      {"say half a line and drop",
       [](int fd) { return sendAll(fd, "no line feed") && ::close(fd) == 0; }, false},
      {"stay silent", [](int) { return true; }, true},
      {"flood without a line feed",
       [](int fd) {
         // More than any line may be: the server drops the connection.
         const std::string block(64 * 1024, 'x');
         // Sends up to 24 × 64 KiB = 1.5 MiB, stopping early once a send fails.
         for (int i = 0; i < 24 && sendAll(fd, block); ++i) {
         }
         // Passes only if the server closes the connection within 20 s.
         return closedByPeer(fd);
       },
       true},
      {"flood lines and never read",
       [](int fd) {
         ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
         const std::string lines = [] {
           std::string text;
           for (int i = 0; i < 1000; ++i) {
             text += "flooding line " + std::to_string(i) + "\r\n";
           }
           return text;
         }();
         // Until both sides' buffers are full.
         for (int idle = 0; idle < 20;) {
           // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. Any failure, including
           // would-block once the buffers are full, counts as idle.
           if (::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) < 0) {
             ++idle;
             std::this_thread::sleep_for(10ms);
           } else {
             // Any successful send resets the count, so the loop ends only after 20 failed sends
             // in a row, about 200 ms without progress.
             idle = 0;
           }
         }
         // Always true: what counts is that the others are served meanwhile and the session ends
         // afterwards.
         return true;
       },
       true},
  };
  auto service = startLineService();
  const int port = service->Port;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driveWhileServing([&] {
      const int fd = connectTo(port);
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(c.act(fd));
      // A well-behaved client must be served while the misbehaving connection may still be open,
      // in the closeAfter cases.
      expectServed(port, std::string("beside: ") + c.name);
      if (c.closeAfter) {
        ::close(fd);
      }
    });
    EXPECT_TRUE(allSessionsGone(*service)) << "a session outlived its client";
  }
  driveWhileServing([&] { expectServed(port, "after them all"); });
}

TEST(KwSockServerTest, CancelEndsEveryRunningSessionAndTheServerGoesOn) {
  constexpr int kIdle = 20;
  auto service = startLineService();
  const int port = service->Port;
  std::vector<int> fds;
  driveWhileServing([&] {
    for (int i = 0; i < kIdle; ++i) {
      fds.push_back(connectTo(port));
    }
  });
  // Waits until all 20 sessions have started, so Cancel meets every one of them running.
  ASSERT_TRUE(serveUntil([&] { return service->SessionsStarted == kIdle; }));
  // Cancel must end the running sessions but keep listening, as the last client below checks.
  service->Cancel();
  EXPECT_TRUE(allSessionsGone(*service));
  EXPECT_EQ(service->SessionsEnded, kIdle);
  driveWhileServing([&] {
    for (const int fd : fds) {
      EXPECT_TRUE(closedByPeer(fd));
      ::close(fd);
    }
    expectServed(port, "still listening");
  });
}

TEST(KwSockServerTest, ShuttingDownUnderLoadJoinsEveryThreadAndClosesEverySocket) {
  // The first server of a process sets up a few things for good; count after it.
  {
    auto warmUp = startLineService();
    driveWhileServing([&] { expectServed(warmUp->Port, "warm up"); });
    EXPECT_TRUE(allSessionsGone(*warmUp));
  }
  // Counted after the warm-up server is gone, so only what the loaded service leaves behind can
  // change these numbers.
  const std::size_t threadsBefore = threadCount();
  const std::size_t filesBefore = openFiles();

  constexpr int kClients = 200;
  auto service = startLineService();
  service->ShutdownGrace = 1000ms;
  const int port = service->Port;
  std::vector<int> fds;
  driveWhileServing([&] {
    const std::string flood(256 * 1024, 'y');
    for (int i = 0; i < kClients; ++i) {
      const int fd = connectTo(port);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      // The 200 clients cycle through four behaviours, 50 each.
      switch (i % 4) {
        case 0:  // silent
          break;
        case 1:  // in the middle of a conversation
          EXPECT_TRUE(sendAll(fd, "first\r\n"));
          EXPECT_EQ(readLine(fd), "first\r\n");
          EXPECT_TRUE(sendAll(fd, "second, not read\r\n"));
          break;
        case 2:  // flooding lines, reading nothing
          ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
          // Four sends of 1002 bytes each; on a non-blocking socket a full buffer just makes a
          // send fail, and the result is ignored.
          for (int k = 0; k < 4; ++k) {
            const std::string lines(1000, 'z');
            (void)!::send(fd, (lines + "\r\n").data(), lines.size() + 2, MSG_NOSIGNAL);
          }
          break;
        // 256 KiB with no line feed, sent non-blocking so a full buffer cuts it short instead of
        // stalling the driver.
        default:  // a line that never ends
          ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
          (void)!::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
          break;
      }
    }
  });
  ASSERT_TRUE(serveUntil([&] { return service->SessionsStarted == kClients; }));
  EXPECT_EQ(service->Clients->Count(), static_cast<std::size_t>(kClients));

  const auto started = std::chrono::steady_clock::now();
  // Destroying the service is the shutdown under test. It must end all 200 sessions and join their
  // threads within 10 s.
  service.reset();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 10s) << "shutting down took too long";

  // Every connection was closed by the server.
  for (const int fd : fds) {
    // Waits at most 5 s per connection, and a connection already closed returns at once.
    EXPECT_TRUE(closedByPeer(fd, 5000));
    ::close(fd);
  }
  // A joined thread's last steps in the system follow the join by a moment.
  serveUntil([&] { return threadCount() == threadsBefore; }, 5s);
  EXPECT_EQ(threadCount(), threadsBefore);
  // Compared after the test closed its own client descriptors. Any excess would therefore be a
  // socket the server left open.
  EXPECT_EQ(openFiles(), filesBefore);
}

}  // namespace
