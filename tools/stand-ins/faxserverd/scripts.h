#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// What the server does after it has received a fax.
enum class AfterTransfer {
  Watch,         // "Fax Out Start", then status lines on request
  AcceptAtOnce,  // "Accept OK"
  Busy,          // "In Busy"
  OddAnswer,     // a line the client does not know
  Stall,         // says nothing until the client gives up
  Flood,         // bytes without a line end until the client gives up
  Chatter,       // "Fax Out Start", then "45" to every "Status", never an outcome
};

// One way of playing the server side of the dialogue, chosen per connection, so tests
// and demos can make the server fail at any step.
struct Script {
  std::string_view name;
  std::string_view summary;
  bool closeAfterOpening = false;  // hangs up after "FAX" and the protocol line
  bool silentFromStart = false;    // never says a word, not even the banner
  bool silentAfterLogin = false;   // speaks the version exchange, then nothing
  bool refuseVersion = false;
  bool refuseLogin = false;
  std::size_t longLoginReply = 0;  // answers the login with a line this long
  bool closeMidTransfer = false;   // hangs up after half of the fax file
  AfterTransfer after = AfterTransfer::Watch;
  std::vector<std::string_view> statusLines;  // answers to "Status", in order
  std::string_view finalLine = "Fax Out End";
  bool stallAfterStatus = false;  // falls silent once the status lines are used up
  bool closeOnStatus = false;     // hangs up on the first "Status"
  int statusDelayMs = 0;          // pause before each status answer
  bool repeatLastStatus = false;  // answers every further "Status" with the last line
  bool keepOnSave = true;         // answers "Save" with "Accept OK"
  bool store = true;  // false: the fax is received in full, then forgotten (for measuring)
};

const std::vector<Script>& allScripts();
// The script of that name; nullptr when there is none.
const Script* findScript(std::string_view name);
// "a,b,c": the scripts played in turn, one per connection; empty when a name is unknown
// (unknown receives it).
std::vector<const Script*> parseScriptList(std::string_view list, std::string& unknown);
