#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/journal_text.h"
#include "corvide/converter_runner.h"
#include "corvide/converter_table.h"
#include "corvide/server_settings.h"
#include "jobs/FileInfo.h"
#include "jobs/job_files.h"
#include "jobs/pending_outcome.h"
#include "jobs/ticket_snapshot.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/shell.h"

// What the job loop needs of the window it runs in.
class JobLoopHost {
 public:
  virtual ~JobLoopHost() = default;
  virtual bool IsBusy() const = 0;
  virtual void SetBusy(bool busy) = 0;
  virtual void showStatus(const std::string& text) = 0;
  // The same for a text about one job: the journal names the job.
  virtual void showJobStatus(const std::string& job, const std::string& text) = 0;
  // The same for something that went wrong; the journal marks the line with its priority.
  virtual void showJobProblem(const std::string& job, const std::string& text,
                              JournalPriority /*priority*/) {
    showJobStatus(job, text);
  }
  virtual void setCaption(const std::string& text) = 0;
  // Queues WM_FAXJOB for the window.
  virtual void postFaxJob() = 0;
  // A line for the journal only (a converter's own messages), not for the status bar.
  virtual void logLine(const std::string& text) = 0;
};

// The scan of the work directory and the dispatch of one job: archive it, convert its
// document, queue its fax or hand it to the mail program.
class JobLoop {
 public:
  static constexpr std::uint32_t kScanIntervalMs = 2000;
  // The marker naming the ticket whose document is with the converter; it lives as long as
  // the busy state.
  static constexpr const char* kConvertingMarker = job_files::kConvertingMarker;
  // Lines of a converter's error output that reach the journal, per conversion.
  static constexpr int kMaxConverterLinesShown = 200;

  JobLoop(const ServerSettings& settings, const ConverterTable& converters, JobLoopHost& host,
          platform::Shell& shell, ConverterRunner& converter, const platform::Clock& clock);

  // One scan step: at most one ticket, at most one step every kScanIntervalMs.
  void scanStep();
  // How long until the next scan step may run.
  std::uint32_t msUntilNextStep() const;

  // Reads the ticket once and does what its snapshot and the job's files call for.
  void ProcessJob(const std::string& path);
  void MoveToBackup(const std::string& file, const std::string& jobDirectory);
  void StartFax(const std::string& path);
  // Hands a mail job (or a job that goes as it is) to the post-man once its retry gate opens.
  void StartMail(const std::string& path) { StartMail(readTicket(path)); }
  void StartMail(const TicketSnapshot& ticket);

  // The busy state of a conversion ended (document reported, watchdog, or start-up).
  void conversionEnded();
  // The watchdog fired: the converter is stopped and its job held.
  void converterTimedOut(std::uint32_t watchdogMs);

  // Outcomes of transmissions that could not be written yet; a job whose outcome waits here
  // is left alone by the scan.
  PendingOutcomes& pendingOutcomes() { return pendingOutcomes_; }

  // Holds a job with a reason; the status bar and the journal say it once. faxFile is the
  // ticket's FaxFile, which names the files whose change ends the hold.
  void holdJob(const std::string& ticket, const std::string& faxFile, const std::string& reason);

  const std::string& currentJob() const { return FCurrentJob; }
  // The ticket the loop works on right now: the one a scan step looks at, else the one
  // whose document is with the converter; empty when none.
  const std::string& jobInHand() const {
    return !jobInStep_.empty() ? jobInStep_ : convertingTicket_;
  }
  // The process of the converter that runs now; 0 when none runs.
  int converterProcess() const { return converter_.process(); }
  const std::string& pendingFaxJob() const { return FPendingFaxJob; }
  void clearPendingFaxJob() { FPendingFaxJob.clear(); }

 private:
  // Archives an ended job (its outcome recorded first, unless the ticket has one) and tells
  // the notification program.
  void archive(const TicketSnapshot& ticket, const std::string& jobDirectory,
               const std::string& outcome);
  void convert(const TicketSnapshot& ticket, const std::string& jobDirectory,
               const std::string& document);
  // A status about the job in hand.
  void say(const std::string& text) { host_.showJobStatus(jobInHand(), text); }
  void warn(const std::string& text) {
    host_.showJobProblem(jobInHand(), text, JournalPriority::Warning);
  }
  void complain(const std::string& text) {
    host_.showJobProblem(jobInHand(), text, JournalPriority::Error);
  }
  // The converter of the running conversion ended; without a fax file its job is held.
  void converterEnded(const std::string& ticket, const std::string& program, int exitCode,
                      const std::string& lastLine);
  // A bad ticket gets a status text, once until it changes, and is left untouched.
  bool ticketIsReadable(const TicketSnapshot& ticket);
  // Writes "InFax" 0 over a transmission mark that has gone stale, and says so; the snapshot
  // then says what the ticket says.
  void releaseAbandonedTransmission(TicketSnapshot& ticket);
  // Removes hidden temporaries that stopped programs left in the work directory.
  void sweepAbandonedTemporaries();

  const ServerSettings& settings_;
  const ConverterTable& converters_;
  JobLoopHost& host_;
  platform::Shell& shell_;
  ConverterRunner& converter_;
  const platform::Clock& clock_;

  std::string FCurrentJob;
  std::string FPendingFaxJob;
  std::string FConvertingMarker;
  std::string convertingTicket_;  // the ticket whose converter runs; empty when none
  std::string jobInStep_;         // the ticket ProcessJob looks at, while it does
  std::string converterProgram_;
  platform::StepPacer pacer_{clock_, kScanIntervalMs};
  platform::files::DirectoryEnumerator FSearchRec;
  static constexpr std::uint32_t kSweepIntervalMs = 60 * 1000;
  std::optional<std::uint32_t> lastSweepTick_;  // when temporaries were last looked for
  // Unreadable tickets already reported, with what they looked like then.
  struct ReportedTicket {
    std::int64_t modified = 0;
    std::int64_t size = 0;
    std::string problem;
  };
  std::map<std::string, ReportedTicket> reportedTickets_;
  static constexpr std::size_t kMaxReportedTickets = 10000;
  PendingOutcomes pendingOutcomes_;
  std::string FSearchPattern;  // the work path + "*.ini" the open enumeration was made for
  std::int32_t FFindResult = -1;
};
