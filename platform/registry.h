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
// to case and keep the order in which they were first written.
namespace platform {

using RegistryData = std::variant<std::string, std::uint32_t>;

class RegistryKey {
 public:
  bool valueExists(std::string_view name) const;
  std::optional<std::string> readString(std::string_view name) const;
  std::optional<std::uint32_t> readInteger(std::string_view name) const;
  std::vector<std::string> valueNames() const;

  // Each write replaces the key's file atomically (mode 0600: the fax password is kept here).
  Status writeString(std::string_view name, std::string_view value);
  Status writeInteger(std::string_view name, std::uint32_t value);
  Status deleteValue(std::string_view name);
  // Replaces every value of the key with these strings in one atomic save, so a crash
  // never leaves the key half rewritten.
  Status replaceStrings(const std::vector<std::pair<std::string, std::string>>& values);

 private:
  friend class Registry;
  RegistryKey(std::filesystem::path file, std::string keyPath);
  Status save() const;
  std::vector<std::pair<std::string, RegistryData>>::iterator find(std::string_view name);
  std::vector<std::pair<std::string, RegistryData>>::const_iterator find(
      std::string_view name) const;

  std::filesystem::path file_;
  std::string keyPath_;
  std::vector<std::pair<std::string, RegistryData>> values_;
};

class Registry {
 public:
  explicit Registry(std::filesystem::path root);

  // $VANTREL_REGISTRY_DIR; else /var/lib/vantrel/registry when it is writable (or can be
  // made); else $XDG_CONFIG_HOME/vantrel/registry (~/.config/vantrel/registry).
  static Registry machine();

  // keyPath like "SOFTWARE\\Vantrel\\Corvide" (either delimiter). Without create a missing
  // key gives nullopt; with create the key exists afterwards (an empty file).
  std::optional<RegistryKey> openKey(std::string_view keyPath, bool create) const;
  // Deletes the key with its values and its subkeys; a missing key is no error.
  Status deleteKey(std::string_view keyPath) const;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path keyFile(std::string_view keyPath) const;

 private:
  std::filesystem::path root_;
};

}  // namespace platform
