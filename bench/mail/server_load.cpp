// Load on the socket server's line service against a socat echo service on the same
// machine: connections per second (connect, one line back and forth, close) and the
// round-trip latency of lines over many concurrent connections.
// Usage: mail_server_load [CONNECTIONS [CONCURRENT [ROUNDS]]]   (needs socat in PATH)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/mail_server/line_service.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Threads of the connection-rate phase; main prints this as the 'at a time' figure.
constexpr int kRateWorkers = 8;

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // A 20-second receive limit makes a lost reply end recv with an error instead of hanging the
  // worker.
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the line feed; false when the line did not come.
bool readLine(int fd, std::string& line) {
  line.clear();
  char chunk[256];
  // Appends whole chunks until the last byte is a line feed: "ping\r\n" may come as "pi" then
  // "ng\r\n"; bytes after the feed in the same chunk stay in line.
  while (line.empty() || line.back() != '\n') {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    // Zero is the peer closing, a negative value includes the receive timeout.
    if (got <= 0) {
      return false;
    }
    line.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

// Filled by both phases of one load; failures add up across them.
struct Result {
  double connectionsPerSecond = 0;
  double medianMs = 0;
  double p99Ms = 0;
  double linesPerSecond = 0;
  int failures = 0;
};

// connections connections, kRateWorkers at a time: connect, one line back and forth, close.
void measureRate(int port, int connections, Result& result) {
  // Shared ticket counter: with 3000 connections the claims 0 to 2999 pass across all workers and
  // each later claim stops its worker, so exactly that many attempts are made.
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < kRateWorkers; ++w) {
    workers.emplace_back([&] {
      std::string line;
      while (next++ < connections) {
        const int fd = connectTo(port);
        if (fd < 0) {
          ++failures;
          continue;
        }
        // The reply must be exactly the line sent; a short send, no line or a different one is one
        // failure.
        if (::send(fd, "ping\r\n", 6, MSG_NOSIGNAL) != 6 || !readLine(fd, line) ||
            line != "ping\r\n") {
          ++failures;
        }
        ::close(fd);
      }
    });
  }
  for (auto& worker : workers) {
    worker.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Failed attempts are in the count and the time too.
  result.connectionsPerSecond = connections / seconds;
  result.failures += failures;
}

// concurrent connections at once, each sending rounds lines one after the other, driven
// by one poll loop; every round trip is timed.
void measureLatency(int port, int concurrent, int rounds, Result& result) {
  // Connections that fail are counted and left out, so fds can be fewer than concurrent.
  std::vector<int> fds;
  for (int i = 0; i < concurrent; ++i) {
    const int fd = connectTo(port);
    if (fd < 0) {
      ++result.failures;
      continue;
    }
    fds.push_back(fd);
  }
  const std::string message = "a line of the latency test, about sixty bytes long....\r\n";
  std::vector<Clock::time_point> sentAt(fds.size());
  std::vector<int> left(fds.size(), rounds);
  std::vector<std::string> got(fds.size());
  std::vector<double> samples;
  samples.reserve(fds.size() * static_cast<std::size_t>(rounds));
  const auto start = Clock::now();
  // Every connection gets its first line before polling, so all are in flight together.
  for (std::size_t i = 0; i < fds.size(); ++i) {
    sentAt[i] = Clock::now();
    (void)!::send(fds[i], message.data(), message.size(), MSG_NOSIGNAL);
  }
  std::size_t active = fds.size();
  std::vector<pollfd> entries(fds.size());
  while (active > 0) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Entries are rebuilt each pass; fd -1 makes poll skip connections that have finished.
      entries[i] = {left[i] > 0 ? fds[i] : -1, POLLIN, 0};
    }
    // No event in 20 s, or a poll error, counts every connection still active as failed and ends
    // the phase.
    if (::poll(entries.data(), entries.size(), 20000) <= 0) {
      result.failures += static_cast<int>(active);
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((entries[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      char chunk[512];
      // Readiness came from poll, and MSG_DONTWAIT keeps this recv from blocking the loop; nothing
      // read means the connection is dropped from the count.
      const ssize_t n = ::recv(fds[i], chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) {
        ++result.failures;
        left[i] = 0;
        --active;
        continue;
      }
      got[i].append(chunk, static_cast<std::size_t>(n));
      // An echo can come in pieces; the sample waits until as many bytes as the message have
      // arrived.
      if (got[i].size() < message.size()) {
        continue;
      }
      // The time is sampled even when the echo differs; the difference is counted as a failure as
      // well.
      samples.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - sentAt[i]).count());
      if (got[i] != message) {
        ++result.failures;
      }
      got[i].clear();
      if (--left[i] == 0) {
        --active;
        continue;
      }
      // The next line goes out only after the echo, so each connection has one line outstanding.
      sentAt[i] = Clock::now();
      (void)!::send(fds[i], message.data(), message.size(), MSG_NOSIGNAL);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const int fd : fds) {
    ::close(fd);
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    result.medianMs = samples[samples.size() / 2];
    // Index size*99/100, kept in range: 10000 samples give median index 5000 and p99 index 9900;
    // 50 samples give 25 and 49.
    result.p99Ms = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    // Lines per second over the whole phase, first send to last echo.
    result.linesPerSecond = samples.size() / seconds;
  }
}

// Runs the load on a thread of its own while this thread handles its events (where the
// line service listens).
Result runLoad(int port, int connections, int concurrent, int rounds) {
  Result result;
  std::atomic<bool> done{false};
  // Both phases run here in turn and write result; this thread reads it only after join.
  std::thread load([&] {
    measureRate(port, connections, result);
    measureLatency(port, concurrent, rounds, result);
    done = true;
  });
  while (!done) {
    // The main thread keeps serving events, waking at least every 50 ms to see done.
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  load.join();
  return result;
}

// Binding port 0 lets the system pick a free port, which is read back and released for socat.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

void print(const char* name, const Result& r) {
  std::printf("%-14s %12.0f %12.3f %12.3f %12.0f %9d\n", name, r.connectionsPerSecond, r.medianMs,
              r.p99Ms, r.linesPerSecond, r.failures);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const int connections = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int concurrent = argc > 2 ? std::atoi(argv[2]) : 200;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 50;
  std::printf("%d connections (%d at a time); latency: %d concurrent connections x %d lines\n",
              connections, kRateWorkers, concurrent, rounds);

  Result ours;
  {
    // The block ends the service's lifetime before socat is measured.
    TLineService service;
    // Port 0 goes in; the value read back after SetActive is the port the load connects to.
    service.Port = 0;
    service.SetActive(true);
    ours = runLoad(service.Port, connections, concurrent, rounds);
  }

  // socat forks a process per connection and echoes what comes.
  const int port = freePort();
  const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,fork,backlog=50";
  char* const args[] = {const_cast<char*>("socat"), const_cast<char*>(listen.c_str()),
                        const_cast<char*>("PIPE"), nullptr};
  pid_t socat = 0;
  if (::posix_spawnp(&socat, "socat", nullptr, nullptr, args, environ) != 0) {
    std::fprintf(stderr, "socat could not be started (apt-get install socat)\n");
    return 2;
  }
  bool up = false;
  // Up to 250 tries 20 ms apart, about five seconds, for socat to accept; the probe connection is
  // closed at once.
  for (int i = 0; i < 250 && !up; ++i) {
    const int fd = connectTo(port);
    up = fd >= 0;
    if (up) {
      ::close(fd);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  if (!up) {
    ::kill(socat, SIGTERM);
    ::waitpid(socat, nullptr, 0);
    std::fprintf(stderr, "socat did not listen\n");
    return 2;
  }
  // The same runLoad is used; with nothing of Qt's to serve, the main thread only waits.
  const Result theirs = runLoad(port, connections, concurrent, rounds);
  ::kill(socat, SIGTERM);
  ::waitpid(socat, nullptr, 0);

  std::printf("%-14s %12s %12s %12s %12s %9s\n", "", "conn/s", "median ms", "p99 ms", "lines/s",
              "failures");
  print("line service", ours);
  print("socat echo", theirs);
  std::printf("ratio conn/s (ours/socat, higher is better): %.2f\n",
              ours.connectionsPerSecond / theirs.connectionsPerSecond);
  std::printf("ratio median latency (ours/socat, lower is better): %.2f\n",
              ours.medianMs / theirs.medianMs);
  std::printf("ratio p99 latency (ours/socat, lower is better): %.2f\n", ours.p99Ms / theirs.p99Ms);
  // Exit status 1 if either side had any failure.
  return ours.failures + theirs.failures == 0 ? 0 : 1;
}
