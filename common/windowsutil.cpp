#include "common/windowsutil.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/files.h"
#include "platform/paths.h"

std::string GetCurrentUserName() {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return std::string();
  }
  // Longer names did not fit the system's buffer and came back empty.
  const std::string name = found->pw_name;
  if (name.size() > 20) {
    return std::string();
  }
  return name.substr(0, 15);
}

std::string GetTempDir(const std::string& fallback) {
  const char* tmp = std::getenv("TMPDIR");
  for (const std::string& candidate : {std::string(tmp ? tmp : ""), std::string("/tmp")}) {
    if (!candidate.empty() && platform::files::directoryExists(candidate)) {
      return platform::paths::includeTrailingDelimiter(candidate);
    }
  }
  return platform::paths::includeTrailingDelimiter(fallback);
}
