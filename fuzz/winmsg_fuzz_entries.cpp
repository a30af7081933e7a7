#include "fuzz/winmsg_fuzz_entries.h"

#include <cstdlib>
#include <string_view>

#include "platform/winmsg_frame.h"

namespace winmsgfuzz {

int frameOne(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  platform::ipc::Frame frame;
  const auto decoded = platform::ipc::decodeFrame(bytes, frame);
  switch (decoded.check) {
    case platform::ipc::FrameCheck::Complete:
      if (decoded.size > bytes.size() || decoded.size > platform::ipc::kMaxFrameSize ||
          platform::ipc::encodeFrame(frame) != bytes.substr(0, decoded.size)) {
        std::abort();
      }
      break;
    case platform::ipc::FrameCheck::NeedMore:
      if (decoded.size <= bytes.size() || decoded.size > platform::ipc::kMaxFrameSize) {
        std::abort();
      }
      break;
    case platform::ipc::FrameCheck::Invalid:
      if (decoded.problem == nullptr || *decoded.problem == '\0') {
        std::abort();
      }
      break;
  }
  return 0;
}

}  // namespace winmsgfuzz
