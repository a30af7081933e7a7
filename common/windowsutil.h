#pragma once

#include <string>

// The name of the user running the program, cut to its first 15 characters; empty when
// the system cannot tell it.
std::string GetCurrentUserName();

// The system's temporary directory ($TMPDIR, else /tmp) with a trailing delimiter; the
// fallback when neither is a usable directory.
std::string GetTempDir(const std::string& fallback);
