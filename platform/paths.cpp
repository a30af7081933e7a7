/*
 * Splits '/'-separated paths at the last delimiter, which nameStart finds, so the name, folder and
 * extension functions agree on where the name begins. Case-insensitive comparisons fold only ASCII
 * A to Z.
 */
#include "platform/paths.h"

#include <algorithm>

namespace platform::paths {
namespace {

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::size_t nameStart(std::string_view path) {
  // Only the last '/' counts: for "a/b/c.txt" the name starts at 4. Without a slash the whole path
  // is the name.
  const auto slash = path.rfind(kDelimiter);
  return slash == std::string_view::npos ? 0 : slash + 1;
}

}  // namespace

std::string extractFileName(std::string_view path) {
  return std::string(path.substr(nameStart(path)));
}

std::string extractFilePath(std::string_view path) {
  return std::string(path.substr(0, nameStart(path)));
}

std::string extractFileExt(std::string_view path) {
  const std::string_view name = path.substr(nameStart(path));
  // The dot is sought in the name only, so "v1.2/readme" has no extension, while ".profile" yields
  // ".profile".
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

std::string changeFileExt(std::string_view path, std::string_view ext) {
  const std::size_t start = nameStart(path);
  const auto dot = path.substr(start).rfind('.');
  const std::size_t end = dot == std::string_view::npos ? path.size() : start + dot;
  std::string result(path.substr(0, end));
  result += ext;
  return result;
}

std::string includeTrailingDelimiter(std::string_view path) {
  std::string result(path);
  if (result.empty() || result.back() != kDelimiter) {
    result += kDelimiter;
  }
  return result;
}

std::string excludeTrailingDelimiter(std::string_view path) {
  std::string result(path);
  // Stops at one character, so "/" stays the root; "a//" becomes "a".
  while (result.size() > 1 && result.back() == kDelimiter) {
    result.pop_back();
  }
  return result;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

bool containsIgnoreCase(std::string_view haystack, std::string_view needle) {
  const auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                              [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
  // An empty needle counts as found. On an empty haystack std::search would return end, so this
  // test is needed.
  return needle.empty() || it != haystack.end();
}

std::string toLowerAscii(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), lowerAscii);
  return result;
}

}  // namespace platform::paths
