#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

// Private-profile (INI) files: section headers in brackets, one "key=value" a line.
// Section and key names match without regard to case and the first match wins.
namespace platform::profile {

inline constexpr std::size_t kMaxValueLength = 2047;
// Job tickets are small; a larger file is not a ticket and is not parsed.
inline constexpr std::size_t kMaxFileSize = 1024 * 1024;

// An INI text held in memory, edited line by line so that everything the caller does not
// change (comments, order, unknown keys, line endings) stays as it was.
class IniDocument {
 public:
  static IniDocument parse(std::string_view text);

  // The value of the first matching key of the first matching section: blanks around it
  // trimmed, one pair of enclosing quotes removed, cut to kMaxValueLength.
  std::optional<std::string> value(std::string_view section, std::string_view key) const;
  bool hasSection(std::string_view section) const;

  // Replaces the first matching key's line, or appends the key at the end of the
  // section, or appends the section at the end of the text. Refuses names and values
  // that would break the line structure (CR, LF; "]" in a section; "=" in a key).
  Status set(std::string_view section, std::string_view key, std::string_view value);

  std::string text() const;

 private:
  std::vector<std::string> lines_;  // without their line endings
  std::string eol_ = "\r\n";
  bool endsWithEol_ = true;
};

// The whole file, read once, for callers that look up several values; nullopt when it
// cannot be read as a ticket.
std::optional<IniDocument> readDocument(const std::string& file);

// Reads one value from a file; nullopt when the file, section or key is missing or the
// file cannot be read as a ticket.
std::optional<std::string> readString(const std::string& file, std::string_view section,
                                      std::string_view key);

// Writes one value; creates the file and the section when missing. The file is replaced
// atomically under an advisory lock, so concurrent writers never lose an update.
Status writeString(const std::string& file, std::string_view section, std::string_view key,
                   std::string_view value);

// Reads, edits and rewrites a file under the same lock as writeString, so a decision taken
// on the values read (claiming a job, say) cannot be overtaken by another writer. An editor
// that fails leaves the file as it was and its failure is returned; an edit that changes
// nothing writes nothing.
using Editor = std::function<Status(IniDocument&)>;
enum class Creation { CreateMissing, ExistingOnly };
Status modify(const std::string& file, const Editor& edit, Creation creation);

// Sets the file's modification time to now without rewriting it: a writer that changes
// nothing still shows that it is alive.
Status touch(const std::string& file);

}  // namespace platform::profile
