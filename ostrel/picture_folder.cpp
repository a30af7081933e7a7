/*
 * Makes one picture folder per mail, named with a fixed prefix, the process id and a random
 * mkdtemp suffix. At start it sweeps the temporary folder for such folders whose process no longer
 * exists. The name is the only record of who owns a folder.
 */
#include "ostrel/picture_folder.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <memory>
#include <string_view>

namespace ostrel {
namespace {

constexpr std::string_view kFolderPrefix = "ostrel-mail-";

// The process id in "ostrel-mail-PID-XXXXXX", or 0 when the name is not of that form.
pid_t ownerOf(std::string_view name) {
  // For example, "ostrel-mail-4321-Ab12Cd" gives 4321, while "ostrel-mail--x" stops at dash 0 and
  // gives 0.
  if (name.substr(0, kFolderPrefix.size()) != kFolderPrefix) {
    return 0;
  }
  name.remove_prefix(kFolderPrefix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0) {
    return 0;
  }
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
  // The digits must reach exactly to the dash, so "12a-" is refused.
  if (error != std::errc() || end != name.data() + dash || pid <= 0) {
    return 0;
  }
  return pid;
}

bool processIsGone(pid_t pid) {
  // Signal 0 only probes the process. EPERM means the process lives under another user, so it
  // counts as not gone.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

std::string makePictureFolder(const std::string& tempDir) {
  std::string folder =
      tempDir + std::string(kFolderPrefix) + std::to_string(::getpid()) + "-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    return {};
  }
  return folder;
}

int removeAbandonedPictureFolders(const std::string& tempDir) {
  std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(tempDir.c_str()), ::closedir);
  if (!directory) {
    return 0;
  }
  int removed = 0;
  while (const dirent* entry = ::readdir(directory.get())) {
    const pid_t owner = ownerOf(entry->d_name);
    if (owner == 0 || owner == ::getpid() || !processIsGone(owner)) {
      continue;
    }
    const std::string path = tempDir + entry->d_name;
    // Only real folders of our own: a shared temporary folder may hold anybody's names.
    struct stat info {};
    // lstat does not follow a symlink, so a link named like a folder is passed by.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
      continue;
    }
    std::error_code ignored;
    if (std::filesystem::remove_all(path, ignored) > 0) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace ostrel
