/*
 * Writes a grey page picture as an 8-bit GIF through giflib, which hands every byte to writeBytes
 * for an OutputFile that is committed only once the GIF closed cleanly. The first write failure is
 * kept in Output and stops all later writes, so the problem reported is the file's own, not
 * giflib's.
 */
#include "ostrel/apf/gif_file.h"

#include <gif_lib.h>

#include <memory>
#include <vector>

#include "common/apf/byte_io.h"

namespace ostrel {
namespace {

using platform::Status;

struct Output {
  apf::OutputFile file;
  Status status = Status::success();
};

// After a failed write every later call writes nothing and returns 0, a short write to giflib; the
// first failure stays in output->status.
int writeBytes(GifFileType* gif, const GifByteType* bytes, int length) {
  auto* output = static_cast<Output*>(gif->UserData);
  if (!output->status) {
    return 0;
  }
  output->status = output->file.write(bytes, static_cast<std::size_t>(length));
  return output->status ? length : 0;
}

std::string gifProblem(const std::string& path, int error) {
  const char* text = GifErrorString(error);
  return "cannot write " + path + ": " + (text != nullptr ? text : "GIF error");
}

}  // namespace

Status WriteGreyGif(const TGreyPicture& picture, const std::string& path) {
  // Width must be 1 to 65535 and height 0 to 65535, and the rows, ScanSize bytes apart, must fit
  // in Pixels.
  if (picture.Width <= 0 || picture.Width > 65535 || picture.Height < 0 || picture.Height > 65535 ||
      picture.Pixels.size() <
          static_cast<std::size_t>(picture.Height) * static_cast<std::size_t>(picture.ScanSize) ||
      picture.ScanSize < picture.Width) {
    return Status::failure("cannot write " + path + ": the picture is not a valid page picture");
  }
  Output output;
  if (Status created = output.file.create(path); !created) {
    return created;
  }
  int error = 0;
  GifFileType* gif = EGifOpen(&output, &writeBytes, &error);
  if (gif == nullptr) {
    return Status::failure(gifProblem(path, error));
  }
  // EGifCloseFile frees the handle whatever happens.
  const auto close = [&]() -> int {
    int closeError = 0;
    const int closed = EGifCloseFile(gif, &closeError);
    gif = nullptr;
    return closed == GIF_OK ? 0 : closeError;
  };
  // A write failure recorded in output is returned in place of giflib's error code, as it says
  // what went wrong with the file.
  const auto fail = [&](int gifError) {
    close();
    if (!output.status) {
      return output.status;
    }
    return Status::failure(gifProblem(path, gifError));
  };

  std::unique_ptr<ColorMapObject, void (*)(ColorMapObject*)> palette(GifMakeMapObject(256, nullptr),
                                                                     &GifFreeMapObject);
  if (!palette) {
    return fail(E_GIF_ERR_NOT_ENOUGH_MEM);
  }
  for (int grey = 0; grey < 256; ++grey) {
    palette->Colors[grey] = {static_cast<GifByteType>(grey), static_cast<GifByteType>(grey),
                             static_cast<GifByteType>(grey)};
  }
  // A picture of no rows goes out as one white row: line starts as 255, the loop leaves it so, and
  // the check after the loop writes it.
  const int height = picture.Height == 0 ? 1 : picture.Height;
  if (EGifPutScreenDesc(gif, picture.Width, height, 8, 0, palette.get()) != GIF_OK ||
      EGifPutImageDesc(gif, 0, 0, picture.Width, height, false, nullptr) != GIF_OK) {
    return fail(gif->Error);
  }
  // With all 256 greys in the palette, a grey's nearest palette entry is itself.
  std::vector<GifPixelType> line(static_cast<std::size_t>(picture.Width), 255);
  for (int y = 0; y < picture.Height; ++y) {
    const std::uint8_t* row = picture.Row(y);
    line.assign(row, row + picture.Width);
    if (EGifPutLine(gif, line.data(), picture.Width) != GIF_OK) {
      return fail(gif->Error);
    }
  }
  if (picture.Height == 0 && EGifPutLine(gif, line.data(), picture.Width) != GIF_OK) {
    return fail(gif->Error);
  }
  // Closing writes the last data, so its error is checked before commit, and a write failure
  // recorded meanwhile is still returned first.
  if (const int closeError = close(); closeError != 0) {
    if (!output.status) {
      return output.status;
    }
    return Status::failure(gifProblem(path, closeError));
  }
  if (!output.status) {
    return output.status;
  }
  return output.file.commit();
}

}  // namespace ostrel
