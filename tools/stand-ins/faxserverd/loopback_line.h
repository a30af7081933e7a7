#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "tools/stand-ins/faxserverd/call_in.h"
#include "tools/stand-ins/faxserverd/line.h"
#include "tools/stand-ins/faxserverd/loopback_options.h"

class ReceivedFaxFolder;
class SoftwareFaxInbox;

// The gateway's T.30 terminal on an in-memory audio line (8 kHz, 160-sample blocks).
// Calling out, it sends each fax to a software fax machine that files each document in
// the inbox as a TIFF Class F file with a one-line record. Answering, it takes a call
// from a software fax machine and files what arrives in the receive folder.
class LoopbackLine final : public FaxLine {
 public:
  explicit LoopbackLine(const LoopbackOptions& options);
  ~LoopbackLine() override;

  void transmit(const LineJob& job, CallProgress& progress) override;
  // Answers a call-in; the pages that arrived, if any, are filed with their record, also
  // when the call failed half-way. Needs options.receive.
  CallInOutcome answer(const CallIn& callIn);
  void hangUpAll() override { hangingUp_ = true; }

 private:
  std::atomic<bool> hangingUp_{false};
  LoopbackOptions options_;
  std::unique_ptr<SoftwareFaxInbox> inbox_;      // none: the far end keeps nothing
  std::unique_ptr<ReceivedFaxFolder> received_;  // none: the line does not answer
};

// Creates the inbox and the receive folder when they are missing.
std::unique_ptr<LoopbackLine> makeLoopbackLine(const LoopbackOptions& options);
