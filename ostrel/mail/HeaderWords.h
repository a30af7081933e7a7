#pragma once

#include <string>
#include <string_view>

// Header values that are not plain ASCII travel as encoded words ("=?UTF-8?B?...?=" or
// "=?UTF-8?Q?...?="), the only form every mail reader can show; raw 8-bit bytes in a
// header are unreadable for most of them.

bool IsAsciiText(std::string_view text);

// Whether a reader would take some of the text for encoded words ("=?" ... "?=").
bool LooksLikeEncodedWords(std::string_view text);
// Not ASCII, or looking like encoded words: such text goes out as encoded words itself.
bool NeedsEncodedWords(std::string_view text);

// Encoded words of the UTF-8 text, separated by blanks, each at most 60 characters; B or
// Q, whichever is shorter. Q words use only the characters a display name may hold.
std::string EncodeWords(std::string_view utf8);

// A header line ("Name: value") as it goes out. A line of ASCII that looks like no encoded
// word is returned unchanged.
// Otherwise the value's non-ASCII text becomes encoded words: in an address header
// (From, To, CC, Reply-To, ...) each display name as a whole (its quotes dropped, the
// address kept), elsewhere the stretch from the first to the last word that needs it.
// Such a line is folded ("\r\n ") so that no line passes 78 characters where blanks allow.
std::string EncodeHeaderLine(std::string_view line);
