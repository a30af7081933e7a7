/*
 * Sends state notices to the service manager through sd_notify when built with libsystemd, and
 * does nothing otherwise. It also reads the watchdog period, checks whether stderr is the
 * journal's stream, and filters the manager's variables out of the environment given to children.
 */
#include "platform/service_manager.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

extern char** environ;

#ifdef GATEWAY_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace platform::service {

namespace {

// The first argument 0 leaves the notification variables in the environment, so later notices
// still reach the manager.
void notify([[maybe_unused]] const std::string& state) {
#ifdef GATEWAY_HAVE_SYSTEMD
  sd_notify(0, state.c_str());
#endif
}

}  // namespace

void notifyReady() {
  notify("READY=1");
}

void notifyReloading() {
  notify("RELOADING=1");
}

void notifyStopping() {
  notify("STOPPING=1");
}

void notifyWatchdog() {
  notify("WATCHDOG=1");
}

void notifyStatus(const std::string& text) {
  // One line: the protocol separates assignments with line breaks.
  std::string line = text;
  for (char& c : line) {
    if (c == '\n' || c == '\r') {
      c = ' ';
    }
  }
  notify("STATUS=" + line);
}

std::chrono::milliseconds watchdogInterval() {
#ifdef GATEWAY_HAVE_SYSTEMD
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0) {
    // The period arrives in microseconds and the cast truncates: 1500 µs becomes 1 ms.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(usec));
  }
#endif
  return std::chrono::milliseconds(0);
}

bool stderrIsJournal() {
  // systemd sets JOURNAL_STREAM to "device:inode" of the stream it connected.
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) {
    return false;
  }
  unsigned long long device = 0, inode = 0;
  // Both numbers must parse: "8:12345" gives device 8 and inode 12345; anything less means not the
  // journal.
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) {
    return false;
  }
  struct stat info {};
  // Descriptor 2 must be the very stream systemd connected, since stderr may have been redirected
  // since.
  return ::fstat(2, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

std::vector<char*> environmentForChildren() {
  std::vector<char*> kept;
  // A null environ yields a list holding only the terminating null pointer.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const bool managers = variable.starts_with("NOTIFY_SOCKET=") ||
                          variable.starts_with("WATCHDOG_USEC=") ||
                          variable.starts_with("WATCHDOG_PID=");
    if (!managers) {
      kept.push_back(*entry);
    }
  }
  kept.push_back(nullptr);
  return kept;
}

}  // namespace platform::service
