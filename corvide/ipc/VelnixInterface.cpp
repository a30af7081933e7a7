/*
 * Adapts a TIPCServer to the fax driver's protocol: the constructor creates the server under the
 * driver's name with class ID 0 and routes its events here, StartServer publishes the window, and
 * clientData and message turn requests into the three events. Answers go back as message results:
 * pcds.dwData for job and document texts, and the class ID for link requests.
 */
#include "corvide/ipc/VelnixInterface.h"

namespace {

constexpr std::string_view kFileField = "IPCFaxMsgFile=";
constexpr std::string_view kTitleField = "IPCFaxMsgTitle=";
constexpr std::string_view kJobRequest = "RA:";
constexpr std::string_view kDocumentEnd = "PF:";

std::string fieldValue(std::string_view part, std::string_view prefix) {
  return part.starts_with(prefix) ? std::string(part.substr(prefix.size())) : std::string();
}

}  // namespace

// Only the first ';' splits: IPCFaxMsgFile=a.tif;IPCFaxMsgTitle=x gives a.tif and x, and without a
// ';' the whole body is tested as the title.
FaxMsgBody SplitFaxMsgBody(std::string_view body) {
  const std::size_t separator = body.find(';');
  const std::string_view left =
      separator == std::string_view::npos ? std::string_view() : body.substr(0, separator);
  const std::string_view right =
      separator == std::string_view::npos ? body : body.substr(separator + 1);
  return {fieldValue(left, kFileField), fieldValue(right, kTitleField)};
}

TVelnixinterface::TVelnixinterface() {
  setUpServer();
}

void TVelnixinterface::setUpServer() {
  server_ = std::make_unique<TIPCServer>();
  server_->setServerName(kDriverServerName);
  server_->setClassID(0);
  server_->OnClientData = [this](TIPCServer&, platform::WindowHandle,
                                 platform::COPYDATASTRUCT& pcds) { clientData(pcds); };
  server_->OnMsg = [this](TIPCServer&, TMessage& msg) { message(msg); };
}

void TVelnixinterface::StartServer() {
  if (!server_) {
    setUpServer();
  }
  server_->Loaded();
}

void TVelnixinterface::setClassID(std::int32_t value) {
  if (server_) {
    server_->setClassID(value);
  }
}

void TVelnixinterface::clientData(platform::COPYDATASTRUCT& pcds) {
  if (pcds.dwData != 1) {
    return;
  }
  const std::string text(static_cast<const char*>(pcds.lpData), pcds.lpData ? pcds.cbData : 0);
  const std::string_view view(text);
  // A text with neither prefix leaves dwData at 1, which copyData returns as the result.
  if (view.starts_with(kJobRequest)) {
    const FaxMsgBody body = SplitFaxMsgBody(view.substr(kJobRequest.size()));
    bool accept = true;
    if (OnNextJobRequest) {
      OnNextJobRequest(body.Title, accept);
    }
    if (!accept) {
      setClassID(0);
    }
    pcds.dwData = accept ? 1 : 0;
  } else if (view.starts_with(kDocumentEnd)) {
    const FaxMsgBody body = SplitFaxMsgBody(view.substr(kDocumentEnd.size()));
    if (OnDocEnd) {
      OnDocEnd(body.FilePath, body.Title);
    }
    pcds.dwData = 1;
  }
}

void TVelnixinterface::message(TMessage& msg) {
  if (msg.Msg != kLinkRequestMessage) {
    return;
  }
  const auto processId = static_cast<int>(static_cast<std::int32_t>(msg.WParam));
  bool accept = true;
  if (OnLinkRequest) {
    OnLinkRequest(processId, accept);
  }
  if (accept) {
    setClassID(processId);
  }
  // A refused link leaves the class ID as it was, so the answer is the previous ID.
  msg.Result = ClassID();
}
