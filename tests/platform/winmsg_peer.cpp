// Another process for the window-message tests: publishes one window and reports on stdout
// what it is sent. "winmsg_peer serve CLASS TITLE" prints "ready HANDLE" once reachable.
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/winmsg.h"

namespace {

// Messages the peer understands; the tests use the same numbers.
constexpr std::uint32_t kEcho = 0x0500;      // answers wParam + lParam
constexpr std::uint32_t kSleep = 0x0501;     // blocks its thread lParam ms, answers 1
constexpr std::uint32_t kCallBack = 0x0502;  // sends kCalledBack(lParam) to window wParam
constexpr std::uint32_t kPostBack = 0x0503;  // posts kPostedBack(lParam) to window wParam
constexpr std::uint32_t kQuit = 0x0504;
constexpr std::uint32_t kCalledBack = 0x0600;
constexpr std::uint32_t kPostedBack = 0x0601;

void report(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string hex(const void* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<const unsigned char*>(data)[i];
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

std::intptr_t handle(const platform::WindowMessage& message) {
  report("message " + std::to_string(message.message) + " " + std::to_string(message.wParam) + " " +
         std::to_string(message.lParam));
  switch (message.message) {
    case platform::WM_COPYDATA: {
      const auto* block = reinterpret_cast<const platform::COPYDATASTRUCT*>(message.lParam);
      report("copydata " + std::to_string(block->dwData) + " " + std::to_string(block->cbData) +
             " " + hex(block->lpData, block->cbData));
      return static_cast<std::intptr_t>(block->cbData) + 1;
    }
    case kEcho:
      return static_cast<std::intptr_t>(message.wParam) + message.lParam;
    case kSleep:
      std::this_thread::sleep_for(std::chrono::milliseconds(message.lParam));
      return 1;
    case kCallBack: {
      const auto outcome = platform::sendMessageTimeout(message.wParam, kCalledBack, 0,
                                                        message.lParam, std::chrono::seconds(20));
      report("called back " + std::to_string(static_cast<int>(outcome.status)) + " " +
             std::to_string(outcome.result));
      return outcome.result + 1;
    }
    case kPostBack:
      return platform::postMessage(message.wParam, kPostedBack, 0, message.lParam) ? 1 : 0;
    case kQuit:
      QCoreApplication::quit();
      return 0;
    default:
      return 0;
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 4 || std::strcmp(argv[1], "serve") != 0) {
    std::fprintf(stderr, "usage: winmsg_peer serve CLASS TITLE\n");
    return 2;
  }
  QCoreApplication app(argc, argv);
  platform::MessageWindow window(argv[2], argv[3], handle);
  if (const auto published = window.publish(); !published) {
    std::fprintf(stderr, "winmsg_peer: %s\n", published.message().c_str());
    return 1;
  }
  report("ready " + std::to_string(window.handle()));
  return app.exec();
}
