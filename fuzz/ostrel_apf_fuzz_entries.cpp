#include "fuzz/ostrel_apf_fuzz_entries.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/apf/apf_format.h"
#include "ostrel/apf/KwFaxUnpacker.h"
#include "ostrel/apf/VelnixUnpack.h"

namespace ostrelapffuzz {
namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// A one-page fax file around the page data, with a second page after it whose bytes a
// decoder must never take for the first page's.
std::string onePageFile(std::uint16_t flags, const std::uint8_t* data, std::size_t size) {
  std::string file(apf::kFileHeaderSize, '\0');
  auto header = apf::makeFileHeader(0, "FUZZ", 2, apf::kFirstPageOffset);
  file.assign(reinterpret_cast<const char*>(header.data()), header.size());
  apf::PageHeader page;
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
  file.append(64, '\xFF');
  return file;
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
  for (int i = decoder.RowBytes() + 1; i < TKwFaxUnpacker::kRowBufferBytes; ++i) {
    check(row[i] == 0);
  }
  check(rows.delivered == 0 || decoder.RowCounter() >= rows.lastCounter);
  rows.lastCounter = decoder.RowCounter();
  ++rows.delivered;
  return kDecodeOk;
}

int decodeOne(std::uint16_t flags, const std::uint8_t* data, std::size_t size) {
  const std::string file = onePageFile(flags, data, size);
  apf::MemorySource source(file);
  TKwFaxUnpacker decoder;
  RowCheck rows;
  decoder.PrepareDecoder(&checkRow, &rows);
  const int status = decoder.DecodeSourcePage(source, 1);
  decoder.ReleaseDecoder();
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
  return decodeOne(data[0] & 3, data + 1, size - 1);
}

int decodeChunkedOne(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  return decodeOne(static_cast<std::uint16_t>((data[0] & 3) | apf::kFlagChunked), data + 1,
                   size - 1);
}

int scaleOne(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::uint8_t scale = data[0];
  const std::uint16_t flags = data[1] & 7;
  const std::string file = onePageFile(flags, data + 2, size - 2);
  apf::MemorySource source(file);
  TVelnixUnpacker decoder;
  decoder.Scale = scale;
  std::unique_ptr<TGreyPicture> picture;
  try {
    picture = decoder.SourcePageToBitmap(source, 1);
  } catch (const std::invalid_argument&) {
    check(scale == 0);
    return 0;
  }
  check(scale != 0);
  if (!picture) {
    check(decoder.LastStatus() == kPageNotFound);
    return 0;
  }
  const int pagePixels = (flags & apf::kFlagWide) != 0 ? 2048 : 1728;
  check(picture->Width > 0 && picture->Width <= pagePixels);
  check(picture->Height >= 0 && picture->Height <= 65535);
  check(picture->ScanSize >= picture->Width && picture->ScanSize % 4 == 0);
  check(picture->Pixels.size() ==
        static_cast<std::size_t>(picture->Height) * static_cast<std::size_t>(picture->ScanSize));
  return 0;
}

}  // namespace ostrelapffuzz
