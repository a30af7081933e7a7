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
  return settings;
}

bool savePostManSettings(const platform::Registry& registry, const PostManSettings& settings) {
  bool saved =
      RegWriteString(registry, HKEY_LOCAL_MACHINE, valuePath("SmtpServer"), settings.smtpServer);
  saved =
      RegWriteString(registry, HKEY_LOCAL_MACHINE, valuePath("LOGINID"), settings.loginId) && saved;
  saved =
      RegWriteString(registry, HKEY_LOCAL_MACHINE, valuePath("SearchPath"), settings.searchPath) &&
      saved;
  saved = RegWriteInteger(registry, HKEY_LOCAL_MACHINE, valuePath("MaxMailMinutes"),
                          settings.maxMailMinutes) &&
          saved;
  saved = RegWriteString(registry, HKEY_LOCAL_MACHINE, valuePath("TransferLog"),
                         settings.transferLog) &&
          saved;
  return RegWriteBool(registry, HKEY_LOCAL_MACHINE, valuePath("AutoSearch"), settings.autoSearch) &&
         saved;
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
