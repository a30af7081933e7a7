#pragma once

#include <optional>
#include <string>
#include <string_view>

// How a number written in a recipient's address becomes what the fax server dials.
struct DialRules {
  // Dialled for the '+' of an international number.
  std::string internationalPrefix = "00";
  // This country's code ("49"): a '+' number in it is dialled nationally. Empty: every
  // '+' number is dialled internationally.
  std::string countryCode;
  // Dialled instead of "+" and the country code for a number of this country.
  std::string nationalPrefix = "0";
  // '*', '#' and ',' (a pause) reach services and extensions; mail may not dial them unless
  // the administrator lets it.
  bool allowDialCodes = false;
};

// The number in the local part of a recipient address ("+49 30 1234-567@fax.example"), as
// dialled: blanks, dashes, dots, slashes and brackets dropped, a leading '+' turned into the
// prefixes. nullopt with the reason in `why` when the local part is no number the fax server
// may dial.
std::optional<std::string> faxNumberFromRecipient(std::string_view recipient,
                                                  const DialRules& rules, std::string& why);

// Whether a prefix or country code setting can stand in a dialled number: digits only.
bool isDigitString(std::string_view text);
