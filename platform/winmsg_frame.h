#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The bytes of one window message between two processes. A frame is a fixed 56-byte header,
// all integers little-endian, followed by the copy-data block:
//
//   0  u32 magic "VWM1"      4 u8 kind        5 u8 flags (bit 0: copy data)   6 u16 zero
//   8  u64 target window    16 u32 message   20 u32 cbData
//   24 u64 wParam           32 i64 lParam    40 u64 dwData                   48 i64 result
//
// Every field is checked before a frame is used: a peer may send anything.
namespace platform::ipc {

inline constexpr std::size_t kFrameHeaderSize = 56;
// Larger than any job path or driver text, small enough that a peer cannot make a window
// hold much memory.
inline constexpr std::size_t kMaxCopyDataBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxFrameSize = kFrameHeaderSize + kMaxCopyDataBytes;

enum class FrameKind : std::uint8_t {
  Send = 1,   // wants a Reply with the handler's result
  Post = 2,   // queued, nothing comes back
  Reply = 3,  // the result of a Send
};

struct Frame {
  FrameKind kind = FrameKind::Send;
  std::uint64_t target = 0;  // the window the frame is for (a Reply: the window that answered)
  std::uint32_t message = 0;
  std::uint64_t wParam = 0;
  std::int64_t lParam = 0;
  bool hasCopyData = false;  // WM_COPYDATA only, and only sent
  std::uint64_t dwData = 0;
  std::string data;  // the copy-data block
  std::int64_t result = 0;
};

// The frame's bytes. The frame must be valid (see decodeFrame); a block over the limit is
// the caller's error and gives an empty string.
std::string encodeFrame(const Frame& frame);

enum class FrameCheck {
  Complete,  // frame filled; size = bytes it took
  NeedMore,  // size = bytes needed so far (the header, then the whole frame)
  Invalid,   // never a frame, whatever follows; problem says why
};

struct FrameDecode {
  FrameCheck check = FrameCheck::NeedMore;
  std::size_t size = kFrameHeaderSize;
  const char* problem = "";
};

// Decodes the frame at the start of bytes. The header is judged as soon as it is complete,
// so a bad or oversized frame is refused before its block is read.
FrameDecode decodeFrame(std::string_view bytes, Frame& frame);

}  // namespace platform::ipc
