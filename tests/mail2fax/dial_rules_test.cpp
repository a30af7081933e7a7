// The number taken from a recipient's address and the senders who may fax.
#include <gtest/gtest.h>

#include "tools/installed/mail2fax/allowed_senders.h"
#include "tools/installed/mail2fax/fax_address.h"

namespace {

// Only the country code is set, so a number written with +49 loses it and gets a leading 0:
// "+4930" dials as "030". A number for another country keeps the default international prefix, so
// "+33 1 23 45 67 89" becomes "0033123456789".
DialRules germany() {
  DialRules rules;
  rules.countryCode = "49";
  return rules;
}

// A leading + with the own country code 1 becomes the national prefix: "+1 212 555 0100" gives "1"
// + "2125550100". Any other country gets 011 instead: "+44 20 7946 000" gives "011" +
// "44207946000".
DialRules northAmerica() {
  DialRules rules;
  rules.internationalPrefix = "011";
  rules.countryCode = "1";
  rules.nationalPrefix = "1";
  return rules;
}

// Lets *, # and comma stand in the dialled number; without it each of them is refused with a
// reason naming AllowDialCodes.
DialRules withDialCodes() {
  DialRules rules;
  rules.allowDialCodes = true;
  return rules;
}

// With default rules a leading + becomes 00, so "+49 30 1234-567" gives "0049301234567". Blanks,
// dashes, dots, slashes, brackets and the quotes around a local part are dropped. A recipient
// without @ is taken whole.
TEST(FaxNumberFromRecipient, WrittenNumbersAreDialledCleaned) {
  const struct {
    const char* recipient;
    DialRules rules;
    const char* dialled;
  } cases[] = {
      {"+49 30 1234-567@fax.example", DialRules(), "0049301234567"},
      {"0301234567@fax.example", DialRules(), "0301234567"},
      {"(030) 123.45@fax.example", DialRules(), "03012345"},
      {"030/123 45-6@fax.example", DialRules(), "030123456"},
      {"[030]12345@fax.example", DialRules(), "03012345"},
      {"\"+49 30 1234567\"@fax.example", DialRules(), "0049301234567"},
      {"0301234567", DialRules(), "0301234567"},
      {"12345678901234@fax.example", DialRules(), "12345678901234"},
      {"+49 30 1234-567@fax.example", germany(), "0301234567"},
      {"+4930@fax.example", germany(), "030"},
      {"+33 1 23 45 67 89@fax.example", germany(), "0033123456789"},
      {"+1 212 555 0100@fax.example", northAmerica(), "12125550100"},
      {"+44 20 7946 000@fax.example", northAmerica(), "01144207946000"},
      {"*31#0301234567@fax.example", withDialCodes(), "*31#0301234567"},
      {"0301234567,,12@fax.example", withDialCodes(), "0301234567,,12"},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto number = faxNumberFromRecipient(c.recipient, c.rules, why);
    // ASSERT before the dereference below: a case that yields no number ends the test with the
    // program's reason rather than reading an empty optional.
    ASSERT_TRUE(number.has_value()) << c.recipient << ": " << why;
    EXPECT_EQ(*number, c.dialled) << c.recipient;
  }
}

// Each case checks only that the reason contains the fragment. Length counts the dialled form:
// "+49 30 123456789" becomes 00 plus 13 digits, which is 15 characters and is refused, while the
// 14 digits of "12345678901234" pass.
TEST(FaxNumberFromRecipient, AnythingElseIsRefusedWithTheReason) {
  const struct {
    const char* recipient;
    DialRules rules;
    const char* reason;
  } cases[] = {
      {"fax@fax.example", DialRules(), "'f' is no part of a fax number"},
      {"0301234567x@fax.example", DialRules(), "'x' is no part"},
      {"030;reboot@fax.example", DialRules(), "';' is no part"},
      {"030\n1@fax.example", DialRules(), "byte 0x0A is no part"},
      {"\xEF\xBC\x90\xEF\xBC\x93@fax.example", DialRules(), "byte 0xEF is no part"},
      {"@fax.example", DialRules(), "local part is empty"},
      {"\"\"@fax.example", DialRules(), "local part is empty"},
      {"-- ..@fax.example", DialRules(), "no digit"},
      {"+@fax.example", DialRules(), "no digit"},
      {"030*123@fax.example", DialRules(), "AllowDialCodes"},
      {"030#1@fax.example", DialRules(), "AllowDialCodes"},
      {"030,1@fax.example", DialRules(), "AllowDialCodes"},
      {"030+1@fax.example", DialRules(), "'+' stands only at the start"},
      {"+*1@fax.example", withDialCodes(), "no digits follow the '+'"},
      {"+49@fax.example", germany(), "no digits follow the country code"},
      {"123456789012345@fax.example", DialRules(), "longer than the fax server takes (15"},
      {"+49 30 123456789@fax.example", DialRules(), "longer than the fax server takes (15"},
      {"+44 20 7946 0000@fax.example", northAmerica(), "longer than the fax server takes"},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto number = faxNumberFromRecipient(c.recipient, c.rules, why);
    // value_or prints any number that was wrongly produced. EXPECT rather than ASSERT lets every
    // case run.
    EXPECT_FALSE(number.has_value()) << c.recipient << " gave " << number.value_or("");
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.recipient << ": " << why;
  }
}

// The local part is compared with its case and the domain without it. An entry starting with @
// admits the whole domain but not its subdomains. Entries are split at commas, blanks around them
// are trimmed and empty entries are skipped. An entry without @, a bare @, an empty sender and a
// sender with an empty local part match nothing.
TEST(SenderAllowed, AddressesMatchExactlyAndDomainsWithoutCase) {
  const struct {
    const char* allowed;
    const char* sender;
    bool expected;
  } cases[] = {
      {"ann@example.com", "ann@example.com", true},
      {"ann@example.com", "ann@EXAMPLE.Com", true},
      {"ann@example.com", "Ann@example.com", false},
      {"ann@example.com", "bob@example.com", false},
      {"ann@example.com", "evil@ann@example.com", false},
      {"@example.com", "bob@Example.COM", true},
      {"@EXAMPLE.com", "bob@example.com", true},
      {"@example.com", "bob@sub.example.com", false},
      {"@example.com", "bob@example.com.evil", false},
      {"@example.com", "bob@notexample.com", false},
      {" ann@example.com , @example.org ", "x@example.org", true},
      {"ann@example.com,,@example.org", "ann@example.com", true},
      {"example.com", "ann@example.com", false},
      {"@", "ann@example.com", false},
      {"", "ann@example.com", false},
      {"@example.com", "", false},
      {"@example.com", "example.com", false},
      {"@example.com", "@example.com", false},
  };
  for (const auto& c : cases) {
    // The sender comes first and the allowed list second.
    EXPECT_EQ(senderAllowed(c.sender, c.allowed), c.expected)
        << "sender \"" << c.sender << "\", allowed \"" << c.allowed << "\"";
  }
}

}  // namespace
