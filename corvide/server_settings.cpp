/*
 * Loads the Corvide settings, the converter table and the receive routes from the registry, and
 * writes them back without overwriting values that could not be read. loadSettings first records
 * each written-back value that exists but cannot be read in settings.unreadable. It then lets
 * every table entry take what it can. The two save functions skip names recorded as unreadable,
 * unless the window changed them. applyDefaults fills empty fields after loading. applySetup takes
 * the Setup page's fields in order and stops at the first folder that does not exist.
 */
#include "corvide/server_settings.h"

#include <algorithm>

#include "corvide/server_setting_table.h"
#include "platform/files.h"
#include "platform/paths.h"

using platform::RegistryData;
using platform::paths::includeTrailingDelimiter;

namespace {

// Why a value that is there cannot be read; empty when it reads (or is absent).
std::string unreadableValue(const platform::RegistryKey& key, const ServerSettingEntry& value) {
  // The malformed-line check comes first, so a broken line is reported even where the value would
  // otherwise look absent.
  if (const auto line = key.malformedLine(value.name)) {
    return "line " + std::to_string(*line) + " of " + key.file().string() + " is malformed";
  }
  // An absent value is no problem: the field keeps its default.
  if (!key.valueExists(value.name)) {
    return {};
  }
  // Text entries must read as strings. Count, Number and Flag entries must read as integers.
  const bool wantsText = value.kind == SettingKind::Text;
  if (wantsText && !key.readString(value.name)) {
    return "it is a number in " + key.file().string() + ", not a text";
  }
  if (!wantsText && !key.readInteger(value.name)) {
    return "it is a text in " + key.file().string() + ", not a dword";
  }
  return {};
}

// Rows are compared pairwise and in order. Tables of different lengths, or the same rows in
// another order, count as different.
bool sameTable(const ConverterTable& a, const ConverterTable& b) {
  return std::equal(a.rows().begin(), a.rows().end(), b.rows().begin(), b.rows().end(),
                    [](const ConverterRow& x, const ConverterRow& y) {
                      return x.fileType == y.fileType && x.program == y.program;
                    });
}

// The stored table is replaced as a whole: deleted rows vanish with it.
platform::Status saveTable(const platform::Registry& registry, const ConverterTable& table) {
  std::string problem;
  // The key is opened with creation allowed. An empty problem text is replaced by a generic
  // message.
  auto types = registry.openKey(kFileTypeKey, true, &problem);
  if (!types) {
    return platform::Status::failure(
        problem.empty() ? "cannot create the registry key " + std::string(kFileTypeKey) : problem);
  }
  std::vector<std::pair<std::string, std::string>> rows;
  for (const ConverterRow& row : table.rows()) {
    rows.emplace_back(row.fileType, row.program);
  }
  return types->replaceStrings(rows);
}

// Writes the values `chosen` picks, all in one save.
template <typename Choose>
platform::Status saveValues(const platform::Registry& registry, const ServerSettings& settings,
                            Choose chosen) {
  std::string problem;
  auto key = registry.openKey(kCorvideKey, true, &problem);
  if (!key) {
    return platform::Status::failure(
        problem.empty() ? "cannot open the registry key " + std::string(kCorvideKey) : problem);
  }
  std::vector<std::pair<std::string, RegistryData>> values;
  for (const ServerSettingEntry& value : serverSettingTable()) {
    if (value.writtenBack && chosen(*key, value)) {
      values.emplace_back(value.name, value.get(settings));
    }
  }
  // When nothing is chosen, no key is written and the call succeeds.
  return values.empty() ? platform::Status::success() : key->writeValues(values);
}

// When both statuses fail, their messages are joined with "; ". When one fails, that one is
// returned.
platform::Status both(const platform::Status& first, const platform::Status& second) {
  if (first && second) {
    return platform::Status::success();
  }
  if (!first && !second) {
    return platform::Status::failure(first.message() + "; " + second.message());
  }
  return first ? second : first;
}

}  // namespace

std::vector<std::string> loadSettings(const platform::Registry& registry, ServerSettings& settings,
                                      ConverterTable& table) {
  std::vector<std::string> problems;
  std::string problem;
  // A key that is simply missing, with no problem text, leaves the table untouched and reports
  // nothing.
  if (const auto types = registry.openKey(kFileTypeKey, false, &problem)) {
    for (const std::string& name : types->valueNames()) {
      table.AddFileType(name, types->readString(name).value_or(std::string()));
    }
  } else if (!problem.empty()) {
    problems.push_back("the converter table cannot be read: " + problem);
  }
  problem.clear();
  if (const auto routes = registry.openKey(kReceiveRoutesKey, false, &problem)) {
    for (const std::string& name : routes->valueNames()) {
      // Routes are appended to settings.routes in value-name order; existing entries are not
      // cleared first.
      settings.routes.emplace_back(name, routes->readString(name).value_or(std::string()));
    }
  } else if (!problem.empty()) {
    problems.push_back("the routes of received faxes cannot be read: " + problem);
  }
  problem.clear();
  const auto key = registry.openKey(kCorvideKey, false, &problem);
  if (!key) {
    // A missing Corvide key with no error is treated as a fresh installation. It gets ten failures
    // before giving up, stays suspended by default, and nothing else is read.
    if (problem.empty()) {
      settings.maxFailTimes = kFreshMaxFailTimes;
      return problems;
    }
    // A key that is there but refused is no fresh installation: nothing may take its place.
    problems.push_back("the settings cannot be read: " + problem);
    // Every written-back name is marked with the same problem. Neither save overwrites them, and
    // applyDefaults leaves both folders empty.
    for (const ServerSettingEntry& value : serverSettingTable()) {
      if (value.writtenBack) {
        settings.unreadable[value.name] = problem;
      }
    }
    return problems;
  }
  // This first pass only records what cannot be read. All values, readable or not, still reach the
  // takers below.
  for (const ServerSettingEntry& value : serverSettingTable()) {
    if (!value.writtenBack) {
      continue;
    }
    if (auto why = unreadableValue(*key, value); !why.empty()) {
      problems.push_back("the registry value \"" + std::string(value.name) +
                         "\" cannot be read: " + why);
      settings.unreadable[value.name] = std::move(why);
    }
  }
  // Entries that are not written back (CodePage and the receive settings) are taken too, but they
  // are never checked for readability. An unreadable text value becomes empty through the taker.
  for (const ServerSettingEntry& value : serverSettingTable()) {
    value.take(settings, *key);
  }
  return problems;
}

// With both folders unreadable, the two reasons are joined with "; ", each naming its registry
// value.
std::string unreadableFolders(const ServerSettings& settings) {
  std::string why;
  const std::pair<const char*, const char*> folders[] = {{"workpath", "work path"},
                                                         {"backupPath", "backup path"}};
  for (const auto& [name, what] : folders) {
    if (const auto it = settings.unreadable.find(name); it != settings.unreadable.end()) {
      why += std::string(why.empty() ? "" : "; ") + "the " + what + " (registry value \"" + name +
             "\") cannot be read: " + it->second;
    }
  }
  return why;
}

// An explicit TransferLog wins. Otherwise the log is transfer.log in the backup folder, or nothing
// when the backup path is empty.
std::string transferLogPath(const ServerSettings& settings) {
  if (!settings.transferLog.empty()) {
    return settings.transferLog;
  }
  return settings.backupPath.empty()
             ? std::string()
             : includeTrailingDelimiter(settings.backupPath) + "transfer.log";
}

platform::Status saveSettings(const platform::Registry& registry, const ServerSettings& settings,
                              const ConverterTable& table) {
  // An emptied table in the window is more likely an accident than a wish; keep the stored one.
  platform::Status tableSaved =
      table.empty() ? platform::Status::success() : saveTable(registry, table);
  return both(tableSaved,
              saveValues(registry, settings,
                         [&](const platform::RegistryKey&, const ServerSettingEntry& value) {
                           // Every written-back value is saved except those recorded as
                           // unreadable.
                           return !settings.unreadable.contains(value.name);
                         }));
}

platform::Status saveChangedSettings(const platform::Registry& registry,
                                     const ServerSettings& before,
                                     const ConverterTable& tableBefore,
                                     const ServerSettings& settings, const ConverterTable& table) {
  // An empty or unchanged table is not rewritten, so its stored rows stay as they are.
  const platform::Status tableSaved = table.empty() || sameTable(table, tableBefore)
                                          ? platform::Status::success()
                                          : saveTable(registry, table);
  return both(tableSaved,
              saveValues(registry, settings,
                         [&](const platform::RegistryKey& key, const ServerSettingEntry& value) {
                           // A value the window changed is written even if it had been unreadable.
                           if (value.get(settings) != value.get(before)) {
                             return true;
                           }
                           // An unchanged value is written only when the key lacks it and it is
                           // neither unreadable nor on a malformed line. Existing stored values
                           // therefore keep any edit made outside the program.
                           return !settings.unreadable.contains(value.name) &&
                                  !key.valueExists(value.name) && !key.malformedLine(value.name);
                         }));
}

void applyDefaults(ServerSettings& settings, const std::string& programDirectory) {
  // Unreadable folders stay empty, which leaves the server without a folder to serve.
  if (settings.workPath.empty() && !settings.unreadable.contains("workpath")) {
    settings.workPath = includeTrailingDelimiter(programDirectory);
  }
  if (settings.backupPath.empty() && !settings.unreadable.contains("backupPath")) {
    settings.backupPath = includeTrailingDelimiter(programDirectory);
  }
  if (settings.faxServerIp.empty()) {
    settings.faxServerIp = "localhost";
  }
  // The password is set only together with the login ID, so a stored password with an empty ID is
  // replaced.
  if (settings.loginId.empty()) {
    settings.loginId = "guest";
    settings.loginPassword = "pomax";
  }
}

// Reads a fresh copy of the settings, discarding the problems and the converter table. The result
// is the program directory unless the workpath value is readable and set, or unreadable, in which
// case the result is empty.
std::string configuredWorkPath(const platform::Registry& registry,
                               const std::string& programDirectory) {
  ServerSettings settings;
  ConverterTable ignored;
  loadSettings(registry, settings, ignored);
  applyDefaults(settings, programDirectory);
  return settings.workPath.empty() ? std::string() : includeTrailingDelimiter(settings.workPath);
}

// Integer division splits the minutes: 30 gives "0 hours 30 minutes" and 125 gives "2 hours 5
// minutes".
std::string retryHint(int minutes) {
  return std::to_string(minutes / 60) + " hours " + std::to_string(minutes % 60) + " minutes";
}

SetupOutcome applySetup(const SetupForm& form, ServerSettings& settings) {
  // A missing work folder leaves the settings exactly as they were.
  if (!platform::files::directoryExists(form.workDirectory)) {
    return SetupOutcome::Refused;
  }
  settings.workPath = includeTrailingDelimiter(form.workDirectory);
  // Choosing a folder clears its unreadable mark, so the next save writes it.
  settings.unreadable.erase("workpath");
  if (!platform::files::directoryExists(form.backupDirectory)) {
    // Here only the work path has changed; the backup path and every later field keep their old
    // values.
    return SetupOutcome::WorkPathOnly;
  }
  settings.backupPath = includeTrailingDelimiter(form.backupDirectory);
  settings.unreadable.erase("backupPath");
  settings.mailAp = form.mailAp;
  settings.faxServerIp = form.faxServer;
  settings.loginId = form.loginId;
  settings.loginPassword = form.loginPassword;
  // The slider position is taken as minutes, with no further conversion.
  settings.retryInterval = form.retryPosition;
  return SetupOutcome::Taken;
}
