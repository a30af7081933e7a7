#pragma once

#include <string>

// One journal line from any text: control characters (a line break in a ticket's name, an
// escape sequence in a converter's message) are written as \n, \r, \t or \xNN, and a
// backslash as \\, so nobody can split or forge a line of the journal.
std::string journalText(const std::string& text);
