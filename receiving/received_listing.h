#pragma once

#include <string>
#include <vector>

#include "jobs/job_row.h"

// The received faxes still in the receive folder (with a trailing delimiter), as the tools
// list jobs: those held there, with why, and those waiting to be taken.
std::vector<JobRow> listReceivedFolder(const std::string& receivePath);
