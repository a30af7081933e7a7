/*
 * Defines the one table of Corvide registry values. Each entry has a name, a storage kind, a
 * getter that turns a ServerSettings field into RegistryData, a taker that reads the value from a
 * key, a position in the clerks' copy, and whether it is written back. Loading, saving and the
 * clerks' copy all walk this table. settingDefault and clerkValue derive their values from an
 * entry's getter.
 */
#include "corvide/server_setting_table.h"

#include <algorithm>
#include <climits>

using platform::RegistryData;
using platform::RegistryKey;

namespace {

// The signed count is reinterpreted as a dword, so -1 is stored as 4294967295. clerkValue later
// publishes such values as 0.
RegistryData count(std::int32_t value) {
  return static_cast<std::uint32_t>(value);
}

// A missing value, or one that is not a string, gives an empty text. For every field that uses
// this helper, that equals its ServerSettings default.
std::string text(const RegistryKey& key, const char* name) {
  return key.readString(name).value_or(std::string());
}

// The clerk positions run from 1 to 9 with no repeats: workpath 1, backupPath 2, RetryInterval 3,
// MaxFailTimes 4, suspend 5, TransferLog 6, NotifyAp 7, CodePage 8, ReceivePath 9. Entries with 0
// are left out of the copy.
constexpr ServerSettingEntry kTable[] = {
    {"workpath", SettingKind::Text,
     [](const ServerSettings& s) { return RegistryData(s.workPath); },
     [](ServerSettings& s, const RegistryKey& key) { s.workPath = text(key, "workpath"); }, 1,
     true},
    {"backupPath", SettingKind::Text,
     [](const ServerSettings& s) { return RegistryData(s.backupPath); },
     [](ServerSettings& s, const RegistryKey& key) { s.backupPath = text(key, "backupPath"); }, 2,
     true},
    {"FaxServerIp", SettingKind::Text,
     [](const ServerSettings& s) { return RegistryData(s.faxServerIp); },
     [](ServerSettings& s, const RegistryKey& key) { s.faxServerIp = text(key, "FaxServerIp"); }, 0,
     true},
    {"LoginID", SettingKind::Text, [](const ServerSettings& s) { return RegistryData(s.loginId); },
     [](ServerSettings& s, const RegistryKey& key) { s.loginId = text(key, "LoginID"); }, 0, true},
    // Secret: never in the clerks' copy.
    {"LoginPassword", SettingKind::Text,
     [](const ServerSettings& s) { return RegistryData(s.loginPassword); },
     [](ServerSettings& s, const RegistryKey& key) {
       s.loginPassword = text(key, "LoginPassword");
     },
     0, true},
    {"MailAp", SettingKind::Text, [](const ServerSettings& s) { return RegistryData(s.mailAp); },
     [](ServerSettings& s, const RegistryKey& key) { s.mailAp = text(key, "MailAp"); }, 0, true},
    {"NotifyAp", SettingKind::Text,
     [](const ServerSettings& s) { return RegistryData(s.notifyAp); },
     [](ServerSettings& s, const RegistryKey& key) { s.notifyAp = text(key, "NotifyAp"); }, 7,
     true},
    {"TransferLog", SettingKind::Text,
     [](const ServerSettings& s) { return RegistryData(s.transferLog); },
     [](ServerSettings& s, const RegistryKey& key) { s.transferLog = text(key, "TransferLog"); }, 6,
     true},
    {"RetryInterval", SettingKind::Count,
     [](const ServerSettings& s) { return count(s.retryInterval); },
     [](ServerSettings& s, const RegistryKey& key) {
       if (const auto interval = key.readInteger("RetryInterval")) {
         s.retryInterval = static_cast<std::int32_t>(*interval);
       }
     },
     3, true},
    {"MaxFailTimes", SettingKind::Count,
     [](const ServerSettings& s) { return count(s.maxFailTimes); },
     [](ServerSettings& s, const RegistryKey& key) {
       if (const auto limit = key.readInteger("MaxFailTimes")) {
         // The clamp keeps the signed field from turning negative. A stored 4294967295 becomes
         // 2147483647.
         s.maxFailTimes = static_cast<std::int32_t>(std::min<std::uint32_t>(*limit, INT32_MAX));
       }
     },
     4, true},
    {"MaxSendMinutes", SettingKind::Count,
     [](const ServerSettings& s) { return count(s.maxSendMinutes); },
     [](ServerSettings& s, const RegistryKey& key) {
       // 0 would let one stuck send block every other job for ever.
       if (const auto minutes = key.readInteger("MaxSendMinutes"); minutes && *minutes > 0) {
         // A value of 0 or a missing value keeps the default of 120. Anything above 1440 is cut to
         // 1440, one day; for example, 5000 becomes 1440.
         s.maxSendMinutes = static_cast<std::int32_t>(std::min<std::uint32_t>(*minutes, 24 * 60));
       }
     },
     0, true},
    {"KeepDays", SettingKind::Number,
     [](const ServerSettings& s) { return RegistryData(s.keepDays); },
     [](ServerSettings& s, const RegistryKey& key) {
       if (const auto days = key.readInteger("KeepDays")) {
         // keepDays is unsigned like the dword, so it is taken without a cast or a limit.
         s.keepDays = *days;
       }
     },
     0, true},
    {"suspend", SettingKind::Flag,
     [](const ServerSettings& s) { return RegistryData(s.suspended ? 1u : 0u); },
     [](ServerSettings& s, const RegistryKey& key) {
       if (const auto suspend = key.readInteger("suspend")) {
         // Any non-zero dword suspends the server. A missing value keeps the default of true.
         s.suspended = *suspend != 0;
       }
     },
     5, true},
    // Set by the administrator only: the server reads it and tells the clerks, but never
    // writes it back.
    {"CodePage", SettingKind::Text,
     [](const ServerSettings& s) { return RegistryData(s.codePage); },
     [](ServerSettings& s, const RegistryKey& key) {
       // An empty string keeps the "UTF-8" default instead of clearing it.
       if (const auto page = key.readString("CodePage"); page && !page->empty()) {
         s.codePage = *page;
       }
     },
     8, false},
    // Received faxes, set by the administrator; clerks see where they are filed.
    {"ReceivePath", SettingKind::Text,
     [](const ServerSettings& s) { return RegistryData(s.receivePath); },
     [](ServerSettings& s, const RegistryKey& key) { s.receivePath = text(key, "ReceivePath"); }, 9,
     false},
    {"ReceiveMailTo", SettingKind::Text,
     [](const ServerSettings& s) { return RegistryData(s.receiveMailTo); },
     [](ServerSettings& s, const RegistryKey& key) {
       s.receiveMailTo = text(key, "ReceiveMailTo");
     },
     0, false},
    {"ReceiveAdmin", SettingKind::Text,
     [](const ServerSettings& s) { return RegistryData(s.receiveAdmin); },
     [](ServerSettings& s, const RegistryKey& key) { s.receiveAdmin = text(key, "ReceiveAdmin"); },
     0, false},
};

}  // namespace

// The span views a static array, so it stays valid for the whole run of the program.
std::span<const ServerSettingEntry> serverSettingTable() {
  return kTable;
}

// The getter runs on a default-constructed ServerSettings. MaxSendMinutes gives 120 and suspend
// gives 1. MaxFailTimes gives 0, because kFreshMaxFailTimes is applied only by loadSettings.
RegistryData settingDefault(const ServerSettingEntry& entry) {
  return entry.get(ServerSettings());
}

RegistryData clerkValue(const ServerSettingEntry& entry, const ServerSettings& settings) {
  RegistryData value = entry.get(settings);
  if (entry.kind == SettingKind::Count) {
    // Only counts are checked. A retry interval of -5, stored as 4294967291, is published as 0.
    if (const auto* number = std::get_if<std::uint32_t>(&value); number && *number > INT32_MAX) {
      value = 0u;
    }
  }
  return value;
}
