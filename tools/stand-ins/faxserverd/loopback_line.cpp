/*
 * Implements the loopback FaxLine. transmit converts the job to a TIFF Class F file and stops
 * early if that fails or the far end is busy. Otherwise it places one runLoopbackCall with the
 * gateway as caller and a software fax machine as answerer. A StatusFollower turns the caller's
 * CallerView into status lines after every audio block. Afterwards the outcome becomes success or
 * a failure with a short cause, the received pages and a JSON record are renamed into the inbox,
 * and a JSON record of the call is handed to progress.finish.
 */
#include "tools/stand-ins/faxserverd/loopback_line.h"

#include <spandsp.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "common/json_text.h"
#include "faxpages/tiff/tiff_f.h"
#include "platform/files.h"
#include "tools/stand-ins/faxserverd/loopback_call.h"
#include "tools/stand-ins/faxserverd/received_fax_folder.h"
#include "tools/stand-ins/faxserverd/software_fax_inbox.h"

namespace {

// Formats with a fixed number of decimals, for example fixed(3.14159, 2) gives "3.14".
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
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
    // The same engine code is worded by whether ECM was requested in the options.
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
      // Codes without a short wording keep the engine's own text after the prefix.
      return "line error: " + completionText(code);
  }
}

// A station ID as it may follow a status code on the line: printable ASCII only, so a far
// end cannot speak lines of its own, without the blanks T.30 pads it with.
std::string printableIdent(const std::string& ident) {
  std::string text;
  for (const char c : ident) {
    // Each byte outside printable ASCII becomes '?', so an ident such as "  AB\n  " becomes "AB?"
    // once the blanks are trimmed.
    text += c >= 0x20 && c < 0x7F ? c : '?';
  }
  const std::size_t first = text.find_first_not_of(' ');
  // An ident of blanks only gives an empty string, so no 4841 line is sent for it.
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The status lines follow the call as the caller sees it: negotiation, per page a
// percentage and 4804 while it goes, 4807 once the far end confirmed it. The codes carry
// what the call learnt after a blank ("4841 ID", "4804 BITRATE"); a client that reads only
// the code reads them as before.
class StatusFollower {
 public:
  StatusFollower(CallProgress& progress, int pages) : progress_(progress), pages_(pages) {}

  // Runs after every audio block. The steps are ordered so that a refusal resets the page count
  // before training re-announces it, and confirmations are caught up last.
  void operator()(CallerView& view) {
    if (view.negotiated && !reportedIdent_) {
      reportedIdent_ = true;
      progress_.status("4840");
      if (const std::string ident = printableIdent(view.remoteIdent); !ident.empty()) {
        progress_.status("4841 " + ident);
      }
    }
    if (view.pageRefused) {
      view.pageRefused = false;
      progress_.status("4806");
      // The refused page is announced again after the next CFR, because announced_ drops back to
      // confirmed_.
      announced_ = confirmed_;  // the page goes again after a new training
    }
    // Announces a page only when none is pending. For example, with 4 pages and 1 confirmed it
    // sends "25" and then "4804 9600" at 9600 bit/s.
    if (view.trained && announced_ == confirmed_ && confirmed_ < pages_) {
      ++announced_;
      progress_.status(std::to_string(confirmed_ * 100 / pages_));
      progress_.status(sendingPage(view));
    }
    if (view.endOfDocument && !reportedEnd_) {
      reportedEnd_ = true;
      progress_.status("4805");
    }
    // Several confirmations can arrive within one block; the loop reports each in turn and never
    // passes the document's page count.
    while (confirmed_ < view.pagesConfirmed && confirmed_ < pages_) {
      ++confirmed_;
      progress_.status("4807");
      // The next page is announced at once; after the last page it reports 100 instead.
      if (confirmed_ < pages_) {
        ++announced_;
        progress_.status(std::to_string(confirmed_ * 100 / pages_));
        progress_.status(sendingPage(view));
      } else {
        progress_.status("100");
      }
    }
  }
  int confirmed() const { return confirmed_; }

 private:
  static std::string sendingPage(const CallerView& view) {
    return view.bitRate > 0 ? "4804 " + std::to_string(view.bitRate) : "4804";
  }

  CallProgress& progress_;
  int pages_;
  // confirmed_ counts pages the far end confirmed and announced_ counts pages announced; they are
  // equal when no page is in flight.
  int confirmed_ = 0;
  int announced_ = 0;
  bool reportedIdent_ = false;
  bool reportedEnd_ = false;
};

}  // namespace

// Without an inbox or receive path the matching object stays null; the header gives null the
// meaning that nothing is kept or the line does not answer.
LoopbackLine::LoopbackLine(const LoopbackOptions& options) : options_(options) {
  if (!options_.inbox.empty()) {
    inbox_ = std::make_unique<SoftwareFaxInbox>(options_.inbox);
  }
  if (!options_.receive.empty()) {
    received_ = std::make_unique<ReceivedFaxFolder>(options_.receive);
  }
}

LoopbackLine::~LoopbackLine() = default;

void LoopbackLine::transmit(const LineJob& job, CallProgress& progress) {
  const double cpuStart = threadCpuSeconds();
  // The record is left open here; fail or the final finish adds completionText and closes it.
  std::string record = "{\"line\":\"loopback\"";
  // Every failure sends 4806 before finishing with the text and the short cause.
  const auto fail = [&](const std::string& text, const std::string& cause) {
    progress.status("4806");
    progress.finish(
        {false, true, text, record + ",\"completionText\":" + jsonString(text) + "}", cause});
  };
  // A fax that T.30 cannot carry is refused before dialling: the sending terminal opens
  // its file only seconds into the call.
  const std::string txFile = platform::files::hiddenTempName(job.workDir, "line.tif");
  int pages = 0;
  // pages is set by the conversion and is the count the far end must confirm for the fax to count
  // as sent.
  if (const platform::Status converted = apfToTiffF(job.apfPath, txFile, pages); !converted) {
    ::unlink(txFile.c_str());
    fail("the fax cannot be sent: " + converted.message(), "the fax cannot be sent");
    return;
  }
  // A busy far end never starts a call; the transmit file is removed and the job ends with cause
  // "busy".
  if (options_.remote == LoopbackOptions::Remote::Busy) {
    ::unlink(txFile.c_str());
    progress.status("4802");
    progress.status("4803");
    progress.finish({false, true, "busy", record + ",\"completionText\":\"busy\"}", "busy"});
    return;
  }
  // Without an inbox the far end receives all the same and throws the pages away.
  const std::string name = inbox_ ? inbox_->reserve() : std::string();
  // Inside the inbox the received file is written in the same directory it is later renamed into;
  // without an inbox it goes to the job's work directory and is deleted afterwards.
  const std::string rxFile =
      platform::files::hiddenTempName(inbox_ ? inbox_->directory() : job.workDir, "rx.tif");

  progress.status("4802");
  progress.status("4808");
  StatusFollower follower(progress, pages);
  // The gateway calls as "faxserverd" with the document; the answerer sends the dialled number as
  // its ident and has nothing to send. A silent remote mutes the answerer.
  const LoopbackOutcome call = runLoopbackCall(
      options_, {"faxserverd", txFile, {}}, {job.number, {}, rxFile},
      options_.remote == LoopbackOptions::Remote::Silent ? SilentEnd::Answerer : SilentEnd::None,
      hangingUp_, [&](CallerView& view) { follower(view); });
  ::unlink(txFile.c_str());
  const int confirmed = follower.confirmed();
  const int code = call.caller.code;
  // Success needs the call to end by itself, an OK code and every page confirmed; an OK code alone
  // is not enough.
  const bool sent = call.ended && code == T30_ERR_OK && confirmed == pages;
  std::string text = endText(call, code, options_);
  std::string cause = causeOf(code, options_.ecm);
  // The hang-up cause takes precedence over the limit, and both take precedence over a partial
  // delivery.
  if (call.hungUp) {
    cause = "the fax server hung up";
  } else if (!call.ended) {
    cause = "call-time limit reached";
  } else if (code == T30_ERR_OK && !sent) {
    // For example, 2 confirmed of 3 gives "the far end confirmed 2 of 3 pages" as both text and
    // cause.
    text = "the far end confirmed " + std::to_string(confirmed) + " of " + std::to_string(pages) +
           " pages";
    cause = text;
  }
  const double cpuSeconds = threadCpuSeconds() - cpuStart;

  // The software fax machine files what it received, whole pages or not.
  const TerminalOutcome& rx = call.answerer;
  std::error_code error;
  // Pages that arrived are filed even when the call failed; a file that is missing or holds no
  // page is deleted instead.
  const bool received = inbox_ && rx.pagesReceived > 0 && std::filesystem::exists(rxFile, error);
  if (received) {
    std::filesystem::rename(rxFile, inbox_->directory() + name + ".tif", error);
  } else {
    ::unlink(rxFile.c_str());
  }
  if (inbox_) {
    // The record is written even when nothing was filed, in which case file is an empty string.
    const std::string rxRecord =
        "{\"name\":" + jsonString(name) + ",\"file\":" + jsonString(received ? name + ".tif" : "") +
        ",\"number\":" + jsonString(job.number) + ",\"pages\":" + std::to_string(rx.pagesReceived) +
        ",\"bitRate\":" + std::to_string(rx.bitRate) + ",\"ecm\":" + (rx.ecm ? "true" : "false") +
        ",\"remoteId\":" + jsonString(rx.remoteIdent) +
        ",\"completion\":" + std::to_string(rx.code) +
        ",\"completionText\":" + jsonString(completionText(rx.code)) +
        ",\"badRows\":" + std::to_string(rx.badRows) +
        ",\"lineSeconds\":" + fixed(call.lineSeconds, 2) + "}\n";
    const std::string temp = platform::files::hiddenTempName(inbox_->directory(), "rx.json");
    // The record is written under a hidden name and renamed only after a complete write and close,
    // so name.json never appears half written; a failed write is deleted.
    if (std::FILE* out = std::fopen(temp.c_str(), "w")) {
      const bool written = std::fputs(rxRecord.c_str(), out) >= 0;
      if (std::fclose(out) == 0 && written) {
        std::filesystem::rename(temp, inbox_->directory() + name + ".json", error);
      } else {
        ::unlink(temp.c_str());
      }
    }
  }

  const TerminalOutcome& tx = call.caller;
  // pagesSent reports the confirmed pages, not the engine's pages_tx, so it matches what the
  // status lines showed.
  record +=
      ",\"inbox\":" + jsonString(name) + ",\"completion\":" + std::to_string(code) +
      ",\"pages\":" + std::to_string(pages) + ",\"pagesSent\":" + std::to_string(confirmed) +
      ",\"bitRate\":" + std::to_string(tx.bitRate) +
      ",\"compression\":" + jsonString(tx.compression) + ",\"ecm\":" + (tx.ecm ? "true" : "false") +
      ",\"ecmRetries\":" + std::to_string(tx.ecmRetries) +
      ",\"pagesRefused\":" + std::to_string(call.refusals) +
      ",\"remoteId\":" + jsonString(tx.remoteIdent) +
      ",\"lineSeconds\":" + fixed(call.lineSeconds, 2) + ",\"cpuSeconds\":" + fixed(cpuSeconds, 4);
  if (!sent) {
    fail(text, cause);
    return;
  }
  // 4843 is sent only on success, just before finishing.
  progress.status("4843");
  progress.finish({true, true, text, record + ",\"completionText\":" + jsonString(text) + "}", {}});
}

std::unique_ptr<LoopbackLine> makeLoopbackLine(const LoopbackOptions& options) {
  // Returns the line as built by the constructor; main checks the folders afterwards.
  return std::make_unique<LoopbackLine>(options);
}
