// A fax through the loopback line: the CPU one fine A4 page costs (T.30 terminals on both
// ends, the modems, the TIFF files), sent and received, and how many pages per second the
// whole server sends with one and with two lines.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvide/faxclient/FaxMan.h"
#include "faxpages/format/apf_writer.h"
#include "faxpages/tiff/tiff_f.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tools/stand-ins/faxserverd/loopback_line.h"

namespace {

constexpr int kPages = 3;

// A letter of fine A4 pages typed in a 12-point face: lines of words between margins,
// each word a run of glyphs from a set of 40 stroke patterns 14 pixels wide and 24 rows
// high (vertical stems, bars and bowls as letters have), 4 pixels apart.
void writeLetter(const std::string& path, int pages, int textLines) {
  constexpr int kRows = 2286;  // 297 mm at 7.7 rows per mm
  constexpr int kGlyphWidth = 14;
  constexpr int kGlyphRows = 24;
  constexpr int kLinePitch = 38;
  std::mt19937 random(1);
  std::vector<std::vector<std::uint16_t>> glyphs(40);
  for (auto& glyph : glyphs) {
    glyph.assign(kGlyphRows, 0);
    const int stems = 1 + static_cast<int>(random() % 2);
    for (int s = 0; s < stems; ++s) {
      const int x = static_cast<int>(random() % (kGlyphWidth - 3));
      const int top = random() % 3 == 0 ? 0 : 8;
      for (int y = top; y < kGlyphRows - (random() % 4 == 0 ? 6 : 0); ++y) {
        glyph[y] |= static_cast<std::uint16_t>(0x3 << x);
      }
    }
    for (int b = 0; b < 2; ++b) {
      const int y = 8 + static_cast<int>(random() % 15);
      for (int dy = 0; dy < 2; ++dy) {
        glyph[std::min(y + dy, kGlyphRows - 1)] |= static_cast<std::uint16_t>(0x3FF << 2);
      }
    }
  }
  apf::ApfFileWriter writer;
  if (!writer.create(path)) {
    throw std::runtime_error("cannot create " + path);
  }
  for (int page = 0; page < pages; ++page) {
    apf::PageBuilder builder(true, false);
    const int width = builder.width();
    std::vector<std::uint8_t> row(static_cast<std::size_t>(builder.rowBytes()));
    std::vector<int> line;  // the glyph at each position of the text line, -1 for a space
    for (int y = 0; y < kRows; ++y) {
      std::fill(row.begin(), row.end(), 0);
      const int inLine = (y - 180) % kLinePitch;
      if (y >= 180 && y < 180 + textLines * kLinePitch && inLine < kGlyphRows) {
        if (inLine == 0) {
          line.clear();
          while (line.size() < static_cast<std::size_t>((width - 300) / (kGlyphWidth + 4))) {
            const int letters = 2 + static_cast<int>(random() % 8);
            for (int i = 0; i < letters; ++i) {
              line.push_back(static_cast<int>(random() % glyphs.size()));
            }
            line.push_back(-1);
          }
        }
        for (std::size_t g = 0; g < line.size(); ++g) {
          if (line[g] < 0) {
            continue;
          }
          const std::uint16_t bits = glyphs[static_cast<std::size_t>(line[g])][inLine];
          const int x0 = 150 + static_cast<int>(g) * (kGlyphWidth + 4);
          for (int x = 0; x < kGlyphWidth && x0 + x < width - 150; ++x) {
            if (bits & (1 << x)) {
              row[static_cast<std::size_t>((x0 + x) / 8)] |=
                  static_cast<std::uint8_t>(0x80 >> ((x0 + x) % 8));
            }
          }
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
}

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The number after "key": in a one-line JSON record.
double field(const std::string& record, const std::string& key) {
  const std::size_t at = record.find("\"" + key + "\":");
  if (at == std::string::npos) {
    throw std::runtime_error("no " + key + " in " + record);
  }
  return std::stod(record.substr(at + key.size() + 3));
}

// One call on the line per iteration, in this thread: the calling and the answering
// terminal with the audio between them, the fax file to TIFF on the way in and the
// received TIFF on the way out.
void BM_LoopbackLineFinePages(benchmark::State& state) {
  const int textLines = static_cast<int>(state.range(0));
  testsupport::TempDir dir;
  const std::string apf = dir.file("letter.apf");
  writeLetter(apf, kPages, textLines);
  LoopbackOptions options;
  options.inbox = dir.path() + "inbox/";
  const std::unique_ptr<FaxLine> line = makeLoopbackLine(options);
  double cpu = 0;
  double lineSeconds = 0;
  int pages = 0;
  for (auto _ : state) {
    CallProgress progress;
    const double before = threadCpuSeconds();
    line->transmit(LineJob{apf, "0301234", dir.path()}, progress);
    cpu += threadCpuSeconds() - before;
    std::string status;
    while (progress.next(std::chrono::milliseconds(0), status) == CallProgress::Next::Line) {
    }
    const CallOutcome& outcome = progress.outcome();
    if (!outcome.sent) {
      state.SkipWithError(outcome.text.c_str());
      return;
    }
    lineSeconds += field(outcome.recordJson, "lineSeconds");
    pages += kPages;
    state.PauseTiming();
    std::filesystem::remove_all(options.inbox);
    std::filesystem::create_directories(options.inbox);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(pages);
  state.counters["cpu_ms_per_page"] = cpu * 1000 / pages;
  state.counters["line_s_per_page"] = lineSeconds / pages;
  state.counters["x_real_time"] = lineSeconds / cpu;
}
// A letter of 28 lines a page, and pages full of text (56 lines, the most between margins).
BENCHMARK(BM_LoopbackLineFinePages)
    ->Arg(28)
    ->Arg(56)
    ->ArgName("text_lines")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// One call-in per iteration: a software fax machine sends the letter to the line, which
// files it in the receive folder. The CPU per page is what the line's records say
// (cpuSeconds), the call alone.
void BM_LoopbackLineReceivesFinePages(benchmark::State& state) {
  const int textLines = static_cast<int>(state.range(0));
  testsupport::TempDir dir;
  const std::string apf = dir.file("letter.apf");
  writeLetter(apf, kPages, textLines);
  int pagesInFile = 0;
  if (!apfToTiffF(apf, dir.file("letter.tif"), pagesInFile)) {
    state.SkipWithError("cannot convert");
    return;
  }
  LoopbackOptions options;
  options.receive = dir.path() + "received/";
  const std::unique_ptr<LoopbackLine> line = makeLoopbackLine(options);
  double cpu = 0;
  double lineSeconds = 0;
  int pages = 0;
  for (auto _ : state) {
    const CallInOutcome outcome = line->answer({dir.file("letter.tif"), "0301234", "100", "BENCH"});
    if (outcome.filed.empty() || outcome.pages != kPages) {
      state.SkipWithError(("not received: " + outcome.completionText).c_str());
      return;
    }
    state.PauseTiming();
    const std::string record =
        testsupport::readText(outcome.filed.substr(0, outcome.filed.size() - 4) + ".json");
    cpu += field(record, "cpuSeconds");
    lineSeconds += field(record, "lineSeconds");
    pages += outcome.pages;
    std::filesystem::remove_all(options.receive);
    std::filesystem::create_directories(options.receive);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(pages);
  state.counters["cpu_ms_per_page"] = cpu * 1000 / pages;
  state.counters["line_s_per_page"] = lineSeconds / pages;
}
BENCHMARK(BM_LoopbackLineReceivesFinePages)
    ->Arg(28)
    ->Arg(56)
    ->ArgName("text_lines")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The line's share that is not the call: the fax file to TIFF Class F, per page.
void BM_FaxFileToTiff(benchmark::State& state) {
  const int textLines = 56;
  testsupport::TempDir dir;
  const std::string apf = dir.file("letter.apf");
  writeLetter(apf, kPages, textLines);
  int pages = 0;
  for (auto _ : state) {
    int written = 0;
    if (!apfToTiffF(apf, dir.file("letter.tif"), written)) {
      state.SkipWithError("cannot convert");
      return;
    }
    pages += written;
  }
  state.SetItemsProcessed(pages);
}
BENCHMARK(BM_FaxFileToTiff)->Unit(benchmark::kMillisecond);

// The whole server: faxserverd --line loopback --lines N, and 2 clients sending 3 faxes
// each at once, every fax a dialogue of its own as Corvide sends it. Pages per second
// are of wall time.
void BM_ServerPagesPerSecond(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  const int textLines = 28;
  constexpr int kClients = 2;
  constexpr int kFaxesEach = 3;
  testsupport::TempDir dir;
  const std::string apf = dir.file("letter.apf");
  writeLetter(apf, kPages, textLines);
  const std::string output = dir.file("output");
  testsupport::ChildProcess server(
      std::string(GATEWAY_BIN_DIR) + "/faxserverd",
      {"--port", "0", "--outbox", dir.path() + "outbox", "--transcript", dir.file("transcript"),
       "--line", "loopback", "--inbox", dir.path() + "inbox", "--lines", std::to_string(lines)},
      {}, output);
  int port = 0;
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
    state.SkipWithError("faxserverd did not start");
    return;
  }
  int pages = 0;
  for (auto _ : state) {
    std::vector<int> sent(kClients, 0);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < kFaxesEach; ++i) {
          TFaxSendRec job{};
          SetField(job.FaxNumber, "0301234");
          TFaxMan fm;
          fm.port = port;
          sent[c] += fm.SendFax(job, apf, "127.0.0.1", "bench:pw", true) == 2 ? 1 : 0;
        }
      });
    }
    for (std::thread& client : clients) {
      client.join();
    }
    for (const int n : sent) {
      if (n != kFaxesEach) {
        state.SkipWithError("a fax was not sent");
        return;
      }
      pages += n * kPages;
    }
  }
  state.SetItemsProcessed(pages);
  state.counters["pages_per_s"] =
      benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ServerPagesPerSecond)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("lines")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
