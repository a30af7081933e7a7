// How fast a fax goes to the fax server over loopback, against the raw copy speed of the
// same bytes over a loopback socket. Goal: the dialogue reaches at least half of it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "corvide/faxclient/FaxMan.h"
#include "faxpages/format/apf_writer.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

constexpr int kPages = 100;

// A letter of kPages fine-resolution A4 pages: lines of "words" (short black runs) between
// margins, coded as the fax printer driver codes them. Returns the file's size.
std::uint64_t writeHundredPageFax(const std::string& path) {
  constexpr int kRows = 2286;  // 297 mm at 7.7 rows per mm
  std::mt19937 random(1);
  apf::ApfFileWriter writer;
  if (!writer.create(path)) {
    throw std::runtime_error("cannot create " + path);
  }
  for (int page = 0; page < kPages; ++page) {
    apf::PageBuilder builder(true, false);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(builder.rowBytes()));
    std::vector<std::uint8_t> textRow(row.size());
    for (int y = 0; y < kRows; ++y) {
      std::fill(row.begin(), row.end(), 0);
      // A text line is 24 rows high with 16 white rows between lines; each of its rows
      // shares the line's word layout with a little noise, as glyph strokes do.
      const int inLine = y % 40;
      if (y > 200 && y < kRows - 200 && inLine < 24) {
        if (inLine == 0) {
          std::fill(textRow.begin(), textRow.end(), 0);
          for (int x = 150; x < builder.width() - 150;) {
            const int word = 20 + static_cast<int>(random() % 90);
            for (int i = x; i < std::min(x + word, builder.width() - 150); ++i) {
              if (random() % 3 != 0) {
                textRow[static_cast<std::size_t>(i / 8)] |=
                    static_cast<std::uint8_t>(0x80 >> (i % 8));
              }
            }
            x += word + 12 + static_cast<int>(random() % 10);
          }
        }
        for (std::size_t i = 0; i < row.size(); ++i) {
          row[i] = textRow[i] ^ static_cast<std::uint8_t>(random() % 16 == 0 ? random() : 0);
        }
      }
      if (!builder.addRow(row.data())) {
        throw std::runtime_error("cannot code a row");
      }
    }
    std::string_view bytes;
    if (!builder.finish(bytes) || !writer.addPage(bytes)) {
      throw std::runtime_error("cannot write page " + std::to_string(page + 1));
    }
  }
  if (!writer.finish(0, "BENCH")) {
    throw std::runtime_error("cannot finish " + path);
  }
  return std::filesystem::file_size(path);
}

// A faxserverd process on a free loopback port, playing one script for every connection.
struct Server {
  std::unique_ptr<testsupport::ChildProcess> process;
  int port = 0;

  Server(const testsupport::TempDir& dir, const std::string& script, const std::string& outbox) {
    const std::string output = dir.file(script + ".output");
    process = std::make_unique<testsupport::ChildProcess>(
        std::string(GATEWAY_BIN_DIR) + "/faxserverd",
        std::vector<std::string>{"--port", "0", "--outbox", outbox, "--script", script,
                                 "--transcript", dir.file(script + ".transcript")},
        std::map<std::string, std::string>{}, output);
    const std::string marker = "listening on 127.0.0.1:";
    if (!testsupport::waitUntil([&] {
          const std::string out = testsupport::readText(output);
          const auto at = out.find(marker);
          if (at == std::string::npos || out.find('\n', at) == std::string::npos) {
            return false;
          }
          port = std::stoi(out.substr(at + marker.size()));
          return true;
        })) {
      throw std::runtime_error("faxserverd did not start");
    }
  }
};

struct Fixture {
  testsupport::TempDir dir;
  std::string faxFile = dir.file("hundred-pages.apf");
  std::uint64_t faxBytes = writeHundredPageFax(faxFile);
  // The server stores every fax in its outbox, as a fax server does; the sink takes the
  // same dialogue and bytes and keeps nothing, which shows what the client alone costs.
  Server storing{dir, "accept", outbox()};
  Server sink{dir, "sink", dir.path() + "sink-outbox/"};

  std::string outbox() const { return dir.path() + "outbox/"; }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Sends one fax through the whole dialogue; false when the server did not take it.
class FaxSender {
 public:
  FaxSender(const Fixture& f, const Server& server) : fixture_(f) {
    SetField(job_.FaxTitle, "Hundred pages");
    SetField(job_.FaxNumber, "0123");
    fm_.port = server.port;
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
    client.WriteFile(fd, fixture_.faxBytes, std::chrono::seconds(5));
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
      std::uint64_t total = 0;
      while (total < fixture_.faxBytes) {
        const ssize_t n = ::recv(fd, block.data(), block.size(), 0);
        if (n <= 0) {
          break;
        }
        total += static_cast<std::uint64_t>(n);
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

Server& serverFor(const benchmark::State& state) {
  return state.range(0) == 0 ? fixture().storing : fixture().sink;
}

const char* serverLabel(const benchmark::State& state) {
  return state.range(0) == 0 ? "storing" : "sink";
}

void BM_SendFaxToFaxServer(benchmark::State& state) {
  FaxSender fax(fixture(), serverFor(state));
  state.SetLabel(serverLabel(state));
  for (auto _ : state) {
    if (!fax.send()) {
      state.SkipWithError("the fax server did not take the fax");
      break;
    }
    state.PauseTiming();
    fax.clearOutbox();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().faxBytes));
}

void BM_RawLoopbackCopy(benchmark::State& state) {
  RawCopy raw(fixture());
  for (auto _ : state) {
    if (!raw.send()) {
      state.SkipWithError("the peer did not answer");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().faxBytes));
}

// Both, one after the other in every iteration, so a change in the machine's load hits
// both alike. The figure to read is the median of the per-iteration ratios; the best time
// of each is shown beside it, but one lucky raw copy on a busy machine skews that one.
void BM_FaxAgainstRawCopy(benchmark::State& state) {
  FaxSender fax(fixture(), serverFor(state));
  state.SetLabel(serverLabel(state));
  RawCopy raw(fixture());
  using Clock = std::chrono::steady_clock;
  using Seconds = std::chrono::duration<double>;
  std::vector<double> faxTimes, rawTimes, ratios;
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
    faxTimes.push_back(Seconds(t1 - t0).count());
    rawTimes.push_back(Seconds(t2 - t1).count());
    ratios.push_back(rawTimes.back() / faxTimes.back());
    state.PauseTiming();
    fax.clearOutbox();
    state.ResumeTiming();
  }
  if (ratios.empty()) {
    return;
  }
  const auto bytes = static_cast<double>(fixture().faxBytes);
  const double faxRate = bytes / *std::min_element(faxTimes.begin(), faxTimes.end());
  const double rawRate = bytes / *std::min_element(rawTimes.begin(), rawTimes.end());
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  state.counters["best_fax_MBps"] = faxRate / 1e6;
  state.counters["best_raw_MBps"] = rawRate / 1e6;
  state.counters["best_ratio"] = faxRate / rawRate;
  state.counters["ratio"] = ratios[ratios.size() / 2];
}

// Argument 0: to the storing server; 1: to the sink.
BENCHMARK(BM_SendFaxToFaxServer)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_RawLoopbackCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FaxAgainstRawCopy)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(4.0);

// Keeps the paired benchmark's figures, per server, for the summary lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      for (const char* name : {"best_fax_MBps", "best_raw_MBps", "best_ratio", "ratio"}) {
        const auto counter = run.counters.find(name);
        if (counter != run.counters.end()) {
          figures[run.report_label][name] = counter->second.value;
        }
      }
    }
  }
  std::map<std::string, std::map<std::string, double>> figures;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (auto& [label, figures] : reporter.figures) {
    const double ratio = figures["ratio"];
    std::cout << kPages << "-page fax (" << fixture().faxBytes / 1024 << " KiB) to the " << label
              << " server against the raw loopback copy: ratio " << ratio
              << (ratio >= 0.5 ? " (goal: at least 0.5, met)" : " (goal: at least 0.5, MISSED)")
              << "; best times " << figures["best_fax_MBps"] << " against "
              << figures["best_raw_MBps"] << " MB/s, ratio " << figures["best_ratio"] << std::endl;
  }
  benchmark::Shutdown();
  return 0;
}
