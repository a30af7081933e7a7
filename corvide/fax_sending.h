#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corvide/faxclient/FaxMan.h"
#include "corvide/job_loop.h"
#include "corvide/server_settings.h"
#include "jobs/FileInfo.h"
#include "jobs/transmission_heartbeat.h"
#include "platform/clock.h"
#include "platform/profile.h"

// Cuts text to at most width bytes without splitting a UTF-8 character; text that is not
// UTF-8 is cut at the byte.
std::string cutToField(const std::string& text, std::size_t width);

// The port of a fax server setting (FaxServerIp) that names none.
inline constexpr int kFaxServerPort = 108;

// Sends the pending fax job of the loop with the fax client and writes its outcome into
// the job file: one transmission at a time, on the window's thread.
class FaxSending {
 public:
  FaxSending(JobLoop& loop, JobLoopHost& host, const ServerSettings& settings, TFaxMan& faxMan,
             const platform::Clock& clock);

  // The handler of WM_FAXJOB.
  void WMFaxJob();
  // The fax client's progress: a percentage, or a fax status code above 100.
  void FaxManRemoteState(const std::string& state, int progress);
  void FaxManRemoteFaxException(TRFaxEResponse& response);

  bool Sending() const { return FFaxRec != nullptr; }

 private:
  // How an attempt ended, for the ticket and the transfer log.
  struct Attempt {
    std::string result = "failed";  // the transfer log's result: "sent", "failed" or "cut"
    std::string why;                // for the transfer log; empty when sent
    std::string reason;             // for the ticket, when it counts as a failure
    bool countsAsFailure = false;   // raises FailTimes and records the reason
    bool askedServer = false;       // the fax client's facts are of this attempt
  };
  // A progress line is said at most this often.
  static constexpr std::uint32_t kProgressLineMs = 1000;

  bool gateOpen(TFileRecObj& record);
  // A status about the job being sent.
  void say(const std::string& text) { host_.showJobStatus(loop_.pendingFaxJob(), text); }
  void sayProgress(const std::string& text);
  void warn(const std::string& text) {
    host_.showJobProblem(loop_.pendingFaxJob(), text, JournalPriority::Warning);
  }
  // Sends the claimed job; answers the transfer log's result and fills end.
  std::string send(TFileRecObj& record, const std::string& job, const std::string& faxFile,
                   Attempt& end);
  std::string judge(int result, Attempt& end);
  std::string failed(Attempt& end, const std::string& why);
  // How long one transmission may take: MaxSendMinutes, or $CORVIDE_MAX_SEND_SECONDS.
  int maxSendMs() const;

  JobLoop& loop_;
  JobLoopHost& host_;
  const ServerSettings& settings_;
  TFaxMan& faxMan_;
  const platform::Clock& clock_;
  std::unique_ptr<TFileRecObj> FFaxRec;
  TransmissionHeartbeat heartbeat_;
  std::string lastAnswer_;    // the server's last words during the running send
  bool faxGoing_ = false;     // the server took the job and the fax file is on its way
  std::string saidProgress_;  // the last progress line said
  std::optional<std::uint32_t> saidAt_;
  std::int32_t writtenProgress_ = -1;  // the progress the ticket holds
};
