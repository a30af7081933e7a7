#include "common/FileInfo.h"

#include <sys/stat.h>

#include <charconv>
#include <ctime>
#include <iostream>

#include "platform/files.h"
#include "platform/profile.h"

namespace {

constexpr const char* kInformation = "information";
constexpr const char* kStatus = "Status";

// Producers on other systems write "JOB.INI" as readily as "job.ini".
std::string findTicket(const std::string& baseName) {
  for (const char* ext : {".ini", ".INI", ".Ini", ".iNI", ".InI", ".iNi", ".INi", ".inI"}) {
    if (platform::files::fileExists(baseName + ext)) {
      return baseName + ext;
    }
  }
  return baseName + ".ini";
}

}  // namespace

std::int32_t parseTicketInteger(const std::string& text) {
  std::int32_t value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') {
    ++begin;
  }
  const auto [stop, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || stop != end || begin == end) {
    return 0;
  }
  return value;
}

TFileRecObj::TFileRecObj(std::string baseName)
    : BaseName(std::move(baseName)), FIniFileName(findTicket(BaseName)) {
  // One read of the ticket serves all eight keys.
  const auto ticket = platform::profile::readDocument(IniFileName());
  if (!ticket) {
    return;
  }
  const auto text = [&](const char* key) {
    return ticket->value(kInformation, key).value_or(std::string());
  };
  FaxTitle = text("FaxTitle");
  Sender = text("Sender");
  Receiver = text("Receiver");
  FaxNumber = text("FaxNumber");
  PageHeader = text("PageHeader");
  CoverText = text("CoverText");
  FaxFile = text("FaxFile");
  MailOriginal = parseTicketInteger(text("MailOriginal")) != 0;
}

void TFileRecObj::SaveInformation() {
  const std::string& file = IniFileName();
  const std::pair<const char*, const std::string*> texts[] = {
      {"FaxTitle", &FaxTitle},   {"Sender", &Sender},         {"Receiver", &Receiver},
      {"FaxNumber", &FaxNumber}, {"PageHeader", &PageHeader}, {"CoverText", &CoverText},
      {"FaxFile", &FaxFile},
  };
  for (const auto& [key, value] : texts) {
    if (!platform::profile::writeString(file, kInformation, key, *value)) {
      throw EJobFileError("Unable to write to " + file);
    }
  }
  if (!platform::profile::writeString(file, kInformation, "MailOriginal",
                                      MailOriginal ? "1" : "0")) {
    throw EJobFileError("Unable to write to " + file);
  }
}

bool TFileRecObj::WriteStatus(const std::string& key, const std::string& value) {
  const platform::Status written =
      platform::profile::writeString(IniFileName(), kStatus, key, value);
  if (!written) {
    std::cerr << "cannot write " << key << " of " << IniFileName() << ": " << written.message()
              << '\n';
  }
  return written.ok();
}

std::string TFileRecObj::ReadStatus(const std::string& key) const {
  return platform::profile::readString(IniFileName(), kStatus, key).value_or(std::string());
}

void TFileRecObj::SetFailTimes(std::int32_t value) {
  FFailTimes = value;
  WriteStatus("FailTimes", std::to_string(value));
}

void TFileRecObj::SetFaxProgress(std::int32_t value) {
  FFaxProgress = value;
  WriteStatus("FaxProgress", std::to_string(value));
}

void TFileRecObj::SetInFax(std::uint8_t value) {
  FInFax = value;
  WriteStatus("Infax", std::to_string(value));
}

void TFileRecObj::SetFaxTime(platform::DateTime value) {
  FFaxTime = value;
  WriteStatus("FaxTime", platform::formatDateTime(value));
}

std::int32_t TFileRecObj::refreshInteger(const std::string& key, std::int32_t& field) const {
  // An empty value leaves the cached field as it was.
  const std::string text = ReadStatus(key);
  if (!text.empty()) {
    field = parseTicketInteger(text);
  }
  return field;
}

std::int32_t TFileRecObj::GetFailTimes() {
  return refreshInteger("FailTimes", FFailTimes);
}

std::int32_t TFileRecObj::GetFaxProgress() {
  return refreshInteger("FaxProgress", FFaxProgress);
}

std::uint8_t TFileRecObj::GetInFax() {
  const std::string text = ReadStatus("InFax");
  if (!text.empty()) {
    FInFax = static_cast<std::uint8_t>(parseTicketInteger(text) & 0xFF);
  }
  if (FInFax != 0 && transmissionIsStale()) {
    return 0;
  }
  return FInFax;
}

bool TFileRecObj::ReleaseAbandonedTransmission() {
  const std::string text = ReadStatus("InFax");
  if (text.empty() || (parseTicketInteger(text) & 0xFF) == 0 || !transmissionIsStale()) {
    return false;
  }
  SetInFax(0);
  return true;
}

bool TFileRecObj::transmissionIsStale() const {
  struct stat info {};
  if (::stat(FIniFileName.c_str(), &info) != 0) {
    return false;
  }
  return std::difftime(std::time(nullptr), info.st_mtime) > kStaleTransmissionMinutes * 60.0;
}

platform::DateTime TFileRecObj::GetFaxTime() {
  const std::string text = ReadStatus("FaxTime");
  if (text.empty()) {
    FFaxTime = 0;
    return FFaxTime;
  }
  const auto parsed = platform::parseDateTime(text);
  if (!parsed) {
    throw EConvertError("'" + text + "' is not a valid date and time");
  }
  FFaxTime = *parsed;
  return FFaxTime;
}
