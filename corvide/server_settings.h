#pragma once

#include <cstdint>
#include <string>

#include "corvide/converter_table.h"
#include "platform/registry.h"
#include "platform/status.h"

inline constexpr const char* kCorvideKey = "SOFTWARE\\Vantrel\\Corvide";
inline constexpr const char* kFileTypeKey = "SOFTWARE\\Vantrel\\Corvide\\FileType";

struct ServerSettings {
  std::string workPath;    // with a trailing delimiter
  std::string backupPath;  // with a trailing delimiter
  std::string faxServerIp;
  std::string loginId;
  std::string loginPassword;
  std::string mailAp;              // the mail program
  std::int32_t retryInterval = 0;  // minutes
  bool suspended = true;           // a fresh installation starts suspended
  // A job that failed this often is given up (archived as failed); 0 never gives up. A
  // fresh installation (no stored settings) uses kFreshMaxFailTimes.
  std::int32_t maxFailTimes = 0;
  std::int32_t maxSendMinutes = 120;  // one fax transmission never lasts longer
  std::string notifyAp;     // started with the archived ticket when a job ends; empty: none
  std::string transferLog;  // empty: the backup directory's transfer.log
};

inline constexpr std::int32_t kFreshMaxFailTimes = 10;

// Where the transfer log is written: the setting, or the backup directory's transfer.log.
std::string transferLogPath(const ServerSettings& settings);

// Converter table and settings from the registry; whatever is missing keeps its value.
void loadSettings(const platform::Registry& registry, ServerSettings& settings,
                  ConverterTable& table);

// Writes settings and converter table. An empty table is not written (the stored one stays),
// but the settings are.
platform::Status saveSettings(const platform::Registry& registry, const ServerSettings& settings,
                              const ConverterTable& table);

// Empty directories become the program's directory, an empty server the local machine, an
// empty login "guest" with its password.
void applyDefaults(ServerSettings& settings, const std::string& programDirectory);

// The retry bar's hint: "1 hours 30 minutes" for 90.
std::string retryHint(int minutes);

// What the "Setup" page holds when OK is pressed.
struct SetupForm {
  std::string workDirectory;
  std::string backupDirectory;
  std::string faxServer;
  std::string loginId;
  std::string loginPassword;
  std::string mailAp;
  int retryPosition = 1;
};

enum class SetupOutcome {
  Refused,       // the work directory does not exist: nothing taken
  WorkPathOnly,  // the backup directory does not exist: only the work directory taken
  Taken,
};

SetupOutcome applySetup(const SetupForm& form, ServerSettings& settings);
