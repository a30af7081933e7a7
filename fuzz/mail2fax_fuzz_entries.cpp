/*
 * Holds the bodies of the two mail2fax fuzz targets. messageOne reads any bytes as a mail for a
 * fixed recipient and, when reading succeeds, checks that subject, receiver name and contents are
 * short, valid UTF-8 without control bytes. addressOne splits the input into three lines and
 * checks the fax number taken from the recipient under two sets of dial rules, then the sender
 * against the allowed line. Every broken invariant ends in std::abort, which the fuzzer reports as
 * a crash.
 */
#include "fuzz/mail2fax_fuzz_entries.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "jobs/fax_number.h"
#include "tools/installed/mail2fax/allowed_senders.h"
#include "tools/installed/mail2fax/fax_address.h"
#include "tools/installed/mail2fax/message_facts.h"

namespace mail2faxfuzz {

namespace {

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// Nothing a ticket line, a terminal or a bounce could take for a command.
void requireClean(const std::string& text, std::size_t maxBytes) {
  require(text.size() <= maxBytes);
  require(utf8::isValid(text));
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // Bytes below 0x20 (tab, CR, LF, ESC and the like) and DEL are refused; bytes from 0x80 up
    // pass here, since the UTF-8 check above already vetted them.
    require(byte >= 0x20 && byte != 0x7F);
    // 0xC2 followed by 0x80 to 0x9F encodes U+0080 to U+009F, the C1 controls, so those pairs are
    // refused too.
    require(
        !(byte == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) < 0xA0));
  }
}

std::string_view nextLine(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  // Without a newline, find gives npos, the line is the whole rest and rest becomes empty; "a\nb"
  // yields "a", then "b", then "".
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace

int messageOne(const std::uint8_t* data, std::size_t size) {
  MessageFacts facts;
  const platform::Status read = readMessageBytes(
      std::string_view(reinterpret_cast<const char*>(data), size), "0301234567@fax.example", facts);
  // A refusal must carry a message.
  require(read || !read.message().empty());
  if (!read) {
    return 0;
  }
  requireClean(facts.subject, kMaxTitleBytes);
  requireClean(facts.receiverName, kMaxTitleBytes);
  requireClean(facts.contents, 5 * 100);
  // Contents may be filled only when the message is not faxable.
  require(!facts.faxable || facts.contents.empty());
  return 0;
}

int addressOne(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view recipient = nextLine(rest);
  const std::string_view sender = nextLine(rest);
  const std::string_view allowed = nextLine(rest);
  DialRules national;
  national.countryCode = "49";
  national.allowDialCodes = true;
  // Each recipient is tried under the default rules and under national rules with country code 49
  // and dial codes allowed.
  for (const DialRules& rules : {DialRules(), national}) {
    std::string why;
    const auto number = faxNumberFromRecipient(recipient, rules, why);
    if (!number) {
      require(!why.empty());
      continue;
    }
    require(!number->empty() && number->size() <= kMaxDialledLength);
    require(dialableNumber(*number) == *number);
    require(number->find('+') == std::string::npos);
    // Under rules without allowDialCodes, no *, # or comma may remain in the number.
    require(rules.allowDialCodes || number->find_first_of("*#,") == std::string::npos);
  }
  if (senderAllowed(sender, allowed)) {
    // An accepted sender must hold an @, and the allowed line must not be empty.
    require(sender.find('@') != std::string_view::npos && !allowed.empty());
  }
  return 0;
}

}  // namespace mail2faxfuzz
