/*
 * Recognises the hidden temporary names used by programs writing into the work directory, and
 * deletes the stale ones belonging to this user. removeAbandonedTemporaries lists the directory
 * and filters each entry by name through isWorkTemporary. It then filters by lstat type, owner and
 * age before unlinking.
 */
#include "corvide/abandoned_temporaries.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace {

bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool allOf(std::string_view text, int (*test)(int)) {
  return std::all_of(text.begin(), text.end(),
                     [test](char c) { return test(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

bool isWorkTemporary(std::string_view name) {
  // The three shapes are tried in turn. A name with the faxprint prefix and .apf ending is decided
  // by that shape alone.
  if (name.size() < 2 || name[0] != '.') {
    return false;
  }
  const std::string_view rest = name.substr(1);
  // ".faxprint-PID-HEX.apf"
  if (rest.rfind("faxprint-", 0) == 0 && endsWith(rest, ".apf")) {
    // The prefix and suffix cannot overlap, so the middle is what lies between them.
    // ".faxprint-4711-1f.apf" passes, while ".faxprint-47.apf" (no dash) does not.
    const std::string_view middle = rest.substr(9, rest.size() - 9 - 4);
    const auto dash = middle.find('-');
    return dash != std::string_view::npos && dash > 0 && allOf(middle.substr(0, dash), isdigit) &&
           middle.size() > dash + 1 && allOf(middle.substr(dash + 1), isxdigit);
  }
  // ".NAME.ini.tmp"
  if (endsWith(rest, ".ini.tmp") && rest.size() > 8) {
    // The length above 8 keeps NAME from being empty.
    return true;
  }
  // ".NAME.XXXXXX"
  const auto dot = rest.rfind('.');
  // dot > 0 keeps NAME non-empty, and the suffix must be exactly six letters or digits.
  // ".notes.Ab12Cd" passes, while ".notes.tmp" does not.
  return dot != std::string_view::npos && dot > 0 && rest.size() - dot - 1 == 6 &&
         allOf(rest.substr(dot + 1), isalnum);
}

int removeAbandonedTemporaries(const std::string& dir, std::time_t now) {
  std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(dir.c_str()), ::closedir);
  if (!directory) {
    return 0;
  }
  int removed = 0;
  while (const dirent* entry = ::readdir(directory.get())) {
    if (!isWorkTemporary(entry->d_name)) {
      continue;
    }
    // dir needs its trailing delimiter, since the name is appended directly.
    const std::string path = dir + entry->d_name;
    struct stat info {};
    // lstat judges a link as itself, so it is never removed as a file. The age must exceed the
    // hour strictly, and an unlink that fails is not counted.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        now - info.st_mtime <= kAbandonedTemporarySeconds) {
      continue;
    }
    if (::unlink(path.c_str()) == 0) {
      ++removed;
    }
  }
  return removed;
}
