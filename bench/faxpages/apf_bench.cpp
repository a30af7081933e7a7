// The fax coder and the join, in process: coding a fine A4 page of typed text, and
// joining two 100-page files against copying the same bytes with read and write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "faxpages/combine/combinefiles.h"
#include "faxpages/format/apf_writer.h"

namespace {

constexpr int kWidth = 1728;
constexpr int kFineA4Rows = 2287;
constexpr int kPages = 100;

// Lines of word-like glyph blocks, roughly as dense as a typed letter.
std::vector<std::uint8_t> typedPage(unsigned seed) {
  std::mt19937 random(seed);
  const int stride = kWidth / 8;
  std::vector<std::uint8_t> bits(static_cast<std::size_t>(stride) * kFineA4Rows);
  const auto fill = [&](int x0, int y0, int x1, int y1) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        bits[static_cast<std::size_t>(y) * stride + x / 8] |=
            static_cast<std::uint8_t>(0x80 >> (x % 8));
  };
  for (int top = 150; top + 30 < kFineA4Rows - 150; top += 26) {
    for (int x = 160; x < kWidth - 220;) {
      const int word = 24 + static_cast<int>(random() % 100);
      for (int glyph = x; glyph < x + word; glyph += 12) {
        const int column = glyph + static_cast<int>(random() % 8);
        fill(column, top + static_cast<int>(random() % 8), column + 2, top + 18);
        fill(glyph, top + 16, glyph + 8, top + 18);
      }
      x += word + 12;
    }
  }
  return bits;
}

std::string encodePage(const std::vector<std::uint8_t>& bits) {
  apf::PageBuilder page(true, false);
  for (int y = 0; y < kFineA4Rows; ++y) {
    (void)page.addRow(bits.data() + static_cast<std::size_t>(y) * (kWidth / 8));
  }
  std::string_view bytes;
  (void)page.finish(bytes);
  return std::string(bytes);
}

void BM_EncodeFineA4Page(benchmark::State& state) {
  const std::vector<std::uint8_t> bits = typedPage(1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(encodePage(bits));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bits.size()));
  state.SetLabel("pages; bytes = bitmap bytes");
}
BENCHMARK(BM_EncodeFineA4Page)->Unit(benchmark::kMillisecond);

// Two 100-page files in a temporary folder, made once.
struct JoinFiles {
  JoinFiles() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/apf-bench-XXXXXX";
    dir = ::mkdtemp(pattern.data());
    const std::string page = encodePage(typedPage(2));
    for (const char* name : {"/a.apf", "/b.apf"}) {
      apf::ApfFileWriter writer;
      (void)writer.create(dir + name);
      for (int i = 0; i < kPages; ++i) {
        (void)writer.addPage(page);
      }
      (void)writer.finish(0, "bench");
    }
    bytes = std::filesystem::file_size(dir + "/a.apf") + std::filesystem::file_size(dir + "/b.apf");
  }
  ~JoinFiles() { std::filesystem::remove_all(dir); }
  std::string dir;
  std::uintmax_t bytes = 0;
};

JoinFiles& joinFiles() {
  static JoinFiles files;
  return files;
}

// Joins into a new file, as cat below writes one.
void BM_Combine100Pages(benchmark::State& state) {
  JoinFiles& files = joinFiles();
  const std::string out = files.dir + "/out.apf";
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(out.c_str());
    state.ResumeTiming();
    if (!CombineApf(files.dir + "/a.apf", files.dir + "/b.apf", out, 1)) {
      state.SkipWithError("the join failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(files.bytes));
}
BENCHMARK(BM_Combine100Pages)->Unit(benchmark::kMillisecond);

// Joins over an existing file, as a cover page replaces the fax: the result is flushed
// to disk before it takes the old file's place, so this one waits for the disk.
void BM_Combine100PagesReplacing(benchmark::State& state) {
  JoinFiles& files = joinFiles();
  const std::string out = files.dir + "/out.apf";
  for (auto _ : state) {
    if (!CombineApf(files.dir + "/a.apf", files.dir + "/b.apf", out, 1)) {
      state.SkipWithError("the join failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(files.bytes));
}
BENCHMARK(BM_Combine100PagesReplacing)->Unit(benchmark::kMillisecond);

// What cat does: read both files and write them one after the other into a new file.
void BM_CopySameBytes(benchmark::State& state) {
  JoinFiles& files = joinFiles();
  const std::string copy = files.dir + "/copy.apf";
  std::vector<char> buffer(128 * 1024);
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(copy.c_str());
    state.ResumeTiming();
    const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (const char* name : {"/a.apf", "/b.apf"}) {
      const int in = ::open((files.dir + name).c_str(), O_RDONLY);
      ssize_t got = 0;
      while ((got = ::read(in, buffer.data(), buffer.size())) > 0) {
        benchmark::DoNotOptimize(::write(out, buffer.data(), static_cast<std::size_t>(got)));
      }
      ::close(in);
    }
    ::close(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(files.bytes));
}
BENCHMARK(BM_CopySameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
