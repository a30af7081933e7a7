#pragma once

#include <string>

#include "corvide/server_settings.h"

// Texts of the window's Setup page and About box, kept apart so they are tested without one.

// The retry slider's value as shown beside it: "1 minute", "45 minutes",
// "90 minutes (1 h 30 min)".
std::string retryMinutesText(int minutes);

// Why OK on the Setup page did not take everything: the folder that does not exist. Empty
// when all was taken.
std::string setupRefusal(SetupOutcome outcome, const SetupForm& form);

// Help > About: the program's name and version.
std::string aboutText();
