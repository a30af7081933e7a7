#include "faxpages/decoder/message_pump.h"

namespace ostrel {

// A tool without an event loop has no other work to run during a page.
std::function<bool()> applicationPump() {
  return {};
}

}  // namespace ostrel
