#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/status.h"

// Putting a new job into the work directory so that the scan never sees it half made: the
// document is copied complete under its final name first, then the ticket is written under
// a hidden name, flushed, and renamed into place without replacing anything. A base name
// that another job already holds is never reused.
struct NewJob {
  std::string title;
  std::string sender;
  std::string receiver;
  std::string number;
  std::string coverText;
  std::string pageHeader;
  bool mailOriginal = false;
  // "FaxFile" names the copy by its full path rather than by its file name.
  bool faxFileFullPath = false;
  // Writes the status section with "Infax", "FailTimes" and "FaxProgress" 0.
  bool withStatus = false;
  // Further keys of the information section, in this order.
  std::vector<std::pair<std::string, std::string>> moreInformation;
};

// The file name stem to try at the given attempt (0, 1, ...).
using StemChooser = std::function<std::string(int attempt)>;

// Writes the ticket of a job whose document is already in place beside base (the job's path
// without extension): under a hidden name, flushed, then renamed to base.ini without replacing
// anything. On failure no ticket is left; a name another ticket holds fails with EEXIST.
platform::Status placeTicket(const std::string& base, const NewJob& job,
                             const std::string& faxFile);

// Copies document into workdir (with a trailing delimiter) and writes the job's ticket beside
// it. On success basePath is the job's path without extension. On failure nothing is left
// behind and the status names the fault. Values holding a line break are refused.
platform::Status dropJob(const std::string& workdir, const StemChooser& stemFor,
                         const std::string& document, const NewJob& job, std::string& basePath);
