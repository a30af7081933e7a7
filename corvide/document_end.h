#pragma once

#include <functional>
#include <string>

#include "corvide/job_loop.h"
#include "jobs/FileInfo.h"
#include "platform/status.h"
#include "platform/winmsg_sender.h"

// The fax file a driver reports must be an absolute path to a regular file of ours (no
// symlink, no NUL) that starts with the fax file signature.
platform::Status checkReportedFaxFile(const std::string& path);

// The reported fax file must lie in the folder of the job being converted and be no ticket,
// document or fax file of any job there.
platform::Status checkReportedFilePlace(const std::string& path, const std::string& ticket);

// Whether a message of the driver link may come from sender while converterProcess converts
// the job under way: only the converter, a program it started, or the server's own window
// thread. Any other program of the user reaches the link too, by sent or posted messages.
bool fromConverter(const platform::MessageSender& sender, int converterProcess);

// Puts the cover page in front of the fax file; the answer is only shown, never acted on.
using CoverPageMaker = std::function<bool(
    const std::string& faxFile, const std::string& coverTextFile, const std::string& subject,
    const std::string& sender, const std::string& receiver, std::string& error)>;

// The driver has finished the document of the conversion under way: its fax file becomes
// the job's fax file, gets the cover page, and the job goes on to the fax or mail road.
class DocumentEnd {
 public:
  DocumentEnd(JobLoop& loop, JobLoopHost& host, CoverPageMaker coverPage,
              std::string temporaryDirectory);

  // sender: who reported (by default the server's own window thread). Only the converter
  // of the current job, or a program it started, may report, and only a file of the job's
  // folder that belongs to no job; a report nobody vouches for is refused.
  void handle(const std::string& faxFile,
              platform::MessageSender sender = platform::MessageSender::ownThread());

 private:
  // A status about the job being converted.
  void say(const std::string& text) { host_.showJobStatus(loop_.currentJob(), text); }
  void warn(const std::string& text) {
    host_.showJobProblem(loop_.currentJob(), text, JournalPriority::Warning);
  }
  void addCoverPage(const TFileRecObj& record, const std::string& faxFile);
  // Writes the cover text as one line into a new file of its own; empty on failure.
  std::string writeCoverText(const std::string& text);

  JobLoop& loop_;
  JobLoopHost& host_;
  CoverPageMaker coverPage_;
  std::string temporaryDirectory_;
};
