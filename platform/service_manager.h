#pragma once

#include <chrono>
#include <string>
#include <vector>

// What a program tells the service manager that started it (systemd with Type=notify): that
// it is ready, reloading or stopping, and that its event loop is alive. Outside a service,
// or in a build without libsystemd, every call does nothing.
namespace platform::service {

void notifyReady();
void notifyReloading();
void notifyStopping();
void notifyWatchdog();
// A free-form status line ("Suspended", "Serving /w/") shown by systemctl status.
void notifyStatus(const std::string& text);
// How often the manager wants to hear notifyWatchdog(); zero when it does not.
std::chrono::milliseconds watchdogInterval();

// True when stderr is connected to the journal, which then reads a "<N>" prefix on a line
// as that line's priority.
bool stderrIsJournal();

// This process's environment without the service manager's notification variables, for the
// programs it starts: their notices would be refused (or taken as ours). The pointers stay
// valid until the environment changes; the list ends with a null pointer.
std::vector<char*> environmentForChildren();

}  // namespace platform::service
