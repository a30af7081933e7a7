// Another process for the window-message tests. "winmsg_peer serve CLASS TITLE" publishes
// one window, prints "ready HANDLE" once reachable and then what it is sent.
// "winmsg_peer post CLASS TITLE MESSAGE WPARAM LPARAM [WPARAM LPARAM]..." posts the message
// with each pair of parameters, in order, to the window found by class and title, prints
// "posted N" and ends; a program of the user that only posts, as a forger would.
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

bool parseNumber(const char* text, unsigned long long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 0);
  return *text != '\0' && *end == '\0' && errno == 0;
}

int post(int argc, char* argv[]) {
  unsigned long long message = 0;
  if (argc < 7 || (argc - 5) % 2 != 0 || !parseNumber(argv[4], message)) {
    std::fprintf(stderr, "usage: winmsg_peer post CLASS TITLE MESSAGE WPARAM LPARAM...\n");
    return 2;
  }
  const platform::WindowHandle window = platform::findWindow(argv[2], argv[3]);
  if (window == 0) {
    std::fprintf(stderr, "winmsg_peer: no window %s/%s\n", argv[2], argv[3]);
    return 1;
  }
  int posted = 0;
  for (int i = 5; i + 1 < argc; i += 2) {
    unsigned long long wParam = 0;
    unsigned long long lParam = 0;
    if (!parseNumber(argv[i], wParam) || !parseNumber(argv[i + 1], lParam)) {
      std::fprintf(stderr, "winmsg_peer: bad parameters %s %s\n", argv[i], argv[i + 1]);
      return 2;
    }
    if (!platform::postMessage(window, static_cast<std::uint32_t>(message),
                               static_cast<std::uintptr_t>(wParam),
                               static_cast<std::intptr_t>(lParam))) {
      std::fprintf(stderr, "winmsg_peer: post %d failed\n", posted + 1);
      return 1;
    }
    ++posted;
  }
  report("posted " + std::to_string(posted));
  return 0;
}

int main(int argc, char* argv[]) {
  if (argc >= 2 && std::strcmp(argv[1], "post") == 0) {
    return post(argc, argv);
  }
  if (argc != 4 || std::strcmp(argv[1], "serve") != 0) {
    std::fprintf(stderr, "usage: winmsg_peer serve CLASS TITLE | post CLASS TITLE MESSAGE ...\n");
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
