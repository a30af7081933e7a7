/*
 * Checks mail addresses in their bare form, with no display name or comments, and splits a
 * comma-separated list of them.
 */
#include "common/plain_address.h"

#include <algorithm>
#include <cstring>

bool isPlainMailAddress(std::string_view text) {
  const std::size_t at = text.find('@');
  // There must be exactly one '@' with something on each side: "@x", "a@" and "a@b@c" all fail.
  if (at == 0 || at == std::string_view::npos || at + 1 == text.size() ||
      text.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Spaces, control bytes, non-ASCII bytes and the punctuation of names and groups are refused,
    // so "Ann <a@x>" is not plain.
    return byte <= ' ' || byte >= 0x7F || std::strchr("<>()[],;:\\\"", c) != nullptr;
  });
}

std::optional<std::vector<std::string>> plainAddressList(std::string_view text, std::string* bad) {
  std::vector<std::string> addresses;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    std::string_view entry = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) {
      entry.remove_prefix(1);
    }
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) {
      entry.remove_suffix(1);
    }
    // An empty entry has no '@' and fails too: both "a@x," and "" are refused, and bad gets the
    // trimmed entry, here "".
    if (!isPlainMailAddress(entry)) {
      if (bad != nullptr) {
        *bad = std::string(entry);
      }
      return std::nullopt;
    }
    addresses.emplace_back(entry);
    if (comma == std::string_view::npos) {
      return addresses;
    }
    start = comma + 1;
  }
}
