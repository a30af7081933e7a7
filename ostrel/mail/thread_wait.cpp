/*
 * Runs the calling thread's Qt event dispatcher until an event arrives, bounded by an optional
 * single-shot timer whose timeout is itself such an event.
 */
#include "ostrel/mail/thread_wait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>

namespace mail {

void WaitForThreadEvents(std::optional<std::int64_t> waitMs) {
  if (waitMs && *waitMs == 0) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return;
  }
  QTimer wake;
  wake.setSingleShot(true);
  wake.setTimerType(Qt::PreciseTimer);
  if (waitMs) {
    // QTimer takes int milliseconds; longer waits are capped at one day.
    wake.start(static_cast<int>(std::min<std::int64_t>(*waitMs, 24LL * 3600 * 1000)));
  }
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

}  // namespace mail
