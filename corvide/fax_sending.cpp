#include "corvide/fax_sending.h"

#include <algorithm>
#include <iostream>

#include "corvide/job_state.h"
#include "platform/paths.h"

namespace paths = platform::paths;

namespace {

bool validUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xE  ? 3
                               : (lead >> 3) == 0x1E ? 4
                                                     : 0;
    if (length == 0 || i + length > text.size()) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

// Fills a record field, cut on a character boundary.
template <std::size_t N>
void setCut(char (&field)[N], const std::string& value) {
  SetField(field, cutToField(value, N));
}

}  // namespace

std::string cutToField(const std::string& text, std::size_t width) {
  if (text.size() <= width) {
    return text;
  }
  std::size_t cut = width;
  if (validUtf8(text)) {
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
      --cut;
    }
  }
  return text.substr(0, cut);
}

FaxServerAddress parseFaxServerAddress(const std::string& setting) {
  FaxServerAddress address{setting};
  const std::size_t colon = setting.rfind(':');
  // One colon only: an IPv6 address has several and carries no port here.
  if (colon == std::string::npos || setting.find(':') != colon || colon + 1 == setting.size()) {
    return address;
  }
  int port = 0;
  for (std::size_t i = colon + 1; i < setting.size(); ++i) {
    if (setting[i] < '0' || setting[i] > '9' || port > 65535) {
      return address;
    }
    port = port * 10 + (setting[i] - '0');
  }
  if (port < 1 || port > 65535) {
    return address;
  }
  return {setting.substr(0, colon), port};
}

FaxSending::FaxSending(JobLoop& loop, JobLoopHost& host, const ServerSettings& settings,
                       TFaxMan& faxMan, const platform::Clock& clock)
    : loop_(loop), host_(host), settings_(settings), faxMan_(faxMan), clock_(clock) {}

bool FaxSending::gateOpen(TFileRecObj& record) {
  if (faxMan_.IsConnected() || record.GetInFax() != 0 || record.GetFaxProgress() >= 100) {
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
  if (gateOpen(record)) {
    record.SetInFax(1);
    ticketWrittenAt_ = clock_.tickCount();
    TFaxSendRec send{};
    if (record.FaxNumber.size() > sizeof send.FaxNumber) {
      // A cut number would dial somebody else.
      recordFailure(record, "The fax number " + record.FaxNumber + " of " + job +
                                " is longer than " + std::to_string(sizeof send.FaxNumber) +
                                " characters; not sent");
    } else {
      setCut(send.FaxNumber, record.FaxNumber);
      setCut(send.Receiver, record.Receiver);
      setCut(send.FaxTitle, record.FaxTitle);
      setCut(send.Sender, record.Sender);
      setCut(send.PageHeader, record.PageHeader);
      try {
        const FaxServerAddress server = parseFaxServerAddress(settings_.faxServerIp);
        faxMan_.port = server.port;
        const int result = faxMan_.SendFax(send, faxFile, server.host,
                                           settings_.loginId + ":" + settings_.loginPassword, true);
        recordOutcome(record, result);
      } catch (const std::exception& error) {
        recordFailure(record, "Fax of " + job + " failed: " + error.what());
      }
    }
    record.SetInFax(0);
  }
  FFaxRec.reset();
  loop_.clearPendingFaxJob();
}

void FaxSending::recordOutcome(TFileRecObj& record, int result) {
  switch (result) {
    case TFaxMan::kFailed:
      host_.showStatus("connect fail");
      if (!faxMan_.LastError().empty()) {
        std::cerr << record.IniFileName() << ": " << faxMan_.LastError() << std::endl;
      }
      record.SetFailTimes(record.GetFailTimes() + 1);
      break;
    case TFaxMan::kToRemote:
      host_.showStatus("to remote");
      record.SetFaxProgress(100);
      break;
    case TFaxMan::kRemoteOut:
      host_.showStatus("remote out");
      record.SetFaxProgress(100);
      break;
    case TFaxMan::kCancelled:
      host_.showStatus("cancel");
      record.SetFailTimes(record.GetFailTimes() + 1);
      break;
    default:
      break;
  }
  record.SetFaxTime(clock_.now());
}

void FaxSending::recordFailure(TFileRecObj& record, const std::string& why) {
  host_.showStatus(why);
  // The job waits its retry interval like any other failed send, instead of being tried
  // again on every pass.
  record.SetFailTimes(record.GetFailTimes() + 1);
  record.SetFaxTime(clock_.now());
}

void FaxSending::FaxManRemoteState(const std::string&, int progress) {
  if (progress > 100) {
    host_.showStatus(TFaxMan::StatusText(progress));
    // A server that only reports its line state for long still gets the ticket rewritten:
    // a transmitting ticket nobody writes for an hour counts as abandoned.
    if (FFaxRec && clock_.tickCount() - ticketWrittenAt_ >= TFileRecObj::kTransmissionHeartbeatMs) {
      FFaxRec->SetInFax(1);
      ticketWrittenAt_ = clock_.tickCount();
    }
    return;
  }
  host_.showStatus("fax " + std::to_string(progress) + "%");
  if (FFaxRec) {
    // Only the send's result may mark the job done: a fax that still fails must never be
    // archived as sent.
    FFaxRec->SetFaxProgress(std::clamp(progress, 0, 99));
    ticketWrittenAt_ = clock_.tickCount();
  }
}

void FaxSending::FaxManRemoteFaxException(TRFaxEResponse& response) {
  response = RRCancel;
}
