#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/winmsg.h"

// A named, invisible window that other processes of the user find by class or title and
// talk to with window messages: text payloads by WM_COPYDATA or cut into four-byte pieces,
// a register of client windows, and any further user message for the owner.

inline constexpr std::uint32_t WM_USER = 1024;
inline constexpr std::uint32_t IPC_REGISTER_CLIENT = 1024;
inline constexpr std::uint32_t IPC_UNREGISTER_CLIENT = 1025;
inline constexpr std::uint32_t IPC_MULTI_PART = 1026;
inline constexpr char kIPCServerClassName[] = "QVL_IPCSvrWndCls";

// One window message as the dispatcher sees it; the handlers may set Result.
struct TMessage {
  std::uint32_t Msg = 0;
  std::uintptr_t WParam = 0;
  std::intptr_t LParam = 0;
  std::intptr_t Result = 0;
};

// The payload being put together from four-byte pieces.
struct TMultiDataRec {
  std::uint16_t Total = 0;
  std::uint16_t Remaining = 0;
  std::string Data;
  platform::MessageSender Sender;  // who started the transfer; only its pieces count
};

class TIPCServer {
 public:
  using TMsgEvent = std::function<void(TIPCServer& sender, TMessage& msg)>;
  // wnd is the sending window, 0 for a payload put together from pieces. The handler answers
  // by overwriting pcds.dwData.
  using TDataEvent = std::function<void(TIPCServer& sender, platform::WindowHandle wnd,
                                        platform::COPYDATASTRUCT& pcds)>;

  // The largest payload the pieces can announce: 65535 chunks of four bytes.
  static constexpr std::size_t kMaxMultiPartBytes = 65535u * 4u;
  // Senders may put payloads together at the same time, each its own; beyond this many the
  // transfer started first gives way.
  static constexpr std::size_t kMaxTransfers = 8;
  // How long destruction waits for each registered client to take its notice.
  static constexpr std::chrono::milliseconds kUnregisterTimeout{2000};

  TIPCServer() = default;
  virtual ~TIPCServer();
  TIPCServer(const TIPCServer&) = delete;
  TIPCServer& operator=(const TIPCServer&) = delete;

  std::int32_t ClassID() const { return classID_; }
  void setClassID(std::int32_t value);
  const std::string& ServerName() const { return serverName_; }
  void setServerName(std::string name);

  TMsgEvent OnMsg;
  TDataEvent OnClientData;

  // Creates the window, reachable from other processes. Without success the server stays
  // a holder of its name and number; a second call does nothing.
  void Loaded();
  platform::WindowHandle Handle() const { return window_ ? window_->handle() : 0; }
  // Why the window could not be created, when it could not.
  const std::string& LoadProblem() const { return loadProblem_; }

  // The window's procedure: the message with its sender, as the window takes it.
  std::intptr_t Receive(const platform::WindowMessage& message);
  // The dispatcher, for every message the window takes.
  virtual void HandleMessage(TMessage& msg);

  // Who sent the message being handled right now, sent or posted; for a payload put
  // together from pieces, the sender of every piece.
  const platform::MessageSender& CurrentSender() const { return currentSender_; }

  // The registered clients: key (the client's window handle as unsigned decimal text) and
  // the value it gave.
  const std::vector<std::pair<std::string, std::int32_t>>& Clients() const { return clients_; }

 private:
  void createWindow();
  void copyData(TMessage& msg);
  void registerClient(const TMessage& msg);
  void unregisterClient(const TMessage& msg);
  void multiPart(TMessage& msg);
  void notifyClientsOfEnd();

  std::int32_t classID_ = 0;
  std::string serverName_;
  std::vector<std::pair<std::string, std::int32_t>> clients_;
  std::vector<TMultiDataRec> transfers_;  // oldest first
  std::unique_ptr<platform::MessageWindow> window_;
  std::string loadProblem_;
  bool loaded_ = false;
  platform::MessageSender currentSender_;
};
