#pragma once

#include <span>

#include "corvide/server_settings.h"
#include "platform/registry.h"

// How a setting is stored.
enum class SettingKind {
  Text,
  Count,   // a signed number in the settings, a dword in the registry
  Number,  // an unsigned dword
  Flag,    // 0 or 1
};

// Every setting of the Corvide key, named once: reading, the write-back at close and the
// clerks' copy all go by this table. A value the registry lacks keeps the default that
// ServerSettings gives it.
struct ServerSettingEntry {
  const char* name;  // the registry value name
  SettingKind kind;
  // The value as stored.
  platform::RegistryData (*get)(const ServerSettings&);
  // Takes the value from the key, as far as it is there and usable.
  void (*take)(ServerSettings&, const platform::RegistryKey&);
  // Where the value stands in the clerks' copy (1 first); 0 when clerks never see it.
  int clerkPosition;
  // Whether the server writes it back. What is written back is also checked for
  // readability, so that what could not be read is never written over with a default.
  bool writtenBack;
};

// In the order a fresh key is written.
std::span<const ServerSettingEntry> serverSettingTable();

// The default a setting has when the registry lacks it.
platform::RegistryData settingDefault(const ServerSettingEntry& entry);

// The value as the clerks' copy holds it: a negative count is published as 0.
platform::RegistryData clerkValue(const ServerSettingEntry& entry, const ServerSettings& settings);
