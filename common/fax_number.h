#pragma once

#include <optional>
#include <string>
#include <string_view>

// The number as the fax server dials it: digits, '+', '*', '#' and ',' (a pause). The blanks,
// dashes, dots, slashes and brackets people write numbers with are dropped. nullopt when
// anything else is in it (a shell word, a letter, a line break) or it holds no digit: such a
// number is never passed on, since a modem would dial whatever it makes of it.
std::optional<std::string> dialableNumber(std::string_view written);

// What dialableNumber takes, for messages.
inline constexpr const char* kDialableNumberText =
    "digits, + * # and , (a pause), written with blanks, dashes, dots, slashes or brackets";
