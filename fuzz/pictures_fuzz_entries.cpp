/*
 * Holds the bodies of the page decoder's fuzz targets. Each target wraps its input in a two-page
 * fax file whose second page is all black, then decodes page 1. decodeOne does this through
 * TKwFaxUnpacker, with checkRow watching every row, and scaleOne through TVelnixUnpacker into a
 * grey picture. scaleOne then checks the picture's size and writes it as GIF, reading it back with
 * giflib. It also decodes the page a second time with copyRow and rebuilds the picture in
 * plainPicture to compare it byte for byte. A broken invariant ends in std::abort.
 */
#include "fuzz/pictures_fuzz_entries.h"

#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "faxpages/decoder/KwFaxUnpacker.h"
#include "faxpages/format/apf_format.h"
#include "faxpages/pictures/VelnixUnpack.h"
#include "faxpages/pictures/gif_encoder.h"

namespace picturesfuzz {
namespace {

// As the GIF file writer does: a picture without rows is one white row.
void encodeLikeTheFile(const TGreyPicture& picture, std::string& bytes) {
  // A picture with rows is encoded as it is; one of Height 0 becomes one white row of the same
  // width, so the GIF always has a row.
  if (picture.Height > 0) {
    ostrel::EncodeGreyGif(picture, bytes);
    return;
  }
  TGreyPicture white;
  white.Width = picture.Width;
  white.Height = 1;
  white.ScanSize = picture.Width;
  white.Pixels.assign(static_cast<std::size_t>(picture.Width), 255);
  ostrel::EncodeGreyGif(white, bytes);
}

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// A one-page fax file around the page data, with a second page after it whose bytes a
// decoder must never take for the first page's.
std::string onePageFile(std::uint16_t flags, const std::uint8_t* data, std::size_t size) {
  std::string file(apf::kFileHeaderSize, '\0');
  // The header announces 2 pages, the first at kFirstPageOffset.
  auto header = apf::makeFileHeader(0, "FUZZ", 2, apf::kFirstPageOffset);
  file.assign(reinterpret_cast<const char*>(header.data()), header.size());
  apf::PageHeader page;
  // dataLength is the input size, so page 2's header starts right after the fuzz bytes.
  page.dataLength = static_cast<std::int32_t>(size);
  page.flags = flags;
  const auto pageBytes = apf::makePageHeader(page);
  file.append(reinterpret_cast<const char*>(pageBytes.data()), pageBytes.size());
  file.append(reinterpret_cast<const char*>(data), size);
  // Page 2: all black rows, which page 1 must never show.
  apf::PageHeader second;
  second.dataLength = 64;
  second.flags = flags;
  const auto secondBytes = apf::makePageHeader(second);
  file.append(reinterpret_cast<const char*>(secondBytes.data()), secondBytes.size());
  // 0xFF sets every bit, and a set bit is black in copyRow's reading.
  file.append(64, '\xFF');
  return file;
}

// giflib reads the picture's GIF back pixel for pixel.
void checkGif(const TGreyPicture& picture) {
  std::string bytes;
  encodeLikeTheFile(picture, bytes);
  struct Reader {
    const std::string& bytes;
    std::size_t at = 0;
  } reader{bytes};
  // read hands giflib at most the bytes left, so a short read marks the end instead of running
  // past the string.
  const auto read = [](GifFileType* gif, GifByteType* into, int length) {
    auto& from = *static_cast<Reader*>(gif->UserData);
    const std::size_t take =
        std::min<std::size_t>(static_cast<std::size_t>(length), from.bytes.size() - from.at);
    std::memcpy(into, from.bytes.data() + from.at, take);
    from.at += take;
    return static_cast<int>(take);
  };
  int error = 0;
  GifFileType* gif = DGifOpen(&reader, read, &error);
  check(gif != nullptr);
  // The whole GIF must read back with exactly one image.
  check(DGifSlurp(gif) == GIF_OK && gif->ImageCount == 1);
  const SavedImage& image = gif->SavedImages[0];
  // A picture of Height 0 is compared against the one white row encodeLikeTheFile wrote.
  const int height = std::max(picture.Height, 1);
  check(image.ImageDesc.Width == picture.Width && image.ImageDesc.Height == height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < picture.Width; ++x) {
      const std::uint8_t expected = picture.Height == 0 ? 255 : picture.Row(y)[x];
      // RasterBits is indexed as rows of exactly Width bytes.
      check(image.RasterBits[static_cast<std::size_t>(y) * picture.Width + x] == expected);
    }
  }
  DGifCloseFile(gif, &error);
}

struct RowCheck {
  std::uint32_t delivered = 0;
  std::uint32_t lastCounter = 0;
};

int checkRow(TKwFaxUnpacker& decoder, void* userValue) {
  auto& rows = *static_cast<RowCheck*>(userValue);
  check(decoder.RowWidth() == 1728 || decoder.RowWidth() == 2048);
  // Nothing is ever written past the byte after the row.
  const std::uint8_t* row = decoder.RowBuffer();
  // From RowBytes()+1 to the end of the row buffer, every byte must still be zero; only the byte
  // right after the row may be touched.
  for (int i = decoder.RowBytes() + 1; i < TKwFaxUnpacker::kRowBufferBytes; ++i) {
    check(row[i] == 0);
  }
  // RowCounter may repeat, as a standard row is delivered twice, but never goes back.
  check(rows.delivered == 0 || decoder.RowCounter() >= rows.lastCounter);
  rows.lastCounter = decoder.RowCounter();
  ++rows.delivered;
  return kDecodeOk;
}

// The rows the decoder delivers (a standard row twice), one byte per pixel, 1 for white.
struct RowCopy {
  std::vector<std::vector<std::uint8_t>> rows;
};

int copyRow(TKwFaxUnpacker& decoder, void* userValue) {
  // Each bit becomes one byte, most significant bit first, and a clear bit is white (1); buffer
  // byte 0x80 gives 0,1,1,1,1,1,1,1.
  std::vector<std::uint8_t> white(static_cast<std::size_t>(decoder.RowBytes()) * 8);
  for (std::size_t x = 0; x < white.size(); ++x) {
    white[x] = ((decoder.RowBuffer()[x >> 3] >> (7 - (x & 7))) & 1) == 0 ? 1 : 0;
  }
  static_cast<RowCopy*>(userValue)->rows.push_back(std::move(white));
  return kDecodeOk;
}

// The picture computed the plain way, pixel by pixel, from the rules of the shrinking (as
// tests/faxpages/pictures/scale_reference.py does), for pages of fewer than 65535 rows.
std::vector<std::uint8_t> plainPicture(const std::vector<std::vector<std::uint8_t>>& rows,
                                       int width, int scale, int& pictureWidth) {
  // Scales above 100 shrink nothing further, so they are capped at 100.
  scale = std::min(scale, 100);
  const double x = 100.0 / scale;
  const double fraction = x - std::floor(x);
  // When 100/scale lies within 0.1 of a whole number, that number is a block divisor: scale 50
  // gives x 2 and divisor 2, scale 20 gives 5, and scale 70 gives x 1.43 and no divisor.
  const int divisor = fraction <= 0.1 || fraction > 0.9 ? static_cast<int>(std::lround(x)) : 0;
  const std::int64_t s = scale * 256 / 100;
  // With a divisor d, each white pixel adds 16384/(d*d), so a fully white block sums to about
  // 16384. Otherwise s is the step in 1/256 units: scale 70 gives s 179 and weight 179*179/4 =
  // 8010.
  const std::int64_t weight = divisor != 0 ? 16384 / (divisor * divisor) : s * s / 4;
  // For example, width 1728 gives 864 columns at divisor 2, and 1728*179/256 = 1208 at scale 70.
  pictureWidth = divisor != 0 ? width / divisor : static_cast<int>(width * s / 256);
  std::vector<std::int64_t> sums(static_cast<std::size_t>(pictureWidth) + 1, 0);
  std::vector<std::uint8_t> picture;
  const auto emit = [&] {
    for (int i = 0; i < pictureWidth; ++i) {
      const std::int64_t v = sums[static_cast<std::size_t>(i)] / 64;
      // A fully white cell sums to 16384, which /64 gives 256; the stretch around 210 maps that to
      // 271, clamped to 255, and black (0) to -70, clamped to 0.
      const std::int64_t grey = (v - 210) * 4 / 3 + 210;
      picture.push_back(static_cast<std::uint8_t>(std::clamp<std::int64_t>(grey, 0, 255)));
      sums[static_cast<std::size_t>(i)] = 0;
    }
    picture.resize((picture.size() + 3) & ~std::size_t{3}, 0);  // rows padded to 4 bytes
  };
  // p advances by s per source pixel. When it passes 256, a white pixel's weight is split: w*p/s
  // goes to the next column and the rest stays in the current one. A black pixel only moves the
  // column on.
  const auto addCoverage = [&](const std::vector<std::uint8_t>& white, std::int64_t w) {
    std::int64_t p = 0;
    std::size_t c = 0;
    for (const std::uint8_t pixel : white) {
      p += s;
      if (pixel != 0) {
        if (p < 256) {
          sums[c] += w;
        } else {
          p -= 256;
          const std::int64_t part = w * p / s;
          sums[c] += w - part;
          sums[++c] += part;
        }
      } else if (p >= 256) {
        p -= 256;
        ++c;
      }
    }
  };
  std::int64_t counter = 0;
  for (const auto& white : rows) {
    if (divisor != 0) {
      for (std::size_t x = 0; x < white.size(); ++x) {
        // Pixels past the last whole block fall into the spare slot sums[pictureWidth], which emit
        // never outputs; at divisor 5 these are columns 1725 to 1727.
        if (white[x] != 0 && x / static_cast<std::size_t>(divisor) < sums.size()) {
          sums[x / static_cast<std::size_t>(divisor)] += weight;
        }
      }
      // Every divisor rows make one picture row; leftover rows at the page's end make none.
      if (++counter == divisor) {
        counter = 0;
        emit();
      }
      continue;
    }
    // counter advances by s per source row. With s 179, row 1 leaves 179, and row 2 reaches 358,
    // then 102 after taking 256. So 77/179 of row 2 closes the first picture row and 102/179
    // starts the next.
    counter += s;
    if (counter < 256) {
      addCoverage(white, weight);
      continue;
    }
    counter -= 256;
    addCoverage(white, (s - counter) * weight / s);
    emit();
    if (counter != 0) {
      addCoverage(white, weight * counter / s);
    }
  }
  return picture;
}

int decodeOne(std::uint16_t flags, const std::uint8_t* data, std::size_t size) {
  const std::string file = onePageFile(flags, data, size);
  apf::MemorySource source(file);
  TKwFaxUnpacker decoder;
  RowCheck rows;
  decoder.PrepareDecoder(&checkRow, &rows);
  const int status = decoder.DecodeSourcePage(source, 1);
  decoder.ReleaseDecoder();
  // Any status besides ok or page-not-found fails the run.
  check(status == kDecodeOk || status == kPageNotFound);
  // Every row takes an EOL's 12 bits or a code of at least 2 bits, so the rows are
  // bounded by the page's bits; a standard row is delivered twice.
  check(rows.delivered <= 2 * (size * 8 / 2 + 1));
  check(decoder.DamagedRows() <= decoder.RowCounter());
  return 0;
}

}  // namespace

int decodeContinuousOne(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  // Only the two low flag bits come from byte 0, so this target never sees a chunked page.
  return decodeOne(data[0] & 3, data + 1, size - 1);
}

int decodeChunkedOne(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  // The same two bits plus kFlagChunked force the chunked layout.
  return decodeOne(static_cast<std::uint16_t>((data[0] & 3) | apf::kFlagChunked), data + 1,
                   size - 1);
}

int scaleOne(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::uint8_t scale = data[0];
  // Three flag bits, bit 2 among them, so both layouts are scaled.
  const std::uint16_t flags = data[1] & 7;
  const std::string file = onePageFile(flags, data + 2, size - 2);
  apf::MemorySource source(file);
  TVelnixUnpacker decoder;
  decoder.Scale = scale;
  std::unique_ptr<TGreyPicture> picture;
  try {
    picture = decoder.SourcePageToBitmap(source, 1);
  } catch (const std::invalid_argument&) {
    // Only scale 0 may be refused with invalid_argument; every other scale must not throw it.
    check(scale == 0);
    return 0;
  }
  check(scale != 0);
  if (!picture) {
    // No picture is allowed only when page 1 was not found.
    check(decoder.LastStatus() == kPageNotFound);
    return 0;
  }
  const int pagePixels = (flags & apf::kFlagWide) != 0 ? 2048 : 1728;
  check(picture->Width > 0 && picture->Width <= pagePixels);
  check(picture->Height >= 0 && picture->Height <= 65535);
  // Rows are padded to a multiple of 4 bytes, so ScanSize is at least Width.
  check(picture->ScanSize >= picture->Width && picture->ScanSize % 4 == 0);
  check(picture->Pixels.size() ==
        static_cast<std::size_t>(picture->Height) * static_cast<std::size_t>(picture->ScanSize));

  checkGif(*picture);

  // The same pixels as the plain way, whatever the page's data.
  RowCopy copy;
  TKwFaxUnpacker plain;
  plain.PrepareDecoder(&copyRow, &copy);
  (void)plain.DecodeSourcePage(source, 1);
  plain.ReleaseDecoder();
  // Only pages under 65535 rows are compared, the range plainPicture covers.
  if (copy.rows.size() < 65535) {
    int plainWidth = 0;
    const std::vector<std::uint8_t> expected =
        plainPicture(copy.rows, pagePixels, scale, plainWidth);
    check(plainWidth == picture->Width);
    // Width and every pixel, padding included, must equal the plain computation.
    check(expected == picture->Pixels);
  }
  return 0;
}

}  // namespace picturesfuzz
