#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The record a client sends in front of each fax, as the server reads it. The server has
// its own coder, written from the wire layout, so a fault in the client's coder cannot hide
// behind the same fault here: "KPXH", the version (100), the record's length, thirteen
// texts (the fifth with a length byte, the others ending at a zero byte), eight bytes of
// AuxValue, five single bytes and the tags. Integers are little-endian.
namespace faxserverd {

namespace reference_wire {
inline constexpr std::string_view kMagic = "KPXH";
inline constexpr std::uint16_t kVersion = 100;
inline constexpr std::size_t kHeadSize = 8;
inline constexpr std::size_t kMinRecord = 34;
inline constexpr std::size_t kMaxRecord = 65535;
inline constexpr std::size_t kMaxShortText = 255;
inline constexpr std::size_t kMaxTagData = 65535;
// A record may carry more tags; the server keeps the first ones.
inline constexpr std::size_t kMaxTagsKept = 20;
}  // namespace reference_wire

struct ReferenceTag {
  std::uint16_t id = 0;
  std::string data;

  bool operator==(const ReferenceTag&) const = default;
};

struct ReferenceHeader {
  std::size_t recordLength = 0;  // bytes on the wire, the head included; 0 before any read
  std::string auxText1;
  std::string faxTitle;
  std::string sender;
  std::string receiver;
  std::string auxShort;  // at most 255 bytes on the wire
  std::string faxNumber;
  std::string serverIp;
  std::string auxText2;
  std::string auxText3;
  std::string fileType;
  std::string auxText4;
  std::string pageHeader;
  std::string auxText5;
  std::array<std::uint8_t, 8> auxValue{};
  std::array<std::uint8_t, 5> auxBytes{};  // AuxByte1 to AuxByte5
  std::vector<ReferenceTag> tags;
};

// The record's whole length from its head, or nullopt when the head is not one (another
// magic, or a length too short for the fixed fields). The version is not checked.
std::optional<std::size_t> referenceRecordLength(std::string_view head);

// The fields of a whole record, its head included. Never reads past the record: a text
// without its zero byte ends with the record, the short text takes what remains, missing
// bytes read as zero and a tag cut short is left out.
ReferenceHeader parseReferenceRecord(std::string_view record);

// The record for the fields: texts end at a zero byte they hold, the short text is cut to
// 255 bytes. Nullopt when a tag or the whole record would not fit its 16-bit length.
std::optional<std::string> encodeReferenceRecord(const ReferenceHeader& header);

// Why no header came off the wire; the numbers are those the transcript shows.
enum class ReferenceReadFailure : int {
  kTransferEnded = -1,
  kNotAHeader = -2,
};

// Fills up to count bytes and returns how many; 0 only where the bytes end.
using ByteSource = std::function<std::size_t(char* buffer, std::size_t count)>;

// Reads one record from the source: its head, then as many bytes as the head names.
std::variant<ReferenceHeader, ReferenceReadFailure> readReferenceHeader(const ByteSource& source);

}  // namespace faxserverd
