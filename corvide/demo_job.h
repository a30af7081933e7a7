#pragma once

#include <string>

#include "platform/datetime.h"

// The demo job's base name: the date and time the dialog was opened as "yy-m-d-hhnnss"
// (two-digit year, month and day without leading zeros, time with two digits each).
std::string demoJobStem(platform::DateTime openedAt);

// The name to try at the given attempt: the stem first, then stem-2, stem-3, ..., so a
// second job of the same second never replaces the first.
std::string demoJobStemAttempt(const std::string& stem, int attempt);

// The mail-as-pictures box is offered only for mail addresses.
bool mailPicturesChoosable(const std::string& number);

// OK is taken only when a number and a document are given.
bool demoJobComplete(const std::string& number, const std::string& document);
