#pragma once

#include <string>
#include <vector>

#include "common/FileInfo.h"
#include "platform/status.h"

// A job that cannot go on until somebody changes something is held: its ticket says why
// ("Reason") and since when ("Held"), and neither program tries it again until its ticket
// or one of its files changes, or the hold is released by hand.
namespace job_hold {

// The files whose change ends a hold: the document where either program looks for it (as
// named, and by its name beside the ticket) and the job's fax file. Both programs derive
// the same set from the ticket, so a job one of them held is held for the other too.
std::vector<std::string> jobFiles(const TFileRecObj& record);

// Writes the reason and the hold in one locked step and gives the ticket the hold's time,
// so that any later edit of the ticket shows as a change; the job's files are remembered
// as they are (missing ones included).
platform::Status hold(TFileRecObj& record, const std::string& reason);

// True while the job is held: its ticket and its files are as they were at the hold.
bool isHeld(const TFileRecObj& record);

// Ends the hold and clears the reason.
platform::Status release(TFileRecObj& record);

}  // namespace job_hold
