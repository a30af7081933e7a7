#pragma once

#include <memory>
#include <string>

#include "tools/stand-ins/faxserverd/line.h"

struct LoopbackOptions {
  std::string inbox;              // where the software fax machine files what it receives
  bool ecm = true;                // error correction on both terminals
  double callLimitSeconds = 900;  // line time after which the call is ended
  bool noise = false;
  double noiseDbm0 = -99;        // white noise on both directions for the whole call ...
  double burstMs = 0;            // ... or in bursts this long on the caller's direction,
  double burstAtSeconds = -1;    // the first from then on,
  double burstEverySeconds = 0;  // repeated this often (0: once)
  double dropoutAtSeconds = -1;  // silence on the caller's direction from then ...
  double dropoutMs = 0;          // ... for this long
  bool realtime = false;         // pace the line at real time
  // How the far end takes the call: it answers, never answers (silent) or is busy.
  enum class Remote { Answers, Silent, Busy } remote = Remote::Answers;
};

// A calling T.30 terminal joined by an in-memory audio line (8 kHz, 160-sample blocks) to
// an answering one that files each document as a TIFF Class F file with a one-line record.
std::unique_ptr<FaxLine> makeLoopbackLine(const LoopbackOptions& options);
