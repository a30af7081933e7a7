#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "jobs/ticket_keys.h"
#include "platform/datetime.h"
#include "platform/status.h"

// A job ticket written to disk could not be written.
class EJobFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A ticket value that should hold a date and time does not.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One job ticket (BaseName + ".ini"). The file is the truth: every setter writes through
// at once and every status getter reads the file again, because the other program may
// have written it in between. Live for one step of work only.
class TFileRecObj {
 public:
  // Reads the "information" section when the ticket exists; Status fields start at 0.
  explicit TFileRecObj(std::string baseName);

  // Writes the eight information keys; throws EJobFileError ("Unable to write to %s").
  void SaveInformation();

  // From now on status writes never create the ticket: a transmission whose ticket was
  // removed meanwhile must not leave a ticket of nothing but status behind.
  void WriteOnlyWhilePresent() { onlyWhilePresent_ = true; }

  // Writes one key of section "Status". A failure does not stop the caller; it is
  // reported on stderr and returned.
  bool WriteStatus(const std::string& key, const std::string& value);
  // Empty when the ticket or the key is missing.
  std::string ReadStatus(const std::string& key) const;

  void SetFailTimes(std::int32_t value);
  void SetFaxProgress(std::int32_t value);
  void SetInFax(std::uint8_t value);
  void SetFaxTime(platform::DateTime value);

  // "InFax" 1 on a ticket nobody wrote for kStaleTransmissionMinutes was left by a program
  // that died mid-send, and reads as 0 so the job is tried again instead of waiting for ever.
  // How often a live transmission rewrites its ticket at the least, well inside that hour.
  static constexpr std::uint32_t kTransmissionHeartbeatMs = 5 * 60 * 1000;

  // How a job ended, once it has: kept in the archived ticket for whoever asks later.
  static constexpr const char* kOutcomeSent = "sent";
  static constexpr const char* kOutcomeFailed = "failed";
  static constexpr const char* kOutcomeCancelled = "cancelled";
  std::string GetOutcome() const;
  bool SetOutcome(const std::string& outcome);
  // Why the job is held or why its last attempt failed; one line (line breaks become blanks).
  std::string GetReason() const;
  bool SetReason(const std::string& reason);

  // Marks the job as transmitted by the caller ("InFax" 1) in one locked step, only when
  // nobody transmits it, it is not finished and it has not ended otherwise (cancelled,
  // given up). A ticket that is gone is not created again. False when the job is not the
  // caller's to send; problem then says why when the ticket could not be read or written.
  bool ClaimTransmission(std::string* problem = nullptr);

  std::int32_t GetFailTimes();
  std::int32_t GetFaxProgress();
  std::uint8_t GetInFax();
  // Day zero when the value is absent or empty; throws EConvertError when it is not a
  // date and time.
  platform::DateTime GetFaxTime();

  // BaseName + ".ini"; a ticket whose extension is written in capitals is found too.
  const std::string& IniFileName() const { return FIniFileName; }

  std::string BaseName;
  std::string FaxTitle;
  std::string Sender;
  std::string Receiver;
  std::string FaxNumber;
  std::string PageHeader;
  std::string CoverText;
  std::string FaxFile;
  bool MailOriginal = false;

 private:
  std::int32_t refreshInteger(const std::string& key, std::int32_t& field) const;
  bool transmissionIsStale() const;

  std::string FIniFileName;
  bool onlyWhilePresent_ = false;
  std::int32_t FFailTimes = 0;
  std::int32_t FFaxProgress = 0;
  std::uint8_t FInFax = 0;
  platform::DateTime FFaxTime = 0;
};

// Writes "InFax" 0 over a stale transmission mark of the ticket at path, deciding under the
// ticket's lock with one read. True when it did.
bool releaseAbandonedTransmission(const std::string& ticket);

// Writes one key of the ticket's "Status" section without reading the rest first.
platform::Status writeTicketStatus(const std::string& ticket, const std::string& key,
                                   const std::string& value);

// One line for the ticket and the journal: line breaks and other control characters become
// blanks, surrounding blanks go, and the text is cut to what a ticket value holds.
std::string oneLine(const std::string& text);

// The ticket of the job named baseName (a path without extension), its extension spelt in
// whatever case it is on the disk; baseName + ".ini" when there is none.
std::string findTicket(const std::string& baseName);

// Integer text as the tickets hold it: decimal, optional sign; anything else reads as 0.
std::int32_t parseTicketInteger(const std::string& text);
