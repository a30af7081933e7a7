#include "tools/stand-ins/faxserverd/outbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "common/json_text.h"
#include "platform/files.h"
#include "platform/write_all.h"

namespace {

// Pads to six digits but never cuts wider numbers: 7 gives "fax-000007" and 1234567 gives
// "fax-1234567".
std::string faxName(unsigned number) {
  char name[32];
  std::snprintf(name, sizeof name, "fax-%06u", number);
  return name;
}

// Two lowercase hex digits per byte, high nibble first: the byte 0xAF gives "af", so the output is
// twice the input's length.
std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

}  // namespace

std::string recordJson(const std::string& name, const FaxRecord& record) {
  const faxserverd::ReferenceHeader& h = record.header;
  JsonObject header;
  header.string("AuxText1", h.auxText1)
      .string("FaxTitle", h.faxTitle)
      .string("Sender", h.sender)
      .string("Receiver", h.receiver)
      .string("AuxShort", h.auxShort)
      .string("FaxNumber", h.faxNumber)
      .string("ServerIp", h.serverIp)
      .string("AuxText2", h.auxText2)
      .string("AuxText3", h.auxText3)
      .string("FileType", h.fileType)
      .string("AuxText4", h.auxText4)
      .string("PageHeader", h.pageHeader)
      .string("AuxText5", h.auxText5)
      .string("AuxValue", hex(std::string_view(reinterpret_cast<const char*>(h.auxValue.data()),
                                               h.auxValue.size())));
  // Numbered from 1, so a header with three aux bytes yields AuxByte1 to AuxByte3.
  for (std::size_t i = 0; i < h.auxBytes.size(); ++i) {
    header.number("AuxByte" + std::to_string(i + 1), h.auxBytes[i]);
  }
  std::string tags = "[";
  // The array is assembled by hand, with a comma before every tag but the first, and is passed to
  // json() as raw text.
  for (std::size_t i = 0; i < h.tags.size(); ++i) {
    tags += i == 0 ? "" : ",";
    tags += JsonObject().number("Id", h.tags[i].id).string("Data", hex(h.tags[i].data)).text();
  }
  header.json("Tags", tags + "]");
  JsonObject out;
  out.string("name", name)
      .string("outcome", record.outcome)
      .string("login", record.loginId)
      .string("file", record.fileName)
      .string("number", record.faxNumber)
      .number("transferLength", record.transferLength)
      .number("headerLength", h.recordLength)
      .json("header", header.text());
  // line already holds a JSON object, so it goes in raw; an empty one would not be valid JSON and
  // is left out.
  if (!record.line.empty()) {
    out.json("line", record.line);
  }
  return out.text();
}

Outbox::Outbox(std::string directory) : directory_(std::move(directory)) {
  if (!directory_.empty() && directory_.back() != '/') {
    directory_ += '/';
  }
  // Numbers go on after the faxes already there, so a restart overwrites none.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) {
    const std::string file = entry.path().filename().string();
    unsigned number = 0;
    // Only names that begin "fax-" followed by digits and a dot count: "fax-000012.apf" raises
    // next_ to 13. The highest number wins, whatever order the entries come in.
    if (std::sscanf(file.c_str(), "fax-%u.", &number) == 1 && number >= next_) {
      next_ = number + 1;
    }
  }
}

int Outbox::createIncoming(std::string& path) {
  return createHidden("incoming.apf", path);
}

int Outbox::createHidden(const char* name, std::string& path) {
  // O_EXCL makes the open fail rather than reuse a file already there. Only such a clash earns
  // another try with a fresh name, up to 16 tries.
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
  // Skips any number whose .apf or .json already exists, so no fax is written over, even when
  // files appeared after the constructor's scan.
  for (;; ++next_) {
    name = faxName(next_);
    if (!std::filesystem::exists(directory_ + name + ".apf") &&
        !std::filesystem::exists(directory_ + name + ".json")) {
      break;
    }
  }
  ++next_;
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
  const bool written = platform::writeAll(fd, text) == 0;
  ::close(fd);
  // When the write or the rename fails, the temporary record is unlinked so no hidden file stays
  // behind.
  if (!written || ::rename(temp.c_str(), (directory_ + name + ".json").c_str()) != 0) {
    const std::string error = platform::errnoText("cannot write the record of " + name);
    ::unlink(temp.c_str());
    return platform::Status::failure(error);
  }
  return platform::Status::success();
}

void Outbox::discard(const std::string& incoming) {
  ::unlink(incoming.c_str());
}
