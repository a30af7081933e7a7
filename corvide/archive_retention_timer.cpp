#include "corvide/archive_retention_timer.h"

#include <ctime>
#include <vector>

#include "corvide/archive_retention.h"

namespace {

// Late enough not to hold up the start, soon enough that a restart does not skip a day.
constexpr int kFirstPassMs = 5 * 1000;
constexpr int kDayMs = 24 * 60 * 60 * 1000;

}  // namespace

ArchiveRetentionTimer::ArchiveRetentionTimer(QObject* owner, const ServerSettings& settings,
                                             Journal journal)
    : QObject(owner), settings_(settings), journal_(std::move(journal)) {
  timer_.setTimerType(Qt::VeryCoarseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] {
    timer_.setInterval(kDayMs);
    startPass();
  });
  timer_.start(kFirstPassMs);
}

ArchiveRetentionTimer::~ArchiveRetentionTimer() {
  stopping_ = true;
  if (worker_.joinable()) {
    worker_.join();
  }
}

void ArchiveRetentionTimer::startPass() {
  if (settings_.keepDays == 0 || settings_.suspended || busy_) {
    return;
  }
  if (worker_.joinable()) {
    worker_.join();  // the last pass has ended; only its thread is left
  }
  const RetentionRules rules{settings_.backupPath, settings_.workPath, transferLogPath(settings_),
                             settings_.keepDays};
  busy_ = true;
  worker_ = std::thread([this, rules] {
    const RetentionOutcome outcome = removeExpiredJobs(rules, std::time(nullptr), &stopping_);
    std::vector<std::string> lines = outcome.problems;
    // A pass refused as a whole has said why; "Removed 0" would read as if it had looked.
    if (outcome.removedJobs > 0 || outcome.problems.empty()) {
      lines.push_back(retentionSummary(outcome.removedJobs, rules.keepDays));
    }
    // Dropped with this object should the server close first.
    QMetaObject::invokeMethod(
        this,
        [this, lines] {
          for (const std::string& line : lines) {
            journal_(line);
          }
        },
        Qt::QueuedConnection);
    busy_ = false;
  });
}
