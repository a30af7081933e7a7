/*
 * Runs one fax call entirely in memory. Two spandsp fax terminals are set up alike and joined by a
 * loop that swaps 160-sample audio blocks between them, with T.30 callbacks reporting what
 * happens. runLoopbackCall builds both Terminals inside a CallState and registers handlers that
 * update the shared CallerView and the done flags. It then alternates fax_tx on both ends,
 * LineFaults damaging each direction, and fax_rx on the opposite end until the call ends, the
 * line-time limit passes or a hang-up is requested. Afterwards it terminates any end still
 * running, reads each end's statistics into a TerminalOutcome, and only then frees the terminals.
 */
#include "tools/stand-ins/faxserverd/loopback_call.h"

#include <spandsp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <thread>

namespace {

// Every transmit, receive and fault pass works on this many samples, and the line clock advances
// by it once per loop turn.
constexpr int kBlock = 160;  // 20 ms at 8 kHz
constexpr int kSampleRate = 8000;

// Owns one spandsp fax terminal; t30 points into fax and is usable only until release. The phase E
// handler sets done and code, so code stays -1 if the terminal never reported an end. Copying is
// deleted so fax is freed once.
struct Terminal {
  fax_state_t* fax = nullptr;
  t30_state_t* t30 = nullptr;
  bool done = false;
  int code = -1;
  Terminal() = default;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() { release(); }
  // Releasing the answering terminal finishes its TIFF file.
  void release() {
    // Nulling the pointer makes a later call, such as the destructor's after an explicit release,
    // do nothing.
    if (fax != nullptr) {
      fax_free(fax);
      fax = nullptr;
    }
  }
};

// What the call has seen so far; the handlers run on the call's thread, inside fax_rx
// and fax_tx.
struct CallState {
  Terminal caller;
  Terminal answerer;
  // Fed only from the caller's terminal, because the phase B and frame handlers are registered on
  // the caller alone.
  CallerView view;
  bool answered = false;  // a frame came from the far end since the last look
};

// A null ident from the engine becomes an empty string, so callers can always copy the result.
std::string ident(t30_state_t* t30) {
  const char* text = t30_get_rx_ident(t30);
  return text != nullptr ? text : "";
}

// The phase number passed in is ignored; reaching phase B is enough to mark the call negotiated.
int onPhaseB(t30_state_t* t30, void* user, int) {
  auto& view = static_cast<CallState*>(user)->view;
  view.negotiated = true;
  // The far end's ident comes before its capabilities.
  view.remoteIdent = ident(t30);
  return T30_ERR_OK;
}

// Sees each HDLC frame the caller's engine sends or receives. msg[2] holds the frame's control
// field, and masking its lowest bit lets one comparison match both forms of each code. Frames
// shorter than 3 bytes have no control field and are skipped.
void onFrame(t30_state_t* t30, void* user, int incoming, const uint8_t msg[], int len) {
  auto& call = *static_cast<CallState*>(user);
  if (len < 3) {
    return;
  }
  const int fcf = msg[2] & 0xFE;
  if (incoming) {
    // Any incoming frame, not only the ones tested below, asks the call loop to refresh
    // pagesConfirmed after this block.
    call.answered = true;
  }
  // CFR confirms training, so the statistics read now give the rate that training was confirmed
  // at.
  if (incoming && fcf == T30_CFR) {
    call.view.trained = true;
    t30_stats_t stats{};
    t30_get_transfer_statistics(t30, &stats);
    call.view.bitRate = stats.bit_rate;
  } else if (incoming && fcf == T30_RTN) {
    call.view.pageRefused = true;
    ++call.view.refusals;
  } else if (!incoming &&
             (fcf == T30_EOP || (fcf == T30_PPS && len > 3 && (msg[3] & 0xFE) == T30_EOP))) {
    // The caller's own EOP marks the last page as sent. It counts whether sent plain or, with ECM,
    // as the byte after a PPS frame's control field.
    call.view.endOfDocument = true;
  }
}

// Caller and answerer need separate phase E handlers, because the user pointer is the whole
// CallState rather than one Terminal.
void onCallerEnd(t30_state_t*, void* user, int code) {
  auto& call = *static_cast<CallState*>(user);
  call.caller.done = true;
  call.caller.code = code;
}

void onAnswererEnd(t30_state_t*, void* user, int code) {
  auto& call = *static_cast<CallState*>(user);
  call.answerer.done = true;
  call.answerer.code = code;
}

// Gives both ends the same modems, codings, resolutions and page sizes, so only ECM and the files
// differ between them. Throws if the terminal cannot be created; an end already set up is freed by
// its destructor.
void setUp(Terminal& terminal, bool calling, const LoopbackOptions& options,
           const LoopbackTerminal& setup) {
  terminal.fax = fax_init(nullptr, calling);
  if (terminal.fax == nullptr) {
    throw std::runtime_error("cannot start a fax terminal");
  }
  // Always a full block of samples, silence when there is nothing to send.
  fax_set_transmit_on_idle(terminal.fax, 1);
  terminal.t30 = fax_get_t30_state(terminal.fax);
  t30_set_ecm_capability(terminal.t30, options.ecm);
  t30_set_supported_modems(terminal.t30, T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17);
  t30_set_supported_compressions(terminal.t30, T30_SUPPORT_T4_1D_COMPRESSION |
                                                   T30_SUPPORT_T4_2D_COMPRESSION |
                                                   T30_SUPPORT_T6_COMPRESSION);
  t30_set_supported_resolutions(terminal.t30,
                                T30_SUPPORT_STANDARD_RESOLUTION | T30_SUPPORT_FINE_RESOLUTION);
  t30_set_supported_image_sizes(terminal.t30, T30_SUPPORT_215MM_WIDTH | T30_SUPPORT_255MM_WIDTH |
                                                  T30_SUPPORT_UNLIMITED_LENGTH |
                                                  T30_SUPPORT_A4_LENGTH | T30_SUPPORT_B4_LENGTH |
                                                  T30_SUPPORT_US_LETTER_LENGTH |
                                                  T30_SUPPORT_US_LEGAL_LENGTH);
  // T.30 station IDs are at most 20 characters.
  t30_set_tx_ident(terminal.t30, setup.ident.substr(0, 20).c_str());
  // An empty path gives this end nothing to send.
  if (!setup.txFile.empty()) {
    t30_set_tx_file(terminal.t30, setup.txFile.c_str(), -1, -1);
  }
  // Only an end given a receive path gets a receive file and a fixed receive encoding.
  if (!setup.rxFile.empty()) {
    t30_set_rx_file(terminal.t30, setup.rxFile.c_str(), -1);
    // Received pages are filed as TIFF Class F, G3 one-dimensional: also the cheapest
    // coding to write.
    t30_set_rx_encoding(terminal.t30, T4_COMPRESSION_ITU_T4_1D);
  }
}

// Codes outside the three known ones are returned as their decimal number.
std::string compressionName(int encoding) {
  switch (encoding) {
    case T4_COMPRESSION_ITU_T4_1D:
      return "T.4 1-D";
    case T4_COMPRESSION_ITU_T4_2D:
      return "T.4 2-D";
    case T4_COMPRESSION_ITU_T6:
      return "T.6";
    default:
      return std::to_string(encoding);
  }
}

// Must run before release, because t30 points into the terminal that release frees.
TerminalOutcome outcomeOf(const Terminal& terminal) {
  t30_stats_t stats{};
  t30_get_transfer_statistics(terminal.t30, &stats);
  TerminalOutcome outcome;
  outcome.code = terminal.code;
  outcome.remoteIdent = ident(terminal.t30);
  outcome.pagesSent = stats.pages_tx;
  outcome.pagesReceived = stats.pages_rx;
  outcome.bitRate = stats.bit_rate;
  outcome.ecm = stats.error_correcting_mode != 0;
  outcome.ecmRetries = stats.error_correcting_mode_retries;
  outcome.badRows = stats.bad_rows;
  outcome.compression = compressionName(stats.encoding);
  return outcome;
}

// The faults on the line, sample by sample.
class LineFaults {
 public:
  // Converts option times to sample indices at 8000 per second. For example, burstAtSeconds 2.5
  // gives burstFrom_ 20000 and burstMs 40 gives burstLength_ 320. Bursts need noise on and a
  // non-negative start. The default dropoutAtSeconds of -1 gives dropFrom_ -8000, so no dropout
  // happens.
  explicit LineFaults(const LoopbackOptions& options)
      : bursts_(options.noise && options.burstAtSeconds >= 0),
        burstFrom_(std::llround(options.burstAtSeconds * kSampleRate)),
        burstLength_(std::llround(options.burstMs * kSampleRate / 1000)),
        burstEvery_(std::llround(options.burstEverySeconds * kSampleRate)),
        dropFrom_(std::llround(options.dropoutAtSeconds * kSampleRate)),
        dropTo_(dropFrom_ + std::llround(options.dropoutMs * kSampleRate / 1000)) {
    if (options.noise) {
      // Bursts hit the caller's direction only; steady noise both.
      for (int i = 0; i < (bursts_ ? 1 : 2); ++i) {
        // Each direction gets its own fixed seed, so the two directions carry different noise and
        // repeated runs produce the same samples.
        noise_[i] = awgn_init_dbm0(nullptr, 7654321 + i, static_cast<float>(options.noiseDbm0));
      }
    }
  }
  // Frees only the generators the constructor created.
  ~LineFaults() {
    for (awgn_state_t* noise : noise_) {
      if (noise != nullptr) {
        awgn_free(noise);
      }
    }
  }
  LineFaults(const LineFaults&) = delete;
  LineFaults& operator=(const LineFaults&) = delete;

  // Direction 0 is the caller's, 1 the answerer's; sample counts from the call's start.
  void apply(int direction, int16_t* amp, long long sample) {
    if (noise_[direction] != nullptr) {
      for (int k = 0; k < kBlock; ++k) {
        if (!bursts_ || inBurst(sample + k)) {
          // saturate clamps the sum to the 16-bit sample range instead of letting loud noise wrap
          // around.
          amp[k] = saturate(amp[k] + awgn(noise_[direction]));
        }
      }
    }
    // The dropout runs after the noise, so a dropped stretch is pure silence even with steady
    // noise on.
    if (direction == 0 && dropFrom_ >= 0) {
      for (int k = 0; k < kBlock; ++k) {
        if (sample + k >= dropFrom_ && sample + k < dropTo_) {
          amp[k] = 0;
        }
      }
    }
  }

 private:
  // Example: burstFrom_ 16000, burstLength_ 320, burstEvery_ 8000. Sample 24100 gives into = 8100
  // % 8000 = 100, which is below 320, so it lies in a burst. With burstEvery_ 0 there is only the
  // first burst.
  bool inBurst(long long sample) const {
    if (sample < burstFrom_) {
      return false;
    }
    const long long into =
        burstEvery_ > 0 ? (sample - burstFrom_) % burstEvery_ : sample - burstFrom_;
    return into < burstLength_;
  }

  awgn_state_t* noise_[2] = {nullptr, nullptr};
  bool bursts_;
  long long burstFrom_;
  long long burstLength_;
  long long burstEvery_;
  long long dropFrom_;
  long long dropTo_;
};

}  // namespace

LoopbackOutcome runLoopbackCall(const LoopbackOptions& options, const LoopbackTerminal& caller,
                                const LoopbackTerminal& answerer, SilentEnd silent,
                                const std::atomic<bool>& hangingUp,
                                const std::function<void(CallerView&)>& afterBlock) {
  const double cpuStart = threadCpuSeconds();
  CallState call;
  setUp(call.caller, true, options, caller);
  setUp(call.answerer, false, options, answerer);
  // The view handlers go on the caller only; both ends get a phase E handler so each end's done
  // flag is set.
  t30_set_phase_b_handler(call.caller.t30, onPhaseB, &call);
  t30_set_real_time_frame_handler(call.caller.t30, onFrame, &call);
  t30_set_phase_e_handler(call.caller.t30, onCallerEnd, &call);
  t30_set_phase_e_handler(call.answerer.t30, onAnswererEnd, &call);

  LineFaults faults(options);
  // For example, the default 900 s gives 7,200,000 samples of line time.
  const long long limit = std::llround(options.callLimitSeconds * kSampleRate);
  const auto wallStart = std::chrono::steady_clock::now();
  long long samples = 0;
  int16_t amp[2][kBlock];
  // The call is over when both ends are done, or when an end marked hangsUpWhenDone is done,
  // whatever the other end is doing.
  const auto over = [&] {
    return (call.caller.done && call.answerer.done) ||
           (caller.hangsUpWhenDone && call.caller.done) ||
           (answerer.hangsUpWhenDone && call.answerer.done);
  };
  while (!over() && samples < limit && !hangingUp) {
    Terminal* sides[2] = {&call.caller, &call.answerer};
    for (int i = 0; i < 2; ++i) {
      // A muted end's fax_tx is never called, so its transmitter does not advance and its block is
      // all silence.
      const bool mute =
          (i == 0 && silent == SilentEnd::Caller) || (i == 1 && silent == SilentEnd::Answerer);
      const int n = mute ? 0 : fax_tx(sides[i]->fax, amp[i], kBlock);
      // A negative count is treated as zero, and any short block is padded with silence to a full
      // kBlock.
      for (int k = n < 0 ? 0 : n; k < kBlock; ++k) {
        amp[i][k] = 0;
      }
      // Faults use the sample count at the start of this block, so their timing is measured in
      // line time, not wall time.
      faults.apply(i, amp[i], samples);
    }
    // Both ends transmit before either receives, so each end hears the block the other produced in
    // this same turn.
    fax_rx(call.answerer.fax, amp[0], kBlock);
    fax_rx(call.caller.fax, amp[1], kBlock);
    samples += kBlock;

    // pagesConfirmed is refreshed only after a frame from the far end, so it moves only when the
    // answerer responds.
    if (call.answered) {
      call.answered = false;
      t30_stats_t stats{};
      t30_get_transfer_statistics(call.caller.t30, &stats);
      call.view.pagesConfirmed = stats.pages_tx;
    }
    // The callback may change the view, for example clearing pageRefused, and sees every block.
    if (afterBlock) {
      afterBlock(call.view);
    }
    if (options.realtime) {
      // One sample lasts 125 µs at 8 kHz. Sleeping until an absolute time measured from wallStart
      // keeps per-block overshoot from adding up.
      std::this_thread::sleep_until(wallStart + std::chrono::microseconds(samples * 125));
    }
  }
  LoopbackOutcome outcome;
  // Reevaluated after the loop. hungUp is set only when the call did not end by itself, so an end
  // that coincides with a hang-up still counts as ended.
  outcome.ended = over();
  outcome.hungUp = !outcome.ended && hangingUp;
  outcome.refusals = call.view.refusals;
  // The engine has no watchdog of its own: a call that does not end by itself is ended.
  for (Terminal* side : {&call.caller, &call.answerer}) {
    if (!side->done) {
      // The engine is told to stop any end still running before its statistics are read.
      t30_terminate(side->t30);
    }
  }
  outcome.caller = outcomeOf(call.caller);
  outcome.answerer = outcomeOf(call.answerer);
  // Releasing the terminals closes both TIFF files.
  call.caller.release();
  call.answerer.release();
  // Line time comes from the sample count, so it is the same whether or not the call was paced at
  // real time.
  outcome.lineSeconds = static_cast<double>(samples) / kSampleRate;
  outcome.cpuSeconds = threadCpuSeconds() - cpuStart;
  return outcome;
}

std::string completionText(int code) {
  // Codes below zero, such as the -1 of an end that never finished, give "no outcome".
  return code >= 0 ? t30_completion_code_to_str(code) : "no outcome";
}

std::string endText(const LoopbackOutcome& call, int code, const LoopbackOptions& options) {
  if (call.hungUp) {
    return "the server hung up (" + completionText(code) + ")";
  }
  if (!call.ended) {
    char limit[32];
    // The limit is shown rounded to whole seconds, for example 900.0 as "900".
    std::snprintf(limit, sizeof limit, "%.0f", options.callLimitSeconds);
    return "no outcome within the call-time limit of " + std::string(limit) + " s (" +
           completionText(code) + ")";
  }
  return completionText(code);
}

double threadCpuSeconds() {
  timespec now{};
  // CLOCK_THREAD_CPUTIME_ID counts only this thread, so work done by other sessions' threads is
  // not included.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
