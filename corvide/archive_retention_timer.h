#pragma once

#include <functional>
#include <string>

#include "corvide/server_settings.h"

class QObject;

// Prunes the archive shortly after start and then once a day, with the settings of that
// moment: a changed "KeepDays" or backup folder counts from the next pass. A suspended
// server leaves its archive alone too. The timer belongs to owner, which must outlive
// settings' use (both live in the window).
void startArchiveRetention(QObject* owner, const ServerSettings& settings,
                           std::function<void(const std::string&)> journal);

// One pass: removes the expired jobs and says so in the journal.
void runArchiveRetention(const ServerSettings& settings,
                         const std::function<void(const std::string&)>& journal);
