#pragma once

#include <string>

// One journal line from any text: control characters (a line break in a ticket's name, an
// escape sequence in a converter's message) are written as \n, \r, \t or \xNN, and a
// backslash as \\, so nobody can split or forge a line of the journal.
std::string journalText(const std::string& text);

// How much a journal line matters, as syslog counts it.
enum class JournalPriority { Error = 3, Warning = 4, Info = 6 };

// "<3>", "<4>" or "<6>" when stderr is the journal, which takes the prefix as the line's
// priority; empty elsewhere, so a terminal shows the plain line.
std::string journalPriorityPrefix(JournalPriority priority);
