#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/FileInfo.h"
#include "common/transmission_heartbeat.h"
#include "corvide/faxclient/FaxMan.h"
#include "corvide/job_loop.h"
#include "corvide/server_settings.h"
#include "platform/clock.h"

// Cuts text to at most width bytes without splitting a UTF-8 character; text that is not
// UTF-8 is cut at the byte.
std::string cutToField(const std::string& text, std::size_t width);

// The fax server setting: a host, or host:port for a server that does not listen on the
// usual port 108.
struct FaxServerAddress {
  std::string host;
  int port = 108;
};
FaxServerAddress parseFaxServerAddress(const std::string& setting);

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
  bool gateOpen(TFileRecObj& record);
  // A status about the job being sent.
  void say(const std::string& text) { host_.showJobStatus(loop_.pendingFaxJob(), text); }
  void warn(const std::string& text) {
    host_.showJobProblem(loop_.pendingFaxJob(), text, JournalPriority::Warning);
  }
  // Sends the claimed job; answers the transfer log's result ("sent", "failed", "cut") and
  // fills why when it is not sent.
  std::string send(TFileRecObj& record, const std::string& job, const std::string& faxFile,
                   std::string& why);
  std::string recordOutcome(TFileRecObj& record, int result, std::string& why);
  void recordFailure(TFileRecObj& record, const std::string& why);
  // How long one transmission may take: MaxSendMinutes, or $CORVIDE_MAX_SEND_SECONDS.
  int maxSendMs() const;

  JobLoop& loop_;
  JobLoopHost& host_;
  const ServerSettings& settings_;
  TFaxMan& faxMan_;
  const platform::Clock& clock_;
  std::unique_ptr<TFileRecObj> FFaxRec;
  TransmissionHeartbeat heartbeat_;
  std::string lastAnswer_;  // the server's last words during the running send
  bool faxGoing_ = false;   // the server took the job and the fax file is on its way
};
