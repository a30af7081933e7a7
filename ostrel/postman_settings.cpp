/*
 * Maps the post-man's settings to registry values under kOstrelKey through one table that pairs
 * each value name with a member pointer and a write-back flag. Loading reads every entry into a
 * default-constructed PostManSettings. The save functions write entries back, either all of them
 * or only those that changed since reading. std::visit over the member-pointer variant picks the
 * string, integer or bool registry call for each entry. mailLimits turns the session setting plus
 * two environment overrides into millisecond limits.
 */
#include "ostrel/postman_settings.h"

#include <algorithm>
#include <cstdlib>

#include "ostrel/regtools.h"

namespace {

// A wait for one reply of the mail server, as long as it has always been.
constexpr std::uint32_t kReplyTimeOutMs = 120000;
// Longer than any mail takes; beyond it the timer of the limit would overflow.
constexpr std::uint32_t kLongestMaxMailMinutes = 7 * 24 * 60;

// The full value path is the key, a backslash and the name, which the Reg* helpers split again at
// the last backslash; "SmtpServer" becomes kOstrelKey + "\SmtpServer".
std::string valuePath(const char* name) {
  return std::string(kOstrelKey) + "\\" + name;
}

// A positive number from the environment, or 0.
std::uint32_t environmentNumber(const char* name, std::uint32_t limit) {
  // An unset variable gives 0, which callers read as "no override".
  const char* text = std::getenv(name);
  if (text == nullptr) {
    return 0;
  }
  char* end = nullptr;
  // Base 10, so "0x10" stops at the "x" and is rejected below.
  const unsigned long long value = std::strtoull(text, &end, 10);
  // Rejects text without digits, trailing characters ("90s"), zero and anything above limit; "-5"
  // is negated by strtoull into a huge unsigned value and so fails the limit check. With limit
  // 604800, "90" gives 90.
  if (end == text || *end != '\0' || value == 0 || value > limit) {
    return 0;
  }
  return static_cast<std::uint32_t>(value);
}

// The order of rows is the order in which values are written back; every row here has writtenBack
// set.
const PostManSettingEntry kPostManSettings[] = {
    {"SmtpServer", &PostManSettings::smtpServer, true},
    {"LOGINID", &PostManSettings::loginId, true},
    {"SearchPath", &PostManSettings::searchPath, true},
    {"MaxMailMinutes", &PostManSettings::maxMailMinutes, true},
    {"TransferLog", &PostManSettings::transferLog, true},
    {"MaxMailBytes", &PostManSettings::maxMailBytes, true},
    {"SmtpSecurity", &PostManSettings::smtpSecurity, true},
    {"SmtpUser", &PostManSettings::smtpUser, true},
    {"SmtpPassword", &PostManSettings::smtpPassword, true},
    {"SmtpCAFile", &PostManSettings::smtpCAFile, true},
    {"CodePage", &PostManSettings::codePage, true},
    {"MailFrom", &PostManSettings::mailFrom, true},
    {"AutoSearch", &PostManSettings::autoSearch, true},
};

}  // namespace

std::span<const PostManSettingEntry> postManSettingTable() {
  return kPostManSettings;
}

namespace {

// Merges the lambdas below into one visitor, so each alternative of PostManSettingMember gets its
// own overload; aggregate deduction lets Overloaded{...} be written without a deduction guide.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

void readValue(const platform::Registry& registry, const PostManSettingEntry& entry,
               PostManSettings& settings) {
  // A fresh default object supplies each member's default, such as "UTF-8" for codePage or
  // kDefaultMaxMailBytes.
  const PostManSettings defaults;
  const std::string path = valuePath(entry.name);
  std::visit(Overloaded{
                 [&](std::string PostManSettings::*text) {
                   settings.*text = RegReadString(registry, HKEY_LOCAL_MACHINE, path);
                   // A missing value and an empty text both fall back to the default, so the
                   // registry cannot set a text whose default is non-empty (codePage) to empty.
                   if ((settings.*text).empty()) {
                     settings.*text = defaults.*text;
                   }
                 },
                 [&](std::uint32_t PostManSettings::*number) {
                   // Only a missing or non-integer value takes the default; a stored 0 is kept, so
                   // "MaxMailBytes" of 0 reaches the settings as "no limit".
                   settings.*number =
                       RegReadInteger(registry, HKEY_LOCAL_MACHINE, path, defaults.*number);
                 },
                 [&](bool PostManSettings::*flag) {
                   settings.*flag = RegReadBool(registry, HKEY_LOCAL_MACHINE, path, defaults.*flag);
                 },
             },
             entry.member);
}

// The generic lambda is instantiated once per alternative, comparing two members of the same type.
bool differs(const PostManSettingEntry& entry, const PostManSettings& a, const PostManSettings& b) {
  return std::visit([&](auto member) { return a.*member != b.*member; }, entry.member);
}

bool writeValue(const platform::Registry& registry, const PostManSettingEntry& entry,
                const PostManSettings& settings) {
  const std::string path = valuePath(entry.name);
  return std::visit(Overloaded{
                        [&](std::string PostManSettings::*text) {
                          return RegWriteString(registry, HKEY_LOCAL_MACHINE, path, settings.*text);
                        },
                        [&](std::uint32_t PostManSettings::*number) {
                          return RegWriteInteger(registry, HKEY_LOCAL_MACHINE, path,
                                                 settings.*number);
                        },
                        [&](bool PostManSettings::*flag) {
                          return RegWriteBool(registry, HKEY_LOCAL_MACHINE, path, settings.*flag);
                        },
                    },
                    entry.member);
}

// Writes the values of now; with read, only those that differ from it.
bool saveValues(const platform::Registry& registry, const PostManSettings* read,
                const PostManSettings& now) {
  // Starts true, so a table with nothing to write reports success.
  bool saved = true;
  for (const PostManSettingEntry& entry : kPostManSettings) {
    // Without read every written-back entry is saved; with it, only entries whose value now
    // differs from what was read.
    if (entry.writtenBack && (read == nullptr || differs(entry, *read, now))) {
      // The write comes first in the conjunction, so a failed earlier write does not short-circuit
      // the later ones; one failure still makes the result false.
      saved = writeValue(registry, entry, now) && saved;
    }
  }
  return saved;
}

}  // namespace

// Every table entry is read in turn; a value the registry lacks keeps the member's initializer.
PostManSettings loadPostManSettings(const platform::Registry& registry) {
  PostManSettings settings;
  for (const PostManSettingEntry& entry : kPostManSettings) {
    readValue(registry, entry, settings);
  }
  return settings;
}

bool savePostManSettings(const platform::Registry& registry, const PostManSettings& settings) {
  return saveValues(registry, nullptr, settings);
}

bool saveChangedPostManSettings(const platform::Registry& registry, const PostManSettings& read,
                                const PostManSettings& now) {
  return saveValues(registry, &read, now);
}

MailLimits mailLimits(const PostManSettings& settings) {
  MailLimits limits;
  // 0 means the default of 30 minutes; any other value is capped at seven days (10080 minutes), so
  // 60 minutes stays 60 and 20000 becomes 10080.
  const std::uint32_t minutes = settings.maxMailMinutes == 0
                                    ? PostManSettings::kDefaultMaxMailMinutes
                                    : std::min(settings.maxMailMinutes, kLongestMaxMailMinutes);
  // 30 minutes gives 1,800,000 ms; the cap gives 604,800,000 ms, which still fits in 32 bits.
  limits.sessionMs = minutes * 60'000;
  // The environment may replace the session limit with seconds up to the same seven days; 604800 s
  // × 1000 is the same 604,800,000 ms, so the product cannot overflow.
  if (const std::uint32_t seconds =
          environmentNumber("OSTREL_MAX_MAIL_SECONDS", kLongestMaxMailMinutes * 60)) {
    limits.sessionMs = seconds * 1000;
  }
  limits.replyMs = kReplyTimeOutMs;
  // The override is limited to kReplyTimeOutMs, so it can only shorten the wait, never lengthen
  // it.
  if (const std::uint32_t ms = environmentNumber("OSTREL_REPLY_TIMEOUT_MS", kReplyTimeOutMs)) {
    limits.replyMs = ms;
  }
  return limits;
}
