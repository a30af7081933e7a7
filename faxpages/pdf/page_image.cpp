#include "faxpages/pdf/page_image.h"

#include <array>
#include <cstring>

#include "faxpages/decoder/recoded_page.h"
#include "faxpages/format/mh_encoder.h"

namespace apf::pdf {
namespace {

using platform::Status;

std::array<std::uint8_t, 256> mirrorTable() {
  std::array<std::uint8_t, 256> table{};
  for (int value = 0; value < 256; ++value) {
    int mirrored = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if ((value & (1 << bit)) != 0) {
        mirrored |= 0x80 >> bit;
      }
    }
    table[static_cast<std::size_t>(value)] = static_cast<std::uint8_t>(mirrored);
  }
  return table;
}

}  // namespace

void mirrorBits(std::string& bytes) {
  static const std::array<std::uint8_t, 256> table = mirrorTable();
  for (char& byte : bytes) {
    byte = static_cast<char>(table[static_cast<std::uint8_t>(byte)]);
  }
}

bool hasFilterLayout(const std::string& chunked, std::uint32_t& rows) {
  rows = 0;
  const auto endOfPage = mh::endOfPageChunk();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunked.data());
  std::size_t at = 0;
  while (at + 2 <= chunked.size()) {
    const std::size_t count = readU16(bytes + at);
    const std::size_t chunk = count + 2;
    if (chunk > chunked.size() - at) {
      return false;
    }
    if (at + chunk == chunked.size()) {
      // The last chunk: the end-of-page mark and nothing else.
      return chunk == endOfPage.size() && std::memcmp(bytes + at, endOfPage.data(), chunk) == 0;
    }
    // EOL with its four fill bits, LSB first: 0x00 0x80; then at least one byte of codes.
    if (count < 3 || bytes[at + 2] != 0x00 || bytes[at + 3] != 0x80) {
      return false;
    }
    ++rows;
    at += chunk;
  }
  return false;
}

Status readPageImage(const std::string& apfPath, const ApfReader& reader, int number,
                     PageImage& image) {
  image = PageImage{};
  const std::string which = apfPath + ": page " + std::to_string(number);
  PageInfo info;
  if (Status located = reader.locatePage(number, info); !located) {
    return Status::failure(apfPath + ": " + located.message());
  }
  RecodedPage recoded;
  if (Status read = recodePage(apfPath, number, recoded); !read) {
    return read;
  }
  image.fine = recoded.fine;
  image.width = recoded.width;
  image.rows = recoded.rows;

  std::uint32_t layoutRows = 0;
  std::string stored;
  if (info.header.chunked() && reader.readPageData(info, stored) &&
      hasFilterLayout(stored, layoutRows) && layoutRows == recoded.rows) {
    if (Status taken = unchunk(stored, image.coded); !taken) {
      return Status::failure(which + ": " + taken.message());
    }
    image.passedThrough = true;
  } else {
    const auto endOfPage = mh::endOfPageChunk();
    recoded.bytes.append(reinterpret_cast<const char*>(endOfPage.data()) + 2, endOfPage.size() - 2);
    image.coded = std::move(recoded.bytes);
  }
  mirrorBits(image.coded);
  return Status::success();
}

}  // namespace apf::pdf
