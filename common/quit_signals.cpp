/*
 * Carries SIGTERM, SIGINT and SIGHUP from signal context to the Qt event loop. The signal handler
 * only writes the signal's number into a non-blocking pipe. A QSocketNotifier on the read end then
 * calls dispatch on the loop's thread, and dispatch calls the stored handlers. The pipe, notifier
 * and signal actions are set up by the first registration, and later calls only replace a handler.
 * The notifier is parented to the QCoreApplication instance that exists at that first call.
 */
#include "common/quit_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>

namespace {

// The signal handler writes to [1] and dispatch reads [0]. A [0] of -1 means nothing is listening
// yet.
int signalPipe[2] = {-1, -1};
std::function<void()> quitHandler;
std::function<void()> reloadHandler;

// Only async-signal-safe work here: the signal's number goes through the pipe.
void forwardSignal(int signal) {
  const char byte = static_cast<char>(signal);
  [[maybe_unused]] const auto written = write(signalPipe[1], &byte, 1);
}

void dispatch() {
  char buffer[16];
  bool quit = false, reload = false;
  ssize_t n;
  // Draining every pending byte means several signals arriving before the loop runs give at most
  // one call of each handler. A SIGHUP while no reload handler is set counts as a quit.
  while ((n = read(signalPipe[0], buffer, sizeof buffer)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      (buffer[i] == SIGHUP && reloadHandler ? reload : quit) = true;
    }
  }
  if (reload) {
    reloadHandler();
  }
  if (quit && quitHandler) {
    quitHandler();
  }
}

void listen() {
  if (signalPipe[0] >= 0) {
    return;
  }
  // O_NONBLOCK keeps the handler's write from hanging on a full pipe and lets the read loop stop
  // once the pipe is empty. On failure the read end is reset, so a later registration tries again.
  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    signalPipe[0] = -1;
    return;
  }
  auto* notifier =
      new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, [] { dispatch(); });
  struct sigaction action {};
  action.sa_handler = forwardSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART makes interrupted system calls resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    sigaction(signal, &action, nullptr);
  }
}

}  // namespace

void onQuitSignal(std::function<void()> handler) {
  quitHandler = std::move(handler);
  listen();
}

void onReloadSignal(std::function<void()> handler) {
  reloadHandler = std::move(handler);
  listen();
}
