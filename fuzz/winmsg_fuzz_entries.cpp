#include "fuzz/winmsg_fuzz_entries.h"

#include <cstdlib>
#include <string_view>

#include "platform/winmsg_frame.h"

namespace winmsgfuzz {
namespace {

using platform::ipc::FrameCheck;

// A receiver reads exactly the bytes that decodeFrame asks for: a cut frame must ask for
// more, and never for more than the whole frame.
void checkPrefix(std::string_view bytes, std::size_t length, std::size_t total) {
  platform::ipc::Frame frame;
  const auto decoded = platform::ipc::decodeFrame(bytes.substr(0, length), frame);
  if (decoded.check != FrameCheck::NeedMore || decoded.size <= length || decoded.size > total) {
    std::abort();
  }
}

}  // namespace

int frameOne(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  platform::ipc::Frame frame;
  const auto decoded = platform::ipc::decodeFrame(bytes, frame);
  switch (decoded.check) {
    case FrameCheck::Complete:
      if (decoded.size > bytes.size() || decoded.size > platform::ipc::kMaxFrameSize ||
          platform::ipc::encodeFrame(frame) != bytes.substr(0, decoded.size)) {
        std::abort();
      }
      checkPrefix(bytes, decoded.size - 1, decoded.size);
      checkPrefix(bytes, platform::ipc::kFrameHeaderSize - 1, decoded.size);
      break;
    case FrameCheck::NeedMore:
      if (decoded.size <= bytes.size() || decoded.size > platform::ipc::kMaxFrameSize) {
        std::abort();
      }
      break;
    case FrameCheck::Invalid: {
      if (decoded.problem == nullptr || *decoded.problem == '\0') {
        std::abort();
      }
      // Refused on its header alone, before any of its block is read.
      platform::ipc::Frame header;
      if (bytes.size() < platform::ipc::kFrameHeaderSize ||
          platform::ipc::decodeFrame(bytes.substr(0, platform::ipc::kFrameHeaderSize), header)
                  .check != FrameCheck::Invalid) {
        std::abort();
      }
      break;
    }
  }
  return 0;
}

}  // namespace winmsgfuzz
