#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Writes every page of a fax file as a GIF picture of a percentage of its size.
namespace ostrel {

// What became of each page. A page that could not be decoded or written has no file:
// an older file of that name is removed, so nothing stale is ever attached.
struct GifPagesReport {
  struct Failure {
    int page = 0;
    std::string problem;
  };
  std::vector<std::string> written;  // the files made, in page order
  std::vector<Failure> failed;
  std::uint32_t damagedRows = 0;  // rows of all pages delivered damaged
  bool stopped = false;           // afterPage asked for no more pages
};

// Writes prefix + n + ".gif" for the pages n = 1 to the page count, one page picture in
// memory at a time, and returns the page count, or -1 when the file is not a fax file
// (no file is written then). Throws EApfFileError when the file cannot be opened and
// std::invalid_argument for a scale of 0, before anything is written.
// pumpMessages, when given, runs the application's other work during long pages (see
// TKwFaxUnpacker::OnPumpMessages). afterPage, when given, is told of every picture written
// and may answer false to have no further page made (report->stopped).
// The fax file is never read through a symbolic link.
int ApfToGifPages(const std::string& apfPath, const std::string& prefix, std::uint8_t scale,
                  GifPagesReport* report = nullptr, const std::function<bool()>& pumpMessages = {},
                  const std::function<bool(const std::string& picture)>& afterPage = {});

}  // namespace ostrel
