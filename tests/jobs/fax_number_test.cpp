/*
 * Checks dialableNumber, which strips spaces, parentheses, brackets, dashes, slashes and dots from
 * a written fax number and keeps digits, "+", "*", "#" and commas; any other character, such as a
 * letter, "$", a backquote, a semicolon or a line break, refuses the number, as do an empty result
 * and one of only "+*#".
 */
#include "jobs/fax_number.h"

#include <gtest/gtest.h>

namespace {

TEST(DialableNumber, KeepsWhatIsDialledAndDropsHowPeopleWriteIt) {
  struct Case {
    const char* written;
    const char* dialled;  // nullptr: refused
  };
  const Case cases[] = {
      {"0301234567", "0301234567"},
      {"+49 (30) 1234-567", "+49301234567"},
      {"030/123.45.67", "0301234567"},
      {"[030] 1234", "0301234"},
      {"*31#,,0301234", "*31#,,0301234"},
      {"030 $(id);*", nullptr},
      {"030`id`", nullptr},
      {"030;1", nullptr},
      {"030\n1", nullptr},
      {"030\r", nullptr},
      {"0301234x", nullptr},
      {"ann@example.com", nullptr},
      {"", nullptr},
      {" - () ", nullptr},
      {"+*#", nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> number = dialableNumber(c.written);
    if (c.dialled == nullptr) {
      EXPECT_FALSE(number.has_value()) << c.written << " -> " << number.value_or("");
    } else {
      ASSERT_TRUE(number.has_value()) << c.written;
      EXPECT_EQ(*number, c.dialled);
    }
  }
  // The explicit length 5 keeps the zero byte inside the view, and that byte alone refuses the
  // number.
  EXPECT_FALSE(dialableNumber(std::string_view("030\0"
                                               "1",
                                               5))
                   .has_value());
}

}  // namespace
