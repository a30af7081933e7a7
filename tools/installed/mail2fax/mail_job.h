#pragma once

#include <string>

#include "corvide/job_drop.h"
#include "platform/status.h"
#include "tools/installed/mail2fax/message_spool.h"

// Makes the stored message a job: the document NAME.eml first, its ticket NAME.ini last,
// under a fresh name "mail-YYYYMMDD-HHMMSS-XXXXXXXX" that replaces nothing. `job` is the
// ticket without FaxFile. On success `name` is the job's base name and both files are on the
// disk; on failure neither is in the work folder.
platform::Status placeMailJob(const std::string& workdir, SpooledMessage& message,
                              const NewJob& job, std::string& name);

// Whether a failed system call is worth trying again later (a full disk, a folder that went
// missing) rather than refusing the mail for good (no permission, a bad name).
bool isTemporary(int error);
