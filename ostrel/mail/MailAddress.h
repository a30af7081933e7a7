#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/plain_address.h"

// Mail addresses as the envelope and the headers carry them: which are safe, how a
// recipient entry is read, and how names and addresses are written into a header line.

// An address may go into "MAIL FROM:<...>" or "RCPT TO:<...>": no control characters and
// no angle brackets.
bool IsSafeMailAddress(std::string_view address);
// The bare address of a recipient entry: the text inside the first "<...>", else after a
// "prefix:" (up to a next ":"), else the entry itself.
std::string ExtractAddress(std::string_view entry);

// A display name that holds an address or other special characters, quoted so that
// readers do not take the name for a broken address; any other name as it is.
std::string DisplayName(const std::string& name);
// The From header line of the sender; a name that only repeats the address is left out.
std::string FromHeaderLine(const std::string& name, const std::string& address);
// The entries of an address header's value, cleaned and separated by commas.
std::string AddressListValue(const std::vector<std::string>& entries);

// What follows the last "@"; the text itself when it has none.
std::string addressDomain(const std::string& address);
// "Receiver" <address> with the name quoted so that nothing in it can end the quoting,
// start a header line or look like the address; the bare address when the name is empty.
std::string recipientEntry(const std::string& receiver, const std::string& address);
