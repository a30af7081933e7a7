#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "platform/registry.h"

inline constexpr const char* kOstrelKey = "SOFTWARE\\Vantrel\\Ostrel";

// The largest mail the post-man sends unless told otherwise ("MaxMailBytes").
inline constexpr std::uint32_t kDefaultMaxMailBytes = 50u * 1024 * 1024;

// The post-man's settings as the registry holds them.
struct PostManSettings {
  static constexpr std::uint32_t kDefaultMaxMailMinutes = 30;

  std::string smtpServer;   // "SmtpServer"
  std::string loginId;      // "LOGINID"
  std::string searchPath;   // "SearchPath"
  bool autoSearch = false;  // "AutoSearch", 0 or 1
  // "MaxMailMinutes": the longest one mail session may last, connect to outcome.
  std::uint32_t maxMailMinutes = kDefaultMaxMailMinutes;
  std::string transferLog;  // "TransferLog": one JSON line per attempt; empty: none
  // "MaxMailBytes": a larger mail (by its estimate) is not sent; 0: no limit.
  std::uint32_t maxMailBytes = kDefaultMaxMailBytes;
  // "SmtpSecurity": "" (none: HELO, no TLS), "starttls" or "tls" (TLS from the first byte).
  std::string smtpSecurity;
  std::string smtpUser;      // "SmtpUser": the login; empty: none
  std::string smtpPassword;  // "SmtpPassword" (the key file is private to its owner)
  std::string smtpCAFile;    // "SmtpCAFile": a CA trusted beside the system's store
  // "CodePage": how ticket texts are decoded for the mail's headers.
  std::string codePage = "UTF-8";
  // "MailFrom": the envelope sender of mails whose ticket names no address as Sender;
  // empty: postmaster at the domain of the login name.
  std::string mailFrom;

  friend bool operator==(const PostManSettings&, const PostManSettings&) = default;
};

// How a setting is stored: a text, a dword, or a dword of 0 or 1.
using PostManSettingMember =
    std::variant<std::string PostManSettings::*, std::uint32_t PostManSettings::*,
                 bool PostManSettings::*>;

// Every setting of the Ostrel key, named once: reading and the write-back at close go by
// this table, in the order values are written. A value the registry lacks (or an empty text)
// keeps the default PostManSettings gives it. The post-man has no clerks' copy.
struct PostManSettingEntry {
  const char* name;  // the registry value name
  PostManSettingMember member;
  bool writtenBack;
};

std::span<const PostManSettingEntry> postManSettingTable();

PostManSettings loadPostManSettings(const platform::Registry& registry);
// False when a value could not be written; the others are written all the same.
bool savePostManSettings(const platform::Registry& registry, const PostManSettings& settings);
// Writes only the values in which now differs from read (what was read at start), each into
// the key as it is at this moment, so that values somebody else changed meanwhile are kept.
bool saveChangedPostManSettings(const platform::Registry& registry, const PostManSettings& read,
                                const PostManSettings& now);

// How long a mail session and a wait for one reply may last, ms.
struct MailLimits {
  std::uint32_t sessionMs = 0;
  std::uint32_t replyMs = 0;
};
// From the settings (a session limit of 0 minutes keeps the default: a session is always
// bounded); for tests $OSTREL_MAX_MAIL_SECONDS and $OSTREL_REPLY_TIMEOUT_MS shorten them.
MailLimits mailLimits(const PostManSettings& settings);
