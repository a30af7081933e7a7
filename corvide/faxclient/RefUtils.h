#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvide/faxclient/ByteStream.h"

// Where a tag's bytes came from. Every tag holds its own copy, so a decoded tag stays
// valid when Buffer is read again or released; the kind only records its origin.
enum class TTagKind : std::uint8_t {
  FromBuffer = 0,  // made by decoding a record
  Memory = 1,
  Memory2 = 2,
  Object = 3,
};

struct TRefTag {
  std::uint16_t Id = 0;
  std::string Data;  // at most 65,535 bytes: the Length on the wire
  TTagKind Kind = TTagKind::Memory;

  std::uint16_t Length() const { return static_cast<std::uint16_t>(Data.size()); }
};

// The record that travels in front of a fax file to the fax server: "KPXH", version 100,
// the record length, thirteen texts, AuxValue, five bytes and the tags. Integers are
// little-endian.
class TRefHeader {
 public:
  static constexpr std::string_view kMagic = "KPXH";
  static constexpr std::uint16_t kVersion = 100;
  static constexpr std::size_t kHeadSize = 8;
  static constexpr std::size_t kMinRecordSize = 34;
  static constexpr std::size_t kMaxRecordSize = 65535;
  static constexpr std::size_t kMaxDecodedTags = 20;
  static constexpr std::size_t kMaxAuxShort = 255;
  static constexpr std::size_t kMaxTagData = 65535;

  // ReadFromStream's results.
  static constexpr int kRead = 0;
  static constexpr int kShortStream = -1;
  static constexpr int kNotAHeader = -2;

  TRefHeader() = default;
  virtual ~TRefHeader();
  TRefHeader(const TRefHeader&) = default;
  TRefHeader& operator=(const TRefHeader&) = default;

  // 0, kShortStream or kNotAHeader; a refused head leaves the header unchanged.
  virtual int ReadFromStream(faxclient::TStream& stream);
  // Encodes and writes Buffer in one write; the count the stream accepted, or -1 when
  // the fields do not fit a record.
  virtual long WriteToStream(faxclient::TStream& stream);

  // Rebuilds Buffer and returns its length. Texts end at a zero byte they may hold and
  // AuxShort is cut to 255 bytes, so no text shifts the fields after it; a record that
  // would not fit its 16-bit length is refused: -1, Buffer empty.
  int Encode();
  // Parses Buffer (its head accepted) into the fields and Tags. Never reads outside
  // Buffer: texts stop at its end, AuxShort is cut to what remains, and AuxValue and the
  // five bytes read as zero where the record has ended. AuxShort's text ends at a zero
  // byte among its bytes, though the cursor moves past all of them.
  void Decode();
  // Accepts "KPXH" with a record length above 33; sizes Buffer and copies the head in.
  bool AcceptHead(const std::uint8_t* head);
  // Rebuilds Tags from Buffer's bytes at position on: at most 20 complete entries.
  void ParseTags(std::size_t position);
  // Appends the tags in their wire layout; false when the stream takes fewer bytes.
  bool WriteTags(faxclient::TStream& stream) const;
  void ClearTags();
  // Adds a tag with its own copy of data; refuses data longer than 65,535 bytes.
  bool AddTag(std::uint16_t id, std::string_view data, TTagKind kind = TTagKind::Memory);

  std::string Buffer;
  std::vector<TRefTag> Tags;

  std::string AuxText1;
  std::string FaxTitle;
  std::string Sender;
  std::string Receiver;
  std::string AuxShort;
  std::string FaxNumber;
  std::string ServerIp;
  std::string AuxText2;
  std::string AuxText3;
  std::string FileType;
  std::string AuxText4;
  std::string PageHeader;
  std::string AuxText5;
  std::array<std::uint8_t, 8> AuxValue{};
  std::uint8_t AuxByte1 = 0;
  std::uint8_t AuxByte2 = 0;
  std::uint8_t AuxByte3 = 0;
  std::uint8_t AuxByte4 = 0;
  std::uint8_t AuxByte5 = 0;
};
