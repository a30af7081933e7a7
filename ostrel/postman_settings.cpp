#include "ostrel/postman_settings.h"

#include "ostrel/regtools.h"

namespace {

std::string valuePath(const char* name) {
  return std::string(kOstrelKey) + "\\" + name;
}

}  // namespace

PostManSettings loadPostManSettings(const platform::Registry& registry) {
  PostManSettings settings;
  settings.smtpServer = RegReadString(registry, HKEY_LOCAL_MACHINE, valuePath("SmtpServer"));
  settings.loginId = RegReadString(registry, HKEY_LOCAL_MACHINE, valuePath("LOGINID"));
  settings.searchPath = RegReadString(registry, HKEY_LOCAL_MACHINE, valuePath("SearchPath"));
  settings.autoSearch = RegReadBool(registry, HKEY_LOCAL_MACHINE, valuePath("AutoSearch"), false);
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
  return RegWriteBool(registry, HKEY_LOCAL_MACHINE, valuePath("AutoSearch"), settings.autoSearch) &&
         saved;
}
