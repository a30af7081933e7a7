/*
 * Converts ticket text between a named code page and UTF-8 with iconv, handing UTF-8 itself to
 * utf8::makeValid. Converter owns one iconv handle for a call. toUtf8 decodes in 4096-byte pieces
 * and replaces bad bytes, while fromUtf8 encodes one UTF-8 character per iconv call, so a refused
 * character becomes '?'.
 */
#include "common/code_page.h"

#include <iconv.h>
#include <strings.h>

#include <cerrno>

#include "common/utf8.h"

namespace codepage {
namespace {

using utf8::kReplacement;

// An empty name, or "UTF-8" or "UTF8" in any letter case.
bool namesUtf8(const std::string& codePage) {
  return codePage.empty() || ::strcasecmp(codePage.c_str(), "UTF-8") == 0 ||
         ::strcasecmp(codePage.c_str(), "UTF8") == 0;
}

// An open conversion (into UTF-8 unless named), closed on every way out.
class Converter {
 public:
  // iconv_open takes the target first; an empty name on either side falls back to kDefault.
  explicit Converter(const std::string& from, const std::string& to = kDefault)
      : handle_(::iconv_open(to.empty() ? kDefault : to.c_str(),
                             from.empty() ? kDefault : from.c_str())) {}
  ~Converter() {
    if (ok()) {
      ::iconv_close(handle_);
    }
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t handle() const { return handle_; }

 private:
  iconv_t handle_;
};

}  // namespace

bool known(const std::string& name) {
  return Converter(name).ok();
}

std::string toUtf8(std::string_view bytes, const std::string& codePage) {
  // The system's UTF-8 decoder lets code points above U+10FFFF through; the strict rule
  // decides instead.
  if (namesUtf8(codePage)) {
    return utf8::makeValid(bytes);
  }
  std::string out;
  Converter converter(codePage);
  // Unknown code page: ASCII bytes pass and each other byte becomes one replacement, so "Gr"
  // followed by 0xFC gives "Gr" plus one replacement.
  if (!converter.ok()) {
    for (const char c : bytes) {
      if (static_cast<unsigned char>(c) < 0x80) {
        out += c;
      } else {
        out += kReplacement;
      }
    }
    return out;
  }
  out.reserve(bytes.size() + bytes.size() / 2);
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  char buffer[4096];
  while (inLeft > 0) {
    char* next = buffer;
    std::size_t room = sizeof buffer;
    const std::size_t result = ::iconv(converter.handle(), &in, &inLeft, &next, &room);
    out.append(buffer, static_cast<std::size_t>(next - buffer));
    if (result != static_cast<std::size_t>(-1)) {
      continue;
    }
    // The output buffer was full; what fit is already appended, so the next round starts with an
    // empty buffer.
    if (errno == E2BIG) {
      continue;
    }
    // An invalid or cut sequence: one byte is replaced, the rest decoded afresh.
    out += kReplacement;
    ++in;
    --inLeft;
    ::iconv(converter.handle(), nullptr, nullptr, nullptr, nullptr);
  }
  // A stateful code page may still owe its last shift.
  char* next = buffer;
  std::size_t room = sizeof buffer;
  ::iconv(converter.handle(), nullptr, nullptr, &next, &room);
  out.append(buffer, static_cast<std::size_t>(next - buffer));
  return utf8::makeValid(out);
}

std::string fromUtf8(std::string_view text, const std::string& codePage) {
  if (namesUtf8(codePage)) {
    return utf8::makeValid(text);
  }
  std::string out;
  Converter converter(kDefault, codePage);
  out.reserve(text.size());
  std::size_t at = 0;
  char buffer[4096];
  while (at < text.size()) {
    // One character at a time: what iconv refuses is then exactly that character.
    const std::size_t length = utf8::sequenceLength(text, at);
    // A byte that starts no valid sequence gives length 0 and becomes '?' by itself.
    if (length == 0) {
      out += '?';
      ++at;
      continue;
    }
    if (!converter.ok()) {
      // Without a converter only one-byte characters are kept.
      out += length == 1 ? text[at] : '?';
      at += length;
      continue;
    }
    char* in = const_cast<char*>(text.data() + at);
    std::size_t inLeft = length;
    char* next = buffer;
    std::size_t room = sizeof buffer;
    // A refused character resets the conversion state before the next one.
    if (::iconv(converter.handle(), &in, &inLeft, &next, &room) == static_cast<std::size_t>(-1)) {
      ::iconv(converter.handle(), nullptr, nullptr, nullptr, nullptr);
      out += '?';
    } else {
      out.append(buffer, static_cast<std::size_t>(next - buffer));
    }
    at += length;
  }
  // Stores any closing shift sequence the code page still owes.
  if (converter.ok()) {
    char* next = buffer;
    std::size_t room = sizeof buffer;
    ::iconv(converter.handle(), nullptr, nullptr, &next, &room);
    out.append(buffer, static_cast<std::size_t>(next - buffer));
  }
  return out;
}

}  // namespace codepage
