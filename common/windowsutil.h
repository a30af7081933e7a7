#pragma once

#include <string>
#include <string_view>

// The name of the user running the program, cut to its first 15 characters; empty when
// the system cannot tell it.
std::string GetCurrentUserName();
// The rule applied to the system's answer: a name that would not fit the 21-byte buffer
// the name is asked with (20 characters and its terminator) gives nothing, a shorter one is
// taken up to its first zero byte and cut to 15 characters.
std::string UserNameFromSystem(std::string_view systemName);

// The system's temporary directory ($TMPDIR, else /tmp) with a trailing delimiter. A
// directory that does not exist, cannot be written, or whose path does not fit the
// 256-byte buffer it is asked with is no answer; then the fallback is used.
std::string GetTempDir(const std::string& fallback);
