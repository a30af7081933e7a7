#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "faxpages/format/byte_io.h"
#include "tests/faxpages/files/apf_test_support.h"

// Hand-made coded rows and decoding into bitmaps for the page decoder's tests.
namespace picturestest {

using apftest::Bitmap;

// Writes codes least significant bit first, as the fax files hold them.
class BitWriter {
 public:
  BitWriter& bits(std::uint32_t value, int count);
  // Bits given as T.4 prints them, first bit on the left: "000000000001".
  BitWriter& written(const std::string& text);
  BitWriter& eol() { return written("000000000001"); }
  BitWriter& zeros(int count);
  // The make-up and terminating codes of a run; black when black is true.
  BitWriter& run(bool black, int length);
  // Runs alternating from white, as a row is coded.
  BitWriter& row(const std::vector<int>& runs);
  BitWriter& endOfPage();
  // Completes the last byte with 0 bits.
  std::string bytes() const;

 private:
  std::string bytes_;
  int bitCount_ = 0;
};

// A row of width pixels from runs alternating from white.
std::vector<std::uint8_t> runsRow(int width, const std::vector<int>& runs);

// Coded data as the chunked layout stores it: one chunk per 4096 bytes.
std::string chunked(const std::string& coded);

struct Decoded {
  int status = 0;
  int width = 0;
  std::vector<std::vector<std::uint8_t>> rows;  // as delivered
  std::uint32_t damaged = 0;
};

// Decodes page of the file held in memory.
Decoded decode(const std::string& file, int page, bool doubleStandardRows = true);
Decoded decodeSource(const apf::ByteSource& source, int page, bool doubleStandardRows = true);
Bitmap toBitmap(const Decoded& decoded);

// Our fax file of one page per bitmap (widths 1728 or 2048).
std::string encodeFile(const std::vector<Bitmap>& pages, bool fine);

// Sample pages: typed text, lines, random noise, all black, all white, wide pages.
struct Sample {
  std::string name;
  Bitmap bitmap;
};
std::vector<Sample> samplePages();

}  // namespace picturestest
