/*
 * Builds hand-coded fax rows and decodes fax files into rows and bitmaps for the page decoder's
 * tests. BitWriter packs codes into bytes lowest bit first. Its run and row methods take their
 * codes from the MH run tables, and endOfPage ends a page with six EOLs. decode wraps a file in a
 * memory source, and decodeSource drives TKwFaxUnpacker with a callback that copies every
 * delivered row into a Decoded, which toBitmap packs into a Bitmap. encodeFile and samplePages
 * give fax files and varied pages for round-trip tests.
 */
#include "tests/faxpages/pictures/pictures_test_support.h"

#include <random>
#include <stdexcept>

#include "faxpages/decoder/KwFaxUnpacker.h"
#include "faxpages/format/mh_encoder.h"

namespace picturestest {

// Starts a fresh zero byte whenever bitCount_ is a multiple of 8, and puts bit i of value at
// position bitCount_ % 8 of that byte. Example: bits(0b101, 3) on an empty writer gives the one
// byte 0x05.
BitWriter& BitWriter::bits(std::uint32_t value, int count) {
  for (int i = 0; i < count; ++i) {
    if (bitCount_ % 8 == 0) {
      bytes_.push_back('\0');
    }
    if ((value >> i) & 1) {
      bytes_.back() = static_cast<char>(bytes_.back() | (1 << (bitCount_ % 8)));
    }
    ++bitCount_;
  }
  return *this;
}

// Any character other than '1' writes a 0 bit.
BitWriter& BitWriter::written(const std::string& text) {
  for (const char bit : text) {
    bits(bit == '1' ? 1 : 0, 1);
  }
  return *this;
}

BitWriter& BitWriter::zeros(int count) {
  for (int i = 0; i < count; ++i) {
    bits(0, 1);
  }
  return *this;
}

// Writes the codes runCodes gives for the colour and length in their order, each passed through
// bits with its own length.
BitWriter& BitWriter::run(bool black, int length) {
  for (const apf::mh::Code& code :
       apf::mh::runCodes(black ? apf::mh::Colour::Black : apf::mh::Colour::White, length)) {
    bits(code.bits, code.length);
  }
  return *this;
}

// The first run is always white, so a row that starts black needs a leading run of 0.
BitWriter& BitWriter::row(const std::vector<int>& runs) {
  bool black = false;
  for (const int length : runs) {
    run(black, length);
    black = !black;
  }
  return *this;
}

BitWriter& BitWriter::endOfPage() {
  for (int i = 0; i < 6; ++i) {
    eol();
  }
  return *this;
}

std::string BitWriter::bytes() const {
  return bytes_;
}

// Gives width / 8 bytes with the leftmost pixel in the top bit, and pixels past width are dropped
// by the x < width test. Example: runsRow(16, {3, 2}) makes pixels 3 and 4 black, so the first
// byte is 0x10 | 0x08 = 0x18.
std::vector<std::uint8_t> runsRow(int width, const std::vector<int>& runs) {
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width / 8));
  int x = 0;
  bool black = false;
  for (const int length : runs) {
    for (int i = 0; i < length && x < width; ++i, ++x) {
      if (black) {
        row[static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      }
    }
    black = !black;
  }
  return row;
}

// Each chunk is prefixed by its byte count as two bytes, low byte first. Example: 5000 bytes give
// a 4096-byte chunk headed 00 10, then 904 = 0x388 bytes headed 88 03. Empty input gives an empty
// string.
std::string chunked(const std::string& coded) {
  std::string chunks;
  for (std::size_t at = 0; at < coded.size(); at += 4096) {
    const std::size_t count = std::min<std::size_t>(4096, coded.size() - at);
    chunks += static_cast<char>(count & 0xFF);
    chunks += static_cast<char>(count >> 8);
    chunks += coded.substr(at, count);
  }
  return chunks;
}

namespace {

// Called for each delivered row. It records the decoder's current row width and copies RowBytes
// bytes from its row buffer, so rows keep whatever width each one had.
int collect(TKwFaxUnpacker& decoder, void* userValue) {
  auto& decoded = *static_cast<Decoded*>(userValue);
  decoded.width = decoder.RowWidth();
  decoded.rows.emplace_back(decoder.RowBuffer(), decoder.RowBuffer() + decoder.RowBytes());
  return kDecodeOk;
}

}  // namespace

// DoubleStandardRows is set before decoding starts, and DamagedRows is read once the decoder is
// released. When no row was delivered, width falls back to the decoder's RowWidth so an empty page
// still reports it.
Decoded decodeSource(const apf::ByteSource& source, int page, bool doubleStandardRows) {
  Decoded decoded;
  TKwFaxUnpacker decoder;
  decoder.DoubleStandardRows = doubleStandardRows;
  decoder.PrepareDecoder(&collect, &decoded);
  decoded.status = decoder.DecodeSourcePage(source, page);
  decoder.ReleaseDecoder();
  decoded.damaged = decoder.DamagedRows();
  if (decoded.width == 0) {
    decoded.width = decoder.RowWidth();
  }
  return decoded;
}

Decoded decode(const std::string& file, int page, bool doubleStandardRows) {
  apf::MemorySource source(file);
  return decodeSource(source, page, doubleStandardRows);
}

// The height is the number of delivered rows. Each row must be no longer than the bitmap's stride
// for the copy to fit.
Bitmap toBitmap(const Decoded& decoded) {
  Bitmap bitmap(decoded.width, static_cast<int>(decoded.rows.size()));
  for (std::size_t y = 0; y < decoded.rows.size(); ++y) {
    std::copy(decoded.rows[y].begin(), decoded.rows[y].end(), bitmap.row(static_cast<int>(y)));
  }
  return bitmap;
}

// Every page is coded with the same fine flag, one blob per bitmap, in order.
std::string encodeFile(const std::vector<Bitmap>& pages, bool fine) {
  std::vector<std::string> blobs;
  for (const Bitmap& page : pages) {
    blobs.push_back(apftest::encodePage(page, fine));
  }
  return apftest::apfFile(blobs);
}

// The fixed seed 11 makes the noise pages the same on every run. The wide noise ANDs two draws, so
// about a quarter of its bits are set, sparser than the plain noise. The slanted line moves 8
// pixels right on each row.
std::vector<Sample> samplePages() {
  std::vector<Sample> samples;
  samples.push_back({"typed text", apftest::textLikePage(1728, 360, 5)});
  Bitmap lines(1728, 200);
  for (int y = 10; y < 200; y += 17) {
    lines.fill(40, y, 1700, y + 2);  // rules
  }
  for (int x = 100; x < 1700; x += 211) {
    lines.fill(x, 0, x + 3, 200);  // columns
  }
  for (int y = 0; y < 200; ++y) {
    lines.fill(y * 8, y, y * 8 + 5, y + 1);  // a slanted line
  }
  samples.push_back({"lines", lines});
  std::mt19937 random(11);
  Bitmap noise(1728, 80);
  for (auto& byte : noise.bits) {
    byte = static_cast<std::uint8_t>(random());
  }
  samples.push_back({"random noise", noise});
  Bitmap black(1728, 30);
  black.fill(0, 0, 1728, 30);
  samples.push_back({"all black", black});
  samples.push_back({"all white", Bitmap(1728, 40)});
  Bitmap wideNoise(2048, 60);
  for (auto& byte : wideNoise.bits) {
    byte = static_cast<std::uint8_t>(random() & random());
  }
  samples.push_back({"wide noise", wideNoise});
  Bitmap wideText = apftest::textLikePage(2048, 260, 9);
  wideText.fill(2000, 0, 2048, 260);
  samples.push_back({"wide text with a black edge", wideText});
  Bitmap wideBlack(2048, 12);
  wideBlack.fill(0, 0, 2048, 12);
  samples.push_back({"wide all black", wideBlack});
  return samples;
}

}  // namespace picturestest
