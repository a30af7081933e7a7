/*
 * Turns one page of the fax file into the bytes of a PDF CCITTFaxDecode stream. readPageImage
 * first tries the page's stored chunks: hasFilterLayout checks their layout, and walkChunkedRows
 * must get through every row, which either only checks them or also feeds their changes to a
 * G4Coder. When that succeeds, the page's codes are either unchunked and bit-mirrored or replaced
 * by the coder's T.6 output. Otherwise the page is decoded and coded again by recodePage, and its
 * rows are either coded two-dimensionally by codeRecodedRows or closed with the end-of-page codes
 * and mirrored.
 */
#include "faxpages/pdf/page_image.h"

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "faxpages/decoder/KwFaxUnpacker.h"
#include "faxpages/decoder/mh_row_walk.h"
#include "faxpages/decoder/recoded_page.h"
#include "faxpages/format/mh_encoder.h"
#include "faxpages/pdf/g4_coder.h"

namespace apf::pdf {
namespace {

using platform::Status;

// Entry v is v with its bit order reversed, bit i moving to bit 7 - i: 0x01 becomes 0x80, 0x03
// becomes 0xC0.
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
  // Built once, on the first call, and shared by every later call.
  static const std::array<std::uint8_t, 256> table = mirrorTable();
  for (char& byte : bytes) {
    byte = static_cast<char>(table[static_cast<std::uint8_t>(byte)]);
  }
}

// Each chunk is a 16-bit count read by readU16, then that many bytes. On false, rows holds only
// the chunks passed so far, so it is to be used only on true.
bool hasFilterLayout(const std::string& chunked, std::uint32_t& rows) {
  rows = 0;
  const auto endOfPage = mh::endOfPageChunk();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunked.data());
  std::size_t at = 0;
  while (at + 2 <= chunked.size()) {
    const std::size_t count = readU16(bytes + at);
    const std::size_t chunk = count + 2;
    // Written as a subtraction so that a large count cannot overflow the sum; a chunk running past
    // the data fails the layout.
    if (chunk > chunked.size() - at) {
      return false;
    }
    // The end-of-page chunk is compared whole, its count bytes included.
    if (at + chunk == chunked.size()) {
      // The last chunk: the end-of-page mark and nothing else.
      return chunk == endOfPage.size() && std::memcmp(bytes + at, endOfPage.data(), chunk) == 0;
    }
    // EOL with its four fill bits, LSB first: 0x00 0x80; then at least one byte of codes.
    if (count < 3 || bytes[at + 2] != 0x00 || bytes[at + 3] != 0x80) {
      // count 3 is the least: the two EOL bytes and one byte of codes.
      return false;
    }
    ++rows;
    at += chunk;
  }
  // Reached for empty data, or when one stray byte follows the last whole chunk: without the
  // end-of-page chunk the layout fails.
  return false;
}

namespace {

// Room past a page's data for the row walk's look-ahead.
constexpr std::size_t kPadding = 8;

// The rows of a page coded again (each an EOL and codes, as the decoder left them) coded
// two-dimensionally.
Status codeRecodedRows(std::string& recoded, std::uint32_t rows, int width, std::string& coded) {
  // The size is taken before the zero padding, so the cursor's limit covers only the real bits
  // while its look-ahead may read into the padding.
  const std::size_t size = recoded.size();
  recoded.append(kPadding, '\0');
  ostrel::mh::BitCursor bits(reinterpret_cast<const std::uint8_t*>(recoded.data()), size * 8);
  G4Coder coder(width);
  for (std::uint32_t row = 0; row < rows; ++row) {
    int found = 0;
    // Every row must begin with an EOL; walkRow writes the row's changes straight into the coder's
    // buffer and reports their count in found. Rows are named from 1 in the error.
    if (!bits.skipEol() || !ostrel::mh::walkRow(bits, width, coder.nextRow(), &found)) {
      return Status::failure("row " + std::to_string(row + 1) + " cannot be coded again");
    }
    coder.addRow(found);
  }
  // finish closes the codes with the end-of-block mark; the output is already MSB first and is not
  // mirrored.
  coded = coder.finish();
  return Status::success();
}

}  // namespace

Status readPageImage(const std::string& apfPath, const ApfReader& reader, int number,
                     PageImage& image, ImageCoding coding) {
  // The image is emptied first, so a failure leaves no part of an earlier page behind.
  image = PageImage{};
  PageInfo info;
  if (Status located = reader.locatePage(number, info); !located) {
    return Status::failure(apfPath + ": " + located.message());
  }
  return readPageImage(apfPath, reader, info, image, coding);
}

Status readPageImage(const std::string& apfPath, const ApfReader& reader, const PageInfo& info,
                     PageImage& image, ImageCoding coding) {
  // Emptied here too, since this overload is also called directly.
  image = PageImage{};
  image.twoDimensional = coding == ImageCoding::TwoDimensional;
  const int number = info.number;
  const std::string which = apfPath + ": page " + std::to_string(number);

  // The page's own rows when each proves whole by a walk over its codes; decoding the page
  // is left to those that do not, and refuses the damaged ones.
  std::uint32_t layoutRows = 0;
  // Any failing test in this chain, including a page with no rows or more rows than the decoder
  // allows, falls through to decoding the page.
  std::string stored;
  if (info.header.chunked() && reader.readPageData(info, stored) &&
      hasFilterLayout(stored, layoutRows) && layoutRows > 0 &&
      layoutRows <= TKwFaxUnpacker::kMaxPageRows) {
    const std::size_t size = stored.size();
    stored.append(kPadding, '\0');
    const int width = info.header.width();
    // With no coder, walkChunkedRows gets a null sink and only checks the rows.
    std::optional<G4Coder> coder;
    if (image.twoDimensional) {
      coder.emplace(width);
    }
    if (ostrel::mh::walkChunkedRows(reinterpret_cast<const std::uint8_t*>(stored.data()), size,
                                    width, coder ? &*coder : nullptr)) {
      image.fine = info.header.fine();
      image.width = width;
      image.rows = layoutRows;
      image.passedThrough = true;
      if (coder) {
        image.coded = coder->finish();
        return Status::success();
      }
      // The padding is cut off again before unchunking, so its zeros never join the codes.
      stored.resize(size);
      if (Status taken = unchunk(stored, image.coded); !taken) {
        return Status::failure(which + ": " + taken.message());
      }
      // The stored codes are LSB first; PDF filters read MSB first.
      mirrorBits(image.coded);
      return Status::success();
    }
  }

  RecodedPage recoded;
  // Its status is returned as it is, without the page prefix the other failures get.
  if (Status read = recodePage(apfPath, number, recoded); !read) {
    return read;
  }
  image.fine = recoded.fine;
  image.width = recoded.width;
  image.rows = recoded.rows;
  if (image.twoDimensional) {
    if (Status coded = codeRecodedRows(recoded.bytes, recoded.rows, recoded.width, image.coded);
        !coded) {
      return Status::failure(which + ": " + coded.message());
    }
    return Status::success();
  }
  const auto endOfPage = mh::endOfPageChunk();
  // The end-of-page chunk without its first two bytes, its 16-bit count: the decoded rows are not
  // chunked.
  recoded.bytes.append(reinterpret_cast<const char*>(endOfPage.data()) + 2, endOfPage.size() - 2);
  image.coded = std::move(recoded.bytes);
  mirrorBits(image.coded);
  return Status::success();
}

}  // namespace apf::pdf
