/*
 * Keeps registry keys as ".reg"-style text files under a root folder, one file per key, with each
 * key's subkeys in a folder of the same name beside it. Registry turns a key path into that file,
 * creating folders and an empty file when asked. openKey parses the file into a RegistryKey whose
 * entries hold value lines alongside every other line, kept verbatim in their places. RegistryKey
 * reads and edits those entries in memory, and each write method ends in save, which renders all
 * entries back and replaces the file through a temporary file, a rename and a folder sync. Lines
 * that fail to parse but carry a quoted name stay as named entries, so a reader can tell an
 * unreadable value from an absent one, and a later write of that name takes their place.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include "platform/paths.h"
#include "platform/write_all.h"

namespace platform {
namespace {

// First folder under the root and first part of the header save writes, as in
// "[HKEY_LOCAL_MACHINE\Fax\Settings]".
constexpr std::string_view kHive = "HKEY_LOCAL_MACHINE";
constexpr std::string_view kExtension = ".reg";

// Splits a key path at '\' or '/'. A "." or ".." component could lead out of the root, and a
// NUL would cut the file name short, so such a path has no key at all (nullopt).
std::optional<std::vector<std::string>> keyComponents(std::string_view keyPath) {
  std::vector<std::string> components;
  std::size_t start = 0;
  // Runs while start <= size so the text after the last separator is looked at too; empty
  // components from doubled or trailing separators are skipped, so "A//B/" gives {A, B}.
  while (start <= keyPath.size()) {
    std::size_t end = keyPath.find_first_of("\\/", start);
    if (end == std::string_view::npos) {
      end = keyPath.size();
    }
    const std::string_view component = keyPath.substr(start, end - start);
    if (component == "." || component == ".." || component.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    if (!component.empty()) {
      components.emplace_back(component);
    }
    start = end + 1;
  }
  // A path that is empty or only separators would otherwise name the hive folder itself.
  if (components.empty()) {
    return std::nullopt;
  }
  return components;
}

// Joins with '\' whatever separator was given, so "A/B" is written in the header as "A\B".
std::string joinKeyPath(const std::vector<std::string>& components) {
  std::string joined;
  for (const auto& component : components) {
    if (!joined.empty()) {
      joined += '\\';
    }
    joined += component;
  }
  return joined;
}

// The key's subkey folder: root/HKEY_LOCAL_MACHINE/A/B for "A\B"; its file is that plus ".reg".
std::filesystem::path keyFolder(const std::filesystem::path& root,
                                const std::vector<std::string>& components) {
  std::filesystem::path folder = root / kHive;
  for (const auto& component : components) {
    folder /= component;
  }
  return folder;
}

bool containsLineBreakOrNul(std::string_view text) {
  // The length 3 is needed: built from the literal alone, the view would stop at the NUL and never
  // search for it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         paths::equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Reads a quoted text at the start of line ("\\" and "\"" are its only escapes) and removes
// it from line; nullopt when it is not a well-formed quoted text.
std::optional<std::string> takeQuoted(std::string_view& line) {
  if (line.empty() || line.front() != '"') {
    return std::nullopt;
  }
  std::string text;
  for (std::size_t i = 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      line.remove_prefix(i + 1);
      return text;
    }
    if (c == '\\') {
      // A backslash before anything but '\' or '"', or at the very end, makes the text malformed;
      // "C:\dir" unescaped is refused because of "\d".
      if (i + 1 >= line.size() || (line[i + 1] != '\\' && line[i + 1] != '"')) {
        return std::nullopt;
      }
      ++i;
      text += line[i];
    } else {
      text += c;
    }
  }
  // No closing quote was found before the end of the line.
  return std::nullopt;
}

std::optional<std::uint32_t> parseDword(std::string_view digits) {
  // At most 8 hex digits, so the shifts below never push bits out of 32; "ffffffff" gives
  // 4294967295.
  if (digits.empty() || digits.size() > 8) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : digits) {
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Each digit moves the earlier ones up by 4 bits: "1a" gives 1, then 0x10 | 10 = 26.
    value = value << 4 | digit;
  }
  return value;
}

// One `"name"="text"` or `"name"=dword:hhhhhhhh` line; nullopt when malformed.
std::optional<std::pair<std::string, RegistryData>> parseValueLine(std::string_view line) {
  auto name = takeQuoted(line);
  if (!name) {
    return std::nullopt;
  }
  line = trimBlanks(line);
  if (line.empty() || line.front() != '=') {
    return std::nullopt;
  }
  line = trimBlanks(line.substr(1));
  // A quote after '=' means a text value; anything but blanks after its closing quote makes the
  // whole line malformed.
  if (!line.empty() && line.front() == '"') {
    auto text = takeQuoted(line);
    if (!text || !trimBlanks(line).empty()) {
      return std::nullopt;
    }
    return std::make_pair(std::move(*name), RegistryData(std::move(*text)));
  }
  constexpr std::string_view kDword = "dword:";
  // The prefix matches in any case ("DWORD:" too); a blank after the colon fails in parseDword,
  // since the caller has only trimmed the line's ends.
  if (!startsWithIgnoreCase(line, kDword)) {
    return std::nullopt;
  }
  const auto number = parseDword(line.substr(kDword.size()));
  if (!number) {
    return std::nullopt;
  }
  return std::make_pair(std::move(*name), RegistryData(*number));
}

// The inverse of takeQuoted, escaping only '\' and '"', so a saved text reads back unchanged; line
// breaks and NUL are refused before any value gets here.
std::string quotedText(std::string_view text) {
  std::string result = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      result += '\\';
    }
    result += c;
  }
  result += '"';
  return result;
}

const char* kindOfFile(mode_t mode) {
  if (S_ISLNK(mode)) {
    return "a symbolic link";
  }
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISDIR(mode)) {
    return "a folder";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  if (S_ISCHR(mode) || S_ISBLK(mode)) {
    return "a device";
  }
  return "not a regular file";
}

// The whole key file. nullopt with an empty problem: there is no such file; nullopt with a
// problem: the file is there but is not read. Only a regular file of a sane size is read,
// and opening never waits (a FIFO would hold the program at start for ever) nor follows a
// link put there after the look.
std::optional<std::string> readKeyFile(const std::filesystem::path& file, std::string& problem) {
  problem.clear();
  const std::string what = "registry key " + file.string();
  const auto refuse = [&](mode_t mode) {
    problem = what + " is " + kindOfFile(mode) + ", not a regular file; it is not read";
    return std::nullopt;
  };
  struct stat info {};
  // lstat so a symbolic link is reported as a link rather than followed; ENOENT leaves problem
  // empty, which means the key does not exist.
  if (::lstat(file.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      problem = errnoText("cannot read " + what);
    }
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) {
    return refuse(info.st_mode);
  }
  // O_NOFOLLOW makes a link swapped in after the lstat fail with ELOOP, reported as a link;
  // O_NONBLOCK keeps a swapped-in FIFO from holding the open.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) {
      return refuse(S_IFLNK);
    }
    if (errno != ENOENT) {
      problem = errnoText("cannot read " + what);
    }
    return std::nullopt;
  }
  const auto failed = [&](const std::string& why) {
    ::close(fd);
    problem = why;
    return std::nullopt;
  };
  // Checks the file actually opened, since the path may have changed after the lstat.
  if (::fstat(fd, &info) != 0) {
    return failed(errnoText("cannot read " + what));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return refuse(info.st_mode);
  }
  const std::string tooLarge = what + " is larger than " +
                               std::to_string(kMaxRegistryKeyFileSize / 1024) +
                               " KiB; it is not read";
  // Refused before reading anything; the check in the loop covers a file that grows after this
  // fstat.
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxRegistryKeyFileSize) {
    return failed(tooLarge);
  }
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return failed(errnoText("cannot read " + what));
    }
    if (n == 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxRegistryKeyFileSize) {
      return failed(tooLarge);  // it grew while being read
    }
  }
  ::close(fd);
  return bytes;
}

// The name a malformed value line seems to carry ("workpath" in `"workpath"="/srv`), so
// its reader can tell that value is unreadable rather than absent; empty when none.
std::string malformedName(std::string_view line) {
  // Needs a well-formed quoted name followed, after blanks, by '=': `"workpath"=/srv` gives
  // "workpath", `workpath=/srv` gives an empty name.
  auto name = takeQuoted(line);
  if (!name || trimBlanks(line).substr(0, 1) != "=") {
    return {};
  }
  return std::move(*name);
}

// openKey asks this only of the first line that is not blank, a comment or a header, and save only
// of the first entry.
bool isEditorLine(std::string_view line) {
  line = trimBlanks(line);
  return startsWithIgnoreCase(line, "Windows Registry Editor") ||
         startsWithIgnoreCase(line, "REGEDIT");
}

// Creates every missing folder from the root down to folder with mode 0700 (the keys may hold
// secrets, and nobody else needs to list them), or 0750 for a tree the group may read.
Status makeFolders(const std::filesystem::path& folder, mode_t mode) {
  // Folders that already exist keep their mode; the mode given applies only to the folders made
  // here, as the umask allows.
  std::filesystem::path current;
  for (const auto& part : folder) {
    current /= part;
    if (::mkdir(current.c_str(), mode) != 0 && errno != EEXIST) {
      return Status::failure(errnoText("cannot create registry folder " + current.string()));
    }
  }
  struct stat info {};
  // A file in the last place also fails mkdir with EEXIST, so only this stat shows the target is
  // really a folder.
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return Status::failure("cannot create registry folder " + folder.string() +
                           ": not a directory");
  }
  return Status::success();
}

bool isWritableDirectory(const std::filesystem::path& dir) {
  struct stat info {};
  // access checks with the real user and group, which decides whether the system folder is used at
  // all.
  return ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         ::access(dir.c_str(), W_OK | X_OK) == 0;
}

// mkdir -p; the folders above the registry are ordinary. The registry folder lets its group in
// (the clerks' settings tree lives there); the keys below it stay private.
bool makeSystemFolder(const std::filesystem::path& dir) {
  std::filesystem::path current;
  for (auto it = dir.begin(); it != dir.end(); ++it) {
    current /= *it;
    const bool last = std::next(it) == dir.end();
    // Only the last folder, the registry itself, gets 0750; the ones above it get 0755.
    if (::mkdir(current.c_str(), last ? 0750 : 0755) != 0 && errno != EEXIST) {
      return false;
    }
  }
  return isWritableDirectory(dir);
}

std::filesystem::path userConfigHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME counts only when absolute; then HOME, then the password entry, then "/".
  if (xdg != nullptr && xdg[0] == '/') {
    return xdg;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    const passwd* entry = ::getpwuid(::getuid());
    home = entry != nullptr ? entry->pw_dir : "/";
  }
  return std::filesystem::path(home) / ".config";
}

}  // namespace

RegistryKey::RegistryKey(std::filesystem::path file, std::string keyPath, bool groupReadable)
    : file_(std::move(file)), keyPath_(std::move(keyPath)), groupReadable_(groupReadable) {}

// Only value entries match, the first one in any case; named malformed lines are not found here.
std::vector<RegistryKey::Entry>::iterator RegistryKey::find(std::string_view name) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->isValue && paths::equalsIgnoreCase(it->name, name)) {
      return it;
    }
  }
  return entries_.end();
}

std::vector<RegistryKey::Entry>::const_iterator RegistryKey::find(std::string_view name) const {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->isValue && paths::equalsIgnoreCase(it->name, name)) {
      return it;
    }
  }
  return entries_.end();
}

bool RegistryKey::valueExists(std::string_view name) const {
  return find(name) != entries_.end();
}

std::optional<std::string> RegistryKey::readString(std::string_view name) const {
  const auto it = find(name);
  if (it == entries_.end()) {
    return std::nullopt;
  }
  // A name that holds a dword gives nullopt here, just as a text value gives nullopt from
  // readInteger.
  const auto* text = std::get_if<std::string>(&it->data);
  return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<std::uint32_t> RegistryKey::readInteger(std::string_view name) const {
  const auto it = find(name);
  if (it == entries_.end()) {
    return std::nullopt;
  }
  const auto* number = std::get_if<std::uint32_t>(&it->data);
  return number != nullptr ? std::optional<std::uint32_t>(*number) : std::nullopt;
}

std::vector<std::string> RegistryKey::valueNames() const {
  std::vector<std::string> names;
  for (const Entry& entry : entries_) {
    if (entry.isValue) {
      names.push_back(entry.name);
    }
  }
  return names;
}

// lineNumber is the 1-based line in the file as openKey read it.
std::optional<std::size_t> RegistryKey::malformedLine(std::string_view name) const {
  for (const Entry& entry : entries_) {
    if (!entry.isValue && !entry.name.empty() && paths::equalsIgnoreCase(entry.name, name)) {
      return entry.lineNumber;
    }
  }
  return std::nullopt;
}

void RegistryKey::dropMalformed(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& entry) {
    return !entry.isValue && !entry.name.empty() && paths::equalsIgnoreCase(entry.name, name);
  });
}

// A new value takes the place of the first line that failed to hold it, else goes last.
void RegistryKey::set(std::string name, RegistryData data) {
  // An existing value keeps its place and the spelling it had; its failed lines go, since the
  // value now reads.
  if (const auto it = find(name); it != entries_.end()) {
    it->data = std::move(data);
    dropMalformed(name);
    return;
  }
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // The first failed line of that name becomes the value in its place, with the name as now
    // given.
    if (!it->isValue && !it->name.empty() && paths::equalsIgnoreCase(it->name, name)) {
      *it = Entry{std::move(name), std::move(data)};
      // name was moved into the entry, so the comparisons below take its text from there.
      const std::string kept = it->name;
      // Later failed lines of the same value would still make it look unreadable.
      for (auto later = std::next(it); later != entries_.end();) {
        if (!later->isValue && paths::equalsIgnoreCase(later->name, kept)) {
          later = entries_.erase(later);
        } else {
          ++later;
        }
      }
      return;
    }
  }
  // With neither, the value goes after everything, trailing comments included.
  entries_.push_back(Entry{std::move(name), std::move(data)});
}

namespace {

Status refusedLineBreak(std::string_view name, const std::filesystem::path& file) {
  return Status::failure("cannot write registry value \"" + std::string(name) + "\" in " +
                         file.string() + ": line breaks and NUL bytes cannot be stored");
}

}  // namespace

Status RegistryKey::writeString(std::string_view name, std::string_view value) {
  // Single writes go through writeValues, so they get the same checks and one save.
  return writeValues({{std::string(name), RegistryData(std::string(value))}});
}

Status RegistryKey::writeInteger(std::string_view name, std::uint32_t value) {
  return writeValues({{std::string(name), RegistryData(value)}});
}

Status RegistryKey::writeValues(const std::vector<std::pair<std::string, RegistryData>>& values) {
  // Every pair is checked before any is set, so a refused batch leaves entries_ and the file as
  // they were.
  for (const auto& [name, data] : values) {
    const auto* text = std::get_if<std::string>(&data);
    if (containsLineBreakOrNul(name) || (text != nullptr && containsLineBreakOrNul(*text))) {
      return refusedLineBreak(name, file_);
    }
  }
  for (const auto& [name, data] : values) {
    set(name, data);
  }
  // Entries are already changed when save runs, so after a failed save this object holds values
  // the file does not.
  return save();
}

Status RegistryKey::deleteValue(std::string_view name) {
  const std::size_t before = entries_.size();
  std::erase_if(entries_, [&](const Entry& entry) {
    // Removes the value and every malformed line carrying its name; kept lines without a name
    // stay.
    return (entry.isValue || !entry.name.empty()) && paths::equalsIgnoreCase(entry.name, name);
  });
  // Nothing removed means nothing saved, so deleting an absent name leaves the file untouched.
  return entries_.size() == before ? Status::success() : save();
}

Status RegistryKey::replaceStrings(const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    if (containsLineBreakOrNul(name) || containsLineBreakOrNul(value)) {
      return refusedLineBreak(name, file_);
    }
  }
  // The new values stand where the old ones began; the lines around them stay.
  const auto firstValue = std::find_if(entries_.begin(), entries_.end(),
                                       [](const Entry& entry) { return entry.isValue; });
  const std::ptrdiff_t position = firstValue - entries_.begin();  // only kept lines before it
  // Example: [comment, A, # note, B] gives position 1, then [comment, # note], then [comment, A',
  // B', # note]; with no value at all position is the end and the new values go last.
  std::erase_if(entries_, [](const Entry& entry) { return entry.isValue; });
  std::vector<Entry> fresh;
  for (const auto& [name, value] : values) {
    // A structured binding cannot be captured by every compiler we build with.
    const std::string& wanted = name;
    // A name given twice in the input keeps its first place and spelling and takes the later
    // value.
    const auto same = std::find_if(fresh.begin(), fresh.end(), [&](const Entry& entry) {
      return paths::equalsIgnoreCase(entry.name, wanted);
    });
    if (same != fresh.end()) {
      same->data = value;
    } else {
      fresh.push_back(Entry{name, value});
    }
  }
  entries_.insert(entries_.begin() + position, fresh.begin(), fresh.end());
  // The new values read now, so their failed lines would only make them look unreadable.
  for (const Entry& entry : fresh) {
    dropMalformed(entry.name);
  }
  return save();
}

Status RegistryKey::save() const {
  const auto valueLine = [](const Entry& entry) {
    std::string line = quotedText(entry.name) + '=';
    if (const auto* text = std::get_if<std::string>(&entry.data)) {
      line += quotedText(*text);
    } else {
      char dword[16];
      std::snprintf(dword, sizeof dword, "dword:%08x",
                    static_cast<unsigned>(std::get<std::uint32_t>(entry.data)));
      line += dword;
    }
    return line;
  };
  // A file written by hand may lack the key's header; it goes first, after the editor's
  // signature line where there is one.
  const bool hasHeader = std::any_of(entries_.begin(), entries_.end(), [](const Entry& entry) {
    // Any kept line starting with '[' counts as a header, whatever key it names.
    return !entry.isValue && trimBlanks(entry.line).substr(0, 1) == "[";
  });
  const std::size_t headerAt =
      !entries_.empty() && !entries_.front().isValue && isEditorLine(entries_.front().line) ? 1 : 0;
  // A byte order mark read by openKey is written back, so the file keeps its encoding marker.
  std::string content = byteOrderMark_ ? "\xEF\xBB\xBF" : "";
  // Running to entries_.size() inclusive lets a key with no entries still get its header.
  for (std::size_t i = 0; i <= entries_.size(); ++i) {
    if (!hasHeader && i == headerAt) {
      content += "[" + std::string(kHive) + "\\" + keyPath_ + "]\n";
    }
    if (i < entries_.size()) {
      content += entries_[i].isValue ? valueLine(entries_[i]) : entries_[i].line;
      content += '\n';
    }
  }
  // The same limit readKeyFile applies, so a saved file can always be read back.
  if (content.size() > kMaxRegistryKeyFileSize) {
    return Status::failure("cannot save registry key " + file_.string() +
                           ": it would be larger than " +
                           std::to_string(kMaxRegistryKeyFileSize / 1024) + " KiB");
  }

  // Readers see either the old file or the new one, never a part; the file is private
  // before it gets its name because the fax password lives here.
  const std::filesystem::path folder = file_.parent_path();
  // The temporary file is in the key's own folder so the rename stays on one file system and
  // replaces the key in one step.
  std::string temp = (folder / ("." + file_.filename().string() + ".XXXXXX")).string();
  // mkostemp creates the file with mode 0600; fchmod below only opens it to the group when asked.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return Status::failure(errnoText("cannot save registry key " + file_.string()));
  }
  const auto fail = [&](int savedErrno) {
    ::close(fd);
    ::unlink(temp.c_str());
    errno = savedErrno;
    return Status::failure(errnoText("cannot save registry key " + file_.string()));
  };
  // The data reaches the disk before the rename makes it visible under the key's name.
  if (::fchmod(fd, groupReadable_ ? 0640 : 0600) != 0 || writeAll(fd, content) != 0 ||
      ::fsync(fd) != 0) {
    return fail(errno);
  }
  if (::close(fd) != 0) {
    const int savedErrno = errno;
    ::unlink(temp.c_str());
    errno = savedErrno;
    return Status::failure(errnoText("cannot save registry key " + file_.string()));
  }
  if (::rename(temp.c_str(), file_.c_str()) != 0) {
    const int savedErrno = errno;
    ::unlink(temp.c_str());
    errno = savedErrno;
    return Status::failure(errnoText("cannot save registry key " + file_.string()));
  }
  // Syncing the folder makes the rename itself last across a crash.
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    return Status::failure(errnoText("cannot flush registry folder " + folder.string()));
  }
  const bool synced = ::fsync(dirFd) == 0;
  const int savedErrno = errno;
  ::close(dirFd);
  if (!synced) {
    errno = savedErrno;
    return Status::failure(errnoText("cannot flush registry folder " + folder.string()));
  }
  return Status::success();
}

Registry::Registry(std::filesystem::path root, Access access)
    : root_(std::move(root)), access_(access) {}

std::filesystem::path Registry::systemRoot() {
  // A non-empty VANTREL_REGISTRY_DIR replaces the fixed system folder.
  const char* configured = std::getenv("VANTREL_REGISTRY_DIR");
  if (configured != nullptr && configured[0] != '\0') {
    return configured;
  }
  return "/var/lib/vantrel/registry";
}

// The variable wins; then the system folder if it is writable or can be made; else a folder in the
// user's configuration home.
Registry Registry::machine() {
  const char* configured = std::getenv("VANTREL_REGISTRY_DIR");
  if (configured != nullptr && configured[0] != '\0') {
    return Registry(configured);
  }
  const std::filesystem::path system = "/var/lib/vantrel/registry";
  if (isWritableDirectory(system) || makeSystemFolder(system)) {
    return Registry(system);
  }
  return Registry(userConfigHome() / "vantrel" / "registry");
}

// An invalid key path gives an empty path.
std::filesystem::path Registry::keyFile(std::string_view keyPath) const {
  const auto components = keyComponents(keyPath);
  if (!components) {
    return {};
  }
  std::filesystem::path file = keyFolder(root_, *components);
  file += kExtension;
  return file;
}

std::optional<RegistryKey> Registry::openKey(std::string_view keyPath, bool create) const {
  std::string problem;
  // Problems are printed here; an absent key or an invalid key path leaves problem empty and
  // prints nothing.
  auto key = openKey(keyPath, create, &problem);
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
  }
  return key;
}

std::optional<RegistryKey> Registry::openKey(std::string_view keyPath, bool create,
                                             std::string* problem) const {
  std::string ignored;
  // Callers that pass no string still get a place to write the problem into.
  std::string& why = problem != nullptr ? *problem : ignored;
  why.clear();
  const auto components = keyComponents(keyPath);
  if (!components) {
    return std::nullopt;
  }
  std::filesystem::path file = keyFolder(root_, *components);
  file += kExtension;

  if (create) {
    // Group access makes the key folders 0750, others stay 0700.
    if (const auto made = makeFolders(file.parent_path(), access_ == Access::Group ? 0750 : 0700);
        !made) {
      why = made.message();
      return std::nullopt;
    }
    // O_EXCL never opens what is already there, a FIFO or a link included.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The file is created empty with 0600 and read like any other; save later sets the group mode
    // when needed.
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      why = errnoText("cannot create registry key " + file.string());
      return std::nullopt;
    }
  }

  const auto bytes = readKeyFile(file, why);
  if (!bytes) {
    return std::nullopt;
  }

  RegistryKey key(file, joinKeyPath(*components), access_ == Access::Group);
  std::string_view rest = *bytes;
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  // The mark is stripped before parsing so it cannot spoil the first line, and remembered for
  // save.
  if (rest.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    rest.remove_prefix(kByteOrderMark.size());
    key.byteOrderMark_ = true;
  }
  bool seenContent = false;
  // A file of nothing but garbage must not flood the journal.
  constexpr std::size_t kWarnedLines = 5;
  std::size_t malformedLines = 0;
  for (std::size_t lineNumber = 1; !rest.empty(); ++lineNumber) {
    const std::size_t newline = rest.find('\n');
    std::string_view raw = rest.substr(0, newline);
    // A last line without a newline is still read; a final newline ends the loop with no extra
    // empty line.
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    // The CR of a CRLF line is dropped; save writes LF endings only.
    if (!raw.empty() && raw.back() == '\r') {
      raw.remove_suffix(1);
    }
    const std::string_view line = trimBlanks(raw);
    // The raw line, blanks included, is kept so save writes it back exactly as it was.
    const auto keep = [&](std::string name = {}) {
      RegistryKey::Entry entry;
      entry.name = std::move(name);
      entry.isValue = false;
      entry.line = std::string(raw);
      entry.lineNumber = lineNumber;
      key.entries_.push_back(std::move(entry));
    };
    // Blank lines, comments with ';' or '#' and any bracketed line are kept verbatim; headers are
    // not checked against the key path.
    if (line.empty() || line.front() == ';' || line.front() == '#' || line.front() == '[') {
      keep();
      continue;
    }
    const bool first = !seenContent;
    seenContent = true;
    // Only the first content line may be the editor's signature; blanks and comments before it do
    // not count.
    if (first && isEditorLine(line)) {
      keep();
      continue;
    }
    auto value = parseValueLine(line);
    if (!value) {
      if (++malformedLines <= kWarnedLines) {
        std::fprintf(stderr, "%s:%zu: malformed registry value line not read (kept as it is)\n",
                     file.c_str(), lineNumber);
      }
      // Kept as it is, with the name it seems to carry so malformedLine can report it.
      keep(malformedName(line));
      continue;
    }
    // A name given twice keeps its first place and spelling, as a second write would.
    const auto it = key.find(value->first);
    if (it != key.entries_.end()) {
      it->data = std::move(value->second);
    } else {
      key.entries_.push_back(RegistryKey::Entry{std::move(value->first), std::move(value->second)});
    }
  }
  // One summary line stands for all the warnings beyond the first five.
  if (malformedLines > kWarnedLines) {
    std::fprintf(stderr, "%s: %zu more malformed registry value lines not read\n", file.c_str(),
                 malformedLines - kWarnedLines);
  }
  return key;
}

Status Registry::deleteKey(std::string_view keyPath) const {
  const auto components = keyComponents(keyPath);
  if (!components) {
    return Status::failure("cannot delete registry key \"" + std::string(keyPath) +
                           "\": not a valid key path");
  }
  // The key file goes first, then its subkey folder and everything in it.
  const std::filesystem::path folder = keyFolder(root_, *components);
  std::filesystem::path file = folder;
  file += kExtension;
  // A missing file is not an error, so deleting an absent key succeeds.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return Status::failure(errnoText("cannot delete registry key " + file.string()));
  }
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  if (error) {
    return Status::failure("cannot delete registry subkeys in " + folder.string() + ": " +
                           error.message());
  }
  return Status::success();
}

}  // namespace platform
