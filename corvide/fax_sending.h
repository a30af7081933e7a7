#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/FileInfo.h"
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
  void recordOutcome(TFileRecObj& record, int result);
  void recordFailure(TFileRecObj& record, const std::string& why);

  JobLoop& loop_;
  JobLoopHost& host_;
  const ServerSettings& settings_;
  TFaxMan& faxMan_;
  const platform::Clock& clock_;
  std::unique_ptr<TFileRecObj> FFaxRec;
  std::uint32_t ticketWrittenAt_ = 0;  // tick of the send's last write, for the heartbeat
};
