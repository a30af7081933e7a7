#pragma once

#include <functional>
#include <string>

#include "platform/shell.h"
#include "platform/status.h"

// Archiving an ended job: the server's scan and faxjob both move jobs with these rules.

// Status texts for the administrator ("Cannot archive ...").
using ArchiveReport = std::function<void(const std::string&)>;

// The ticket of the folder (other than except) whose FaxFile names file; empty when none.
std::string ticketNaming(const std::string& file, const std::string& folder,
                         const std::string& except = std::string());

// The document of a job is archived with it only when it lies beside the ticket, is no
// ticket or fax file itself, and no other ticket of the folder still names it.
bool documentBelongsToJob(const std::string& document, const std::string& ticket);

// Moves one file of a job from the job's folder to the backup directory; a file that lies
// elsewhere or is missing stays where it is. True when this call moved it.
bool moveJobFileToBackup(const std::string& file, const std::string& jobDirectory,
                         const std::string& backupPath, const ArchiveReport& report);

// Moves document, fax file and, last, ticket to the backup directory: should anything stop
// the archiving half-way, the ticket is still in the work directory and the next pass
// finishes it. Answers the archived ticket's path, or empty when this call did not move the
// ticket.
std::string archiveJob(const std::string& ticket, const std::string& jobDirectory,
                       const std::string& backupPath, const ArchiveReport& report);
// The same for a ticket already read: document is its FaxFile.
std::string archiveJob(const std::string& ticket, const std::string& document,
                       const std::string& jobDirectory, const std::string& backupPath,
                       const ArchiveReport& report);

// Starts the notification program (when one is set) with the archived ticket as its only
// argument.
platform::Status notifyJobEnded(platform::Shell& shell, const std::string& program,
                                const std::string& archivedTicket);
