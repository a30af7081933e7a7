#pragma once

#include <string>

struct LoopbackOptions {
  std::string inbox;              // where the software fax machine files what it receives
  std::string receive;            // where the line files the faxes it answers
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
  // How the far end takes the call: it answers, never answers (silent) or is busy. A far
  // end that calls in and is silent says nothing after dialling.
  enum class Remote { Answers, Silent, Busy } remote = Remote::Answers;
};
