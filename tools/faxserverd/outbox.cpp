/*
 * Stores received faxes in a folder as numbered pairs: fax-NNNNNN.apf holds the data and
 * fax-NNNNNN.json holds its record. A receiver writes into a hidden file from createIncoming.
 * commit then renames that file to the next free number and writes the record beside it through a
 * second hidden file; discard deletes it instead. The constructor and commit keep next_ above
 * every number seen, and the mutex serialises commits.
 */
#include "tools/faxserverd/outbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/files.h"

namespace {

std::string faxName(unsigned number) {
  char name[32];
  // 42 gives "fax-000042". Larger numbers simply grow longer, and 32 bytes hold any unsigned
  // value.
  std::snprintf(name, sizeof name, "fax-%06u", number);
  return name;
}

// JSON wants Unicode: valid UTF-8 passes through, other bytes are read as Latin-1.
void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    // Bytes 0xC2–0xDF, 0xE0–0xEF and 0xF0–0xF4 start 2-, 3- and 4-byte sequences. A sequence
    // passes only if each following byte has the form 10xxxxxx.
    if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
    }
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte < 0x20 || byte >= 0x7F) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += static_cast<char>(byte);
    }
    ++i;
  }
  out += '"';
}

// Two lower-case digits per byte, so bytes 0x0A 0xFF give "0aff".
std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// Each helper leaves a trailing comma. That is why recordJson always follows the last helper with
// another key ("header", "Tags", "Data") rather than closing the object.
void field(std::string& out, std::string_view name, std::string_view value) {
  out += '"';
  out += name;
  out += "\":";
  appendJsonString(out, value);
  out += ',';
}

void number(std::string& out, std::string_view name, unsigned long value) {
  out += '"';
  out += name;
  out += "\":" + std::to_string(value) + ",";
}

}  // namespace

// The record's own fields come first. The reference header is nested under "header", with text as
// strings, AuxValue and tag data as hex, and the aux bytes as AuxByte1, AuxByte2 and so on.
// record.line is spliced in as it stands, so it must already be valid JSON.
std::string recordJson(const std::string& name, const FaxRecord& record) {
  const faxserverd::ReferenceHeader& h = record.header;
  std::string out = "{";
  field(out, "name", name);
  field(out, "outcome", record.outcome);
  field(out, "login", record.loginId);
  field(out, "file", record.fileName);
  field(out, "number", record.faxNumber);
  number(out, "transferLength", record.transferLength);
  number(out, "headerLength", h.recordLength);
  out += "\"header\":{";
  field(out, "AuxText1", h.auxText1);
  field(out, "FaxTitle", h.faxTitle);
  field(out, "Sender", h.sender);
  field(out, "Receiver", h.receiver);
  field(out, "AuxShort", h.auxShort);
  field(out, "FaxNumber", h.faxNumber);
  field(out, "ServerIp", h.serverIp);
  field(out, "AuxText2", h.auxText2);
  field(out, "AuxText3", h.auxText3);
  field(out, "FileType", h.fileType);
  field(out, "AuxText4", h.auxText4);
  field(out, "PageHeader", h.pageHeader);
  field(out, "AuxText5", h.auxText5);
  field(out, "AuxValue",
        hex(std::string_view(reinterpret_cast<const char*>(h.auxValue.data()), h.auxValue.size())));
  for (std::size_t i = 0; i < h.auxBytes.size(); ++i) {
    number(out, "AuxByte" + std::to_string(i + 1), h.auxBytes[i]);
  }
  out += "\"Tags\":[";
  for (std::size_t i = 0; i < h.tags.size(); ++i) {
    out += i == 0 ? "{" : ",{";
    number(out, "Id", h.tags[i].id);
    out += "\"Data\":\"" + hex(h.tags[i].data) + "\"}";
  }
  out += "]}";
  if (!record.line.empty()) {
    out += ",\"line\":" + record.line;
  }
  out += "}";
  return out;
}

std::string jsonQuoted(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

Outbox::Outbox(std::string directory) : directory_(std::move(directory)) {
  // The trailing slash lets file names join the folder by plain concatenation.
  if (!directory_.empty() && directory_.back() != '/') {
    directory_ += '/';
  }
  // Numbers go on after the faxes already there, so a restart overwrites none.
  std::error_code error;
  // If the folder cannot be read, error is set and there are no entries, so next_ keeps its
  // initial value.
  for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) {
    const std::string file = entry.path().filename().string();
    unsigned number = 0;
    // Any name starting "fax-" and a number counts. fax-000041.json moves next_ to 42 when it was
    // lower.
    if (std::sscanf(file.c_str(), "fax-%u.", &number) == 1 && number >= next_) {
      next_ = number + 1;
    }
  }
}

int Outbox::createIncoming(std::string& path) {
  return createHidden("incoming.apf", path);
}

int Outbox::createHidden(const char* name, std::string& path) {
  // O_EXCL means an existing file is never reused or truncated. Only EEXIST leads to another of
  // the 16 tries; any other error returns -1 at once with path cleared.
  for (int attempt = 0; attempt < 16; ++attempt) {
    path = platform::files::hiddenTempName(directory_, name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) {
      if (fd < 0) {
        path.clear();
      }
      return fd;
    }
  }
  path.clear();
  return -1;
}

platform::Status Outbox::commit(const std::string& incoming, const FaxRecord& record,
                                std::string& name) {
  std::lock_guard lock(mutex_);
  // Numbers whose .apf or .json already exists are skipped, such as files added since the
  // constructor ran. The increment after the loop reserves the number chosen.
  for (;; ++next_) {
    name = faxName(next_);
    if (!std::filesystem::exists(directory_ + name + ".apf") &&
        !std::filesystem::exists(directory_ + name + ".json")) {
      break;
    }
  }
  ++next_;
  // On failure, incoming stays where it was and the number stays used.
  if (::rename(incoming.c_str(), (directory_ + name + ".apf").c_str()) != 0) {
    return platform::Status::failure(platform::errnoText("rename " + incoming));
  }
  // The record appears whole or not at all. It is not forced to disk: this server stands
  // in for a remote one, and a sync per fax would make the disk, not the dialogue, the
  // thing a benchmark of the client measures.
  std::string temp;
  const int fd = createHidden("record.json", temp);
  if (fd < 0) {
    return platform::Status::failure(platform::errnoText("cannot create a record"));
  }
  const std::string text = recordJson(name, record) + "\n";
  // A short write counts as a failure.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || ::rename(temp.c_str(), (directory_ + name + ".json").c_str()) != 0) {
    // The error text is taken before unlink so that unlink cannot change errno.
    const std::string error = platform::errnoText("cannot write the record of " + name);
    ::unlink(temp.c_str());
    return platform::Status::failure(error);
  }
  return platform::Status::success();
}

void Outbox::discard(const std::string& incoming) {
  ::unlink(incoming.c_str());
}
