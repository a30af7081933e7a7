#include "corvide/server_settings.h"

#include <algorithm>
#include <climits>

#include "platform/files.h"
#include "platform/paths.h"

using platform::paths::includeTrailingDelimiter;

void loadSettings(const platform::Registry& registry, ServerSettings& settings,
                  ConverterTable& table) {
  if (const auto types = registry.openKey(kFileTypeKey, false)) {
    for (const std::string& name : types->valueNames()) {
      table.AddFileType(name, types->readString(name).value_or(std::string()));
    }
  }
  const auto key = registry.openKey(kCorvideKey, false);
  if (!key) {
    settings.maxFailTimes = kFreshMaxFailTimes;
    return;
  }
  const auto text = [&](const char* name) { return key->readString(name).value_or(std::string()); };
  settings.workPath = text("workpath");
  settings.backupPath = text("backupPath");
  settings.faxServerIp = text("FaxServerIp");
  settings.loginId = text("LoginID");
  settings.loginPassword = text("LoginPassword");
  settings.mailAp = text("MailAp");
  if (const auto interval = key->readInteger("RetryInterval")) {
    settings.retryInterval = static_cast<std::int32_t>(*interval);
  }
  if (const auto suspend = key->readInteger("suspend")) {
    settings.suspended = *suspend != 0;
  }
  if (const auto limit = key->readInteger("MaxFailTimes")) {
    settings.maxFailTimes = static_cast<std::int32_t>(std::min<std::uint32_t>(*limit, INT32_MAX));
  }
  // 0 would let one stuck send block every other job for ever.
  if (const auto minutes = key->readInteger("MaxSendMinutes"); minutes && *minutes > 0) {
    settings.maxSendMinutes = static_cast<std::int32_t>(std::min<std::uint32_t>(*minutes, 24 * 60));
  }
  settings.notifyAp = text("NotifyAp");
  settings.transferLog = text("TransferLog");
}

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
  if (!table.empty()) {
    auto types = registry.openKey(kFileTypeKey, true);
    if (!types) {
      return platform::Status::failure("cannot create the registry key " +
                                       std::string(kFileTypeKey));
    }
    // The stored table is replaced as a whole: deleted rows vanish with it.
    std::vector<std::pair<std::string, std::string>> rows;
    for (const ConverterRow& row : table.rows()) {
      rows.emplace_back(row.fileType, row.program);
    }
    if (auto written = types->replaceStrings(rows); !written) {
      return written;
    }
  }
  auto key = registry.openKey(kCorvideKey, true);
  if (!key) {
    return platform::Status::failure("cannot open the registry key " + std::string(kCorvideKey));
  }
  const std::pair<const char*, const std::string*> texts[] = {
      {"workpath", &settings.workPath},           {"backupPath", &settings.backupPath},
      {"FaxServerIp", &settings.faxServerIp},     {"LoginID", &settings.loginId},
      {"LoginPassword", &settings.loginPassword}, {"MailAp", &settings.mailAp},
      {"NotifyAp", &settings.notifyAp},           {"TransferLog", &settings.transferLog},
  };
  for (const auto& [name, value] : texts) {
    if (auto written = key->writeString(name, *value); !written) {
      return written;
    }
  }
  if (auto written =
          key->writeInteger("RetryInterval", static_cast<std::uint32_t>(settings.retryInterval));
      !written) {
    return written;
  }
  const std::pair<const char*, std::int32_t> integers[] = {
      {"MaxFailTimes", settings.maxFailTimes},
      {"MaxSendMinutes", settings.maxSendMinutes},
  };
  for (const auto& [name, value] : integers) {
    if (auto written = key->writeInteger(name, static_cast<std::uint32_t>(value)); !written) {
      return written;
    }
  }
  return key->writeInteger("suspend", settings.suspended ? 1 : 0);
}

void applyDefaults(ServerSettings& settings, const std::string& programDirectory) {
  if (settings.workPath.empty()) {
    settings.workPath = includeTrailingDelimiter(programDirectory);
  }
  if (settings.backupPath.empty()) {
    settings.backupPath = includeTrailingDelimiter(programDirectory);
  }
  if (settings.faxServerIp.empty()) {
    settings.faxServerIp = "localhost";
  }
  if (settings.loginId.empty()) {
    settings.loginId = "guest";
    settings.loginPassword = "pomax";
  }
}

std::string retryHint(int minutes) {
  return std::to_string(minutes / 60) + " hours " + std::to_string(minutes % 60) + " minutes";
}

SetupOutcome applySetup(const SetupForm& form, ServerSettings& settings) {
  if (!platform::files::directoryExists(form.workDirectory)) {
    return SetupOutcome::Refused;
  }
  settings.workPath = includeTrailingDelimiter(form.workDirectory);
  if (!platform::files::directoryExists(form.backupDirectory)) {
    return SetupOutcome::WorkPathOnly;
  }
  settings.backupPath = includeTrailingDelimiter(form.backupDirectory);
  settings.mailAp = form.mailAp;
  settings.faxServerIp = form.faxServer;
  settings.loginId = form.loginId;
  settings.loginPassword = form.loginPassword;
  settings.retryInterval = form.retryPosition;
  return SetupOutcome::Taken;
}
