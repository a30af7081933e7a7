#pragma once

#include <string>
#include <string_view>

// Ticket texts are bytes in the code page the producers write ("CodePage", UTF-8 unless
// set); where they are drawn, shown or put into a mail header they are decoded first.
namespace codepage {

inline constexpr const char* kDefault = "UTF-8";

// Whether the system's converters know the code page ("" counts as UTF-8).
bool known(const std::string& name);

// The bytes decoded from the code page into UTF-8. A byte sequence that is invalid in it
// becomes U+FFFD, never passes through raw; an unknown code page decodes ASCII only.
std::string toUtf8(std::string_view bytes, const std::string& codePage);

// UTF-8 text encoded in the code page, for producers that write tickets. A character the
// code page lacks, or a byte that starts no valid UTF-8 sequence, becomes '?'; an unknown
// code page keeps ASCII only.
std::string fromUtf8(std::string_view text, const std::string& codePage);

}  // namespace codepage
