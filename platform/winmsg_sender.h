#pragma once

#include <cstdint>
#include <string>

// Who sent a window message, as far as anybody vouches for it. Another process is named by
// the kernel (the credentials of its socket), whether it sent or posted; a message of this
// process says from which thread. Nothing is ever taken for "this process" by default.
namespace platform {

struct MessageSender {
  enum class Origin : std::uint8_t {
    Unknown,      // nobody vouches for the sender
    OwnThread,    // the window's own thread, to itself
    OtherThread,  // another thread of this process
    Process,      // another process of the user; process holds its id
  };

  Origin origin = Origin::Unknown;
  std::int32_t process = 0;

  static constexpr MessageSender ownThread() { return {Origin::OwnThread, 0}; }
  static constexpr MessageSender otherThread() { return {Origin::OtherThread, 0}; }
  // A process id the kernel could not give (0: the peer lies outside our view) vouches for
  // nobody.
  static constexpr MessageSender peer(std::int32_t process) {
    return process > 0 ? MessageSender{Origin::Process, process} : MessageSender{};
  }

  bool operator==(const MessageSender&) const = default;

  // For the journal: "process 1234", "the window's own thread"…
  std::string describe() const {
    switch (origin) {
      case Origin::OwnThread:
        return "the window's own thread";
      case Origin::OtherThread:
        return "another thread of this program";
      case Origin::Process:
        return "process " + std::to_string(process);
      case Origin::Unknown:
        break;
    }
    return "a sender that cannot be established";
  }
};

}  // namespace platform
