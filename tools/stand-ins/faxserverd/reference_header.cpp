#include "tools/stand-ins/faxserverd/reference_header.h"

#include <algorithm>

namespace faxserverd {

namespace {

using namespace reference_wire;

// Walks a record from its first field on. Every read stays inside the record: past its end
// a byte reads as zero and a text as empty.
class FieldReader {
 public:
  explicit FieldReader(std::string_view record)
      : record_(record), at_(std::min(kHeadSize, record.size())) {}

  std::size_t remaining() const { return record_.size() - at_; }
  std::size_t position() const { return at_; }

  // A text ends at its zero byte, which is passed over; without one, at the record's end.
  std::string zeroEndedText() {
    const std::string_view rest = record_.substr(at_);
    const std::size_t zero = rest.find('\0');
    if (zero == std::string_view::npos) {
      at_ = record_.size();
      return std::string(rest);
    }
    at_ += zero + 1;
    return std::string(rest.substr(0, zero));
  }

  // A length byte, then that many bytes; a zero byte among them still ends the text.
  std::string lengthLedText() {
    const std::size_t stated = byte();
    const std::size_t length = std::min(stated, remaining());
    const std::string_view bytes = record_.substr(at_, length);
    at_ += length;
    return std::string(bytes.substr(0, bytes.find('\0')));
  }

  std::uint8_t byte() {
    if (remaining() == 0) {
      return 0;
    }
    return static_cast<std::uint8_t>(record_[at_++]);
  }

  std::uint16_t u16() {
    const std::uint16_t low = byte();
    const std::uint16_t high = byte();
    return static_cast<std::uint16_t>(low | (high << 8));
  }

  std::string bytes(std::size_t count) {
    std::string taken(record_.substr(at_, count));
    at_ += taken.size();
    return taken;
  }

 private:
  std::string_view record_;
  std::size_t at_;
};

// Tags follow the fixed fields to the record's end: id, length, data. The walk stops at
// the first tag the record cuts short.
std::vector<ReferenceTag> readTags(FieldReader& reader) {
  constexpr std::size_t kTagHead = 4;
  std::vector<ReferenceTag> tags;
  while (reader.remaining() >= kTagHead && tags.size() < kMaxTagsKept) {
    const std::uint16_t id = reader.u16();
    const std::uint16_t length = reader.u16();
    if (reader.remaining() < length) {
      break;
    }
    tags.push_back(ReferenceTag{id, reader.bytes(length)});
  }
  return tags;
}

std::string_view beforeZero(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

void appendU16(std::string& out, std::size_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

// A zero byte inside a text would end it early on the wire and shift every later field,
// so the text is cut there.
void appendZeroEnded(std::string& out, std::string_view text) {
  out.append(beforeZero(text));
  out.push_back('\0');
}

// Reads until count bytes have come or the source ends.
std::string readExactly(const ByteSource& source, std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    const std::size_t got = source(bytes.data() + filled, count - filled);
    if (got == 0) {
      break;
    }
    filled += got;
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

std::optional<std::size_t> referenceRecordLength(std::string_view head) {
  if (head.size() < kHeadSize || head.substr(0, kMagic.size()) != kMagic) {
    return std::nullopt;
  }
  const auto low = static_cast<std::uint8_t>(head[6]);
  const auto high = static_cast<std::uint8_t>(head[7]);
  const std::size_t length = low | (std::size_t{high} << 8);
  if (length < kMinRecord) {
    return std::nullopt;
  }
  return length;
}

ReferenceHeader parseReferenceRecord(std::string_view record) {
  ReferenceHeader header;
  header.recordLength = record.size();
  FieldReader reader(record);
  header.auxText1 = reader.zeroEndedText();
  header.faxTitle = reader.zeroEndedText();
  header.sender = reader.zeroEndedText();
  header.receiver = reader.zeroEndedText();
  header.auxShort = reader.lengthLedText();
  header.faxNumber = reader.zeroEndedText();
  header.serverIp = reader.zeroEndedText();
  header.auxText2 = reader.zeroEndedText();
  header.auxText3 = reader.zeroEndedText();
  header.fileType = reader.zeroEndedText();
  header.auxText4 = reader.zeroEndedText();
  header.pageHeader = reader.zeroEndedText();
  header.auxText5 = reader.zeroEndedText();
  for (std::uint8_t& value : header.auxValue) {
    value = reader.byte();
  }
  for (std::uint8_t& value : header.auxBytes) {
    value = reader.byte();
  }
  header.tags = readTags(reader);
  return header;
}

std::optional<std::string> encodeReferenceRecord(const ReferenceHeader& header) {
  std::string out(kMagic);
  appendU16(out, kVersion);
  appendU16(out, 0);  // the length, set once it is known
  appendZeroEnded(out, header.auxText1);
  appendZeroEnded(out, header.faxTitle);
  appendZeroEnded(out, header.sender);
  appendZeroEnded(out, header.receiver);
  const std::string_view shortText = beforeZero(header.auxShort).substr(0, kMaxShortText);
  out.push_back(static_cast<char>(shortText.size()));
  out.append(shortText);
  appendZeroEnded(out, header.faxNumber);
  appendZeroEnded(out, header.serverIp);
  appendZeroEnded(out, header.auxText2);
  appendZeroEnded(out, header.auxText3);
  appendZeroEnded(out, header.fileType);
  appendZeroEnded(out, header.auxText4);
  appendZeroEnded(out, header.pageHeader);
  appendZeroEnded(out, header.auxText5);
  out.append(header.auxValue.begin(), header.auxValue.end());
  out.append(header.auxBytes.begin(), header.auxBytes.end());
  for (const ReferenceTag& tag : header.tags) {
    if (tag.data.size() > kMaxTagData) {
      return std::nullopt;
    }
    appendU16(out, tag.id);
    appendU16(out, tag.data.size());
    out.append(tag.data);
  }
  if (out.size() > kMaxRecord) {
    return std::nullopt;
  }
  out[6] = static_cast<char>(out.size() & 0xFF);
  out[7] = static_cast<char>(out.size() >> 8);
  return out;
}

std::variant<ReferenceHeader, ReferenceReadFailure> readReferenceHeader(const ByteSource& source) {
  std::string record = readExactly(source, kHeadSize);
  if (record.size() < kHeadSize) {
    return ReferenceReadFailure::kTransferEnded;
  }
  const std::optional<std::size_t> length = referenceRecordLength(record);
  if (!length) {
    return ReferenceReadFailure::kNotAHeader;
  }
  record += readExactly(source, *length - kHeadSize);
  if (record.size() < *length) {
    return ReferenceReadFailure::kTransferEnded;
  }
  return parseReferenceRecord(record);
}

}  // namespace faxserverd
