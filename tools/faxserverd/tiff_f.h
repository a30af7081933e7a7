#pragma once

#include <string>

#include "platform/status.h"

// A fax file's pages as a TIFF Class F file: one IFD per page, 1 bit, G3 (MH) coded,
// 1728 or 2048 pixels wide as in the fax, 204 x 196 (fine) or 204 x 98 (standard) dots per
// inch with the unit given, since without it a T.30 sender takes every page as standard.
platform::Status apfToTiffF(const std::string& apfPath, const std::string& tiffPath, int& pages);
