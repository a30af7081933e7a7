// Reference headers come from the network on the server side: any bytes must decode
// without reading outside the record, and what decodes must encode back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "corvide/faxclient/RefUtils.h"

namespace {

bool sameFields(const TRefHeader& a, const TRefHeader& b) {
  if (a.Tags.size() != b.Tags.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.Tags.size(); ++i) {
    if (a.Tags[i].Id != b.Tags[i].Id || a.Tags[i].Data != b.Tags[i].Data) {
      return false;
    }
  }
  return a.AuxText1 == b.AuxText1 && a.FaxTitle == b.FaxTitle && a.Sender == b.Sender &&
         a.Receiver == b.Receiver && a.AuxShort == b.AuxShort && a.FaxNumber == b.FaxNumber &&
         a.ServerIp == b.ServerIp && a.AuxText2 == b.AuxText2 && a.AuxText3 == b.AuxText3 &&
         a.FileType == b.FileType && a.AuxText4 == b.AuxText4 && a.PageHeader == b.PageHeader &&
         a.AuxText5 == b.AuxText5 && a.AuxValue == b.AuxValue && a.AuxByte1 == b.AuxByte1 &&
         a.AuxByte2 == b.AuxByte2 && a.AuxByte3 == b.AuxByte3 && a.AuxByte4 == b.AuxByte4 &&
         a.AuxByte5 == b.AuxByte5;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  faxclient::TMemoryStream stream(std::string(reinterpret_cast<const char*>(data), size));
  TRefHeader header;
  const int read = header.ReadFromStream(stream);
  if (read != TRefHeader::kRead) {
    if (read != TRefHeader::kShortStream && read != TRefHeader::kNotAHeader) {
      std::abort();
    }
    return 0;
  }
  if (header.Tags.size() > TRefHeader::kMaxDecodedTags || header.AuxShort.size() > 255 ||
      stream.Position != header.Buffer.size()) {
    std::abort();
  }
  const TRefHeader decoded = header;
  if (header.Encode() < 0) {
    return 0;  // missing terminators added back can overflow the length field
  }
  faxclient::TMemoryStream again(header.Buffer);
  TRefHeader reread;
  if (reread.ReadFromStream(again) != TRefHeader::kRead || !sameFields(reread, decoded)) {
    std::abort();
  }
  return 0;
}
