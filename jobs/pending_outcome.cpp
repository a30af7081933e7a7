/*
 * Turns the end of one transmission attempt into a ticket edit and a transfer log line, and keeps
 * what the disk refuses until a later pass can write it. attemptOutcome builds a JobOutcome whose
 * edit runs inside profile::modify on the ticket as it stands at write time.
 * PendingOutcomes::record tries the outcome at once and queues it in kept_ when that fails;
 * retry() runs write() again on each kept outcome, drops the finished ones and touches the tickets
 * of the rest. write() handles the ticket first and the log line second, and each Kept remembers
 * which part already landed, so a retry does not repeat it.
 */
#include "jobs/pending_outcome.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "jobs/FileInfo.h"
#include "jobs/ticket_keys.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace {

// A negative count means unknown and becomes an empty value: -1 gives "" and 3 gives "3".
std::string countText(int count) {
  return count >= 0 ? std::to_string(count) : std::string();
}

}  // namespace

platform::profile::Editor attemptOutcomeEdit(AttemptEnd end, const std::string& reason,
                                             const std::string& attemptTime,
                                             std::optional<AttemptFacts> facts) {
  // The remote ID and the reason go through oneLine once, here, and not on every retry of the
  // edit.
  if (facts) {
    facts->remoteId = oneLine(facts->remoteId);
  }
  // Run when the write is tried, maybe long after the attempt: it keeps its own copies.
  return [end, reason = oneLine(reason), attemptTime,
          facts = std::move(facts)](platform::profile::IniDocument& ticket) {
    using namespace ticket_keys;
    // The values are collected first and set afterwards in this order; the first set that fails
    // stops the edit, and its status is returned.
    std::vector<std::pair<const char*, std::string>> values;
    if (facts) {
      char seconds[32];
      // A negative duration is written as 0.0, and one decimal is kept: 12.34 becomes "12.3".
      std::snprintf(seconds, sizeof seconds, "%.1f", std::max(facts->seconds, 0.0));
      const std::pair<const char*, std::string> known[] = {
          {kPages, countText(facts->pages)},
          {kPagesSent, countText(facts->pagesSent)},
          {kSeconds, seconds},
          {kBitRate, facts->bitRate > 0 ? std::to_string(facts->bitRate) : ""},
          {kRemoteId, facts->remoteId}};
      for (const auto& [key, value] : known) {
        // An unknown value clears what an earlier attempt left, and adds no empty key.
        if (!value.empty() || !ticket.value(kStatus, key).value_or("").empty()) {
          values.emplace_back(key, value);
        }
      }
    }
    // Uncounted changes neither FailTimes nor Reason. It only gets the attempt time and the
    // cleared mark written below.
    if (end == AttemptEnd::Sent) {
      values.emplace_back(kFaxProgress, "100");
      // What an earlier attempt left (a reason, a hold) says nothing about a sent job.
      for (const char* key : {kReason, kHeld}) {
        if (!ticket.value(kStatus, key).value_or("").empty()) {
          values.emplace_back(key, "");
        }
      }
    } else if (end == AttemptEnd::Failed) {
      // The count is read from the ticket at write time, so an edit that is run again after a
      // refused write still adds only one: FailTimes 2 becomes 3.
      const std::int32_t failures =
          parseTicketInteger(ticket.value(kStatus, kFailTimes).value_or(""));
      values.emplace_back(kFailTimes, std::to_string(failures + 1));
      values.emplace_back(kReason, reason);
    }
    // Every end records the attempt time and sets InFax to 0, which ends the transmission mark.
    values.emplace_back(kFaxTime, attemptTime);
    values.emplace_back(kInFax, "0");
    for (const auto& [key, value] : values) {
      if (platform::Status set = ticket.set(kStatus, key, value); !set) {
        return set;
      }
    }
    return platform::Status::success();
  };
}

JobOutcome attemptOutcome(const std::string& ticket, AttemptEnd end, const std::string& reason,
                          const std::string& attemptTime, TransferRecord line,
                          const std::string& transferLog, std::optional<AttemptFacts> facts) {
  // The line's time and job name are filled here and overwrite whatever the caller put in them.
  // The job name is the ticket path's file name after changeFileExt with an empty extension.
  line.time = static_cast<std::int64_t>(std::time(nullptr));
  line.job = platform::paths::extractFileName(platform::paths::changeFileExt(ticket, ""));
  return JobOutcome{ticket, attemptOutcomeEdit(end, reason, attemptTime, std::move(facts)),
                    transferLog, std::move(line)};
}

bool PendingOutcomes::record(JobOutcome outcome) {
  // A first try reports only a refusal. On failure the whole outcome waits in kept_, and its flags
  // record which part already landed.
  Kept kept{std::move(outcome)};
  if (write(kept, true)) {
    return true;
  }
  kept_.push_back(std::move(kept));
  return false;
}

void PendingOutcomes::retry() {
  // Each kept outcome gets one more write, and the finished ones leave the list. write() reports
  // by itself what lands now.
  std::erase_if(kept_, [this](Kept& kept) { return write(kept, false); });
  // An entry is touched whether its ticket part or only its log line still waits.
  for (const Kept& kept : kept_) {
    // A time stamp needs no free block, so even a full disk takes it.
    (void)platform::profile::touch(kept.outcome.ticket);
  }
}

bool PendingOutcomes::holds(const std::string& ticket) const {
  return std::any_of(kept_.begin(), kept_.end(), [&](const Kept& kept) {
    return !kept.ticketWritten && kept.outcome.ticket == ticket;
  });
}

std::vector<std::string> PendingOutcomes::waitingTickets() const {
  std::vector<std::string> tickets;
  for (const Kept& kept : kept_) {
    if (!kept.ticketWritten) {
      tickets.push_back(kept.outcome.ticket);
    }
  }
  return tickets;
}

// Returns false while either part still waits. When the ticket write fails, the log line is not
// tried at all on that pass.
bool PendingOutcomes::write(Kept& kept, bool firstTry) {
  const JobOutcome& outcome = kept.outcome;
  if (!kept.ticketWritten) {
    const platform::Status written = platform::profile::modify(
        outcome.ticket, outcome.edit, platform::profile::Creation::ExistingOnly);
    if (!written) {
      // A failed modify is judged by whether the ticket still exists. If it is gone, the ticket
      // part counts as done; if it is present, the write is tried again later.
      if (!platform::files::fileExists(outcome.ticket)) {
        // Cancelled or removed meanwhile: there is nothing left to write the outcome into.
        report_(outcome.ticket, "The outcome of " + outcome.ticket +
                                    " is not recorded: the ticket is gone (" + written.message() +
                                    ")");
        kept.ticketWritten = true;
      } else {
        // Only the first try reports a refusal. Later passes stay quiet until the write lands, so
        // the journal gets one line each way.
        if (firstTry) {
          report_(outcome.ticket, "The outcome of " + outcome.ticket + " is not recorded yet (" +
                                      written.message() +
                                      "); it is kept and written as soon as the disk allows");
        }
        return false;
      }
    } else {
      kept.ticketWritten = true;
      // A late success is reported only when the first try failed, because only then was the
      // journal told of the delay.
      if (!firstTry) {
        report_(outcome.ticket, "The outcome of " + outcome.ticket + " is recorded now");
      }
    }
  }
  if (outcome.line) {
    const platform::Status logged = appendTransferRecord(outcome.transferLog, *outcome.line);
    if (!logged) {
      // lineRefused makes the refusal reported once, and the later success is reported only when a
      // refusal was.
      if (!kept.lineRefused) {
        report_(outcome.ticket, logged.message() + "; the line is kept and written later");
        kept.lineRefused = true;
      }
      return false;
    }
    if (kept.lineRefused) {
      report_(outcome.ticket, "The transfer log has the line of " + outcome.ticket + " now");
    }
  }
  return true;
}
