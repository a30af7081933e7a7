/*
 * Turns TRefHeader's fields into the record sent ahead of a fax file and reads it back. Encode
 * writes magic, version, a zero length, the texts, AuxValue, five bytes and then the tags into
 * Buffer, and patches the real length in last. ReadFromStream reads the 8-byte head, and
 * AcceptHead checks it and sizes Buffer to the stated length. The body is then read, and Decode
 * walks it with a Cursor that never reads past the end. ParseTags takes whatever follows the five
 * bytes as tags.
 */
#include "corvide/faxclient/RefUtils.h"

#include <algorithm>
#include <cstring>

namespace {

// Little-endian, low byte first: 100 is written as 0x64, 0x00.
void putU16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

std::uint16_t getU16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Texts on the wire end at their first zero byte; one inside a value would end it early
// and shift every later field, so the value is cut there.
std::string_view untilZero(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

void putText(std::string& out, std::string_view text) {
  out.append(untilZero(text));
  out.push_back('\0');
}

// Reads from a record that may end anywhere.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes, std::size_t position)
      : bytes_(bytes), position_(std::min(position, bytes.size())) {}

  std::string text() {
    // find gives npos when no zero byte remains; min turns that into Buffer's end, so the last
    // text runs to the end.
    const std::size_t end = std::min(bytes_.find('\0', position_), bytes_.size());
    std::string value(bytes_.substr(position_, end - position_));
    // Steps past the ending zero but never past Buffer's end, so reads after the end yield empty
    // texts and zero bytes.
    position_ = std::min(end + 1, bytes_.size());
    return value;
  }

  // The length byte, not a zero byte, ends AuxShort on the wire; a zero byte inside its
  // bytes still ends the text, as in every other text, so what decodes encodes back alike.
  std::string shortText() {
    const std::size_t length = byte();
    // A length byte that claims more than remains takes only what is left: a length of 20 with 5
    // bytes left takes 5.
    const std::size_t take = std::min(length, bytes_.size() - position_);
    std::string value(untilZero(bytes_.substr(position_, take)));
    position_ += take;
    return value;
  }

  std::uint8_t byte() {
    if (position_ >= bytes_.size()) {
      return 0;
    }
    return static_cast<std::uint8_t>(bytes_[position_++]);
  }

  std::size_t position() const { return position_; }

 private:
  std::string_view bytes_;
  std::size_t position_;
};

// Reads until count bytes have arrived or the stream ends.
std::size_t readFully(faxclient::TStream& stream, void* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const std::size_t n = stream.Read(static_cast<char*>(buffer) + done, count - done);
    if (n == 0) {
      break;
    }
    done += n;
  }
  return done;
}

}  // namespace

TRefHeader::~TRefHeader() {
  ClearTags();
}

int TRefHeader::Encode() {
  std::string out;
  out.reserve(kMinRecordSize + 64);
  out.append(kMagic);
  putU16(out, kVersion);
  // Stands in for the record length, which is known only after the tags are written; it is patched
  // into bytes 6 and 7 below.
  putU16(out, 0);
  putText(out, AuxText1);
  putText(out, FaxTitle);
  putText(out, Sender);
  putText(out, Receiver);
  // Cut to 255 bytes so its length fits the single byte that precedes it.
  const std::string_view aux = untilZero(AuxShort).substr(0, kMaxAuxShort);
  out.push_back(static_cast<char>(aux.size()));
  out.append(aux);
  putText(out, FaxNumber);
  putText(out, ServerIp);
  putText(out, AuxText2);
  putText(out, AuxText3);
  putText(out, FileType);
  putText(out, AuxText4);
  putText(out, PageHeader);
  putText(out, AuxText5);
  out.append(reinterpret_cast<const char*>(AuxValue.data()), AuxValue.size());
  for (const std::uint8_t b : {AuxByte1, AuxByte2, AuxByte3, AuxByte4, AuxByte5}) {
    out.push_back(static_cast<char>(b));
  }
  faxclient::TMemoryStream tags(std::move(out));
  // Moves the stream to its end so WriteTags appends after the fields instead of overwriting them.
  tags.Position = tags.Bytes.size();
  // Checked after the tags are written, because tags can push the record past what the 16-bit
  // length holds; the cast below relies on this.
  if (!WriteTags(tags) || tags.Bytes.size() > kMaxRecordSize) {
    Buffer.clear();
    return -1;
  }
  Buffer = std::move(tags.Bytes);
  // The length counts the whole record, the 8-byte head included.
  const auto length = static_cast<std::uint16_t>(Buffer.size());
  Buffer[6] = static_cast<char>(length & 0xFF);
  Buffer[7] = static_cast<char>(length >> 8);
  return static_cast<int>(Buffer.size());
}

void TRefHeader::Decode() {
  Cursor cursor(Buffer, kHeadSize);
  AuxText1 = cursor.text();
  FaxTitle = cursor.text();
  Sender = cursor.text();
  Receiver = cursor.text();
  AuxShort = cursor.shortText();
  FaxNumber = cursor.text();
  ServerIp = cursor.text();
  AuxText2 = cursor.text();
  AuxText3 = cursor.text();
  FileType = cursor.text();
  AuxText4 = cursor.text();
  PageHeader = cursor.text();
  AuxText5 = cursor.text();
  for (std::uint8_t& b : AuxValue) {
    b = cursor.byte();
  }
  for (std::uint8_t* b : {&AuxByte1, &AuxByte2, &AuxByte3, &AuxByte4, &AuxByte5}) {
    *b = cursor.byte();
  }
  ParseTags(cursor.position());
}

bool TRefHeader::AcceptHead(const std::uint8_t* head) {
  if (std::memcmp(head, kMagic.data(), kMagic.size()) != 0) {
    return false;
  }
  const std::uint16_t length = getU16(head + 6);
  // A length below kMinRecordSize is refused before Buffer is touched, so an accepted Buffer
  // always holds at least the head.
  if (length < kMinRecordSize) {
    return false;
  }
  Buffer.assign(length, '\0');
  std::memcpy(Buffer.data(), head, kHeadSize);
  return true;
}

void TRefHeader::ParseTags(std::size_t position) {
  ClearTags();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(Buffer.data());
  const std::size_t end = Buffer.size();
  while (position < end && Tags.size() < kMaxDecodedTags) {
    // Fewer than 4 bytes cannot hold an id and a length, so trailing bytes are ignored.
    if (end - position < 4) {
      break;
    }
    const std::uint16_t id = getU16(bytes + position);
    const std::uint16_t length = getU16(bytes + position + 2);
    // An entry whose data would run past Buffer ends parsing; the tags read before it are kept.
    if (end - position - 4 < length) {
      break;
    }
    Tags.push_back(TRefTag{id, Buffer.substr(position + 4, length), TTagKind::FromBuffer});
    position += 4 + std::size_t{length};
  }
}

bool TRefHeader::WriteTags(faxclient::TStream& stream) const {
  for (const TRefTag& tag : Tags) {
    // Keeps Length()'s 16-bit cast from wrapping, which would corrupt every later entry.
    if (tag.Data.size() > kMaxTagData) {
      return false;
    }
    std::string entry;
    entry.reserve(4 + tag.Data.size());
    putU16(entry, tag.Id);
    putU16(entry, tag.Length());
    entry.append(tag.Data);
    if (stream.Write(entry.data(), entry.size()) != entry.size()) {
      return false;
    }
  }
  return true;
}

void TRefHeader::ClearTags() {
  Tags.clear();
}

bool TRefHeader::AddTag(std::uint16_t id, std::string_view data, TTagKind kind) {
  if (data.size() > kMaxTagData) {
    return false;
  }
  Tags.push_back(TRefTag{id, std::string(data), kind});
  return true;
}

int TRefHeader::ReadFromStream(faxclient::TStream& stream) {
  std::uint8_t head[kHeadSize];
  if (readFully(stream, head, kHeadSize) < kHeadSize) {
    return kShortStream;
  }
  if (!AcceptHead(head)) {
    return kNotAHeader;
  }
  const std::size_t body = Buffer.size() - kHeadSize;
  if (readFully(stream, Buffer.data() + kHeadSize, body) < body) {
    // The fields and Tags keep their earlier values, because Decode is not run.
    Buffer.clear();
    return kShortStream;
  }
  Decode();
  return kRead;
}

long TRefHeader::WriteToStream(faxclient::TStream& stream) {
  if (Encode() < 0) {
    return -1;
  }
  // The stream may accept fewer bytes than Buffer holds; the caller compares the count with
  // Buffer.size().
  return static_cast<long>(stream.Write(Buffer.data(), Buffer.size()));
}
