#pragma once

#include <cstdint>
#include <string>

#include "platform/status.h"

namespace apf {

// A fax page decoded whole and its rows coded again as one strip: each row an EOL that ends
// on a byte boundary, its MH codes and 0 fill bits, least significant bit first (the fax
// file's chunk count words left out, no end-of-page mark). Standard rows stay as stored.
struct RecodedPage {
  std::string bytes;
  std::uint32_t rows = 0;
  int width = 0;
  bool fine = false;
};

// Reads page number (from 1) of the fax file. A page longer than a fax page may be, damaged,
// cut short or without rows is an error naming the file and the page; nothing is kept of it.
platform::Status recodePage(const std::string& apfPath, int number, RecodedPage& page);

}  // namespace apf
