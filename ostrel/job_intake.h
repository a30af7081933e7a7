#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/winmsg.h"

inline constexpr std::uint32_t WM_MAILJOB = 2023;

// What the intake needs of the window it runs in.
class JobIntakeHost {
 public:
  virtual ~JobIntakeHost() = default;
  // The status bar (and the log).
  virtual void showStatus(const std::string& text) = 0;
  // The log only: texts that must not push the mail job's own status aside.
  virtual void note(const std::string& text) = 0;
  virtual void setCaption(const std::string& text) = 0;
  // Queues WM_MAILJOB for the window.
  virtual void postMailJob() = 0;
  // Mails one job (the handler of WM_MAILJOB runs it with the pending job).
  virtual void MailJob(const std::string& path) = 0;
};

enum class Intake {
  Taken,    // now the pending job; WM_MAILJOB posted
  Empty,    // no path: nothing to do
  Busy,     // a job is pending already: dropped, the server offers it again later
  Refused,  // not a job file: a status text says why, nothing is written
};

// The job path of a hand-over's copy-data block: the bytes up to the first zero byte, or all
// of them when there is none. Nullopt for a block longer than any path.
std::optional<std::string> jobPathFromCopyData(const void* data, std::uint32_t cbData);

// Takes job paths in from the command line, from a second start and from the search
// directory, into one pending job at a time.
class JobIntake {
 public:
  static constexpr std::uint32_t kSearchIntervalMs = 2000;
  static constexpr std::size_t kMaxJobPathBytes = 4096;

  JobIntake(JobIntakeHost& host, const platform::Clock& clock);

  Intake TakeJob(const std::string& path);
  // The hand-over of a second start (WM_COPYDATA).
  Intake WMCopyData(const platform::COPYDATASTRUCT& copyData);
  // WM_MAILJOB: mails the pending job, then the slot is free again, whatever happened.
  void WMMailJob();

  // A text naming an existing directory becomes the search path; anything else leaves
  // the search path as it was. True when it was taken.
  bool DirectoryEditChange(const std::string& text);
  bool searchPathExists() const;

  // One step of the search: at most one entry every kSearchIntervalMs.
  void searchStep();
  std::uint32_t msUntilNextStep() const;

  const std::string& pendingJob() const { return FPendingJob; }
  const std::string& searchPath() const { return FSearchPath; }

 private:
  JobIntakeHost& host_;
  const platform::Clock& clock_;
  std::string FPendingJob;
  std::string FSearchPath;
  platform::files::DirectoryEnumerator FSearchRec;
  std::string FSearchPattern;  // the search path the open enumeration was made for
  std::int32_t FFindResult = -1;
  platform::StepPacer pacer_{clock_, kSearchIntervalMs};
};
