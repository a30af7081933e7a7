#include "corvide/archive_retention_timer.h"

#include <QObject>
#include <QTimer>
#include <ctime>

#include "corvide/archive_retention.h"

namespace {

// Late enough not to hold up the start, soon enough that a restart does not skip a day.
constexpr int kFirstPassMs = 5 * 1000;
constexpr int kDayMs = 24 * 60 * 60 * 1000;

}  // namespace

void runArchiveRetention(const ServerSettings& settings,
                         const std::function<void(const std::string&)>& journal) {
  if (settings.keepDays == 0 || settings.suspended) {
    return;
  }
  const RetentionRules rules{settings.backupPath, settings.workPath, transferLogPath(settings),
                             settings.keepDays};
  const RetentionOutcome outcome = removeExpiredJobs(rules, std::time(nullptr));
  for (const std::string& problem : outcome.problems) {
    journal(problem);
  }
  // A pass refused as a whole has said why; "Removed 0" would read as if it had looked.
  if (outcome.removedJobs > 0 || outcome.problems.empty()) {
    journal(retentionSummary(outcome.removedJobs, settings.keepDays));
  }
}

void startArchiveRetention(QObject* owner, const ServerSettings& settings,
                           std::function<void(const std::string&)> journal) {
  auto* timer = new QTimer(owner);
  timer->setTimerType(Qt::VeryCoarseTimer);
  QObject::connect(timer, &QTimer::timeout, owner,
                   [timer, &settings, journal = std::move(journal)] {
                     timer->setInterval(kDayMs);
                     runArchiveRetention(settings, journal);
                   });
  timer->start(kFirstPassMs);
}
