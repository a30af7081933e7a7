#pragma once

#include <functional>

// Turns SIGTERM and SIGINT into a call on the Qt event loop, so a service manager stopping the
// program closes its window the normal way (settings saved, work finished). SIGHUP asks for
// the settings to be read again; a program that cannot reload ends on it as on SIGTERM.
void onQuitSignal(std::function<void()> handler);
void onReloadSignal(std::function<void()> handler);
