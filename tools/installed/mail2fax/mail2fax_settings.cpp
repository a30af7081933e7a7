/*
 * Reads the Mail2Fax registry key into Mail2FaxSettings. loadMail2FaxSettings picks the key to
 * read, and readKey reads each value through readText or readNumber. Each failure names the value
 * and the registry file, and adds a line number when the registry reports one. A value that is
 * absent keeps the field's default; a value that is present but not of the wanted kind fails the
 * load.
 */
#include "tools/installed/mail2fax/mail2fax_settings.h"

#include <optional>

#include "corvide/clerk_settings.h"
#include "platform/registry.h"

namespace {

using platform::Status;

// Says why a value failed: it gives the line number when the registry marks that line as
// malformed, and otherwise says the value is not of the wanted kind.
Status unreadable(const platform::RegistryKey& key, const char* name, const char* kind) {
  if (const auto line = key.malformedLine(name)) {
    return Status::failure(name + std::string(" in ") + key.file().string() + " line " +
                           std::to_string(*line) + " cannot be read");
  }
  return Status::failure(name + std::string(" in ") + key.file().string() + " is no " + kind);
}

// Only a value that exists, or whose line is malformed, fails when it is no string; an absent one
// leaves value as it was.
Status readText(const platform::RegistryKey& key, const char* name, std::string& value) {
  if (const auto text = key.readString(name)) {
    value = *text;
  } else if (key.valueExists(name) || key.malformedLine(name)) {
    return unreadable(key, name, "text");
  }
  return Status::success();
}

// Same rule as readText, for a dword.
Status readNumber(const platform::RegistryKey& key, const char* name, std::uint32_t& value) {
  if (const auto number = key.readInteger(name)) {
    value = *number;
  } else if (key.valueExists(name) || key.malformedLine(name)) {
    return unreadable(key, name, "dword");
  }
  return Status::success();
}

Status readKey(const platform::RegistryKey& key, Mail2FaxSettings& settings) {
  std::uint32_t allowDialCodes = 0;
  // Every read in the list runs before any status is checked, so settings may already hold values
  // read after the first failure; the first failure in list order is the one returned.
  for (const Status& read : {
           readText(key, "AllowedSenders", settings.allowedSenders),
           readNumber(key, "MaxMessageBytes", settings.maxMessageBytes),
           readNumber(key, "MaxFaxPages", settings.maxFaxPages),
           readText(key, "InternationalPrefix", settings.dial.internationalPrefix),
           readText(key, "CountryCode", settings.dial.countryCode),
           readText(key, "NationalPrefix", settings.dial.nationalPrefix),
           readNumber(key, "AllowDialCodes", allowDialCodes),
       }) {
    if (!read) {
      return read;
    }
  }
  // Any nonzero dword allows the dial codes.
  settings.dial.allowDialCodes = allowDialCodes != 0;
  // A MaxMessageBytes of 0 means the default of 25 MiB, not a limit of nothing.
  if (settings.maxMessageBytes == 0) {
    settings.maxMessageBytes = kDefaultMaxMessageBytes;
  }
  const std::pair<const char*, const std::string*> prefixes[] = {
      {"InternationalPrefix", &settings.dial.internationalPrefix},
      {"CountryCode", &settings.dial.countryCode},
      {"NationalPrefix", &settings.dial.nationalPrefix},
  };
  // The prefixes are checked after reading, defaults included, so a setting with anything but
  // digits fails the load instead of reaching a dialled number.
  for (const auto& [name, value] : prefixes) {
    if (!isDigitString(*value)) {
      return Status::failure(name + std::string(" in ") + key.file().string() + " is \"" + *value +
                             "\", not digits");
    }
  }
  return Status::success();
}

}  // namespace

platform::Status loadMail2FaxSettings(Mail2FaxSettings& settings) {
  const platform::Registry own(platform::Registry::systemRoot());
  std::string problem;
  // When the gateway's own key opens, its result stands, failures included; the clerks' tree is
  // asked only when it does not open.
  if (const auto key = own.openKey(kMail2FaxKey, false, &problem)) {
    return readKey(*key, settings);
  }
  const platform::Registry clerks(clerk_settings::treeRoot(platform::Registry::systemRoot()));
  std::string clerksProblem;
  if (const auto key = clerks.openKey(kMail2FaxKey, false, &clerksProblem)) {
    return readKey(*key, settings);
  }
  // Missing in both places is a fresh installation; a key that is there but cannot be read
  // (a folder closed to this user included) may hold the senders who are allowed.
  if (!clerksProblem.empty()) {
    // When both keys failed to open, the clerks' tree's problem is the one reported.
    return Status::failure("the settings cannot be read: " + clerksProblem);
  }
  if (!problem.empty()) {
    return Status::failure("the settings cannot be read: " + problem);
  }
  return Status::success();
}
