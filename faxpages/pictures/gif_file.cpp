#include "faxpages/pictures/gif_file.h"

#include <string>

#include "faxpages/format/byte_io.h"
#include "faxpages/pictures/gif_encoder.h"

namespace ostrel {

using platform::Status;

// The file is made in memory and written at once: a page's GIF is a few hundred
// kilobytes, and a write per data block of 255 bytes cost more than the coding.
Status WriteGreyGif(const TGreyPicture& picture, const std::string& path) {
  if (picture.Width <= 0 || picture.Width > 65535 || picture.Height < 0 || picture.Height > 65535 ||
      picture.Pixels.size() <
          static_cast<std::size_t>(picture.Height) * static_cast<std::size_t>(picture.ScanSize) ||
      picture.ScanSize < picture.Width) {
    return Status::failure("cannot write " + path + ": the picture is not a valid page picture");
  }
  std::string bytes;
  if (picture.Height == 0) {
    TGreyPicture white;
    white.Width = picture.Width;
    white.Height = 1;
    white.ScanSize = picture.Width;
    white.Pixels.assign(static_cast<std::size_t>(picture.Width), 255);
    EncodeGreyGif(white, bytes);
  } else {
    EncodeGreyGif(picture, bytes);
  }
  apf::OutputFile file;
  if (Status created = file.create(path); !created) {
    return created;
  }
  if (Status written = file.write(bytes.data(), bytes.size()); !written) {
    return written;
  }
  return file.commit();
}

}  // namespace ostrel
