#pragma once

#include <cstdint>
#include <string>

#include "faxpages/pictures/VelnixUnpack.h"
#include "platform/status.h"

namespace ostrel {

// Writes the picture as a GIF file holding one image of its size with a palette of the 256
// greys, each pixel mapped to its nearest grey, LZW-compressed. The file replaces its
// target only when it is complete. A picture without rows (a page with no rows at all) is
// written as one white row, since a GIF image has at least one.
platform::Status WriteGreyGif(const TGreyPicture& picture, const std::string& path);

// No such file is smaller, whatever its picture: signature, screen descriptor, the palette of
// 256 greys, image descriptor, LZW code size, block terminator and trailer.
inline constexpr std::uint64_t kLeastGreyGifBytes = 6 + 7 + 3 * 256 + 10 + 1 + 1 + 1;

}  // namespace ostrel
