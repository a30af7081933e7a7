#include "corvide/fax_sending.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "common/host_port.h"
#include "common/transfer_log.h"
#include "common/utf8.h"
#include "faxpages/format/apf_reader.h"
#include "jobs/fax_number.h"
#include "jobs/job_state.h"
#include "platform/paths.h"

namespace paths = platform::paths;

namespace {

// Fills a record field, cut on a character boundary.
template <std::size_t N>
void setCut(char (&field)[N], const std::string& value) {
  SetField(field, cutToField(value, N));
}

// "120 minutes", or seconds for the short limits tests set.
std::string durationText(int ms) {
  return ms >= 60000 ? std::to_string(ms / 60000) + " minutes"
                     : std::to_string(ms / 1000) + " seconds";
}

}  // namespace

std::string cutToField(const std::string& text, std::size_t width) {
  if (text.size() <= width) {
    return text;
  }
  return text.substr(0, utf8::cutPoint(text, width));
}

FaxSending::FaxSending(JobLoop& loop, JobLoopHost& host, const ServerSettings& settings,
                       TFaxMan& faxMan, const platform::Clock& clock)
    : loop_(loop), host_(host), settings_(settings), faxMan_(faxMan), clock_(clock) {}

int FaxSending::maxSendMs() const {
  if (const char* value = std::getenv("CORVIDE_MAX_SEND_SECONDS")) {
    const int seconds = std::atoi(value);
    if (seconds > 0) {
      return seconds * 1000;
    }
  }
  return std::max(settings_.maxSendMinutes, 1) * 60 * 1000;
}

// Jobs being transmitted, finished or ended are refused by the claim that follows, under
// the ticket's lock; this gate adds the connection in use and the retry interval.
bool FaxSending::gateOpen(TFileRecObj& record) {
  if (faxMan_.IsConnected()) {
    return false;
  }
  try {
    const platform::DateTime lastAttempt = record.GetFaxTime();
    return lastAttempt == 0 || retryGateOpen(settings_.retryInterval, lastAttempt, clock_.now());
  } catch (const EConvertError&) {
    return true;  // a last attempt nobody can read counts as none, as in the scan
  }
}

void FaxSending::WMFaxJob() {
  if (loop_.pendingFaxJob().empty() || FFaxRec) {
    return;
  }
  const std::string job = loop_.pendingFaxJob();
  const std::string faxFile = paths::changeFileExt(job, ".apf");
  FFaxRec = std::make_unique<TFileRecObj>(paths::changeFileExt(job, ""));
  TFileRecObj& record = *FFaxRec;
  // Claimed in one locked step: a job cancelled or taken by another program meanwhile
  // stays theirs.
  std::string claimProblem;
  const bool claimed = gateOpen(record) && record.ClaimTransmission(&claimProblem);
  if (!claimProblem.empty()) {
    // The job stays where it is, but one that cannot be claimed must not be passed over
    // without a word.
    warn("Cannot send " + job + ": " + claimProblem);
  }
  if (claimed) {
    record.WriteOnlyWhilePresent();
    heartbeat_.start(record.IniFileName());
    const auto started = std::chrono::steady_clock::now();
    const int pages = apf::DeclaredPageCount(faxFile);
    saidProgress_.clear();
    saidAt_.reset();
    writtenProgress_ = record.GetFaxProgress();
    Attempt end;
    end.result = send(record, job, faxFile, end);
    heartbeat_.stop();
    TransferRecord line;
    line.kind = "fax";
    line.destination = record.FaxNumber;
    line.pages = pages;
    line.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    line.result = end.result;
    line.reason = end.why;
    // What the call told, for the sender's report; a server that sends no 4807 lines has
    // still had every page taken when it reports the fax out.
    AttemptFacts facts;
    facts.pages = pages;
    facts.pagesSent = end.result == "sent" ? pages : 0;
    facts.seconds = line.seconds;
    if (end.askedServer) {
      facts.pagesSent = end.result == "sent" ? pages : faxMan_.PagesConfirmed();
      facts.bitRate = faxMan_.BitRate();
      facts.remoteId = faxMan_.RemoteId();
    }
    JobOutcome outcome =
        attemptOutcome(record.IniFileName(),
                       end.result == "sent"  ? AttemptEnd::Sent
                       : end.countsAsFailure ? AttemptEnd::Failed
                                             : AttemptEnd::Uncounted,
                       end.reason, platform::formatDateTime(clock_.now()), std::move(line),
                       transferLogPath(settings_), std::move(facts));
    // Written in one step with the transmission mark cleared; kept while the disk is full,
    // so a fax that went is never taken for one a stopped program left behind.
    loop_.pendingOutcomes().record(std::move(outcome));
  }
  FFaxRec.reset();
  loop_.clearPendingFaxJob();
}

std::string FaxSending::send(TFileRecObj& record, const std::string& job,
                             const std::string& faxFile, Attempt& end) {
  TFaxSendRec send{};
  // Only the number as dialled reaches the fax server; the scan holds a job whose number
  // is not one, so this refuses only a ticket changed since.
  const std::optional<std::string> number = dialableNumber(record.FaxNumber);
  if (!number) {
    return failed(end, "the fax number \"" + record.FaxNumber + "\" cannot be dialled");
  }
  if (number->size() > sizeof send.FaxNumber) {
    // A cut number would dial somebody else.
    return failed(end, "the fax number " + *number + " is longer than " +
                           std::to_string(sizeof send.FaxNumber) + " characters");
  }
  setCut(send.FaxNumber, *number);
  setCut(send.Receiver, record.Receiver);
  setCut(send.FaxTitle, record.FaxTitle);
  setCut(send.Sender, record.Sender);
  setCut(send.PageHeader, record.PageHeader);
  lastAnswer_.clear();
  faxGoing_ = false;
  const HostPortParse server = parseHostPort(settings_.faxServerIp, kFaxServerPort);
  if (!server.ok()) {
    return failed(end, "the fax server " + server.problem);
  }
  try {
    faxMan_.port = server.address.port;
    faxMan_.maxDuration = maxSendMs();
    end.askedServer = true;
    const int result = faxMan_.SendFax(send, faxFile, server.address.host,
                                       settings_.loginId + ":" + settings_.loginPassword, true);
    return judge(result, end);
  } catch (const std::exception& error) {
    failed(end, "Fax of " + job + " failed: " + error.what());
    end.why = error.what();  // the log names the job already
    return faxMan_.WasCut() ? "cut" : "failed";
  }
}

std::string FaxSending::judge(int result, Attempt& end) {
  switch (result) {
    case TFaxMan::kToRemote:
    case TFaxMan::kRemoteOut:
      say(result == TFaxMan::kToRemote ? "to remote" : "remote out");
      return "sent";
    case TFaxMan::kFailed: {
      say("connect fail");
      std::string why;
      std::string outcome = "failed";
      if (faxMan_.WasCut()) {
        why = "no outcome from the fax server within " + durationText(maxSendMs());
        outcome = "cut";
      } else if (!faxMan_.LastError().empty()) {
        why = faxMan_.LastError();
      } else if (!faxMan_.FailCause().empty()) {
        why = "Fax Out Fail: " + faxMan_.FailCause();
      } else if (!lastAnswer_.empty()) {
        why = "the fax server answered \"" + lastAnswer_ + "\"";
      } else {
        why = "the fax server did not take the fax";
      }
      failed(end, why);
      return outcome;
    }
    case TFaxMan::kCancelled:
      say("cancel");
      // The line's cause, when the server named it, says more than its last status.
      if (!faxMan_.FailCause().empty()) {
        failed(end, "Fax Out Fail: " + faxMan_.FailCause() +
                        "; the fax was cancelled on the fax server");
      } else {
        failed(end, "the fax server reported the fax failed" +
                        (lastAnswer_.empty() ? std::string() : " (" + lastAnswer_ + ")") +
                        "; it was cancelled there");
      }
      return "failed";
    default:
      end.why = "the fax client ended with result " + std::to_string(result);
      end.countsAsFailure = false;
      return "failed";
  }
}

std::string FaxSending::failed(Attempt& end, const std::string& why) {
  warn(why);
  // The job waits its retry interval like any other failed send, instead of being tried
  // again on every pass.
  end.why = why;
  end.reason = why;
  end.countsAsFailure = true;
  return "failed";
}

void FaxSending::FaxManRemoteState(const std::string& state, int progress) {
  if (progress > 100) {
    const std::string text = TFaxMan::StatusText(progress);
    sayProgress(text.empty() ? "fax server status " + std::to_string(progress) : text);
    lastAnswer_ = text.empty() ? std::to_string(progress) : text;
    return;
  }
  sayProgress("fax " + std::to_string(progress) + "%");
  // The server's words before the fax went (a refused login, a busy line) are the reason
  // a failed send gives.
  if (progress == 0 && !faxGoing_ && !state.empty()) {
    faxGoing_ = state == "Sending";
    lastAnswer_ = faxGoing_ ? std::string() : state;
  }
  // Only the send's result may mark the job done: a fax that still fails must never be
  // archived as sent.
  const int value = std::clamp(progress, 0, 99);
  if (FFaxRec && value != writtenProgress_) {
    writtenProgress_ = value;
    FFaxRec->SetFaxProgress(value);
  }
}

void FaxSending::sayProgress(const std::string& text) {
  // A server may repeat its status many times a second: the journal hears of a change, at
  // most once a second.
  const std::uint32_t now = clock_.tickCount();
  if (text == saidProgress_ || (saidAt_ && now - *saidAt_ < kProgressLineMs)) {
    return;
  }
  saidProgress_ = text;
  saidAt_ = now;
  say(text);
}

void FaxSending::FaxManRemoteFaxException(TRFaxEResponse& response) {
  response = RRCancel;
}
