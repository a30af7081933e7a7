#pragma once

#include <functional>

// Turns SIGTERM, SIGINT and SIGHUP into a call on the Qt event loop, so a service manager
// stopping the program closes its window the normal way (settings saved, work finished).
void onQuitSignal(std::function<void()> handler);
