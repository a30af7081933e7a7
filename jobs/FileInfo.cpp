/*
 * Reads and writes one fax job's ticket, an INI file whose information section says what to send
 * and whose status section says how sending goes. TFileRecObj caches values in fields, but its
 * setters write through at once and its status getters read the file again on each call. Claiming
 * or releasing a transmission decides and writes inside one platform::profile::modify callback,
 * reading the mark there rather than from the cache. The free helpers normalise ticket text, parse
 * its integers and find the ticket whatever case its extension has.
 */
#include "jobs/FileInfo.h"

#include <sys/stat.h>

#include <charconv>
#include <ctime>
#include <iostream>

#include "platform/files.h"
#include "platform/profile.h"

namespace {

using namespace ticket_keys;

}  // namespace

// Producers on other systems write "JOB.INI" as readily as "job.ini".
std::string findTicket(const std::string& baseName) {
  // The eight spellings are every upper/lower mix of the three letters, lower case first; for
  // baseName "/spool/job7" with only "job7.INI" on disk, ".ini" misses and "/spool/job7.INI" is
  // returned.
  for (const char* ext : {".ini", ".INI", ".Ini", ".iNI", ".InI", ".iNi", ".INi", ".inI"}) {
    if (platform::files::fileExists(baseName + ext)) {
      return baseName + ext;
    }
  }
  return baseName + ".ini";
}

std::string oneLine(const std::string& text) {
  std::string line;
  line.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The byte is compared unsigned so bytes above 0x7F, such as UTF-8, are kept; "a\r\nb" becomes
    // "a  b", since inner blanks are not merged.
    line += byte < 0x20 || byte == 0x7F ? ' ' : c;
  }
  const std::size_t first = line.find_first_not_of(' ');
  if (first == std::string::npos) {
    return std::string();
  }
  line = line.substr(first, line.find_last_not_of(' ') - first + 1);
  // The cut comes after trimming, so leading blanks never use up the room.
  if (line.size() > platform::profile::kMaxValueLength) {
    line.resize(platform::profile::kMaxValueLength);
  }
  return line;
}

std::int32_t parseTicketInteger(const std::string& text) {
  std::int32_t value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // from_chars accepts a leading '-' but not '+', so the plus is stepped over by hand.
  if (begin != end && *begin == '+') {
    ++begin;
  }
  const auto [stop, error] = std::from_chars(begin, end, value);
  // Trailing characters, an empty text, a lone '+' or a value outside int32 give 0: "12" reads 12,
  // while "12a", "+" and "99999999999" read 0.
  if (error != std::errc() || stop != end || begin == end) {
    return 0;
  }
  return value;
}

// FIniFileName is initialised from BaseName after the move, which works because BaseName is
// declared before FIniFileName in the class.
TFileRecObj::TFileRecObj(std::string baseName)
    : BaseName(std::move(baseName)), FIniFileName(findTicket(BaseName)) {
  // One read of the ticket serves all eight keys.
  const auto ticket = platform::profile::readDocument(IniFileName());
  // With no readable ticket the information fields stay empty and MailOriginal false.
  if (!ticket) {
    return;
  }
  const auto text = [&](const char* key) {
    return ticket->value(kInformation, key).value_or(std::string());
  };
  FaxTitle = text(kFaxTitle);
  Sender = text(kSender);
  Receiver = text(kReceiver);
  FaxNumber = text(kFaxNumber);
  PageHeader = text(kPageHeader);
  CoverText = text(kCoverText);
  FaxFile = text(kFaxFile);
  // Any nonzero integer counts as true; "yes" or an empty value reads 0 and so false.
  MailOriginal = parseTicketInteger(text(kMailOriginal)) != 0;
}

void TFileRecObj::SaveInformation() {
  const std::string& file = IniFileName();
  const std::pair<const char*, const std::string*> texts[] = {
      {kFaxTitle, &FaxTitle},   {kSender, &Sender},         {kReceiver, &Receiver},
      {kFaxNumber, &FaxNumber}, {kPageHeader, &PageHeader}, {kCoverText, &CoverText},
      {kFaxFile, &FaxFile},
  };
  // Each key is a separate write, so a failure throws after the keys before it are already on
  // disk.
  for (const auto& [key, value] : texts) {
    if (!platform::profile::writeString(file, kInformation, key, *value)) {
      throw EJobFileError("Unable to write to " + file);
    }
  }
  if (!platform::profile::writeString(file, kInformation, kMailOriginal,
                                      MailOriginal ? "1" : "0")) {
    throw EJobFileError("Unable to write to " + file);
  }
}

bool TFileRecObj::WriteStatus(const std::string& key, const std::string& value) {
  // Only after WriteOnlyWhilePresent does the write go through modify with ExistingOnly, so a
  // removed ticket fails the write instead of being recreated with just a Status section.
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

void TFileRecObj::SetFailTimes(std::int32_t value) {
  FFailTimes = value;
  WriteStatus(kFailTimes, std::to_string(value));
}

void TFileRecObj::SetFaxProgress(std::int32_t value) {
  FFaxProgress = value;
  WriteStatus(kFaxProgress, std::to_string(value));
}

void TFileRecObj::SetInFax(std::uint8_t value) {
  FInFax = value;
  WriteStatus(kInFax, std::to_string(value));
}

void TFileRecObj::SetFaxTime(platform::DateTime value) {
  FFaxTime = value;
  WriteStatus(kFaxTime, platform::formatDateTime(value));
}

std::int32_t TFileRecObj::refreshInteger(const std::string& key, std::int32_t& field) const {
  // An empty value leaves the cached field as it was.
  const std::string text = ReadStatus(key);
  if (!text.empty()) {
    // A value that is not a number replaces the cache with 0.
    field = parseTicketInteger(text);
  }
  return field;
}

std::int32_t TFileRecObj::GetFailTimes() {
  return refreshInteger(kFailTimes, FFailTimes);
}

std::int32_t TFileRecObj::GetFaxProgress() {
  return refreshInteger(kFaxProgress, FFaxProgress);
}

std::uint8_t TFileRecObj::GetInFax() {
  const std::string text = ReadStatus(kInFax);
  if (!text.empty()) {
    // Only the low byte counts: "257" reads as 1.
    FInFax = static_cast<std::uint8_t>(parseTicketInteger(text) & 0xFF);
  }
  // A stale mark reads as 0 to callers while FInFax keeps the stored value.
  if (FInFax != 0 && transmissionIsStale()) {
    return 0;
  }
  return FInFax;
}

bool releaseAbandonedTransmission(const std::string& ticket) {
  struct stat info {};
  // A ticket that cannot be stat'ed, or was written recently, is left alone without taking the
  // lock.
  if (::stat(ticket.c_str(), &info) != 0 ||
      !transmissionMarkIsStale(info.st_mtime, std::time(nullptr))) {
    return false;
  }
  bool released = false;
  const platform::Status written = platform::profile::modify(
      ticket,
      [&](platform::profile::IniDocument& values) {
        const std::string mark = values.value(kStatus, kInFax).value_or(std::string());
        // Inside the locked step the mark is read again; one already 0 returns success without
        // writing, so released stays false.
        if ((parseTicketInteger(mark) & 0xFF) == 0) {
          return platform::Status::success();
        }
        released = true;
        return values.set(kStatus, kInFax, "0");
      },
      platform::profile::Creation::ExistingOnly);
  if (!written) {
    std::cerr << "cannot write " << kInFax << " of " << ticket << ": " << written.message() << '\n';
  }
  return released && written.ok();
}

platform::Status writeTicketStatus(const std::string& ticket, const std::string& key,
                                   const std::string& value) {
  return platform::profile::writeString(ticket, kStatus, key, value);
}

bool TFileRecObj::transmissionIsStale() const {
  struct stat info {};
  if (::stat(FIniFileName.c_str(), &info) != 0) {
    return false;
  }
  return transmissionMarkIsStale(info.st_mtime, std::time(nullptr));
}

std::string TFileRecObj::GetOutcome() const {
  return ReadStatus(kOutcome);
}

bool TFileRecObj::SetOutcome(const std::string& outcome) {
  return WriteStatus(kOutcome, outcome);
}

std::string TFileRecObj::GetReason() const {
  return ReadStatus(kReason);
}

bool TFileRecObj::SetReason(const std::string& reason) {
  return WriteStatus(kReason, oneLine(reason));
}

bool TFileRecObj::ClaimTransmission(std::string* problem) {
  // Staleness comes from the file's modification time, taken before the locked step reads the
  // values.
  const bool stale = transmissionIsStale();
  bool claimed = false;
  const platform::Status written = platform::profile::modify(
      IniFileName(),
      [&](platform::profile::IniDocument& ticket) {
        const auto status = [&](const char* key) {
          return ticket.value(kStatus, key).value_or(std::string());
        };
        const bool inFax = (parseTicketInteger(status(kInFax)) & 0xFF) != 0;
        // Refusing returns success without writing: a live mark, progress of 100 or more, or any
        // outcome keeps claimed false; a stale mark of 1 is overwritten and the job is claimed.
        if ((inFax && !stale) || parseTicketInteger(status(kFaxProgress)) >= 100 ||
            !status(kOutcome).empty()) {
          return platform::Status::success();
        }
        claimed = true;
        return ticket.set(kStatus, kInFax, "1");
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
  const std::string text = ReadStatus(kFaxTime);
  if (text.empty()) {
    FFaxTime = 0;
    return FFaxTime;
  }
  const auto parsed = platform::parseDateTime(text);
  if (!parsed) {
    // The cache keeps its previous value when the text does not parse.
    throw EConvertError("'" + text + "' is not a valid date and time");
  }
  FFaxTime = *parsed;
  return FFaxTime;
}
