#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "tools/stand-ins/faxserverd/connection.h"
#include "tools/stand-ins/faxserverd/line.h"
#include "tools/stand-ins/faxserverd/outbox.h"
#include "tools/stand-ins/faxserverd/scripts.h"
#include "tools/stand-ins/faxserverd/transcript.h"

// What every connection shares.
struct ServerContext {
  Outbox& outbox;
  Transcript& transcript;
  // "id:password" lines; empty: every login is accepted.
  std::set<std::string> accounts;
  // Transmits each fax after "Fax Out Start"; none: the fax is stored and the script
  // plays the status lines.
  FaxLine* line = nullptr;
  // How many calls the line takes at once.
  LineSlots& slots;
};

// The server side of one fax dialogue, played as its script says. Every read and write
// has a time-out, so a client that stops cannot hold a session forever.
class Session {
 public:
  Session(int fd, int number, const Script& script, ServerContext& context);
  // Plays the dialogue to its end; errors end it with a note in the transcript.
  void run();

 private:
  void dialogue();
  bool receiveFax();
  // Moves up to count bytes of the transfer into the file (fd -1: drops them); how many
  // arrived.
  std::uint64_t receiveInto(int fd, std::uint64_t count, bool& written);
  void watchStatus();
  // The status lines follow the line's call.
  void watchCall();
  // Answers "Status" as the call goes; false when the client left the dialogue early.
  bool followCall(Call& call);
  // The call's next status line, Ended, or Quiet after a while; throws SessionEnd when the
  // client hangs up meanwhile.
  CallProgress::Next nextStatus(Call& call, std::string& status);
  void awaitCallEnd(Call& call);
  // Takes the call's outcome into the record; whether the fax was sent.
  bool callEnded(Call& call);
  void settleUnwatched(Call& call);
  void keepOrCancel();
  // Answers every "Status" at once with the same line until the client leaves.
  void chatter();
  void stall();
  void flood();
  // Waits until the client hangs up, at most that long.
  void awaitClose(std::chrono::milliseconds limit);

  void say(std::string_view line);
  std::string hear();
  void note(std::string_view text);
  void commit(std::string_view outcome);
  void discard();

  Connection client_;
  int number_;
  const Script& script_;
  ServerContext& context_;
  FaxRecord record_;
  std::string incoming_;
};
