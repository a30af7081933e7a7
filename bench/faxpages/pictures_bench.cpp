// Fax pages to pictures against netpbm, on the same coded data of a 100-page fine A4
// document of typed text and halftone pictures:
//   decoding: our decoder in process and apftool topbm against g3topbm (goal: 5x faster)
//   pictures: ApfToGifPages at 40 % in process and apftool togif against
//             g3topbm | pamscale 0.4 | pamtogif for every page (goal: 5x faster)
//   memory:   peak memory of apftool togif for 10 and for 100 pages (goal: flat)
// Times are CPU time (user and system, children included), the least of a few runs.
// Usage: pictures_bench BIN_DIR
//        pictures_bench --make-only DIR   (only writes the document as DIR/doc.apf, its
//                                            first ten pages as DIR/ten.apf and each page's
//                                            coded rows as DIR/pageN.g3, for the
//                                            whole-program comparisons and profiling)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "faxpages/decoder/KwFaxUnpacker.h"
#include "faxpages/format/apf_reader.h"
#include "faxpages/format/apf_writer.h"
#include "faxpages/pictures/ApfImgInterface.h"

extern char** environ;

namespace {

constexpr int kWidth = 1728;
constexpr int kStride = kWidth / 8;
constexpr int kRows = 2287;  // fine A4
constexpr int kPages = 100;

using Bits = std::vector<std::uint8_t>;

void setPixel(Bits& bits, int x, int y) {
  bits[static_cast<std::size_t>(y) * kStride + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
}

// Lines of word-like glyph blocks, and a halftone picture (an ordered dither of shaded
// discs) in a frame, different on every page.
Bits makePage(unsigned seed) {
  std::mt19937 random(seed);
  Bits bits(static_cast<std::size_t>(kStride) * kRows);
  const auto fill = [&](int x0, int y0, int x1, int y1) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        setPixel(bits, x, y);
  };
  const int pictureTop = 300 + static_cast<int>(random() % 900);
  const int pictureBottom = pictureTop + 560;
  for (int top = 150; top + 30 < kRows - 150; top += 26) {
    if (top + 30 > pictureTop && top < pictureBottom) {
      continue;
    }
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
  static const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  const double cx = 500 + random() % 700;
  const double cy = pictureTop + 280;
  fill(200, pictureTop, 1528, pictureTop + 3);
  fill(200, pictureBottom - 3, 1528, pictureBottom);
  for (int y = pictureTop + 10; y < pictureBottom - 10; ++y) {
    for (int x = 210; x < 1518; ++x) {
      const double r = std::hypot(x - cx, (y - cy) * 1.3);
      const double shade = 0.5 + 0.5 * std::cos(r / 40.0) * std::exp(-r / 900.0);
      if (shade * 16 < bayer[y % 4][x % 4] + 0.5) {
        setPixel(bits, x, y);
      }
    }
  }
  return bits;
}

// CPU seconds of this process and of the children it has waited for: the machine is
// shared, so wall time says more about the neighbours than about the work.
double cpuSeconds() {
  rusage self{};
  rusage children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  const auto add = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return add(self.ru_utime) + add(self.ru_stime) + add(children.ru_utime) + add(children.ru_stime);
}

// The least CPU time of runs runs of the work.
double seconds(const std::function<void()>& work, int runs) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const double start = cpuSeconds();
    work();
    best = std::min(best, cpuSeconds() - start);
  }
  return best;
}

// Runs a shell command line to its end; returns its peak resident memory in KiB.
long shell(const std::string& command) {
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "cannot run %s\n", command.c_str());
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return usage.ru_maxrss;
}

int copyRow(TKwFaxUnpacker& decoder, void* userValue) {
  auto& page = *static_cast<Bits*>(userValue);
  page.insert(page.end(), decoder.RowBuffer(), decoder.RowBuffer() + decoder.RowBytes());
  return kDecodeOk;
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const bool makeOnly = argc == 3 && std::string(argv[1]) == "--make-only";
  if (argc != 2 && !makeOnly) {
    std::fprintf(stderr, "usage: pictures_bench BIN_DIR | --make-only DIR\n");
    return 2;
  }
  const std::string apftool = std::string(argv[1]) + "/apftool";
  const char* base = std::getenv("TMPDIR");
  std::string work = std::string(base && *base ? base : "/tmp") + "/ostrel-apf-bench-XXXXXX";
  if (makeOnly) {
    work = argv[2];
  } else if (mkdtemp(work.data()) == nullptr) {
    return 1;
  }
  work += "/";

  // The document, and the same coded rows as one stream per page.
  std::printf("making %d fine A4 pages of text and pictures...\n", kPages);
  std::fflush(stdout);
  apf::ApfFileWriter writer;
  apf::ApfFileWriter tenPages;
  if (!writer.create(work + "doc.apf") || !tenPages.create(work + "ten.apf")) {
    return 1;
  }
  for (int page = 0; page < kPages; ++page) {
    const Bits bits = makePage(static_cast<unsigned>(page + 1));
    apf::PageBuilder builder(true, false);
    for (int y = 0; y < kRows; ++y) {
      (void)builder.addRow(bits.data() + static_cast<std::size_t>(y) * kStride);
    }
    std::string_view bytes;
    (void)builder.finish(bytes);
    (void)writer.addPage(bytes);
    if (page < 10) {
      (void)tenPages.addPage(bytes);
    }
  }
  if (!writer.finish(0, "BENCH") || !tenPages.finish(0, "BENCH")) {
    return 1;
  }
  apf::FileSource file;
  if (!file.open(work + "doc.apf")) {
    return 1;
  }
  apf::ApfReader reader(file);
  std::vector<apf::PageInfo> pages;
  if (!reader.readHeader() || !reader.pages(pages)) {
    return 1;
  }
  for (const apf::PageInfo& page : pages) {
    std::string coded;
    (void)reader.readCodedData(page, coded);
    writeBytes(work + "page" + std::to_string(page.number) + ".g3", coded);
  }
  if (makeOnly) {
    return 0;
  }
  const double rows = static_cast<double>(kRows) * kPages;

  // Decoding.
  const double inProcess = seconds(
      [&] {
        TKwFaxUnpacker decoder;
        for (int page = 1; page <= kPages; ++page) {
          Bits rowsOfPage;
          rowsOfPage.reserve(static_cast<std::size_t>(kStride) * kRows);
          decoder.PrepareDecoder(&copyRow, &rowsOfPage);
          if (decoder.DecodeFilePage(work + "doc.apf", page) != kDecodeOk ||
              rowsOfPage.size() != static_cast<std::size_t>(kStride) * kRows) {
            std::fprintf(stderr, "page %d did not decode whole\n", page);
            std::exit(1);
          }
          decoder.ReleaseDecoder();
        }
      },
      5);
  const double topbm =
      seconds([&] { shell("'" + apftool + "' topbm '" + work + "doc.apf' - > /dev/null"); }, 5);
  // g3topbm stops at 14400 rows, so it gets one page at a time, as the GIF road below.
  const double g3topbm = seconds(
      [&] {
        shell("cd '" + work + "' && for n in $(seq " + std::to_string(kPages) +
              "); do g3topbm -reversebits page$n.g3 > /dev/null; done");
      },
      3);
  std::printf("decode %d fine A4 pages (%.0f rows):\n", kPages, rows);
  std::printf("  in process    %8.0f ms CPU %10.0f rows/s  %5.1fx g3topbm (goal >= 5)\n",
              inProcess * 1000, rows / inProcess, g3topbm / inProcess);
  std::printf("  apftool topbm %8.0f ms CPU %10.0f rows/s  %5.1fx g3topbm\n", topbm * 1000,
              rows / topbm, g3topbm / topbm);
  std::printf("  g3topbm       %8.0f ms CPU %10.0f rows/s\n", g3topbm * 1000, rows / g3topbm);
  std::fflush(stdout);

  // Pictures at 40 %.
  const double gifs = seconds(
      [&] {
        ostrel::GifPagesReport report;
        if (ostrel::ApfToGifPages(work + "doc.apf", work + "ours", 40, &report) != kPages ||
            !report.failed.empty()) {
          std::fprintf(stderr, "ApfToGifPages failed\n");
          std::exit(1);
        }
      },
      3);
  long memory100 = 0;
  const double togif = seconds(
      [&] {
        memory100 = shell("'" + apftool + "' togif '" + work + "doc.apf' '" + work + "tool'");
      },
      3);
  const long memory10 = shell("'" + apftool + "' togif '" + work + "ten.apf' '" + work + "ten'");
  // Two runs of the chain: one alone swings by a fifth with the machine's other load.
  const double chain = seconds(
      [&] {
        shell("cd '" + work + "' && for n in $(seq " + std::to_string(kPages) +
              "); do g3topbm -reversebits page$n.g3 | pamscale 0.4 2>/dev/null | pamtogif > "
              "netpbm$n.gif "
              "2>/dev/null; done");
      },
      2);
  std::printf("pages to GIF at 40 %% (%.0f rows):\n", rows);
  std::printf("  in process    %8.0f ms CPU %10.0f rows/s  %5.1fx netpbm (goal >= 5)\n",
              gifs * 1000, rows / gifs, chain / gifs);
  std::printf("  apftool togif %8.0f ms CPU %10.0f rows/s  %5.1fx netpbm\n", togif * 1000,
              rows / togif, chain / togif);
  std::printf("  g3topbm | pamscale 0.4 | pamtogif %8.0f ms CPU %10.0f rows/s\n", chain * 1000,
              rows / chain);
  std::printf("peak memory of apftool togif: %ld KiB for 10 pages, %ld KiB for 100 pages\n",
              memory10, memory100);
  std::filesystem::remove_all(work);
  return 0;
}
