#include "corvide/ipc/IPCBase.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace {

std::string clientKey(std::uintptr_t window) {
  return std::to_string(window);
}

}  // namespace

TIPCServer::~TIPCServer() {
  if (window_) {
    notifyClientsOfEnd();
    window_.reset();
  }
}

void TIPCServer::setClassID(std::int32_t value) {
  classID_ = value;
  if (window_) {
    window_->setUserData(value);
  }
}

void TIPCServer::setServerName(std::string name) {
  serverName_ = std::move(name);
  // Peers find the window by its published title, so a new title means a new endpoint.
  if (window_) {
    window_.reset();
    createWindow();
  }
}

void TIPCServer::Loaded() {
  if (loaded_) {
    return;
  }
  loaded_ = true;
  createWindow();
}

void TIPCServer::createWindow() {
  auto window = std::make_unique<platform::MessageWindow>(
      kIPCServerClassName, serverName_,
      [this](const platform::WindowMessage& message) { return Receive(message); });
  window->setUserData(classID_);
  if (const platform::Status published = window->publish(); !published) {
    loadProblem_ = published.message();
    return;
  }
  loadProblem_.clear();
  window_ = std::move(window);
}

std::intptr_t TIPCServer::Receive(const platform::WindowMessage& message) {
  if (message.message < WM_USER && message.message != platform::WM_COPYDATA) {
    return 0;  // nothing else below the user range is ours
  }
  TMessage msg{message.message, message.wParam, message.lParam, 0};
  // Handlers may run nested message loops that take other messages meanwhile.
  const platform::MessageSender outerSender = std::exchange(currentSender_, message.sender);
  HandleMessage(msg);
  currentSender_ = outerSender;
  return msg.Result;
}

void TIPCServer::HandleMessage(TMessage& msg) {
  switch (msg.Msg) {
    case platform::WM_COPYDATA:
      copyData(msg);
      break;
    case IPC_REGISTER_CLIENT:
      registerClient(msg);
      break;
    case IPC_UNREGISTER_CLIENT:
      unregisterClient(msg);
      break;
    case IPC_MULTI_PART:
      multiPart(msg);
      break;
    default:
      if (msg.Msg >= WM_USER && OnMsg) {
        OnMsg(*this, msg);
      }
      break;
  }
}

void TIPCServer::copyData(TMessage& msg) {
  msg.Result = 1;
  auto* block = reinterpret_cast<platform::COPYDATASTRUCT*>(msg.LParam);
  if (block == nullptr || !OnClientData) {
    return;
  }
  OnClientData(*this, msg.WParam, *block);
  msg.Result = static_cast<std::intptr_t>(block->dwData);
}

void TIPCServer::registerClient(const TMessage& msg) {
  const std::string key = clientKey(msg.WParam);
  const bool known = std::any_of(clients_.begin(), clients_.end(),
                                 [&](const auto& entry) { return entry.first == key; });
  if (!known) {
    clients_.emplace_back(key, static_cast<std::int32_t>(msg.LParam));
  }
}

void TIPCServer::unregisterClient(const TMessage& msg) {
  const std::string key = clientKey(msg.WParam);
  std::erase_if(clients_, [&](const auto& entry) { return entry.first == key; });
}

void TIPCServer::multiPart(TMessage& msg) {
  const auto wParam = static_cast<std::uint32_t>(msg.WParam);
  if (wParam == 0xFFFFFFFFu) {
    msg.Result = 0;
    return;
  }
  const platform::MessageSender sender = currentSender_;
  const auto sameSender = [&](const TMultiDataRec& transfer) { return transfer.Sender == sender; };
  const std::uint32_t index = wParam >> 16;
  if (index == 0) {
    // A new start always ends the sender's transfer in progress, and no other sender's. A
    // length the 16-bit chunk count cannot hold is refused rather than wrapped into a short
    // buffer.
    std::erase_if(transfers_, sameSender);
    const auto length = static_cast<std::int64_t>(static_cast<std::int32_t>(msg.LParam));
    if (length <= 0 || static_cast<std::uint64_t>(length) > kMaxMultiPartBytes) {
      return;
    }
    if (transfers_.size() >= kMaxTransfers) {
      transfers_.erase(transfers_.begin());
    }
    TMultiDataRec& transfer = transfers_.emplace_back();
    transfer.Data.assign(static_cast<std::size_t>(length), '\0');
    transfer.Sender = sender;
    transfer.Total = transfer.Remaining = static_cast<std::uint16_t>((length + 3) / 4);
    return;
  }
  // A piece only ever joins its own sender's transfer: one process cannot write into, or
  // finish, a payload another one started.
  const auto transfer = std::find_if(transfers_.begin(), transfers_.end(), sameSender);
  const std::size_t position = 4u * (index - 1u);
  if (transfer == transfers_.end() || position >= transfer->Data.size() ||
      transfer->Remaining == 0) {
    return;
  }
  const auto piece = static_cast<std::uint32_t>(msg.LParam);
  const std::size_t count = std::min<std::size_t>(4, transfer->Data.size() - position);
  for (std::size_t i = 0; i < count; ++i) {
    transfer->Data[position + i] = static_cast<char>((piece >> (8 * i)) & 0xFF);
  }
  if (--transfer->Remaining != 0) {
    return;
  }
  // The handler gets its own copy, and the transfer is over: a new one started from the
  // handler, or stray pieces afterwards, cannot touch what it reads. CurrentSender() is the
  // sender of every piece.
  const std::string payload = std::move(transfer->Data);
  transfers_.erase(transfer);
  if (OnClientData) {
    platform::COPYDATASTRUCT block;
    block.dwData = 1;
    block.cbData = static_cast<std::uint32_t>(payload.size());
    block.lpData = payload.data();
    OnClientData(*this, 0, block);
  }
}

void TIPCServer::notifyClientsOfEnd() {
  const platform::WindowHandle self = window_->handle();
  for (const auto& [key, value] : clients_) {
    std::uintptr_t client = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), client);
    if (error != std::errc() || end != key.data() + key.size() || client == 0) {
      continue;
    }
    // A dead or hung client costs at most the time-out, never the shutdown.
    (void)platform::sendMessageTimeout(client, IPC_UNREGISTER_CLIENT, self, value,
                                       kUnregisterTimeout);
  }
}
