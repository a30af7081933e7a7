// How fast a fax goes to the fax server over loopback, against the raw copy speed of the
// same bytes over a loopback socket. Goal: the dialogue reaches at least half of it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "corvide/faxclient/FaxMan.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

// A fine-resolution page of an ordinary letter packs to about 40 KiB.
constexpr std::size_t kPages = 100;
constexpr std::size_t kPageBytes = 40 * 1024;
constexpr std::size_t kFaxBytes = kPages * kPageBytes;

struct Fixture {
  testsupport::TempDir dir;
  std::string faxFile = dir.file("hundred-pages.apf");
  std::unique_ptr<testsupport::ChildProcess> server;
  int serverPort = 0;

  Fixture() {
    std::string bytes(kFaxBytes, '\0');
    std::mt19937 random(1);
    for (char& c : bytes) {
      c = static_cast<char>(random());
    }
    int fd = ::open(faxFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("cannot write the fax file");
    }
    ::close(fd);
    server = std::make_unique<testsupport::ChildProcess>(
        std::string(GATEWAY_BIN_DIR) + "/faxserverd",
        std::vector<std::string>{"--port", "0", "--outbox", outbox(), "--script", "accept",
                                 "--transcript", dir.file("transcript.log")},
        std::map<std::string, std::string>{}, dir.file("output"));
    const std::string marker = "listening on 127.0.0.1:";
    if (!testsupport::waitUntil([&] {
          const std::string out = testsupport::readText(dir.file("output"));
          const auto at = out.find(marker);
          if (at == std::string::npos || out.find('\n', at) == std::string::npos) {
            return false;
          }
          serverPort = std::stoi(out.substr(at + marker.size()));
          return true;
        })) {
      throw std::runtime_error("faxserverd did not start");
    }
  }
  std::string outbox() const { return dir.path() + "outbox/"; }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Sends one fax through the whole dialogue; false when the server did not take it.
class FaxSender {
 public:
  explicit FaxSender(const Fixture& f) : fixture_(f) {
    SetField(job_.FaxTitle, "Hundred pages");
    SetField(job_.FaxNumber, "0123");
    fm_.port = f.serverPort;
  }
  bool send() { return fm_.SendFax(job_, fixture_.faxFile, "127.0.0.1", "bench:pw", true) == 2; }
  void clearOutbox() {
    std::filesystem::remove_all(fixture_.outbox());
    std::filesystem::create_directories(fixture_.outbox());
  }

 private:
  const Fixture& fixture_;
  TFaxSendRec job_{};
  TFaxMan fm_;
};

// A peer that takes the same bytes over a fresh loopback connection, only counts them and
// answers one line; the client reads them from the same file in the same blocks.
class RawCopy {
 public:
  explicit RawCopy(const Fixture& f) : fixture_(f) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    peer_ = std::thread([this] { serve(); });
  }
  ~RawCopy() {
    stop_ = true;
    peer_.join();
    ::close(listener_);
  }

  bool send() {
    TTcpClient client;
    client.Connect("127.0.0.1", port_, std::chrono::seconds(5));
    const int fd = ::open(fixture_.faxFile.c_str(), O_RDONLY);
    client.WriteFile(fd, kFaxBytes, std::chrono::seconds(5));
    ::close(fd);
    return client.ReadLn(std::chrono::seconds(5)) == "OK";
  }

 private:
  void serve() {
    std::string block(64 * 1024, '\0');
    while (!stop_) {
      pollfd entry{listener_, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) {
        continue;
      }
      const int fd = ::accept(listener_, nullptr, nullptr);
      std::size_t total = 0;
      while (total < kFaxBytes) {
        const ssize_t n = ::recv(fd, block.data(), block.size(), 0);
        if (n <= 0) {
          break;
        }
        total += static_cast<std::size_t>(n);
      }
      ::send(fd, "OK\r\n", 4, MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  const Fixture& fixture_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread peer_;
};

void BM_SendFaxToFaxServer(benchmark::State& state) {
  FaxSender fax(fixture());
  for (auto _ : state) {
    if (!fax.send()) {
      state.SkipWithError("the fax server did not take the fax");
      break;
    }
    state.PauseTiming();
    fax.clearOutbox();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFaxBytes));
}

void BM_RawLoopbackCopy(benchmark::State& state) {
  RawCopy raw(fixture());
  for (auto _ : state) {
    if (!raw.send()) {
      state.SkipWithError("the peer did not answer");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFaxBytes));
}

// Both, one after the other in every iteration, so a change in the machine's load hits
// both alike; the ratio is the figure to read.
void BM_FaxAgainstRawCopy(benchmark::State& state) {
  FaxSender fax(fixture());
  RawCopy raw(fixture());
  using Clock = std::chrono::steady_clock;
  Clock::duration faxTime{}, rawTime{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool faxOk = fax.send();
    const auto t1 = Clock::now();
    const bool rawOk = raw.send();
    const auto t2 = Clock::now();
    if (!faxOk || !rawOk) {
      state.SkipWithError("a transfer failed");
      break;
    }
    faxTime += t1 - t0;
    rawTime += t2 - t1;
    state.PauseTiming();
    fax.clearOutbox();
    state.ResumeTiming();
  }
  const double bytes = static_cast<double>(state.iterations()) * kFaxBytes;
  const double faxRate = bytes / std::chrono::duration<double>(faxTime).count();
  const double rawRate = bytes / std::chrono::duration<double>(rawTime).count();
  state.counters["fax_MBps"] = faxRate / 1e6;
  state.counters["raw_MBps"] = rawRate / 1e6;
  state.counters["ratio"] = faxRate / rawRate;
}

BENCHMARK(BM_SendFaxToFaxServer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawLoopbackCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FaxAgainstRawCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);

// Keeps the paired benchmark's figures for the summary line.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      for (const char* name : {"fax_MBps", "raw_MBps", "ratio"}) {
        const auto counter = run.counters.find(name);
        if (counter != run.counters.end()) {
          figures[name] = counter->second.value;
        }
      }
    }
  }
  std::map<std::string, double> figures;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.figures.count("ratio") != 0) {
    const double ratio = reporter.figures["ratio"];
    std::cout << "100-page fax (" << kFaxBytes / 1024
              << " KiB) through the dialogue: " << reporter.figures["fax_MBps"]
              << " MB/s; raw loopback copy: " << reporter.figures["raw_MBps"] << " MB/s; ratio "
              << ratio
              << (ratio >= 0.5 ? " (goal: at least 0.5, met)" : " (goal: at least 0.5, MISSED)")
              << std::endl;
  }
  benchmark::Shutdown();
  return 0;
}
