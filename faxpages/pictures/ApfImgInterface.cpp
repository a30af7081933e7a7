/*
 * Decodes each page of the fax file with one TVelnixUnpacker into a grey picture at the given
 * scale and writes it as a GIF, filling a report of files written, pages failed and damaged rows.
 * After each write the picture's pixel buffer goes back to the decoder for the next page. A failed
 * page's path is removed, and a quit request ends the loop after that page is recorded.
 */
#include "faxpages/pictures/ApfImgInterface.h"

#include <cstdio>
#include <stdexcept>

#include "faxpages/pictures/VelnixUnpack.h"
#include "faxpages/pictures/gif_file.h"

namespace ostrel {

int ApfToGifPages(const std::string& apfPath, const std::string& prefix, std::uint8_t scale,
                  GifPagesReport* report, const std::function<bool()>& pumpMessages,
                  const std::function<bool(const std::string& picture)>& afterPage) {
  if (scale == 0) {
    throw std::invalid_argument("a scale of 0 percent makes no picture");
  }
  GifPagesReport ignored;
  // Without a report, a local one takes the results; either way it starts empty.
  GifPagesReport& result = report != nullptr ? *report : ignored;
  result = {};

  TVelnixUnpacker decoder;
  decoder.InFileName = apfPath;
  decoder.OnPumpMessages = pumpMessages;
  // A page count of -1 runs no page and is returned as it is.
  const int pageCount = decoder.ReadPageCount(decoder.InFileName);
  for (int page = 1; page <= pageCount; ++page) {
    const std::string path = prefix + std::to_string(page) + ".gif";
    decoder.Scale = scale;
    std::string problem;
    if (auto picture = decoder.PageToBitmap(page)) {
      result.damagedRows += decoder.DamagedRows();
      platform::Status written = WriteGreyGif(*picture, path);
      // The pixel buffer is handed back whether or not the write succeeded.
      decoder.ReusePixels(std::move(picture->Pixels));
      if (written) {
        result.written.push_back(path);
        if (afterPage && !afterPage(path)) {
          result.stopped = true;
          break;
        }
        continue;
      } else {
        problem = written.message();
      }
    } else {
      result.damagedRows += decoder.DamagedRows();
      problem = decoder.LastStatus() == kQuitRequested
                    ? "decoding was stopped: the application is quitting"
                    : "page " + std::to_string(page) +
                          " cannot be decoded: it is missing or its data end early";
    }
    // Removes an older picture of this name, so no stale file stands for the failed page.
    std::remove(path.c_str());
    result.failed.push_back({page, problem});
    if (decoder.LastStatus() == kQuitRequested) {
      break;
    }
  }
  return pageCount;
}

}  // namespace ostrel
