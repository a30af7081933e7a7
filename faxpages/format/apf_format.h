#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/datetime.h"

// The layouts of the fax file: a 64-byte file header, then the pages, each a 16-byte
// page header followed by its coded data. All integers are little-endian.
namespace apf {

inline constexpr std::size_t kFileHeaderSize = 64;
inline constexpr std::size_t kPageHeaderSize = 16;
inline constexpr std::int32_t kFirstPageOffset = 64;
inline constexpr std::size_t kStationIdLength = 20;
inline constexpr std::uint32_t kMaxPages = 65535;
inline constexpr std::size_t kMaxChunkBytes = 4096;

inline constexpr std::uint16_t kFlagFine = 1;
inline constexpr std::uint16_t kFlagWide = 2;
inline constexpr std::uint16_t kFlagChunked = 4;

inline constexpr int kStandardWidth = 1728;
inline constexpr int kWideWidth = 2048;

inline constexpr std::array<std::uint8_t, 6> kSignature = {'A', 'P', 'F', '1', '0', 0x1A};

using FileHeaderBytes = std::array<std::uint8_t, kFileHeaderSize>;
using PageHeaderBytes = std::array<std::uint8_t, kPageHeaderSize>;

// The file header, decoded. raw keeps the bytes as read, so a join passes on the
// reserved bytes and the station ID exactly.
struct FileHeader {
  FileHeaderBytes raw{};
  std::uint32_t stamp = 0;
  std::string stationId;  // the length byte is honoured up to 20 characters
  std::uint16_t pageCount = 0;
  std::int32_t firstPageOffset = kFirstPageOffset;
};

struct PageHeader {
  std::int32_t dataLength = 0;
  std::uint16_t flags = 0;

  bool fine() const { return (flags & kFlagFine) != 0; }
  bool wide() const { return (flags & kFlagWide) != 0; }
  bool chunked() const { return (flags & kFlagChunked) != 0; }
  int width() const { return wide() ? kWideWidth : kStandardWidth; }
};

bool hasSignature(const FileHeaderBytes& bytes);
FileHeader parseFileHeader(const FileHeaderBytes& bytes);
// A header as the writers make it: signature, stamp, station ID (cut to 20 characters,
// padded with spaces), page count, first page offset; zeros elsewhere.
FileHeaderBytes makeFileHeader(std::uint32_t stamp, std::string_view stationId,
                               std::uint16_t pageCount, std::int32_t firstPageOffset);
void setPageCount(FileHeaderBytes& bytes, std::uint16_t pageCount);
void setFirstPageOffset(FileHeaderBytes& bytes, std::int32_t offset);

PageHeader parsePageHeader(const PageHeaderBytes& bytes);
PageHeaderBytes makePageHeader(const PageHeader& header);

// Local date and time in the packed DOS form; 0 outside the years 1980 to 2099.
std::uint32_t dosStamp(const platform::DateTimeParts& parts);
// The stamp as date and time; nullopt for 0 or for fields out of range.
std::optional<platform::DateTimeParts> parseDosStamp(std::uint32_t stamp);

std::uint16_t readU16(const std::uint8_t* bytes);
std::uint32_t readU32(const std::uint8_t* bytes);
void writeU16(std::uint8_t* bytes, std::uint16_t value);
void writeU32(std::uint8_t* bytes, std::uint32_t value);

}  // namespace apf
