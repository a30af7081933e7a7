#include "ostrel/job_intake.h"

#include <cstring>

#include "ostrel/mail_gate.h"
#include "platform/paths.h"

using platform::paths::includeTrailingDelimiter;

std::optional<std::string> jobPathFromCopyData(const void* data, std::uint32_t cbData) {
  if (data == nullptr || cbData == 0) {
    return std::string();
  }
  const auto* bytes = static_cast<const char*>(data);
  const void* zero = std::memchr(bytes, '\0', cbData);
  const std::size_t length =
      zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - bytes) : cbData;
  if (length > JobIntake::kMaxJobPathBytes) {
    return std::nullopt;
  }
  return std::string(bytes, length);
}

JobIntake::JobIntake(JobIntakeHost& host, const platform::Clock& clock)
    : host_(host), clock_(clock) {}

Intake JobIntake::TakeJob(const std::string& path) {
  if (path.empty()) {
    return Intake::Empty;
  }
  if (!FPendingJob.empty()) {
    host_.note("Busy with " + FPendingJob + "; " + path + " is offered again later");
    return Intake::Busy;
  }
  // Refused here, a bad path never holds the one pending slot.
  if (const std::string problem = jobFileProblem(path); !problem.empty()) {
    host_.showStatus("Refused " + path + ": it " + problem);
    return Intake::Refused;
  }
  FPendingJob = path;
  host_.note("Job received: " + path);
  host_.postMailJob();
  return Intake::Taken;
}

Intake JobIntake::WMCopyData(const platform::COPYDATASTRUCT& copyData) {
  const auto path = jobPathFromCopyData(copyData.lpData, copyData.cbData);
  if (!path) {
    host_.showStatus("Refused a hand-over of " + std::to_string(copyData.cbData) +
                     " bytes: too long for a job path");
    return Intake::Refused;
  }
  return TakeJob(*path);
}

void JobIntake::WMMailJob() {
  const std::string job = FPendingJob;
  // The slot is freed even when the mail job fails half-way.
  struct ClearPending {
    std::string& pending;
    ~ClearPending() { pending.clear(); }
  } clear{FPendingJob};
  host_.MailJob(job);
}

bool JobIntake::DirectoryEditChange(const std::string& text) {
  if (text.empty() || !platform::files::directoryExists(text)) {
    return false;
  }
  FSearchPath = includeTrailingDelimiter(text);
  return true;
}

bool JobIntake::searchPathExists() const {
  return !FSearchPath.empty() && platform::files::directoryExists(FSearchPath);
}

std::uint32_t JobIntake::msUntilNextStep() const {
  return pacer_.msUntilNextStep();
}

void JobIntake::searchStep() {
  if (!pacer_.takeStep()) {
    return;
  }
  if (FSearchPath.empty()) {
    return;
  }
  // A changed search path starts a new pass: entries of the old folder are not carried over.
  std::optional<std::string> entry;
  if (FFindResult != 0 || FSearchPattern != FSearchPath) {
    FSearchPattern = FSearchPath;
    entry = FSearchRec.findFirst(FSearchPath, "*.ini");
  } else {
    entry = FSearchRec.findNext();
  }
  FFindResult = entry ? 0 : -1;
  if (!entry) {
    FSearchRec.close();
    return;
  }
  const std::string path = FSearchRec.directory() + *entry;
  host_.setCaption("Process : " + path);
  if (!FPendingJob.empty()) {
    return;
  }
  // The search comes round the same tickets all day: one that is being sent, is done, has
  // ended, is held or waits for its interval is passed by quietly, neither taken nor
  // written to the journal.
  const MailGate gate = mailGate(path, clock_.now());
  if (gate == MailGate::Transmitting || gate == MailGate::Finished || gate == MailGate::Ended ||
      gate == MailGate::Held || gate == MailGate::TooSoon) {
    return;
  }
  TakeJob(path);
}
