#include "common/service_watchdog.h"

#include <QTimer>
#include <algorithm>

#include "platform/service_manager.h"

void announceServiceReady(QObject* parent) {
  platform::service::notifyReady();
  const auto interval = platform::service::watchdogInterval();
  if (interval.count() <= 0) {
    return;
  }
  auto* timer = new QTimer(parent);
  // Twice per interval, so one late tick is no reason for a restart.
  timer->setInterval(static_cast<int>(std::clamp<long long>(interval.count() / 2, 1, 1 << 30)));
  QObject::connect(timer, &QTimer::timeout, [] { platform::service::notifyWatchdog(); });
  timer->start();
}
