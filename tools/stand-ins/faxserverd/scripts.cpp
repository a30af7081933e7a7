/*
 * Builds the fixed table of named server scripts once and hands it out by reference, so each
 * `Script` pointer stays valid for the whole run. `findScript` looks one up by name, and
 * `parseScriptList` turns a comma-separated list into the scripts played one per connection.
 */
#include "tools/stand-ins/faxserverd/scripts.h"

namespace {

// Each entry starts from the `Script` defaults with status lines "45" and "4804". `add` returns a
// reference into the vector, so each reference must be used before the next `add`, because
// `emplace_back` may reallocate.
std::vector<Script> makeScripts() {
  std::vector<Script> scripts;
  auto add = [&](std::string_view name, std::string_view summary) -> Script& {
    Script& script = scripts.emplace_back();
    script.name = name;
    script.summary = summary;
    script.statusLines = {"45", "4804"};
    return script;
  };
  add("ok", "status 45, 4804, then \"Fax Out End\" (the default)");
  add("odd-status", "status lines out of the usual range, then \"Fax Out End\"").statusLines = {
      "7000", "letters", "", "-3", "99999999999999999999", " 12abc"};
  {
    Script& s = add("slow-status", "status 30, 60 at 400 ms each, then \"Fax Out End\"");
    s.statusLines = {"30", "60"};
    s.statusDelayMs = 400;
  }
  add("accept", "answers the transfer with \"Accept OK\"").after = AfterTransfer::AcceptAtOnce;
  {
    Script& s = add("sink", "takes the fax, answers \"Accept OK\", stores nothing");
    s.after = AfterTransfer::AcceptAtOnce;
    s.store = false;
  }
  {
    Script& s = add("fail", "status 45, then \"Fax Out Fail\"; keeps the fax on \"Save\"");
    s.statusLines = {"45"};
    s.finalLine = "Fax Out Fail";
  }
  {
    Script& s = add("fail-nokeep", "status 45, then \"Fax Out Fail\"; will not keep the fax");
    s.statusLines = {"45"};
    s.finalLine = "Fax Out Fail";
    s.keepOnSave = false;
  }
  add("busy", "answers the transfer with \"In Busy\"; keeps the fax on \"Save\"").after =
      AfterTransfer::Busy;
  {
    Script& s = add("busy-nokeep", "answers \"In Busy\"; will not keep the fax");
    s.after = AfterTransfer::Busy;
    s.keepOnSave = false;
  }
  add("bad-version", "refuses the protocol version").refuseVersion = true;
  add("refuse-login", "refuses every login").refuseLogin = true;
  add("long-line", "answers the login with a 1 MiB line").longLoginReply = 1024 * 1024;
  add("close-banner", "hangs up before the banner").closeAfterOpening = true;
  add("close-mid-transfer", "hangs up after half of the fax file").closeMidTransfer = true;
  add("close-status", "hangs up on the first \"Status\"").closeOnStatus = true;
  add("odd-answer", "answers the transfer with \"Out Of Paper\"").after = AfterTransfer::OddAnswer;
  add("stall-answer", "says nothing after the transfer").after = AfterTransfer::Stall;
  {
    Script& s = add("stall-status", "status 45, then silence");
    s.statusLines = {"45"};
    s.stallAfterStatus = true;
  }
  {
    // With `repeatLastStatus` the single line is given to every "Status" without end, so no final
    // line is ever said.
    Script& s = add("endless-status", "status 4804 every 200 ms, never an outcome");
    s.statusLines = {"4804"};
    s.statusDelayMs = 200;
    s.repeatLastStatus = true;
  }
  add("flood", "answers the transfer with endless bytes and no line end").after =
      AfterTransfer::Flood;
  {
    // `chatter` cycles through `statusLines` by index modulo their count, so this list must not be
    // empty.
    Script& s = add("chatter", "status 45 at once to every \"Status\", never an outcome");
    s.after = AfterTransfer::Chatter;
    s.statusLines = {"45"};
  }
  {
    Script& s = add("chatter-changing",
                    "status 45 and 46 in turn, at once to every \"Status\", never an outcome");
    s.after = AfterTransfer::Chatter;
    s.statusLines = {"45", "46"};
  }
  add("silent", "takes the connection and never says a word").silentFromStart = true;
  add("silent-after-login", "speaks the version exchange, then nothing after the login")
      .silentAfterLogin = true;
  return scripts;
}

}  // namespace

// Built on the first call only; later calls return the same vector.
const std::vector<Script>& allScripts() {
  static const std::vector<Script> scripts = makeScripts();
  return scripts;
}

// A linear search that returns the first script whose name matches exactly.
const Script* findScript(std::string_view name) {
  for (const Script& script : allScripts()) {
    if (script.name == name) {
      return &script;
    }
  }
  return nullptr;
}

// Worked case: "ok,busy" finds a comma at 2 and takes "ok". `start` becomes 3, `find` returns
// npos, and `substr` clamps its length to the rest, "busy". An empty segment, as in "a,,b",
// matches no script, so the whole list fails.
std::vector<const Script*> parseScriptList(std::string_view list, std::string& unknown) {
  std::vector<const Script*> result;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string_view name = list.substr(start, comma - start);
    const Script* script = findScript(name);
    if (script == nullptr) {
      // `unknown` is written only on failure; a successful parse leaves it as the caller passed
      // it.
      unknown = std::string(name);
      return {};
    }
    result.push_back(script);
    if (comma == list.npos) {
      return result;
    }
    start = comma + 1;
  }
}
