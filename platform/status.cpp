/*
 * Formats a description followed by the text of the current errno.
 */
#include "platform/status.h"

#include <cerrno>
#include <cstring>

namespace platform {

std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace platform
