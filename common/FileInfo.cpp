/*
 * Reads and writes one fax job's ticket, an INI file beside the job's other files, found under any
 * letter case of its ".ini" extension. The constructor reads the [information] keys once and
 * caches them, and SaveInformation writes them back. Each [Status] getter rereads its key from the
 * file before answering, and each setter writes its key at once, so the file rather than the field
 * holds the current value. The ticket's modification time decides whether a transmission marked as
 * running was abandoned.
 */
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
  // When no variant exists the lowercase name is used, so a ticket created later gets that name.
  return baseName + ".ini";
}

}  // namespace

// Makes text fit one ticket value: each control byte (below 0x20, or 0x7F) becomes a space, spaces
// at both ends go, and the rest is cut to kMaxValueLength bytes. Example: " a\r\nb\t" becomes " a
// b " and then "a  b".
std::string oneLine(const std::string& text) {
  std::string line;
  line.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    line += byte < 0x20 || byte == 0x7F ? ' ' : c;
  }
  const std::size_t first = line.find_first_not_of(' ');
  if (first == std::string::npos) {
    return std::string();
  }
  line = line.substr(first, line.find_last_not_of(' ') - first + 1);
  if (line.size() > platform::profile::kMaxValueLength) {
    line.resize(platform::profile::kMaxValueLength);
  }
  return line;
}

// Accepts a whole value with one optional leading '+'. Anything else gives 0: "", "+", trailing
// characters ("12x"), a leading space, or a value out of range.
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
  // Any nonzero integer counts as true; a non-numeric value such as "yes" parses to 0 and so to
  // false.
  MailOriginal = parseTicketInteger(text("MailOriginal")) != 0;
}

void TFileRecObj::SaveInformation() {
  const std::string& file = IniFileName();
  const std::pair<const char*, const std::string*> texts[] = {
      {"FaxTitle", &FaxTitle},   {"Sender", &Sender},         {"Receiver", &Receiver},
      {"FaxNumber", &FaxNumber}, {"PageHeader", &PageHeader}, {"CoverText", &CoverText},
      {"FaxFile", &FaxFile},
  };
  // Keys are written one at a time, so a failure throws with the earlier keys already written.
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
  // With onlyWhilePresent_ set, the key is changed through modify with Creation::ExistingOnly;
  // otherwise writeString is used. A failure is logged and shows only in the return value.
  const platform::Status written =
      onlyWhilePresent_ ? platform::profile::modify(
                              IniFileName(),
                              [&](platform::profile::IniDocument& ticket) {
                                return ticket.set(kStatus, key, value);
                              },
                              platform::profile::Creation::ExistingOnly)
                        : platform::profile::writeString(IniFileName(), kStatus, key, value);
  if (!written) {
    std::cerr << "cannot write " << key << " of " << IniFileName() << ": " << written.message()
              << '\n';
  }
  return written.ok();
}

std::string TFileRecObj::ReadStatus(const std::string& key) const {
  return platform::profile::readString(IniFileName(), kStatus, key).value_or(std::string());
}

// The field is set even when the write fails; the other setters do the same.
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

// A present value that does not parse sets the field to 0.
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
  // A stale mark reads as 0 while the cached field keeps its value; only
  // ReleaseAbandonedTransmission rewrites the ticket.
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

// Stale means the file was last modified more than kStaleTransmissionMinutes minutes ago; a ticket
// that cannot be stat'ed is never stale.
bool TFileRecObj::transmissionIsStale() const {
  struct stat info {};
  if (::stat(FIniFileName.c_str(), &info) != 0) {
    return false;
  }
  return std::difftime(std::time(nullptr), info.st_mtime) > kStaleTransmissionMinutes * 60.0;
}

std::string TFileRecObj::GetOutcome() const {
  return ReadStatus("Outcome");
}

bool TFileRecObj::SetOutcome(const std::string& outcome) {
  return WriteStatus("Outcome", outcome);
}

std::string TFileRecObj::GetReason() const {
  return ReadStatus("Reason");
}

bool TFileRecObj::SetReason(const std::string& reason) {
  return WriteStatus("Reason", oneLine(reason));
}

bool TFileRecObj::ClaimTransmission(std::string* problem) {
  // Staleness comes from the file's time before modify runs; the status keys are read inside it
  // from the document that gets written.
  const bool stale = transmissionIsStale();
  bool claimed = false;
  const platform::Status written = platform::profile::modify(
      IniFileName(),
      [&](platform::profile::IniDocument& ticket) {
        const auto status = [&](const char* key) {
          return ticket.value(kStatus, key).value_or(std::string());
        };
        const bool inFax = (parseTicketInteger(status("InFax")) & 0xFF) != 0;
        // Refused, with success returned and claimed left false, when a fresh mark holds it,
        // progress is 100 or more, or an outcome is recorded.
        if ((inFax && !stale) || parseTicketInteger(status("FaxProgress")) >= 100 ||
            !status("Outcome").empty()) {
          return platform::Status::success();
        }
        claimed = true;
        return ticket.set(kStatus, "Infax", "1");
      },
      platform::profile::Creation::ExistingOnly);
  if (!written) {
    // A ticket that went meanwhile (archived, cancelled) is simply no longer ours.
    if (problem != nullptr && platform::files::fileExists(IniFileName())) {
      *problem = written.message();
    }
    return false;
  }
  if (claimed) {
    FInFax = 1;
  }
  return claimed;
}

platform::DateTime TFileRecObj::GetFaxTime() {
  const std::string text = ReadStatus("FaxTime");
  if (text.empty()) {
    FFaxTime = 0;
    return FFaxTime;
  }
  const auto parsed = platform::parseDateTime(text);
  // An unparsable time throws and leaves FFaxTime unchanged.
  if (!parsed) {
    throw EConvertError("'" + text + "' is not a valid date and time");
  }
  FFaxTime = *parsed;
  return FFaxTime;
}
