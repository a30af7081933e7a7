/*
 * Decodes one page of a fax file and codes its rows again as one MH strip. The decoder calls
 * codeRow once per decoded row, with the Coding record as its user value. codeRow appends that
 * row's chunk to the page and counts the row. recodePage then takes the resolution and width from
 * the decoder, releases it, and turns a failed decode into an error that leaves the page empty.
 */
#include "faxpages/decoder/recoded_page.h"

#include <array>
#include <exception>

#include "faxpages/decoder/KwFaxUnpacker.h"
#include "faxpages/format/mh_encoder.h"

namespace apf {
namespace {

using platform::Status;

// Ties the page being filled to a scratch buffer sized for the largest row chunk the encoder can
// make.
struct Coding {
  RecodedPage& page;
  std::array<std::uint8_t, mh::kRowChunkCapacity> scratch{};
};

int codeRow(TKwFaxUnpacker& decoder, void* userValue) {
  auto& coding = *static_cast<Coding*>(userValue);
  const std::size_t used =
      mh::encodeRowChunk(decoder.RowBuffer(), decoder.RowWidth(), coding.scratch.data());
  // The chunk's count word is not part of the strip.
  coding.page.bytes.append(reinterpret_cast<const char*>(coding.scratch.data()) + 2, used - 2);
  ++coding.page.rows;
  return kDecodeOk;
}

}  // namespace

Status recodePage(const std::string& apfPath, int number, RecodedPage& page) {
  page = RecodedPage{};
  TKwFaxUnpacker decoder;
  decoder.DoubleStandardRows = false;
  // No other work waits on this thread while a page is decoded.
  decoder.OnPumpMessages = [] { return true; };
  Coding coding{page};
  decoder.PrepareDecoder(&codeRow, &coding);
  int status = kPageNotFound;
  try {
    status = decoder.DecodeFilePage(apfPath, number);
  } catch (const std::exception& error) {
    decoder.ReleaseDecoder();
    page = RecodedPage{};
    return Status::failure(error.what());
  }
  page.fine = decoder.PageHeader().fine();
  page.width = decoder.RowWidth();
  const std::uint32_t damaged = decoder.DamagedRows();
  decoder.ReleaseDecoder();
  const std::string which = apfPath + ": page " + std::to_string(number);
  Status refused = Status::success();
  if (status == kRowLimitReached) {
    refused =
        Status::failure(which + " is longer than " + std::to_string(TKwFaxUnpacker::kMaxPageRows) +
                        " rows, the most a fax page has");
  } else if (status < 0) {
    refused = Status::failure(which + " cannot be read: the file is damaged or cut short");
  } else if (damaged > 0) {
    refused =
        Status::failure(which + " has " + std::to_string(damaged) + " rows that cannot be read");
  } else if (page.rows == 0) {
    refused = Status::failure(which + " has no rows");
  }
  // Every refusal discards the rows already appended, so the caller never receives part of a page.
  if (!refused) {
    page = RecodedPage{};
  }
  return refused;
}

}  // namespace apf
