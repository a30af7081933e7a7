#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "tools/stand-ins/faxserverd/loopback_options.h"

// One end of a call on the loopback line. The caller sends its document, the answerer
// receives it.
struct LoopbackTerminal {
  std::string ident;   // the station ID it sends, at most 20 characters
  std::string txFile;  // the caller's document, a TIFF Class F file
  std::string rxFile;  // where the answerer writes what it receives, TIFF Class F (G3 1-D)
  bool hangsUpWhenDone = false;  // its end of the call ends the call, whatever the far end does
};

// What one end knew of the call at its end.
struct TerminalOutcome {
  int code = -1;            // the T.30 completion code; -1 when there was none
  std::string remoteIdent;  // the station ID the far end sent
  int pagesSent = 0;
  int pagesReceived = 0;
  int bitRate = 0;
  bool ecm = false;
  int ecmRetries = 0;
  int badRows = 0;
  std::string compression;  // how the page data went on the line
};

struct LoopbackOutcome {
  TerminalOutcome caller;
  TerminalOutcome answerer;
  bool ended = false;   // the call ended by itself, not cut by the hang-up or the limit
  bool hungUp = false;  // cut by the hang-up rather than by the call-time limit
  int refusals = 0;     // pages the answerer asked to have again (RTN)
  double lineSeconds = 0;
  double cpuSeconds = 0;  // spent on the call's thread
};

// The caller's view while the call runs, kept up to date after each block of audio. The
// watcher may clear pageRefused once it has taken note.
struct CallerView {
  bool negotiated = false;  // phase B reached
  std::string remoteIdent;  // known once negotiated
  bool trained = false;     // the answerer confirmed training: page data follows
  int bitRate = 0;          // the rate the last training was confirmed at
  bool endOfDocument = false;
  bool pageRefused = false;  // the answerer asked for the page again (RTN)
  int refusals = 0;
  int pagesConfirmed = 0;  // moves only when the far end answers
};

// Which end sends nothing but silence.
enum class SilentEnd { None, Caller, Answerer };

// Places one call: two T.30 terminals joined by an in-memory audio line (8 kHz, 20 ms
// blocks) with the faults the options name, run until both ends are done, the call-time
// limit passes or hangingUp is set. Each terminal's files are closed on return.
LoopbackOutcome runLoopbackCall(const LoopbackOptions& options, const LoopbackTerminal& caller,
                                const LoopbackTerminal& answerer, SilentEnd silent,
                                const std::atomic<bool>& hangingUp,
                                const std::function<void(CallerView&)>& afterBlock = {});

// The engine's text for a completion code, "OK" for success.
std::string completionText(int code);
// The text for how the call ended as one end saw it: the engine's text, or that the
// call was cut by the hang-up or at the call-time limit, the engine's text in brackets.
std::string endText(const LoopbackOutcome& call, int code, const LoopbackOptions& options);

// The CPU time the calling thread has spent, in seconds.
double threadCpuSeconds();
