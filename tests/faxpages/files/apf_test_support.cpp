/*
 * Helpers for the fax file tests. They build APF files and pages byte by byte, read them back
 * through the APF reader, code bitmaps with the page builder, and convert bitmaps to and from raw
 * PBM so coded pages can be checked with netpbm's g3topbm. Bitmaps hold one bit per pixel, with
 * rows padded to whole bytes as raw PBM does, so pbmBytes and parsePbm map one to the other
 * directly. Helper failures are thrown as std::runtime_error, which stops the calling test at
 * once.
 */
#include "tests/faxpages/files/apf_test_support.h"

#include <dirent.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>

#include "faxpages/format/apf_format.h"
#include "faxpages/format/apf_reader.h"
#include "faxpages/format/apf_writer.h"
#include "tests/support/temp_dir.h"

namespace apftest {

std::string pbmBytes(const Bitmap& bitmap) {
  // Raw PBM rows are padded to whole bytes with the first pixel in the top bit, the layout Bitmap
  // keeps, so the bits are appended unchanged. Results placed one after another form a multi-image
  // PBM.
  std::string bytes =
      "P4\n" + std::to_string(bitmap.width) + " " + std::to_string(bitmap.height) + "\n";
  bytes.append(reinterpret_cast<const char*>(bitmap.bits.data()), bitmap.bits.size());
  return bytes;
}

Bitmap parsePbm(const std::string& bytes) {
  std::istringstream in(bytes);
  std::string magic;
  int width = 0;
  int height = 0;
  in >> magic >> width >> height;
  if (magic != "P4" || !in || width <= 0 || height < 0) {
    throw std::runtime_error("not a raw PBM image");
  }
  // Consumes the single whitespace byte that ends the header before the raster.
  in.get();
  Bitmap bitmap(width, height);
  in.read(reinterpret_cast<char*>(bitmap.bits.data()),
          static_cast<std::streamsize>(bitmap.bits.size()));
  if (!in) {
    throw std::runtime_error("PBM image ends early");
  }
  // Pad bits past the last pixel are cleared so that comparing with a Bitmap drawn by fill, whose
  // pad bits stay zero, looks only at pixels. For width 100, 100 % 8 = 4 and the mask is 0xF0.
  if (width % 8 != 0) {
    for (int y = 0; y < height; ++y) {
      bitmap.row(y)[bitmap.stride() - 1] &= static_cast<std::uint8_t>(0xFF << (8 - width % 8));
    }
  }
  return bitmap;
}

Bitmap textLikePage(int width, int height, unsigned seed) {
  // The fixed seed makes the page the same on every run.
  std::mt19937 random(seed);
  Bitmap page(width, height);
  const int lineHeight = 40;
  // Lines are 40 rows apart, inside margins of 120 rows top and bottom and 150 columns left and
  // 200 right. Each glyph is one to three vertical strokes plus a bar on rows 22 and 23.
  for (int top = 120; top + lineHeight < height - 120; top += lineHeight) {
    int x = 150;
    while (x < width - 200) {
      const int word = 30 + static_cast<int>(random() % 120);
      for (int glyph = x; glyph < x + word; glyph += 12) {
        const int strokes = 1 + static_cast<int>(random() % 3);
        for (int s = 0; s < strokes; ++s) {
          const int column = glyph + static_cast<int>(random() % 9);
          const int rise = static_cast<int>(random() % 10);
          page.fill(column, top + rise, column + 2, top + 24);
        }
        page.fill(glyph, top + 22, glyph + 9, top + 24);
      }
      x += word + 14;
    }
  }
  return page;
}

int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  // A command ended by a signal gives -1 instead of an exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bitmap decodeWithG3topbm(const std::string& coded, const std::string& workDir) {
  // workDir is joined by plain concatenation, so it must end in a separator.
  const std::string in = workDir + "page.g3";
  const std::string out = workDir + "page.pbm";
  testsupport::writeText(in, coded);
  // The coded stream holds the first bit of each byte in bit 0, so g3topbm is asked to reverse
  // bits.
  if (shell("g3topbm -reversebits '" + in + "' > '" + out + "' 2> '" + workDir + "g3.err'") != 0) {
    throw std::runtime_error("g3topbm failed: " + testsupport::readText(workDir + "g3.err"));
  }
  return parsePbm(testsupport::readText(out));
}

std::string reverseBits(std::string bytes) {
  for (char& byte : bytes) {
    auto value = static_cast<std::uint8_t>(byte);
    std::uint8_t reversed = 0;
    for (int bit = 0; bit < 8; ++bit) {
      // Bit 0 of the input ends up in bit 7; for example, 0x0B (00001011) becomes 0xD0 (11010000).
      reversed = static_cast<std::uint8_t>(reversed << 1 | ((value >> bit) & 1));
    }
    byte = static_cast<char>(reversed);
  }
  return bytes;
}

std::string rawPage(std::int32_t dataLength, std::uint16_t flags, const std::string& data) {
  apf::PageHeader header;
  // dataLength is set as given, not from data, so damaged pages with lying lengths can be built.
  header.dataLength = dataLength;
  header.flags = flags;
  const auto bytes = apf::makePageHeader(header);
  return std::string(bytes.begin(), bytes.end()) + data;
}

std::string apfFile(const std::vector<std::string>& pages, int pageCount, std::int32_t firstOffset,
                    const std::string& gap) {
  // A negative pageCount means the number of pages given; any other value is cut to 16 bits.
  // firstOffset is written as given, and it must be 64 plus the gap size for the pages to be found
  // where they are placed.
  const auto header = apf::makeFileHeader(
      0x326770A4, "TEST",
      static_cast<std::uint16_t>(pageCount < 0 ? static_cast<int>(pages.size()) : pageCount),
      firstOffset);
  std::string file(header.begin(), header.end());
  file += gap;
  for (const std::string& page : pages) {
    file += page;
  }
  return file;
}

std::vector<std::string> pageBlobs(const std::string& file) {
  apf::MemorySource source(file);
  apf::ApfReader reader(source);
  std::vector<apf::PageInfo> pages;
  if (!reader.readHeader() || !reader.pages(pages)) {
    throw std::runtime_error("not a well-formed fax file");
  }
  std::vector<std::string> blobs;
  for (const apf::PageInfo& page : pages) {
    // Each blob runs from the page header at offset to page.end(), the end of its data.
    blobs.push_back(file.substr(page.offset, page.end() - page.offset));
  }
  return blobs;
}

std::string encodePage(const Bitmap& bitmap, bool fine) {
  // The builder is asked for the wide width only when the width equals kWideWidth; any width that
  // doesn't match the builder's width is refused below.
  apf::PageBuilder page(fine, bitmap.width == apf::kWideWidth);
  if (page.width() != bitmap.width) {
    throw std::runtime_error("a page is 1728 or 2048 pixels wide");
  }
  for (int y = 0; y < bitmap.height; ++y) {
    if (!page.addRow(bitmap.row(y))) {
      throw std::runtime_error("cannot add a row");
    }
  }
  std::string_view bytes;
  if (!page.finish(bytes)) {
    throw std::runtime_error("cannot finish the page");
  }
  return std::string(bytes);
}

std::vector<std::string> listDirectory(const std::string& dir) {
  std::vector<std::string> names;
  // A folder that can't be opened gives an empty list.
  if (DIR* handle = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(handle)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    }
    ::closedir(handle);
  }
  // The list is sorted so that tests can compare it with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace apftest
