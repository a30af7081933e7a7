#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/transfer_log.h"
#include "platform/profile.h"
#include "platform/status.h"

// The end of one transmission as it must reach the disk: the ticket's status values, written
// in one locked rewrite, then the transfer log's line.
struct JobOutcome {
  std::string ticket;
  // Edits the ticket's values; run on the ticket as it is when the write is tried, so a
  // count it raises is raised once, by the write that lands.
  platform::profile::Editor edit;
  std::string transferLog;  // empty: no line
  std::optional<TransferRecord> line;
};

// How a transmission attempt ends in its ticket, whichever program made it: the values of
// a sent job, or of a failure that counts (one more failed attempt and its reason); the time
// of the attempt and the end of the transmission mark either way.
enum class AttemptEnd { Sent, Failed, Uncounted };
// What a fax attempt learnt of its call, for the report a sender gets; each value replaces
// what an earlier attempt left, an unknown one clears it.
struct AttemptFacts {
  int pages = -1;      // pages of the fax file; -1 when unknown
  int pagesSent = -1;  // pages the far end confirmed; -1 when unknown
  double seconds = 0;  // from connecting to the outcome
  int bitRate = 0;     // of the last page; 0 when not reported
  std::string remoteId;
};
platform::profile::Editor attemptOutcomeEdit(AttemptEnd end, const std::string& reason,
                                             const std::string& attemptTime,
                                             std::optional<AttemptFacts> facts = std::nullopt);

// Everything one transmission attempt leaves, recorded alike by both programs: the ticket's
// values (attemptOutcomeEdit) and, when transferLog names a log, its line, which gets the
// time of now and the job's name from the ticket.
JobOutcome attemptOutcome(const std::string& ticket, AttemptEnd end, const std::string& reason,
                          const std::string& attemptTime, TransferRecord line,
                          const std::string& transferLog,
                          std::optional<AttemptFacts> facts = std::nullopt);

// Outcomes that could not be written yet (a full disk, a folder gone read-only). A job whose
// outcome is lost would look abandoned an hour later and be sent a second time, so each is
// kept while the program runs, tried again on every pass, and its ticket is touched meanwhile
// so that it never looks abandoned.
class PendingOutcomes {
 public:
  // What the journal hears: one line when an outcome is first kept back, one when it lands
  // or has to be dropped.
  using Report = std::function<void(const std::string& ticket, const std::string& text)>;

  explicit PendingOutcomes(Report report) : report_(std::move(report)) {}

  // Writes the outcome now; when it cannot be written it is kept for retry() and false is
  // returned (the journal has been told).
  bool record(JobOutcome outcome);
  // Writes what is kept, as far as the disk allows; touches the tickets still waiting.
  void retry();

  // True while the ticket's own values wait to be written (a line of the log that waits
  // does not hold the job back).
  bool holds(const std::string& ticket) const;
  bool empty() const { return kept_.empty(); }
  // The tickets whose own values still wait to be written.
  std::vector<std::string> waitingTickets() const;

 private:
  struct Kept {
    JobOutcome outcome;
    bool ticketWritten = false;
    bool lineRefused = false;  // the log refused the line once, and the journal was told
  };
  // True when nothing of it is left to write (written, or its ticket is gone).
  bool write(Kept& kept, bool firstTry);

  Report report_;
  std::vector<Kept> kept_;
};
