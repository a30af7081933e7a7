#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// Writes every byte to fd, going on after a signal and after a short write. The result is
// 0 when all is written, else the errno that stopped it (EIO for a write that makes no
// progress and gives no reason, so a stuck descriptor never loops forever); errno is left
// at the same value for callers that word it.
int writeAll(int fd, std::string_view bytes);
int writeAll(int fd, const void* bytes, std::size_t length);
// The same at a position of the file, which the descriptor's own position does not follow.
int writeAllAt(int fd, const void* bytes, std::size_t length, std::uint64_t offset);

// The same for a socket: a peer that has gone makes the result EPIPE, not a SIGPIPE that
// ends the process. EAGAIN tells the socket's send timeout has passed.
int sendAll(int fd, std::string_view bytes);

}  // namespace platform
