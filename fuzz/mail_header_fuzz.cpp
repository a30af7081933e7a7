// Header values and recipient entries come from job files: looking names up, setting
// headers and taking addresses out of entries must be safe for any bytes, and a cleaned
// value or an accepted address never holds a line break. A header line as it goes out is
// the line itself when ASCII, else pure ASCII whose only line breaks are folds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "ostrel/mail/HeaderWords.h"
#include "ostrel/mail/KwExtstr.h"
#include "ostrel/mail/KwSock.h"
#include "ostrel/mail/SmtpWire.h"

namespace {

bool hasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != text.npos;
}

void checkEncodedLine(const std::string& line) {
  const std::string encoded = EncodeHeaderLine(line);
  if (IsAsciiText(line)) {
    if (encoded != line) {
      std::abort();
    }
    return;
  }
  if (!IsAsciiText(encoded)) {
    std::abort();
  }
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const bool fold = encoded.compare(i, 3, "\r\n ") == 0;
    if ((encoded[i] == '\r' || encoded[i] == '\n') && !fold &&
        !(encoded[i] == '\n' && i > 0 && encoded[i - 1] == '\r')) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const bool sorted : {false, true}) {
    TExStringList list;
    list.Sorted = sorted;
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      list.Add(std::string(text.substr(start, end - start)));
      start = end + 1;
    }
    for (int i = 0; i < list.Count(); ++i) {
      const std::string& line = list[i];
      const std::string name = line.substr(0, line.find(':'));
      if (line.find(':') != std::string::npos && list.IndexOfHeader(name) < 0) {
        std::abort();  // every named line can be found
      }
    }
    const std::string value = CleanHeaderValue(text);
    list.SetHeader("Subject", value);
    const auto& lines = list.Lines();
    if (!value.empty() &&
        std::find(lines.begin(), lines.end(), "Subject: " + value) == lines.end()) {
      std::abort();
    }
  }
  const std::string address = ExtractAddress(text);
  if (IsSafeMailAddress(address) && hasLineBreak(address)) {
    std::abort();
  }
  (void)GetField(text, '<', 2);
  if (hasLineBreak(CleanHeaderValue(text)) || hasLineBreak(StripLineBreaks(text))) {
    std::abort();
  }
  checkEncodedLine(CleanHeaderValue(text));
  const std::string valid = utf8::makeValid(text);
  if (utf8::makeValid(valid) != valid) {
    std::abort();
  }
  return 0;
}
