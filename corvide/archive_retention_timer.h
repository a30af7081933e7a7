#pragma once

#include <QObject>
#include <QTimer>
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "corvide/server_settings.h"

// Prunes the archive shortly after start and then once a day, with the settings of that
// moment: a changed "KeepDays" or backup folder counts from the next pass. A suspended
// server leaves its archive alone too. The pass runs on a thread of its own, since reading
// a large archive on a slow disk must not stall the window, the driver link or a fax being
// sent; its journal lines come back to the server's thread.
class ArchiveRetentionTimer final : public QObject {
 public:
  using Journal = std::function<void(const std::string&)>;

  ArchiveRetentionTimer(QObject* owner, const ServerSettings& settings, Journal journal);
  // Stops a running pass between two jobs and waits for it.
  ~ArchiveRetentionTimer() override;

 private:
  void startPass();

  const ServerSettings& settings_;
  Journal journal_;
  QTimer timer_;
  std::thread worker_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> stopping_{false};
};
