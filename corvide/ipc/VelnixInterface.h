#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "corvide/ipc/IPCBase.h"

// Where the fax printer driver reports to the server: link requests, job requests and the
// end of each document, turned from window messages into three events.

inline constexpr std::uint32_t kLinkRequestMessage = 1923;
inline constexpr char kDriverServerName[] = "VelnixAPIPCServer";

// The two fields of a job request or document-end text.
struct FaxMsgBody {
  std::string FilePath;
  std::string Title;
};

// "IPCFaxMsgFile=" path ";" "IPCFaxMsgTitle=" title; a field without its exact prefix is
// empty, and a body without ";" holds only the title part.
FaxMsgBody SplitFaxMsgBody(std::string_view body);

class TVelnixinterface {
 public:
  using TLinkRequestEvent = std::function<void(int ProcessID, bool& Accept)>;
  using TNextJobRequestEvent = std::function<void(const std::string& job, bool& Accept)>;
  using TDocEndEvent = std::function<void(const std::string& FaxFile, const std::string& JobTitle)>;

  TVelnixinterface();

  TLinkRequestEvent OnLinkRequest;
  TNextJobRequestEvent OnNextJobRequest;
  TDocEndEvent OnDocEnd;

  // Opens the link: the server window is created (once).
  void StartServer();
  std::int32_t ClassID() const { return server_ ? server_->ClassID() : 0; }
  void setClassID(std::int32_t value);
  TIPCServer* Server() const { return server_.get(); }
  // Who sent the report being handled (see TIPCServer::CurrentSender).
  platform::MessageSender Sender() const {
    return server_ ? server_->CurrentSender() : platform::MessageSender{};
  }

 private:
  void setUpServer();
  void clientData(platform::COPYDATASTRUCT& pcds);
  void message(TMessage& msg);

  std::unique_ptr<TIPCServer> server_;
};
