#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/status.h"

// The machine-wide settings store: every HKEY_LOCAL_MACHINE key is a file
// (root/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Corvide.reg), one value a line in the familiar
// export form ("name"="text" or "name"=dword:0000000a). Value names match without regard
// to case and keep the order in which they were first written. Lines that hold no value
// (comments, headers, lines that cannot be read) stay where they are when the key is
// rewritten: they belong to whoever wrote the file by hand.
namespace platform {

using RegistryData = std::variant<std::string, std::uint32_t>;

// A key file is read whole into memory; a larger one is refused.
inline constexpr std::size_t kMaxRegistryKeyFileSize = 1024 * 1024;

class RegistryKey {
 public:
  bool valueExists(std::string_view name) const;
  std::optional<std::string> readString(std::string_view name) const;
  std::optional<std::uint32_t> readInteger(std::string_view name) const;
  std::vector<std::string> valueNames() const;
  // The number of the first line that seems to hold this value but cannot be read (a
  // missing quote, a bad number), counted in the file as it was opened.
  std::optional<std::size_t> malformedLine(std::string_view name) const;
  const std::filesystem::path& file() const { return file_; }

  // Each write replaces the key's file atomically (mode 0600: the fax password is kept here).
  // Writing a value also replaces the lines that failed to hold it.
  Status writeString(std::string_view name, std::string_view value);
  Status writeInteger(std::string_view name, std::uint32_t value);
  // Several values in one atomic save.
  Status writeValues(const std::vector<std::pair<std::string, RegistryData>>& values);
  Status deleteValue(std::string_view name);
  // Replaces every value of the key with these strings in one atomic save, so a crash
  // never leaves the key half rewritten.
  Status replaceStrings(const std::vector<std::pair<std::string, std::string>>& values);

 private:
  friend class Registry;
  // One line of the file, in file order: a value, or a line kept as it was.
  struct Entry {
    Entry() = default;
    Entry(std::string valueName, RegistryData valueData)
        : name(std::move(valueName)), data(std::move(valueData)) {}
    std::string name;  // a kept line's name only when it is a malformed value line
    RegistryData data;
    bool isValue = true;
    std::string line;            // a kept line's text
    std::size_t lineNumber = 0;  // where a malformed line was read
  };

  RegistryKey(std::filesystem::path file, std::string keyPath, bool groupReadable);
  Status save() const;
  void set(std::string name, RegistryData data);
  void dropMalformed(std::string_view name);
  std::vector<Entry>::iterator find(std::string_view name);
  std::vector<Entry>::const_iterator find(std::string_view name) const;

  std::filesystem::path file_;
  std::string keyPath_;
  bool groupReadable_ = false;
  bool byteOrderMark_ = false;
  std::vector<Entry> entries_;
};

class Registry {
 public:
  // Who may read the keys this registry writes: their owner only (the default: keys hold
  // passwords), or the members of their group too (folders 0750, keys 0640), for a tree that
  // holds nothing secret.
  enum class Access { Private, Group };

  explicit Registry(std::filesystem::path root, Access access = Access::Private);

  // $VANTREL_REGISTRY_DIR; else /var/lib/vantrel/registry when it is writable (or can be
  // made); else $XDG_CONFIG_HOME/vantrel/registry (~/.config/vantrel/registry).
  static Registry machine();
  // The gateway's own registry, $VANTREL_REGISTRY_DIR or /var/lib/vantrel/registry, whether
  // or not this user may write it (machine() falls back to the user's own folder).
  static std::filesystem::path systemRoot();

  // keyPath like "SOFTWARE\\Vantrel\\Corvide" (either delimiter). Without create a missing
  // key gives nullopt; with create the key exists afterwards (an empty file). A key file
  // that is not a regular file (a symbolic link, a FIFO, a folder), is too large or cannot
  // be read gives nullopt too, and problem says why; it stays empty for a missing key.
  std::optional<RegistryKey> openKey(std::string_view keyPath, bool create,
                                     std::string* problem) const;
  // The same; a refusal is written to stderr.
  std::optional<RegistryKey> openKey(std::string_view keyPath, bool create) const;
  // Deletes the key with its values and its subkeys; a missing key is no error.
  Status deleteKey(std::string_view keyPath) const;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path keyFile(std::string_view keyPath) const;

 private:
  std::filesystem::path root_;
  Access access_ = Access::Private;
};

}  // namespace platform
