/*
 * On the application's thread, the wait runs queued events and waits for a readable socket inside
 * a nested Qt event loop. That loop is woken by a socket notifier or a single-shot timer.
 * Elsewhere it falls back to a plain TPollWait.
 */
#include "corvide/faxclient/EventWait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

namespace {

bool onApplicationThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && app->thread() == QThread::currentThread();
}

}  // namespace

void TEventLoopWait::processPending() {
  if (onApplicationThread()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

void TEventLoopWait::waitReadable(int fd, std::chrono::milliseconds timeout) {
  TPollWait plain;
  if (!onApplicationThread()) {
    plain.waitReadable(fd, timeout);
    return;
  }
  // The deadline is kept so that a loop ended early can still be finished with a plain wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool woken = false;
  QEventLoop loop;
  QSocketNotifier notifier(static_cast<qintptr>(fd), QSocketNotifier::Read);
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&notifier, &QSocketNotifier::activated, &loop, [&] {
    woken = true;
    // Disabled so the notifier does not fire again while the nested loop unwinds.
    notifier.setEnabled(false);
    loop.quit();
  });
  QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
    woken = true;
    loop.quit();
  });
  timer.start(timeout);
  loop.exec();
  if (!woken) {
    // The application is quitting and ends every event loop at once, nested ones
    // included; wait out the rest on the socket alone instead of spinning.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() > 0) {
      plain.waitReadable(fd, left);
    }
  }
}
