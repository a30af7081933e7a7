#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "corvide/converter_table.h"
#include "platform/registry.h"
#include "platform/status.h"

inline constexpr const char* kCorvideKey = "SOFTWARE\\Vantrel\\Corvide";
inline constexpr const char* kFileTypeKey = "SOFTWARE\\Vantrel\\Corvide\\FileType";
inline constexpr const char* kReceiveRoutesKey = "SOFTWARE\\Vantrel\\Corvide\\Routes";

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
  // Archived jobs older than this many days are deleted; 0 keeps them for ever.
  std::uint32_t keepDays = 0;
  // "CodePage": how ticket texts are decoded where they are drawn (the cover page).
  std::string codePage = "UTF-8";
  // Received faxes: where receivers file them (empty: none are taken), the mailboxes of
  // those no route names, and the administrator who is told of those held.
  std::string receivePath;
  std::string receiveMailTo;
  std::string receiveAdmin;
  // The routing rules of received faxes as stored: value name and data, in order.
  std::vector<std::pair<std::string, std::string>> routes;
  // Values the registry holds but that could not be read (a missing quote, the wrong type,
  // a key file that is refused), by value name, each with why. No default stands in for an
  // unread folder, and what cannot be read is never written back in its place.
  std::map<std::string, std::string> unreadable;
};

inline constexpr std::int32_t kFreshMaxFailTimes = 10;

// Where the transfer log is written: the setting, or the backup directory's transfer.log.
std::string transferLogPath(const ServerSettings& settings);

// Converter table and settings from the registry; whatever is missing or unreadable keeps
// its value. Gives one line for the journal per problem met (a key file refused, a value
// that cannot be read).
std::vector<std::string> loadSettings(const platform::Registry& registry, ServerSettings& settings,
                                      ConverterTable& table);

// Writes settings and converter table whole. An empty table is not written (the stored one
// stays), but the settings are; unreadable values are left as they are.
platform::Status saveSettings(const platform::Registry& registry, const ServerSettings& settings,
                              const ConverterTable& table);

// Writes back only what the window changed since the program started with `before`, so an
// administrator's edit of the registry made meanwhile survives. A value missing from the key
// is stored with what the program runs with; one that could not be read is left alone unless
// the window changed it. The table is rewritten whole, and only when it changed.
platform::Status saveChangedSettings(const platform::Registry& registry,
                                     const ServerSettings& before,
                                     const ConverterTable& tableBefore,
                                     const ServerSettings& settings, const ConverterTable& table);

// Why the server must stay suspended: the work or backup folder could not be read from the
// registry. Empty when both are known.
std::string unreadableFolders(const ServerSettings& settings);

// The work folder the server will serve, with a trailing delimiter; empty when the registry
// value cannot be read.
std::string configuredWorkPath(const platform::Registry& registry,
                               const std::string& programDirectory);

// Empty directories become the program's directory (unless they could not be read), an empty
// server the local machine, an empty login "guest" with its password.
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
