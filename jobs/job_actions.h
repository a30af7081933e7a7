#pragma once

#include <string>
#include <vector>

#include "platform/shell.h"
#include "platform/status.h"

// What faxjob does to one job. Every decision is taken under the ticket's lock, so a running
// server or post-man never sees half of it.

struct JobPlaces {
  std::string workdir;  // with a trailing delimiter; empty when none is known
  std::string backup;   // with a trailing delimiter; empty when none is known
};

// The places of the given folders, absolute, so the notification program and the transfer
// log name a job wherever they are read. An empty folder stays empty.
JobPlaces jobPlaces(const std::string& workdir, const std::string& backup);

// Who a cancel is recorded as: the login name of the user running this program.
std::string currentUserName();

struct FoundJob {
  std::string ticket;
  bool archived = false;  // the ticket lies in the backup directory
};

// A job named on the command line: a base name in the work directory ("report" or
// "report.ini"), else in the backup directory; or a ticket's path, with or without ".ini",
// looked for in the backup directory too once it has been archived.
platform::Status findJob(const std::string& job, const JobPlaces& places, FoundJob& found);

// Marks a job that nobody transmits as cancelled ("Outcome" cancelled, with who did it as
// the reason) and archives it. A job that is being transmitted, or has ended otherwise, is
// refused. archivedTicket is where its ticket went.
platform::Status cancelJob(const FoundJob& job, const JobPlaces& places, const std::string& who,
                           std::string& archivedTicket);

// Takes a held, given-up or cancelled job back: no reason, no hold, no failures counted, no
// outcome. An archived job that failed or was cancelled comes back into the work directory
// first (document, fax file, ticket last), never over a file that is already there. ticket
// is where the job's ticket is afterwards.
platform::Status retryJob(const FoundJob& job, const JobPlaces& places, std::string& ticket);

// cancelJob, then what every cancel owes the administrator: a "cancelled" line in the
// transfer log and the notification program. The cancel stands when either of those fails;
// warnings then say what did not happen.
platform::Status cancelAndAnnounce(const FoundJob& job, const JobPlaces& places,
                                   const std::string& who, const std::string& transferLog,
                                   const std::string& notifyAp, platform::Shell& shell,
                                   std::string& archivedTicket, std::vector<std::string>& warnings);
