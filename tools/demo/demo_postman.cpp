// The demo's mail program: records a job as mailed, the way the post-man does after a
// successful send, so the server archives it on its next pass.
#include <iostream>
#include <string>

#include "common/FileInfo.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"

int main(int argc, char* argv[]) {
  if (argc != 2 || std::string(argv[1]) == "--help") {
    std::cerr << "usage: demo-postman JOB.ini\n";
    return argc == 2 ? 0 : 2;
  }
  const std::string ticket = argv[1];
  if (!platform::files::fileExists(ticket)) {
    std::cerr << "demo-postman: no job file " << ticket << "\n";
    return 1;
  }
  TFileRecObj job(platform::paths::changeFileExt(ticket, ""));
  if (job.GetInFax() != 0 || job.GetFaxProgress() >= 100) {
    return 0;
  }
  job.SetInFax(1);
  std::cerr << "demo-postman: mailing \"" << job.FaxTitle << "\" to " << job.FaxNumber << "\n";
  job.SetFaxProgress(100);
  job.SetFaxTime(platform::systemClock().now());
  job.SetInFax(0);
  return 0;
}
