// The loopback line answering: a software fax machine calls in and sends a document.
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "faxpages/tiff/tiff_handle.h"
#include "tools/stand-ins/faxserverd/loopback_call.h"
#include "tools/stand-ins/faxserverd/loopback_line.h"
#include "tools/stand-ins/faxserverd/received_fax_folder.h"

namespace {

// The pages in the received file: the engine writes a page once it is whole, so a call
// cut half-way leaves the pages before the cut.
int pagesIn(const std::string& tiff) {
  std::error_code error;
  if (!std::filesystem::exists(tiff, error)) {
    return 0;
  }
  TiffHandle handle;
  return handle.open(tiff, "r") ? TIFFNumberOfDirectories(handle.get()) : 0;
}

}  // namespace

CallInOutcome LoopbackLine::answer(const CallIn& callIn) {
  CallInOutcome result;
  if (!received_) {
    result.completionText = "the line does not answer: no receive folder";
    return result;
  }
  const std::string rxFile = received_->temporaryTiff();
  // A calling machine that is silent dials and then says nothing; a busy one never calls,
  // so it does not apply here. The line hangs up once its own end is done, as a fax
  // machine does, whatever the caller still tries.
  const LoopbackOutcome call = runLoopbackCall(
      options_, {callIn.station, callIn.tiff, {}}, {callIn.called, {}, rxFile, true},
      options_.remote == LoopbackOptions::Remote::Silent ? SilentEnd::Caller : SilentEnd::None,
      hangingUp_);
  const TerminalOutcome& rx = call.answerer;
  result.completionText = endText(call, rx.code, options_);
  result.pages = pagesIn(rxFile);
  if (result.pages == 0) {
    ::unlink(rxFile.c_str());
    return result;
  }
  ReceivedFax fax;
  fax.caller = callIn.caller;
  fax.called = callIn.called;
  fax.station = rx.remoteIdent;
  fax.line = "loopback";
  fax.pages = result.pages;
  fax.bitRate = rx.bitRate;
  fax.ecm = rx.ecm;
  fax.badRows = rx.badRows;
  fax.received = std::time(nullptr);
  fax.completionText = result.completionText;
  fax.cpuSeconds = call.cpuSeconds;
  fax.lineSeconds = call.lineSeconds;
  std::string name;
  if (const platform::Status filed = received_->file(rxFile, fax, name); !filed) {
    result.problem = filed.message();
    // Pages that could not be filed are not thrown away.
    result.problem += name.empty() ? "; the pages are kept in " + rxFile
                                   : "; " + name + ".tif is there without its record";
    return result;
  }
  result.filed = received_->directory() + name + ".tif";
  return result;
}
