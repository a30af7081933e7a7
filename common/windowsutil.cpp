/*
 * Answers the current user's name and a usable temporary directory from POSIX calls. Each answer
 * is held to the limits of a fixed buffer: 21 bytes for a name and 256 for a temporary path.
 */
#include "common/windowsutil.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"

namespace {

constexpr std::size_t kUserNameBuffer = 21;
constexpr std::size_t kUserNameLength = 15;
constexpr std::size_t kTempPathBuffer = 256;

}  // namespace

std::string UserNameFromSystem(std::string_view systemName) {
  // Anything after an embedded zero byte is dropped before the length test. A 20-character name
  // passes and is cut to 15, while a 21-character one gives an empty string.
  systemName = systemName.substr(0, systemName.find('\0'));
  if (systemName.size() + 1 > kUserNameBuffer) {
    return std::string();
  }
  return std::string(systemName.substr(0, kUserNameLength));
}

std::string GetCurrentUserName() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(1024);
  int error;
  // Directory services may hold long entries: grow the buffer rather than fail.
  while ((error = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // An ERANGE still returned once the buffer has reached 1 MiB also ends here, with an empty name.
  if (error != 0 || found == nullptr || found->pw_name == nullptr) {
    return std::string();
  }
  return UserNameFromSystem(found->pw_name);
}

std::string GetTempDir(const std::string& fallback) {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR is skipped, leaving /tmp as the only candidate. The added trailing
  // delimiter counts toward the 255 bytes allowed before the terminator.
  for (const std::string& candidate : {std::string(tmp ? tmp : ""), std::string("/tmp")}) {
    if (candidate.empty()) {
      continue;
    }
    const std::string directory = platform::paths::includeTrailingDelimiter(candidate);
    if (directory.size() + 1 <= kTempPathBuffer && platform::files::directoryExists(directory) &&
        access(directory.c_str(), W_OK | X_OK) == 0) {
      return directory;
    }
  }
  // The fallback itself is not checked in any way.
  return platform::paths::includeTrailingDelimiter(fallback);
}
