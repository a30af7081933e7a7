#include "platform/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/files.h"
#include "platform/paths.h"

namespace platform::profile {
namespace {

// A CR left at a line end of an LF file (or a stray one in a CRLF file) is blank, so
// that matching is the same whatever wrote the file.
constexpr std::string_view kBlanks = " \t\r\v\f";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool isComment(std::string_view trimmed) {
  return !trimmed.empty() && trimmed.front() == ';';
}

// The name of a section header line, nullopt for any other line.
std::optional<std::string_view> sectionName(std::string_view line) {
  const std::string_view trimmed = trim(line);
  if (trimmed.empty() || trimmed.front() != '[') {
    return std::nullopt;
  }
  const std::string_view inner = trimmed.substr(1);
  return trim(inner.substr(0, inner.find(']')));
}

// The key of a "key=value" line, nullopt for headers, comments and lines without '='.
std::optional<std::string_view> keyName(std::string_view line) {
  const std::string_view trimmed = trim(line);
  if (trimmed.empty() || trimmed.front() == '[' || isComment(trimmed)) {
    return std::nullopt;
  }
  const auto equals = trimmed.find('=');
  if (equals == std::string_view::npos) {
    return std::nullopt;
  }
  return trim(trimmed.substr(0, equals));
}

std::string_view valueText(std::string_view line) {
  return line.substr(line.find('=') + 1);
}

struct Range {
  std::size_t header;  // index of the section header line
  std::size_t end;     // one past the last line of the section
};

// The first section of that name: later sections of the same name are never looked at.
std::optional<Range> findSection(const std::vector<std::string>& lines, std::string_view section) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto name = sectionName(lines[i]);
    if (!name || !paths::equalsIgnoreCase(*name, section)) {
      continue;
    }
    std::size_t end = i + 1;
    while (end < lines.size() && !sectionName(lines[end])) {
      ++end;
    }
    return Range{i, end};
  }
  return std::nullopt;
}

std::optional<std::size_t> findKey(const std::vector<std::string>& lines, Range range,
                                   std::string_view key) {
  for (std::size_t i = range.header + 1; i < range.end; ++i) {
    const auto name = keyName(lines[i]);
    if (name && paths::equalsIgnoreCase(*name, key)) {
      return i;
    }
  }
  return std::nullopt;
}

bool containsAny(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != std::string_view::npos;
}

// Anything that would end the line or start a header or key of its own is refused, so
// that a value taken from a message or a user can never add keys or sections. Checked on
// the names as given, before the blanks around them are trimmed.
Status checkEntry(std::string_view section, std::string_view key, std::string_view value) {
  if (containsAny(section, "\r\n]") || trim(section).empty()) {
    return Status::failure("invalid section name \"" + std::string(section) +
                           "\": it must not be empty nor contain a line break or ']'");
  }
  const std::string_view name = trim(key);
  if (containsAny(key, "\r\n=") || name.empty() || name.front() == '[' || name.front() == ';') {
    return Status::failure("invalid key name \"" + std::string(key) + "\" in [" +
                           std::string(section) +
                           "]: it must not be empty nor contain a line break or '=', nor start "
                           "with '[' or ';'");
  }
  if (containsAny(value, "\r\n")) {
    return Status::failure("invalid value for " + std::string(key) + " in [" +
                           std::string(section) + "]: it must not contain a line break");
  }
  return Status::success();
}

Status failure(const std::string& what, int error) {
  return Status::failure(what + ": " + std::strerror(error));
}

// Reads the whole file behind fd from its start, refusing what is too large for a ticket.
Status readLocked(int fd, const std::string& file, std::string& text) {
  text.clear();
  char buffer[64 * 1024];
  off_t offset = 0;
  for (;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failure("cannot read " + file, errno);
    }
    if (got == 0) {
      return Status::success();
    }
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
    if (text.size() > kMaxFileSize) {
      return Status::failure("cannot write to " + file + ": the file is too large (more than " +
                             std::to_string(kMaxFileSize) + " bytes) to be a profile");
    }
  }
}

}  // namespace

IniDocument IniDocument::parse(std::string_view text) {
  IniDocument document;
  if (text.empty()) {
    return document;
  }
  const auto firstLf = text.find('\n');
  const bool crlf = firstLf != std::string_view::npos && firstLf > 0 && text[firstLf - 1] == '\r';
  document.eol_ = crlf ? "\r\n" : "\n";
  document.endsWithEol_ = text.back() == '\n';
  if (document.endsWithEol_) {
    text.remove_suffix(1);
  }
  for (;;) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Only a CR that ends a line is part of its line ending; an unterminated last line
    // keeps its bytes.
    const bool terminated = lf != std::string_view::npos || document.endsWithEol_;
    if (crlf && terminated && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    document.lines_.emplace_back(line);
    if (lf == std::string_view::npos) {
      break;
    }
    text.remove_prefix(lf + 1);
  }
  return document;
}

std::optional<std::string> IniDocument::value(std::string_view section,
                                              std::string_view key) const {
  const auto range = findSection(lines_, trim(section));
  if (!range) {
    return std::nullopt;
  }
  const auto line = findKey(lines_, *range, trim(key));
  if (!line) {
    return std::nullopt;
  }
  std::string_view result = trim(valueText(lines_[*line]));
  if (result.size() >= 2 && (result.front() == '"' || result.front() == '\'') &&
      result.back() == result.front()) {
    result = result.substr(1, result.size() - 2);
  }
  return std::string(result.substr(0, kMaxValueLength));
}

bool IniDocument::hasSection(std::string_view section) const {
  return findSection(lines_, trim(section)).has_value();
}

Status IniDocument::set(std::string_view section, std::string_view key, std::string_view value) {
  if (Status valid = checkEntry(section, key, value); !valid) {
    return valid;
  }
  section = trim(section);
  key = trim(key);
  const auto range = findSection(lines_, section);
  if (!range) {
    lines_.push_back("[" + std::string(section) + "]");
    lines_.push_back(std::string(key) + "=" + std::string(value));
    return Status::success();
  }
  if (const auto line = findKey(lines_, *range, key)) {
    // The key keeps the spelling the file gave it; only the value changes.
    lines_[*line] = std::string(*keyName(lines_[*line])) + "=" + std::string(value);
    return Status::success();
  }
  // After the last entry, before the blank lines that separate it from the next section.
  std::size_t insertAt = range->header + 1;
  for (std::size_t i = range->end; i > range->header + 1; --i) {
    if (!trim(lines_[i - 1]).empty()) {
      insertAt = i;
      break;
    }
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt),
                std::string(key) + "=" + std::string(value));
  return Status::success();
}

std::string IniDocument::text() const {
  std::string result;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) {
      result += eol_;
    }
    result += lines_[i];
  }
  if (endsWithEol_ && !lines_.empty()) {
    result += eol_;
  }
  return result;
}

std::optional<IniDocument> readDocument(const std::string& file) {
  std::string text;
  if (!files::readFile(file, text, kMaxFileSize)) {
    return std::nullopt;
  }
  return IniDocument::parse(text);
}

std::optional<std::string> readString(const std::string& file, std::string_view section,
                                      std::string_view key) {
  const auto document = readDocument(file);
  return document ? document->value(section, key) : std::nullopt;
}

Status modify(const std::string& file, const Editor& edit, Creation creation) {
  // Read access is all the lock needs: the new text replaces the file by a rename, which the
  // folder permits. A ticket a clerk made (theirs, not writable by the server) is so updated
  // as well as the server's own. Never blocks on a FIFO in the file's place.
  const int flags =
      O_RDONLY | O_NONBLOCK | O_CLOEXEC | (creation == Creation::CreateMissing ? O_CREAT : 0);
  for (;;) {
    const int fd = ::open(file.c_str(), flags, 0644);
    if (fd < 0) {
      return failure("cannot open " + file, errno);
    }
    // The lock is held on the inode that was read; closing fd releases it.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        return failure("cannot lock " + file, errno);
      }
    }
    // The writer that held the lock before may have renamed a new file into place: the
    // lock on the replaced inode protects nothing, so start again on the current one.
    struct stat opened {};
    struct stat current {};
    if (::fstat(fd, &opened) != 0) {
      return failure("cannot read " + file, errno);
    }
    if (::stat(file.c_str(), &current) != 0) {
      if (errno == ENOENT) {
        if (creation == Creation::ExistingOnly) {
          return failure("cannot open " + file, ENOENT);
        }
        continue;
      }
      return failure("cannot read " + file, errno);
    }
    if (opened.st_dev != current.st_dev || opened.st_ino != current.st_ino) {
      continue;
    }
    if (!S_ISREG(opened.st_mode)) {
      return Status::failure("cannot write to " + file + ": not a regular file");
    }
    if (static_cast<std::uint64_t>(opened.st_size) > kMaxFileSize) {
      return Status::failure("cannot write to " + file + ": the file is too large (more than " +
                             std::to_string(kMaxFileSize) + " bytes) to be a profile");
    }
    std::string text;
    if (Status read = readLocked(fd, file, text); !read) {
      return read;
    }
    IniDocument document = IniDocument::parse(text);
    if (Status edited = edit(document); !edited) {
      return edited;
    }
    std::string updated = document.text();
    if (updated == text) {
      return Status::success();
    }
    return files::writeFileAtomically(file, updated, opened.st_mode & 07777);
  }
}

Status writeString(const std::string& file, std::string_view section, std::string_view key,
                   std::string_view value) {
  // Checked before anything is opened, so a refused entry never creates the file.
  if (Status valid = checkEntry(section, key, value); !valid) {
    return valid;
  }
  return modify(
      file, [&](IniDocument& document) { return document.set(section, key, value); },
      Creation::CreateMissing);
}

Status touch(const std::string& file) {
  // Only the time changes, so no lock is needed: a writer renaming a new file into place
  // gives it a fresh time anyway.
  if (::utimensat(AT_FDCWD, file.c_str(), nullptr, 0) != 0) {
    return failure("cannot touch " + file, errno);
  }
  return Status::success();
}

}  // namespace platform::profile
