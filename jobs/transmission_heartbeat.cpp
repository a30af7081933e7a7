/*
 * A QTimer touches the ticket given to start at each interval and reports a failed touch on
 * stderr. Stop halts the timer and forgets the ticket, and the destructor calls stop, so no touch
 * outlives the object.
 */
#include "jobs/transmission_heartbeat.h"

#include <cstdlib>
#include <iostream>

#include "jobs/FileInfo.h"
#include "platform/profile.h"

TransmissionHeartbeat::TransmissionHeartbeat() {
  timer_.setInterval(static_cast<int>(intervalMs()));
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    if (const platform::Status touched = platform::profile::touch(ticket_); !touched) {
      std::cerr << touched.message() << std::endl;
    }
  });
}

TransmissionHeartbeat::~TransmissionHeartbeat() {
  stop();
}

void TransmissionHeartbeat::start(const std::string& ticket) {
  ticket_ = ticket;
  timer_.start();
}

void TransmissionHeartbeat::stop() {
  timer_.stop();
  ticket_.clear();
}

std::uint32_t TransmissionHeartbeat::intervalMs() {
  if (const char* value = std::getenv("VANTREL_HEARTBEAT_MS")) {
    const long ms = std::atol(value);
    // Only a positive value no longer than the default is taken; anything else, text atol reads as
    // 0 included, gives the default.
    if (ms > 0 && ms <= static_cast<long>(TFileRecObj::kTransmissionHeartbeatMs)) {
      return static_cast<std::uint32_t>(ms);
    }
  }
  return TFileRecObj::kTransmissionHeartbeatMs;
}
