#pragma once

#include <cstdint>
#include <optional>

namespace mail {

// The socket's own wait: its notifications come through the thread's event dispatcher,
// so waiting for them means letting the dispatcher run. Sleeps until an event comes or
// at most waitMs (none: no limit); with 0, only handles what is already there. Other
// work of the program that runs meanwhile comes with it; pumping on purpose goes through
// an EventPump instead.
void WaitForThreadEvents(std::optional<std::int64_t> waitMs);

}  // namespace mail
