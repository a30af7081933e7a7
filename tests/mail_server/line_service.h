#pragma once

// A small line service on top of the socket server: every line comes back as it was sent;
// "QUIT" is answered with "BYE" and ends the session.
#include <atomic>
#include <memory>
#include <string>

#include "ostrel/mail/KwSockServer.h"

class TLineService : public TKwGeneralServer {
 public:
  explicit TLineService(TKwGeneralServer* owner = nullptr) : TKwGeneralServer(owner) {}
  // The sessions count on this object: they must be over before it goes.
  ~TLineService() override { Shutdown(); }

  // Counted on the listening service.
  std::atomic<int> SessionsStarted{0};
  std::atomic<int> SessionsEnded{0};
  std::atomic<long long> LinesEchoed{0};

 protected:
  std::unique_ptr<TKwGeneralServer> CreateClientInstance(TKwGeneralServer& owner) override {
    return std::make_unique<TLineService>(&owner);
  }

  void ClientConnected() override {
    auto& service = static_cast<TLineService&>(*Server);
    ++service.SessionsStarted;
    while (!Stopping()) {
      const std::string line = ReadLine();
      if (line.empty() || line.back() != '\n') {
        break;  // the peer went, or the session was cancelled
      }
      if (line == "QUIT\r\n") {
        SendLine("BYE");
        break;
      }
      SendString(line);
      ++service.LinesEchoed;
    }
    ++service.SessionsEnded;
  }
};
