#pragma once

#include <string>

// A JSON string literal (quotes included) of ticket bytes: invalid UTF-8 bytes are read as
// Latin-1, so the output always parses whatever a producer wrote.
std::string jsonString(const std::string& text);
