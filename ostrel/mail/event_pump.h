#pragma once

#include <functional>

namespace mail {

// Lets the caller's other work run while the mail library is busy on its thread. The
// library has no event loop of its own to run: the program gives it one (Ostrel: its Qt
// events); left empty, nothing else runs meanwhile, as tools and tests want it.
using EventPump = std::function<void()>;

inline void Pump(const EventPump& pump) {
  if (pump) {
    pump();
  }
}

}  // namespace mail
