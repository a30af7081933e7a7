#pragma once

#include <string>

#include "platform/registry.h"

inline constexpr const char* kOstrelKey = "SOFTWARE\\Vantrel\\Ostrel";

// The post-man's settings as the registry holds them.
struct PostManSettings {
  std::string smtpServer;   // "SmtpServer"
  std::string loginId;      // "LOGINID"
  std::string searchPath;   // "SearchPath"
  bool autoSearch = false;  // "AutoSearch", 0 or 1
};

PostManSettings loadPostManSettings(const platform::Registry& registry);
// False when a value could not be written; the others are written all the same.
bool savePostManSettings(const platform::Registry& registry, const PostManSettings& settings);
