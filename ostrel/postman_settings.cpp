#include "ostrel/postman_settings.h"

#include <algorithm>
#include <cstdlib>

#include "ostrel/regtools.h"

namespace {

// A wait for one reply of the mail server, as long as it has always been.
constexpr std::uint32_t kReplyTimeOutMs = 120000;
// Longer than any mail takes; beyond it the timer of the limit would overflow.
constexpr std::uint32_t kLongestMaxMailMinutes = 7 * 24 * 60;

std::string valuePath(const char* name) {
  return std::string(kOstrelKey) + "\\" + name;
}

// A positive number from the environment, or 0.
std::uint32_t environmentNumber(const char* name, std::uint32_t limit) {
  const char* text = std::getenv(name);
  if (text == nullptr) {
    return 0;
  }
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || value == 0 || value > limit) {
    return 0;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

PostManSettings loadPostManSettings(const platform::Registry& registry) {
  PostManSettings settings;
  settings.smtpServer = RegReadString(registry, HKEY_LOCAL_MACHINE, valuePath("SmtpServer"));
  settings.loginId = RegReadString(registry, HKEY_LOCAL_MACHINE, valuePath("LOGINID"));
  settings.searchPath = RegReadString(registry, HKEY_LOCAL_MACHINE, valuePath("SearchPath"));
  settings.autoSearch = RegReadBool(registry, HKEY_LOCAL_MACHINE, valuePath("AutoSearch"), false);
  settings.maxMailMinutes =
      RegReadInteger(registry, HKEY_LOCAL_MACHINE, valuePath("MaxMailMinutes"),
                     PostManSettings::kDefaultMaxMailMinutes);
  settings.transferLog = RegReadString(registry, HKEY_LOCAL_MACHINE, valuePath("TransferLog"));
  settings.maxMailBytes =
      RegReadInteger(registry, HKEY_LOCAL_MACHINE, valuePath("MaxMailBytes"), kDefaultMaxMailBytes);
  settings.smtpSecurity = RegReadString(registry, HKEY_LOCAL_MACHINE, valuePath("SmtpSecurity"));
  settings.smtpUser = RegReadString(registry, HKEY_LOCAL_MACHINE, valuePath("SmtpUser"));
  settings.smtpPassword = RegReadString(registry, HKEY_LOCAL_MACHINE, valuePath("SmtpPassword"));
  settings.smtpCAFile = RegReadString(registry, HKEY_LOCAL_MACHINE, valuePath("SmtpCAFile"));
  settings.codePage = RegReadString(registry, HKEY_LOCAL_MACHINE, valuePath("CodePage"));
  settings.mailFrom = RegReadString(registry, HKEY_LOCAL_MACHINE, valuePath("MailFrom"));
  if (settings.codePage.empty()) {
    settings.codePage = PostManSettings().codePage;
  }
  return settings;
}

namespace {

// Writes the values of now; with read, only those that differ from it.
bool saveValues(const platform::Registry& registry, const PostManSettings* read,
                const PostManSettings& now) {
  bool saved = true;
  const auto changed = [&](auto member) { return read == nullptr || read->*member != now.*member; };
  const auto text = [&](const char* name, std::string PostManSettings::*member) {
    if (changed(member)) {
      saved = RegWriteString(registry, HKEY_LOCAL_MACHINE, valuePath(name), now.*member) && saved;
    }
  };
  const auto number = [&](const char* name, std::uint32_t PostManSettings::*member) {
    if (changed(member)) {
      saved = RegWriteInteger(registry, HKEY_LOCAL_MACHINE, valuePath(name), now.*member) && saved;
    }
  };
  text("SmtpServer", &PostManSettings::smtpServer);
  text("LOGINID", &PostManSettings::loginId);
  text("SearchPath", &PostManSettings::searchPath);
  number("MaxMailMinutes", &PostManSettings::maxMailMinutes);
  text("TransferLog", &PostManSettings::transferLog);
  number("MaxMailBytes", &PostManSettings::maxMailBytes);
  text("SmtpSecurity", &PostManSettings::smtpSecurity);
  text("SmtpUser", &PostManSettings::smtpUser);
  text("SmtpPassword", &PostManSettings::smtpPassword);
  text("SmtpCAFile", &PostManSettings::smtpCAFile);
  text("CodePage", &PostManSettings::codePage);
  text("MailFrom", &PostManSettings::mailFrom);
  if (changed(&PostManSettings::autoSearch)) {
    saved = RegWriteBool(registry, HKEY_LOCAL_MACHINE, valuePath("AutoSearch"), now.autoSearch) &&
            saved;
  }
  return saved;
}

}  // namespace

bool savePostManSettings(const platform::Registry& registry, const PostManSettings& settings) {
  return saveValues(registry, nullptr, settings);
}

bool saveChangedPostManSettings(const platform::Registry& registry, const PostManSettings& read,
                                const PostManSettings& now) {
  return saveValues(registry, &read, now);
}

MailLimits mailLimits(const PostManSettings& settings) {
  MailLimits limits;
  const std::uint32_t minutes = settings.maxMailMinutes == 0
                                    ? PostManSettings::kDefaultMaxMailMinutes
                                    : std::min(settings.maxMailMinutes, kLongestMaxMailMinutes);
  limits.sessionMs = minutes * 60'000;
  if (const std::uint32_t seconds =
          environmentNumber("OSTREL_MAX_MAIL_SECONDS", kLongestMaxMailMinutes * 60)) {
    limits.sessionMs = seconds * 1000;
  }
  limits.replyMs = kReplyTimeOutMs;
  if (const std::uint32_t ms = environmentNumber("OSTREL_REPLY_TIMEOUT_MS", kReplyTimeOutMs)) {
    limits.replyMs = ms;
  }
  return limits;
}
