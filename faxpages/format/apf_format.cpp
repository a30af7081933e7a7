/*
 * Converts the fax file's file and page headers between structs and bytes, in little-endian order,
 * and packs dates into the 32-bit DOS stamp that the file header carries. makeFileHeader builds a
 * header through setPageCount and setFirstPageOffset, which can also patch an existing header in
 * place. parseFileHeader keeps the raw bytes alongside the decoded fields.
 */
#include "faxpages/format/apf_format.h"

#include <algorithm>
#include <cstring>

namespace apf {
namespace {

// Offsets in the file header: the stamp follows the 6-byte signature, the station ID's length byte
// sits at 10 with its 20 characters at 11 to 30, and the page count and first page offset follow
// at 32 and 34.
constexpr std::size_t kStampAt = 6;
constexpr std::size_t kStationAt = 10;
constexpr std::size_t kPageCountAt = 32;
constexpr std::size_t kFirstPageAt = 34;

}  // namespace

std::uint16_t readU16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

std::uint32_t readU32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) |
         (static_cast<std::uint32_t>(bytes[3]) << 24);
}

void writeU16(std::uint8_t* bytes, std::uint16_t value) {
  bytes[0] = static_cast<std::uint8_t>(value);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

void writeU32(std::uint8_t* bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

bool hasSignature(const FileHeaderBytes& bytes) {
  return std::equal(kSignature.begin(), kSignature.end(), bytes.begin());
}

FileHeader parseFileHeader(const FileHeaderBytes& bytes) {
  FileHeader header;
  header.raw = bytes;
  header.stamp = readU32(&bytes[kStampAt]);
  // A length byte above 20 is cut to 20, so at most the 20 ID bytes are copied.
  const std::size_t length = std::min<std::size_t>(bytes[kStationAt], kStationIdLength);
  header.stationId.assign(reinterpret_cast<const char*>(&bytes[kStationAt + 1]), length);
  header.pageCount = readU16(&bytes[kPageCountAt]);
  // Read as signed: a stored value of 2^31 or more turns negative, and the reader refuses it as
  // lying inside the header.
  header.firstPageOffset = static_cast<std::int32_t>(readU32(&bytes[kFirstPageAt]));
  return header;
}

FileHeaderBytes makeFileHeader(std::uint32_t stamp, std::string_view stationId,
                               std::uint16_t pageCount, std::int32_t firstPageOffset) {
  FileHeaderBytes bytes{};
  std::copy(kSignature.begin(), kSignature.end(), bytes.begin());
  writeU32(&bytes[kStampAt], stamp);
  const std::size_t length = std::min(stationId.size(), kStationIdLength);
  bytes[kStationAt] = static_cast<std::uint8_t>(length);
  // Spaces fill all 20 characters first, so a shorter ID leaves trailing spaces while the length
  // byte holds its true length.
  std::memset(&bytes[kStationAt + 1], ' ', kStationIdLength);
  if (length > 0) {
    std::memcpy(&bytes[kStationAt + 1], stationId.data(), length);
  }
  setPageCount(bytes, pageCount);
  setFirstPageOffset(bytes, firstPageOffset);
  return bytes;
}

void setPageCount(FileHeaderBytes& bytes, std::uint16_t pageCount) {
  writeU16(&bytes[kPageCountAt], pageCount);
}

void setFirstPageOffset(FileHeaderBytes& bytes, std::int32_t offset) {
  writeU32(&bytes[kFirstPageAt], static_cast<std::uint32_t>(offset));
}

PageHeader parsePageHeader(const PageHeaderBytes& bytes) {
  PageHeader header;
  header.dataLength = static_cast<std::int32_t>(readU32(&bytes[0]));
  header.flags = readU16(&bytes[4]);
  return header;
}

PageHeaderBytes makePageHeader(const PageHeader& header) {
  PageHeaderBytes bytes{};
  writeU32(&bytes[0], static_cast<std::uint32_t>(header.dataLength));
  writeU16(&bytes[4], header.flags);
  return bytes;
}

std::uint32_t dosStamp(const platform::DateTimeParts& parts) {
  // The year field has 7 bits: 2099 packs as 119, inside the 127 the field can hold.
  if (parts.year < 1980 || parts.year > 2099) {
    return 0;
  }
  return static_cast<std::uint32_t>(parts.year - 1980) << 25 |
         static_cast<std::uint32_t>(parts.month) << 21 |
         static_cast<std::uint32_t>(parts.day) << 16 |
         static_cast<std::uint32_t>(parts.hour) << 11 |
         static_cast<std::uint32_t>(parts.minute) << 5 |
         static_cast<std::uint32_t>(parts.second / 2);
}

std::optional<platform::DateTimeParts> parseDosStamp(std::uint32_t stamp) {
  if (stamp == 0) {
    return std::nullopt;
  }
  platform::DateTimeParts parts;
  parts.year = 1980 + static_cast<int>(stamp >> 25);
  parts.month = static_cast<int>((stamp >> 21) & 0x0F);
  parts.day = static_cast<int>((stamp >> 16) & 0x1F);
  parts.hour = static_cast<int>((stamp >> 11) & 0x1F);
  parts.minute = static_cast<int>((stamp >> 5) & 0x3F);
  // Seconds are stored halved, so 59 packs as 29 and reads back as 58; the 5-bit field's values 30
  // and 31 give 60 and 62, which the check below refuses.
  parts.second = static_cast<int>(stamp & 0x1F) * 2;
  if (parts.month < 1 || parts.month > 12 || parts.day < 1 || parts.hour > 23 ||
      parts.minute > 59 || parts.second > 59) {
    return std::nullopt;
  }
  return parts;
}

}  // namespace apf
