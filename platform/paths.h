#pragma once

#include <string>
#include <string_view>

// Path strings as the job tickets carry them: plain bytes, '/' as the delimiter.
namespace platform::paths {

inline constexpr char kDelimiter = '/';

// "dir/name.ext" -> "name.ext"
std::string extractFileName(std::string_view path);
// "dir/name.ext" -> "dir/" (with the delimiter), "" when there is no directory part
std::string extractFilePath(std::string_view path);
// "dir/name.ext" -> ".ext"; "" when the name has no dot
std::string extractFileExt(std::string_view path);
// Replaces (or appends) the extension of the file name part; ext includes its dot or is empty.
std::string changeFileExt(std::string_view path, std::string_view ext);
std::string includeTrailingDelimiter(std::string_view path);
std::string excludeTrailingDelimiter(std::string_view path);

bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool containsIgnoreCase(std::string_view haystack, std::string_view needle);
std::string toLowerAscii(std::string_view text);

}  // namespace platform::paths
