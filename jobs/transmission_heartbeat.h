#pragma once

#include <QTimer>
#include <cstdint>
#include <string>

// Touches the ticket of a live transmission at a steady pace, whether or not any value of
// it changes, so that the other program never takes a slow send for one a killed program
// left behind. Runs on the caller's Qt event loop (a send waits in nested loops).
class TransmissionHeartbeat {
 public:
  TransmissionHeartbeat();
  ~TransmissionHeartbeat();
  TransmissionHeartbeat(const TransmissionHeartbeat&) = delete;
  TransmissionHeartbeat& operator=(const TransmissionHeartbeat&) = delete;

  void start(const std::string& ticket);
  void stop();

  // TFileRecObj::kTransmissionHeartbeatMs, or $VANTREL_HEARTBEAT_MS for tests.
  static std::uint32_t intervalMs();

 private:
  QTimer timer_;
  std::string ticket_;
};
