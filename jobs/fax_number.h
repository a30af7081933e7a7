#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The number as the fax server dials it: digits, '+', '*', '#' and ',' (a pause). The blanks,
// dashes, dots, slashes and brackets people write numbers with are dropped. nullopt when
// anything else is in it (a shell word, a letter, a line break) or it holds no digit: such a
// number is never passed on, since a modem would dial whatever it makes of it.
std::optional<std::string> dialableNumber(std::string_view written);

// The longest number the fax server's job record carries; a longer one cut short would dial
// somebody else.
inline constexpr std::size_t kMaxDialledLength = 14;

// What dialableNumber takes, for messages.
inline constexpr const char* kDialableNumberText =
    "digits, + * # and , (a pause), written with blanks, dashes, dots, slashes or brackets";
