#pragma once

#include <cstdint>
#include <string>

#include "platform/status.h"
#include "tools/installed/mail2fax/fax_address.h"

inline constexpr const char* kMail2FaxKey = "SOFTWARE\\Vantrel\\Mail2Fax";

inline constexpr std::uint32_t kDefaultMaxMessageBytes = 25 * 1024 * 1024;

// What the administrator set for mail taken in: who may fax, how large a message may be,
// how many pages the converter may make of it, and how numbers are dialled.
struct Mail2FaxSettings {
  std::string allowedSenders;  // empty refuses everyone
  std::uint32_t maxMessageBytes = kDefaultMaxMessageBytes;
  std::uint32_t maxFaxPages = 0;  // 0: no limit
  DialRules dial;
};

// Reads the Mail2Fax key from the gateway's registry when this user may, else from the
// clerks' tree beside it (the mail server's delivery user is a member of the gateway's group,
// not the gateway itself). A key found in neither place gives the defaults. A key or value
// that cannot be read or used fails with why: the mail is then tried again later rather than
// refused by a guess.
platform::Status loadMail2FaxSettings(Mail2FaxSettings& settings);
