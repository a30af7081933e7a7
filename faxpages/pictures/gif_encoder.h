#pragma once

#include <cstdint>
#include <string>

#include "faxpages/pictures/VelnixUnpack.h"

namespace ostrel {

// The bytes of a GIF file (GIF87a) holding the picture as one image with a palette of the
// 256 greys, each pixel its own grey, LZW-compressed. The codes, their widths, the table
// clears and the data blocks are those giflib's writer makes of the same picture, so the
// file is byte for byte the one giflib writes. The picture must be valid: Width 1 to
// 65535, Height 1 to 65535, ScanSize >= Width and Pixels holding Height rows.
void EncodeGreyGif(const TGreyPicture& picture, std::string& out);

}  // namespace ostrel
