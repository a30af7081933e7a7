#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/status.h"

// File operations with the meaning the programs expect of them.
namespace platform::files {

// True only for an existing regular file (following symlinks); false for directories.
bool fileExists(const std::string& path);
bool directoryExists(const std::string& path);
// Both name the same existing folder, links resolved; false when either cannot be resolved.
bool sameFolder(const std::string& a, const std::string& b);
// A file with more than one name may be another file of the system (a registry, a key)
// under a job's name; such a file is refused as a symbolic link is.
inline bool hasSeveralNames(const struct stat& info) {
  return info.st_nlink > 1;
}
constexpr std::string_view kSeveralNamesText = "has more than one name (a hard link)";

// A regular file that the user may execute.
bool isExecutableFile(const std::string& path);

// Moves a file; fails when the target exists or the source is missing. Across file
// systems the file is copied next to the target, renamed into place without replacing
// anything, and only then removed from its source.
Status moveFile(const std::string& from, const std::string& to);
// Copies a file completely (flushed) under a hidden temporary name, then renames it into
// place; with failIfExists an existing target makes it fail.
Status copyFile(const std::string& from, const std::string& to, bool failIfExists);
Status deleteFile(const std::string& path);

// Replaces path with bytes: temporary file in the same folder, fsync, rename, folder fsync.
Status writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode = 0644);
// Reads a whole file of at most maxBytes; a larger file is an error.
Status readFile(const std::string& path, std::string& bytes, std::size_t maxBytes);

// A temporary file name in dir that no other caller gets: dir/.name.XXXXXX (hidden,
// so the scan never takes it for a job). Only the name is made: the suffix is random and
// the name was free when chosen, so create the file with O_CREAT | O_EXCL and choose
// again on EEXIST. The functions above create their own temporary files race-free.
std::string hiddenTempName(const std::string& dir, std::string_view name);

// The open enumeration of one directory for entries matching a pattern ("*.ini",
// matched without regard to case). Yields regular files only; hidden entries (a leading
// dot) and everything else are skipped.
class DirectoryEnumerator {
 public:
  DirectoryEnumerator() = default;
  ~DirectoryEnumerator();
  DirectoryEnumerator(const DirectoryEnumerator&) = delete;
  DirectoryEnumerator& operator=(const DirectoryEnumerator&) = delete;

  // Opens dir (a trailing delimiter is optional) and returns the first match, if any.
  std::optional<std::string> findFirst(const std::string& dir, std::string_view pattern);
  // The next match of the open enumeration; nullopt at the end.
  std::optional<std::string> findNext();
  void close();
  bool isOpen() const { return dir_ != nullptr; }
  // The directory being enumerated, with a trailing delimiter.
  const std::string& directory() const { return directory_; }

 private:
  DIR* dir_ = nullptr;
  std::string directory_;
  std::string pattern_;
};

}  // namespace platform::files
