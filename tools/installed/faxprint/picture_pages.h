#pragma once

#include <string>

#include "platform/status.h"
#include "tools/installed/faxprint/converters.h"

// A picture (JPEG, PNG, GIF, TIFF or PNM) as one fax page: scaled to fit 1728 pixels by
// the page's height, its proportions kept at the page's resolution, then dithered to
// black and white.
namespace faxprint {

// The size of the page the picture fills, in fax pixels: a picture of width x height
// square pixels at 204 x 196 dpi when fine, 204 x 98 otherwise.
struct PictureSize {
  int width = 0;
  int height = 0;
};
PictureSize fittedPictureSize(int width, int height, bool fine);

// name says which picture in messages; pbmPath names the page's PBM stream inside work.
platform::Status renderPicture(const std::string& name, const std::string& picture, bool fine,
                               const WorkFolder& work, std::string& pbmPath);

}  // namespace faxprint
