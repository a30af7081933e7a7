#pragma once

#include <string>
#include <vector>

#include "jobs/FileInfo.h"
#include "jobs/ticket_snapshot.h"
#include "platform/status.h"

// A job that cannot go on until somebody changes something is held: its ticket says why
// ("Reason") and since when ("Held"), and neither program tries it again until its ticket
// or one of its files changes, or the hold is released by hand.
namespace job_hold {

// Writes the reason and the hold in one locked step and gives the ticket the hold's time,
// so that any later edit of the ticket shows as a change; the job's files (job_files::
// holdFiles, the same set for both programs) are remembered as they are, missing ones included.
platform::Status hold(const std::string& ticket, const std::string& faxFile,
                      const std::string& reason);
platform::Status hold(TFileRecObj& record, const std::string& reason);

// True while the job is held: its ticket and its files are as they were at the hold.
bool isHeld(const TicketSnapshot& ticket);
bool isHeld(const TFileRecObj& record);

// Ends the hold and clears the reason.
platform::Status release(TFileRecObj& record);

}  // namespace job_hold
