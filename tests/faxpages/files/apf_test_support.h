#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Small pictures and hand-made fax files for the fax file tests.
namespace apftest {

struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bits;  // rows of (width + 7) / 8 bytes, leftmost pixel in bit 7

  Bitmap() = default;
  Bitmap(int w, int h) : width(w), height(h), bits(static_cast<std::size_t>(stride() * h)) {}
  int stride() const { return (width + 7) / 8; }
  std::uint8_t* row(int y) { return bits.data() + static_cast<std::size_t>(y) * stride(); }
  const std::uint8_t* row(int y) const {
    return bits.data() + static_cast<std::size_t>(y) * stride();
  }
  bool black(int x, int y) const { return (row(y)[x / 8] & (0x80 >> (x % 8))) != 0; }
  void set(int x, int y) { row(y)[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8)); }
  void fill(int x0, int y0, int x1, int y1) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        set(x, y);
  }
  friend bool operator==(const Bitmap&, const Bitmap&) = default;
};

std::string pbmBytes(const Bitmap& bitmap);
// One raw PBM image; throws on anything else.
Bitmap parsePbm(const std::string& bytes);
// Something like a typed page: lines of word-like blocks with glyph strokes.
Bitmap textLikePage(int width, int height, unsigned seed);

// Runs a shell command line; returns its exit status.
int shell(const std::string& command);
// The bitmap a coded bit stream (LSB first, as the fax files hold it) decodes to with
// netpbm's g3topbm.
Bitmap decodeWithG3topbm(const std::string& coded, const std::string& workDir);

std::string reverseBits(std::string bytes);

// A page header with these fields, followed by data.
std::string rawPage(std::int32_t dataLength, std::uint16_t flags, const std::string& data);
inline std::string rawPage(std::uint16_t flags, const std::string& data) {
  return rawPage(static_cast<std::int32_t>(data.size()), flags, data);
}
// A file header (stamp, station "TEST", the given count and first offset) followed by gap
// bytes and the pages.
std::string apfFile(const std::vector<std::string>& pages, int pageCount = -1,
                    std::int32_t firstOffset = 64, const std::string& gap = {});
// The page blobs (header and data) of a well-formed file, by walking it.
std::vector<std::string> pageBlobs(const std::string& file);

// A page coded by our writer from bitmap (its width must be 1728 or 2048).
std::string encodePage(const Bitmap& bitmap, bool fine);

std::vector<std::string> listDirectory(const std::string& dir);

}  // namespace apftest
