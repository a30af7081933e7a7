#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/FileInfo.h"
#include "platform/status.h"

// A job that cannot go on until somebody changes something is held: its ticket says why
// ("Reason") and since when ("Held"), and neither program tries it again until its ticket
// or one of its files changes, or the hold is released by hand.
namespace job_hold {

// Writes the reason and the hold in one locked step and gives the ticket the hold's time,
// so that any later edit of the ticket shows as a change. The files (document, fax file;
// missing ones included) are remembered as they are, so that any change of them ends the
// hold; without them, a file changed after the hold's moment ends it.
platform::Status hold(TFileRecObj& record, const std::string& reason,
                      const std::vector<std::string>& files);
platform::Status hold(TFileRecObj& record, const std::string& reason);

// True while the job is held: the ticket and the given files (the same as at the hold) are
// as they were when it was held.
bool isHeld(const TFileRecObj& record, const std::vector<std::string>& files);

// Ends the hold and clears the reason.
platform::Status release(TFileRecObj& record);

namespace detail {
platform::Status hold(TFileRecObj& record, const std::string& reason,
                      const std::optional<std::vector<std::string>>& files);
}

}  // namespace job_hold
