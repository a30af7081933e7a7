/*
 * Turns a Frame into its fixed little-endian header plus copy-data block, and back again.
 * encodeFrame writes each field at its offset through put. decodeFrame reads every field through
 * get, then checks the kind, the reserved bits, the target and the rules that tie copy data to
 * sent WM_COPYDATA, all before it asks for the block. A caller reading a socket can therefore feed
 * it a growing buffer and learn from NeedMore how many bytes to wait for.
 */
#include "platform/winmsg_frame.h"

namespace platform::ipc {
namespace {

constexpr std::uint32_t kMagic = 0x314D5756;  // "VWM1" as bytes on the wire
constexpr std::uint8_t kFlagCopyData = 0x01;
constexpr std::uint32_t kCopyDataMessage = 74;  // WM_COPYDATA

// Writes the low sizeof(T) bytes of value at offset, lowest first; out must already be long
// enough. A signed value is widened to 64 bits first, so -1 as std::int64_t writes eight 0xFF
// bytes.
template <typename T>
void put(std::string& out, std::size_t offset, T value) {
  auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[offset + i] = static_cast<char>(bits & 0xFF);
    bits >>= 8;
  }
}

// Reads sizeof(T) bytes starting with the highest, so each shift moves the earlier byte lower:
// bytes 01 02 read as a u16 give 0x0201. The caller makes sure offset + sizeof(T) lies inside in.
template <typename T>
T get(std::string_view in, std::size_t offset) {
  std::uint64_t bits = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) {
    bits = (bits << 8) | static_cast<unsigned char>(in[offset + i]);
  }
  return static_cast<T>(bits);
}

// Size 0: an invalid frame has no length worth waiting for.
FrameDecode invalid(const char* problem) {
  return {FrameCheck::Invalid, 0, problem};
}

}  // namespace

// Only the block's size is checked here; the other rules that decodeFrame enforces are the
// caller's to keep.
std::string encodeFrame(const Frame& frame) {
  if (frame.data.size() > kMaxCopyDataBytes) {
    return std::string();
  }
  // Bytes 6 and 7 are never written and stay zero, as decodeFrame requires.
  std::string out(kFrameHeaderSize, '\0');
  put<std::uint32_t>(out, 0, kMagic);
  put<std::uint8_t>(out, 4, static_cast<std::uint8_t>(frame.kind));
  put<std::uint8_t>(out, 5, frame.hasCopyData ? kFlagCopyData : 0);
  put<std::uint64_t>(out, 8, frame.target);
  put<std::uint32_t>(out, 16, frame.message);
  // The size is stored as a u32; the limit checked above keeps it from being cut short.
  put<std::uint32_t>(out, 20, static_cast<std::uint32_t>(frame.data.size()));
  put<std::uint64_t>(out, 24, frame.wParam);
  put<std::int64_t>(out, 32, frame.lParam);
  put<std::uint64_t>(out, 40, frame.dwData);
  put<std::int64_t>(out, 48, frame.result);
  out += frame.data;
  return out;
}

FrameDecode decodeFrame(std::string_view bytes, Frame& frame) {
  // Nothing can be judged before the whole header is in hand.
  if (bytes.size() < kFrameHeaderSize) {
    return {FrameCheck::NeedMore, kFrameHeaderSize, ""};
  }
  if (get<std::uint32_t>(bytes, 0) != kMagic) {
    return invalid("not a window message frame");
  }
  const auto kind = get<std::uint8_t>(bytes, 4);
  const auto flags = get<std::uint8_t>(bytes, 5);
  const auto target = get<std::uint64_t>(bytes, 8);
  const auto message = get<std::uint32_t>(bytes, 16);
  const auto cbData = get<std::uint32_t>(bytes, 20);
  const auto wParam = get<std::uint64_t>(bytes, 24);
  const auto lParam = get<std::int64_t>(bytes, 32);
  const auto dwData = get<std::uint64_t>(bytes, 40);
  const auto result = get<std::int64_t>(bytes, 48);
  const bool hasCopyData = (flags & kFlagCopyData) != 0;

  if (kind < static_cast<std::uint8_t>(FrameKind::Send) ||
      kind > static_cast<std::uint8_t>(FrameKind::Reply)) {
    return invalid("unknown frame kind");
  }
  // Any flag bit except bit 0, or anything non-zero in the u16 at offset 6, makes the frame
  // invalid.
  if ((flags & ~kFlagCopyData) != 0 || get<std::uint16_t>(bytes, 6) != 0) {
    return invalid("reserved bits set");
  }
  if (target == 0) {
    return invalid("no target window");
  }
  const auto frameKind = static_cast<FrameKind>(kind);
  // A Reply carries nothing but target and result; a Send or Post must leave result at zero.
  if (frameKind == FrameKind::Reply) {
    if (hasCopyData || message != 0 || wParam != 0 || lParam != 0) {
      return invalid("a reply carries only a result");
    }
  } else if (result != 0) {
    return invalid("a request carries no result");
  }
  // A pointer means nothing in another process: WM_COPYDATA travels as its block, and
  // only sent, so the block's owner knows when the receiver is done with it.
  const bool copyDataMessage = message == kCopyDataMessage && frameKind != FrameKind::Reply;
  // For example, a Send of message 74 must set the flag, and a Post of 74 is refused even when it
  // sets the flag.
  if (copyDataMessage && frameKind == FrameKind::Post) {
    return invalid("WM_COPYDATA cannot be posted");
  }
  if (hasCopyData != copyDataMessage) {
    return invalid("a copy-data block belongs to WM_COPYDATA");
  }
  if (hasCopyData && lParam != 0) {
    return invalid("WM_COPYDATA carries its block, not a pointer");
  }
  if (!hasCopyData && (cbData != 0 || dwData != 0)) {
    return invalid("copy-data fields without a block");
  }
  // Tested before the length, so a header announcing a huge block is refused instead of being
  // answered with NeedMore for it.
  if (cbData > kMaxCopyDataBytes) {
    return invalid("copy-data block too large");
  }
  // Example: cbData 10 gives a total of 66; with 60 bytes in hand the caller gets NeedMore with
  // size 66.
  const std::size_t total = kFrameHeaderSize + cbData;
  if (bytes.size() < total) {
    return {FrameCheck::NeedMore, total, ""};
  }
  // frame is written only once the whole frame is present and valid; after NeedMore or Invalid it
  // keeps its old contents.
  frame.kind = frameKind;
  frame.target = target;
  frame.message = message;
  frame.wParam = wParam;
  frame.lParam = lParam;
  frame.hasCopyData = hasCopyData;
  frame.dwData = dwData;
  // Bytes past total are not consumed; they belong to whatever follows.
  frame.data.assign(bytes.substr(kFrameHeaderSize, cbData));
  frame.result = result;
  return {FrameCheck::Complete, total, ""};
}

}  // namespace platform::ipc
