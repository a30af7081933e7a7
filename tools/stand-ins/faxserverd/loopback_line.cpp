#include "tools/stand-ins/faxserverd/loopback_line.h"

#include <spandsp.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "common/json_text.h"
#include "faxpages/tiff/tiff_f.h"
#include "platform/files.h"
#include "tools/stand-ins/faxserverd/outbox.h"

namespace {

constexpr int kBlock = 160;  // 20 ms at 8 kHz
constexpr int kSampleRate = 8000;

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The received documents: rx-000001.tif with rx-000001.json beside it, the record written
// last. Numbers go on after the files already there.
class Inbox {
 public:
  explicit Inbox(std::string directory) : directory_(std::move(directory)) {
    if (!directory_.empty() && directory_.back() != '/') {
      directory_ += '/';
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) {
      unsigned number = 0;
      if (std::sscanf(entry.path().filename().c_str(), "rx-%u.", &number) == 1 && number >= next_) {
        next_ = number + 1;
      }
    }
  }
  const std::string& directory() const { return directory_; }
  std::string reserve() {
    std::lock_guard lock(mutex_);
    char name[32];
    for (;; ++next_) {
      std::snprintf(name, sizeof name, "rx-%06u", next_);
      if (!std::filesystem::exists(directory_ + name + ".tif") &&
          !std::filesystem::exists(directory_ + name + ".json")) {
        break;
      }
    }
    ++next_;
    return name;
  }

 private:
  std::string directory_;
  std::mutex mutex_;
  unsigned next_ = 1;
};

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
  bool trained = false;  // the answerer confirmed training: page data follows
  bool endOfDocument = false;
  bool pageRefused = false;
  int refusals = 0;  // pages the answerer asked to have again (RTN)
  bool phaseB = false;
  bool answered = false;  // a frame came from the far end since the last look
};

int onPhaseB(t30_state_t*, void* user, int) {
  static_cast<CallState*>(user)->phaseB = true;
  return T30_ERR_OK;
}

void onFrame(t30_state_t*, void* user, int incoming, const uint8_t msg[], int len) {
  auto& call = *static_cast<CallState*>(user);
  if (len < 3) {
    return;
  }
  const int fcf = msg[2] & 0xFE;
  if (incoming) {
    call.answered = true;
  }
  if (incoming && fcf == T30_CFR) {
    call.trained = true;
  } else if (incoming && fcf == T30_RTN) {
    call.pageRefused = true;
    ++call.refusals;
  } else if (!incoming &&
             (fcf == T30_EOP || (fcf == T30_PPS && len > 3 && (msg[3] & 0xFE) == T30_EOP))) {
    call.endOfDocument = true;
  }
}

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

void setUp(Terminal& terminal, bool calling, const LoopbackOptions& options) {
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
}

// How the page data went on the line.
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

// T.30 station IDs are at most 20 characters.
std::string stationId(const std::string& text) {
  return text.substr(0, 20);
}

std::string ident(t30_state_t* t30) {
  const char* text = t30_get_rx_ident(t30);
  return text != nullptr ? text : "";
}

// Why a call failed, in the few words the client keeps as the job's reason.
std::string causeOf(int code, bool ecm) {
  switch (code) {
    case T30_ERR_CEDTONE:
    case T30_ERR_T0_EXPIRED:
    case T30_ERR_T1_EXPIRED:
      return "no answer";
    case T30_ERR_CANNOT_TRAIN:
      return "training failed at all speeds";
    case T30_ERR_TX_BADDCS:
    case T30_ERR_TX_PHBDEAD:
      return "training failed";
    case T30_ERR_TX_ECMPHD:
    case T30_ERR_TX_T5EXP:
      return "too many ECM retries";
    case T30_ERR_RETRYDCN:
      return ecm ? "too many ECM retries" : "too many page retries";
    case T30_ERR_INCOMPATIBLE:
    case T30_ERR_RX_INCAPABLE:
    case T30_ERR_NORESSUPPORT:
    case T30_ERR_NOSIZESUPPORT:
      return "the far end cannot receive this fax";
    case T30_ERR_CALLDROPPED:
    case T30_ERR_TX_PHDDEAD:
    case T30_ERR_TX_BADPG:
    case T30_ERR_TX_GOTDCN:
      return "the call dropped";
    default:
      return std::string("line error: ") +
             (code >= 0 ? t30_completion_code_to_str(code) : "no outcome");
  }
}

class LoopbackLine final : public FaxLine {
 public:
  explicit LoopbackLine(const LoopbackOptions& options)
      : options_(options), inbox_(options.inbox) {}

  void transmit(const LineJob& job, CallProgress& progress) override;
  void hangUpAll() override { hangingUp_ = true; }

 private:
  std::atomic<bool> hangingUp_{false};
  LoopbackOptions options_;
  Inbox inbox_;
};

void LoopbackLine::transmit(const LineJob& job, CallProgress& progress) {
  const double cpuStart = threadCpuSeconds();
  std::string record = "{\"line\":\"loopback\"";
  const auto fail = [&](const std::string& text, const std::string& cause) {
    progress.status("4806");
    progress.finish(
        {false, true, text, record + ",\"completionText\":" + jsonString(text) + "}", cause});
  };
  // A fax that T.30 cannot carry is refused before dialling: the sending terminal opens
  // its file only seconds into the call.
  const std::string txFile = platform::files::hiddenTempName(job.workDir, "line.tif");
  int pages = 0;
  if (const platform::Status converted = apfToTiffF(job.apfPath, txFile, pages); !converted) {
    ::unlink(txFile.c_str());
    fail("the fax cannot be sent: " + converted.message(), "the fax cannot be sent");
    return;
  }
  if (options_.remote == LoopbackOptions::Remote::Busy) {
    ::unlink(txFile.c_str());
    progress.status("4802");
    progress.status("4803");
    progress.finish({false, true, "busy", record + ",\"completionText\":\"busy\"}", "busy"});
    return;
  }
  const std::string name = inbox_.reserve();
  const std::string rxFile = platform::files::hiddenTempName(inbox_.directory(), "rx.tif");

  progress.status("4802");
  progress.status("4808");
  CallState call;
  setUp(call.caller, true, options_);
  setUp(call.answerer, false, options_);
  t30_set_tx_ident(call.caller.t30, "faxserverd");
  t30_set_tx_ident(call.answerer.t30, stationId(job.number).c_str());
  t30_set_tx_file(call.caller.t30, txFile.c_str(), -1, -1);
  t30_set_rx_file(call.answerer.t30, rxFile.c_str(), -1);
  // The received pages are filed as TIFF Class F, G3 one-dimensional: also the cheapest
  // coding to write.
  t30_set_rx_encoding(call.answerer.t30, T4_COMPRESSION_ITU_T4_1D);
  t30_set_phase_b_handler(call.caller.t30, onPhaseB, &call);
  t30_set_real_time_frame_handler(call.caller.t30, onFrame, &call);
  t30_set_phase_e_handler(call.caller.t30, onCallerEnd, &call);
  t30_set_phase_e_handler(call.answerer.t30, onAnswererEnd, &call);

  awgn_state_t* noise[2] = {nullptr, nullptr};
  const bool bursts = options_.noise && options_.burstAtSeconds >= 0;
  if (options_.noise) {
    for (int i = 0; i < (bursts ? 1 : 2); ++i) {
      noise[i] = awgn_init_dbm0(nullptr, 7654321 + i, static_cast<float>(options_.noiseDbm0));
    }
  }
  const long long burstFrom = std::llround(options_.burstAtSeconds * kSampleRate);
  const long long burstLength = std::llround(options_.burstMs * kSampleRate / 1000);
  const long long burstEvery = std::llround(options_.burstEverySeconds * kSampleRate);
  const auto inBurst = [&](long long sample) {
    if (!bursts || sample < burstFrom) {
      return false;
    }
    const long long into = burstEvery > 0 ? (sample - burstFrom) % burstEvery : sample - burstFrom;
    return into < burstLength;
  };
  const long long limit = std::llround(options_.callLimitSeconds * kSampleRate);
  const long long dropFrom = std::llround(options_.dropoutAtSeconds * kSampleRate);
  const long long dropTo = dropFrom + std::llround(options_.dropoutMs * kSampleRate / 1000);
  const auto wallStart = std::chrono::steady_clock::now();
  long long samples = 0;
  int confirmed = 0;
  int pagesTx = 0;
  int announced = 0;
  bool reportedIdent = false;
  bool reportedEnd = false;
  int16_t amp[2][kBlock];
  while (!(call.caller.done && call.answerer.done) && samples < limit && !hangingUp_) {
    Terminal* sides[2] = {&call.caller, &call.answerer};
    // A far end that never answers sends nothing but silence.
    const bool silentRemote = options_.remote == LoopbackOptions::Remote::Silent;
    for (int i = 0; i < 2; ++i) {
      const int n = i == 1 && silentRemote ? 0 : fax_tx(sides[i]->fax, amp[i], kBlock);
      for (int k = n < 0 ? 0 : n; k < kBlock; ++k) {
        amp[i][k] = 0;
      }
      if (noise[i] != nullptr) {
        for (int k = 0; k < kBlock; ++k) {
          if (!bursts || inBurst(samples + k)) {
            amp[i][k] = saturate(amp[i][k] + awgn(noise[i]));
          }
        }
      }
    }
    if (dropFrom >= 0) {
      for (int k = 0; k < kBlock; ++k) {
        if (samples + k >= dropFrom && samples + k < dropTo) {
          amp[0][k] = 0;
        }
      }
    }
    fax_rx(call.answerer.fax, amp[0], kBlock);
    fax_rx(call.caller.fax, amp[1], kBlock);
    samples += kBlock;

    // The status lines follow the call as the caller sees it.
    if (call.phaseB && !reportedIdent) {
      reportedIdent = true;
      progress.status("4840");
      if (!ident(call.caller.t30).empty()) {
        progress.status("4841");
      }
    }
    if (call.pageRefused) {
      call.pageRefused = false;
      progress.status("4806");
      announced = confirmed;  // the page goes again after a new training
    }
    // The count of confirmed pages moves only when the far end answers.
    if (call.answered) {
      call.answered = false;
      t30_stats_t stats{};
      t30_get_transfer_statistics(call.caller.t30, &stats);
      pagesTx = stats.pages_tx;
    }
    if (call.trained && announced == confirmed && confirmed < pages) {
      ++announced;
      progress.status(std::to_string(confirmed * 100 / pages));
      progress.status("4804");
    }
    if (call.endOfDocument && !reportedEnd) {
      reportedEnd = true;
      progress.status("4805");
    }
    while (confirmed < pagesTx && confirmed < pages) {
      ++confirmed;
      progress.status("4807");
      if (confirmed < pages) {
        ++announced;
        progress.status(std::to_string(confirmed * 100 / pages));
        progress.status("4804");
      } else {
        progress.status("100");
      }
    }
    if (options_.realtime) {
      std::this_thread::sleep_until(wallStart + std::chrono::microseconds(samples * 125));
    }
  }
  const bool timedOut = !(call.caller.done && call.answerer.done);
  // The engine has no watchdog of its own: a call that does not end by itself is ended.
  for (Terminal* side : {&call.caller, &call.answerer}) {
    if (!side->done) {
      t30_terminate(side->t30);
    }
  }
  t30_stats_t txStats{};
  t30_stats_t rxStats{};
  t30_get_transfer_statistics(call.caller.t30, &txStats);
  t30_get_transfer_statistics(call.answerer.t30, &rxStats);
  const std::string remoteId = ident(call.caller.t30);
  const std::string callerId = ident(call.answerer.t30);
  const int code = call.caller.code;
  const bool sent = !timedOut && code == T30_ERR_OK && confirmed == pages;
  std::string text = code >= 0 ? t30_completion_code_to_str(code) : "no outcome";
  std::string cause = causeOf(code, options_.ecm);
  if (timedOut && hangingUp_) {
    text = "the server hung up (" + text + ")";
    cause = "the fax server hung up";
  } else if (timedOut) {
    text = "no outcome within the call-time limit of " + fixed(options_.callLimitSeconds, 0) +
           " s (" + text + ")";
    cause = "call-time limit reached";
  } else if (code == T30_ERR_OK && !sent) {
    text = "the far end confirmed " + std::to_string(confirmed) + " of " + std::to_string(pages) +
           " pages";
    cause = text;
  }
  for (int i = 0; i < 2; ++i) {
    if (noise[i] != nullptr) {
      awgn_free(noise[i]);
    }
  }
  // Releasing the terminals closes both TIFF files.
  call.caller.release();
  call.answerer.release();
  ::unlink(txFile.c_str());
  const double lineSeconds = static_cast<double>(samples) / kSampleRate;
  const double cpuSeconds = threadCpuSeconds() - cpuStart;

  // The software fax machine files what it received, whole pages or not.
  std::error_code error;
  const bool received = rxStats.pages_rx > 0 && std::filesystem::exists(rxFile, error);
  if (received) {
    std::filesystem::rename(rxFile, inbox_.directory() + name + ".tif", error);
  } else {
    ::unlink(rxFile.c_str());
  }
  const std::string rxRecord =
      "{\"name\":" + jsonString(name) + ",\"file\":" + jsonString(received ? name + ".tif" : "") +
      ",\"number\":" + jsonString(job.number) + ",\"pages\":" + std::to_string(rxStats.pages_rx) +
      ",\"bitRate\":" + std::to_string(rxStats.bit_rate) +
      ",\"ecm\":" + (rxStats.error_correcting_mode ? "true" : "false") +
      ",\"remoteId\":" + jsonString(callerId) +
      ",\"completion\":" + std::to_string(call.answerer.code) + ",\"completionText\":" +
      jsonString(call.answerer.code >= 0 ? t30_completion_code_to_str(call.answerer.code)
                                         : "no outcome") +
      ",\"badRows\":" + std::to_string(rxStats.bad_rows) +
      ",\"lineSeconds\":" + fixed(lineSeconds, 2) + "}\n";
  const std::string temp = platform::files::hiddenTempName(inbox_.directory(), "rx.json");
  if (std::FILE* out = std::fopen(temp.c_str(), "w")) {
    const bool written = std::fputs(rxRecord.c_str(), out) >= 0;
    if (std::fclose(out) == 0 && written) {
      std::filesystem::rename(temp, inbox_.directory() + name + ".json", error);
    } else {
      ::unlink(temp.c_str());
    }
  }

  record += ",\"inbox\":" + jsonString(name) + ",\"completion\":" + std::to_string(code) +
            ",\"pages\":" + std::to_string(pages) + ",\"pagesSent\":" + std::to_string(confirmed) +
            ",\"bitRate\":" + std::to_string(txStats.bit_rate) +
            ",\"compression\":" + jsonString(compressionName(txStats.encoding)) +
            ",\"ecm\":" + (txStats.error_correcting_mode ? "true" : "false") +
            ",\"ecmRetries\":" + std::to_string(txStats.error_correcting_mode_retries) +
            ",\"pagesRefused\":" + std::to_string(call.refusals) +
            ",\"remoteId\":" + jsonString(remoteId) + ",\"lineSeconds\":" + fixed(lineSeconds, 2) +
            ",\"cpuSeconds\":" + fixed(cpuSeconds, 4);
  if (!sent) {
    fail(text, cause);
    return;
  }
  progress.status("4843");
  progress.finish({true, true, text, record + ",\"completionText\":" + jsonString(text) + "}", {}});
}

}  // namespace

std::unique_ptr<FaxLine> makeLoopbackLine(const LoopbackOptions& options) {
  std::error_code error;
  std::filesystem::create_directories(options.inbox, error);
  return std::make_unique<LoopbackLine>(options);
}
