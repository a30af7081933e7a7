#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// "local@domain" with nothing a server or reader could take for more: no blank, no
// display name, no brackets, no list separator, no 8-bit byte.
bool isPlainMailAddress(std::string_view text);

// A list of plain addresses separated by commas (blanks around each allowed); nullopt,
// with the first entry that is no plain address in `bad`, when any is not one.
std::optional<std::vector<std::string>> plainAddressList(std::string_view text,
                                                         std::string* bad = nullptr);
