#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "faxpages/format/apf_format.h"
#include "faxpages/format/apf_reader.h"
#include "faxpages/format/byte_io.h"

// Status values of decoding a page.
inline constexpr int kDecodeOk = 0;
// The page does not exist or cannot be reached, or its data ended early.
inline constexpr int kPageNotFound = -8001;
// The application was told to quit while the page was decoded.
inline constexpr int kQuitRequested = -1003;
// A row sink's "enough rows"; the page counts as decoded.
inline constexpr int kRowLimitReached = -10000;

// A fax file that cannot be opened; the message names the file.
class EApfFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TKwFaxUnpacker;

// Called once for each delivered row, while the decoder's row buffer holds it; a negative
// status ends the page.
using TRowSink = int (*)(TKwFaxUnpacker& decoder, void* userValue);

enum class TPagePhase { Start, End };

// Decodes the one-dimensionally coded rows of a fax file's page and hands each row to a
// row sink. Page data is taken as hostile: every run is kept inside the row buffer, every
// read inside the page's data, and the work is bounded by the page's size.
//
// A row that cannot be decoded as coded (a code that matches none, a run past the row's
// end, or an EOL before the row is full) is delivered as far as it was decoded, white
// after that, and counted in DamagedRows(); decoding goes on at the next EOL.
class TKwFaxUnpacker {
 public:
  static constexpr int kRowBufferBytes = 528;
  static constexpr int kReadBufferBytes = 4096;
  // No page is longer: a few bytes of hostile data can code millions of rows.
  static constexpr std::uint32_t kMaxPageRows = 65535;

  TKwFaxUnpacker();
  virtual ~TKwFaxUnpacker();
  TKwFaxUnpacker(const TKwFaxUnpacker&) = delete;
  TKwFaxUnpacker& operator=(const TKwFaxUnpacker&) = delete;

  // Sets the row sink and makes the buffers; the row buffer starts white.
  void PrepareDecoder(TRowSink sink, void* userValue);
  void ReleaseDecoder();

  // On the open file: its header, when it is a fax file.
  bool ReadFileHeader(apf::FileHeader& header);
  // On the open file: finds page (from 1) and stands at its data.
  bool LocatePage(int page);
  // Decodes the located page.
  int DecodePageRows();
  int DecodeOpenPage(int page);
  // Opens the file for the page's decoding; throws EApfFileError when it cannot. A
  // symbolic link is not followed and anything but a regular file is refused.
  int DecodeFilePage(const std::string& fileName, int page);
  // The same on bytes the caller holds. sameFile promises that they are the bytes of the
  // previous call's source, whose page offsets are then used again.
  int DecodeSourcePage(const apf::ByteSource& source, int page, bool sameFile = false);
  // The file's page count, -1 when it is not a fax file; throws EApfFileError when it
  // cannot be opened (as DecodeFilePage).
  int ReadPageCount(const std::string& fileName);

  // The row being delivered: leftmost pixel in bit 7 of byte 0, a set bit is black.
  const std::uint8_t* RowBuffer() const {
    return reinterpret_cast<const std::uint8_t*>(row_.get());
  }
  int RowWidth() const { return rowWidth_; }
  int RowBytes() const { return rowWidth_ / 8; }
  // Rows finished on the page so far; a row being delivered is not counted yet.
  std::uint32_t RowCounter() const { return rowCounter_; }
  const apf::PageHeader& PageHeader() const { return page_.header; }
  // Rows of the last page that were delivered damaged.
  std::uint32_t DamagedRows() const { return damagedRows_; }

  // Runs other work of the application during a long page and tells whether to go on;
  // false ends the page with kQuitRequested. Called at most once per PumpInterval. When
  // empty and a Qt application runs on this thread, its pending events are handled and a
  // request to quit the application ends the page.
  std::function<bool()> OnPumpMessages;
  std::chrono::milliseconds PumpInterval{20};
  // Off: a standard-resolution row reaches the sink once, as stored.
  bool DoubleStandardRows = true;
  // Once this many rows of a page are finished, the page ends with kRowLimitReached.
  std::uint32_t MaxPageRows = kMaxPageRows;

 protected:
  // Called when the page has been located and after its rows; the result is not used.
  virtual bool PageEvent(TPagePhase phase);

 private:
  struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  };

  int FillReadBuffer();
  bool ReadPageBytes(void* into, std::size_t count);
  int FinishRow(bool damaged);
  void ClearRow(int usedBits);
  int PumpIfDue(std::chrono::steady_clock::time_point& last);

  std::unique_ptr<std::uint64_t[]> row_;
  std::unique_ptr<std::uint8_t[]> read_;
  std::size_t readFilled_ = 0;
  std::size_t readNext_ = 0;
  TRowSink sink_ = nullptr;
  void* userValue_ = nullptr;

  const apf::ByteSource* source_ = nullptr;
  apf::PageInfo page_;
  // The page's bytes are read from the source in large blocks, so that rows of a few
  // bytes each, one per chunk, do not cost a read each.
  std::unique_ptr<std::uint8_t[]> pageBlock_;
  std::size_t pageBlockFilled_ = 0;
  std::size_t pageBlockNext_ = 0;
  std::uint64_t dataPos_ = 0;  // the first page byte not in the block
  std::uint64_t dataEnd_ = 0;
  std::uint32_t chunkLeft_ = 0;
  bool dataEnded_ = false;
  int dataEndStatus_ = 0;
  std::uint32_t rowCounter_ = 0;
  std::uint32_t damagedRows_ = 0;
  int rowWidth_ = apf::kStandardWidth;

  // Where the pages of the file decoded last begin, as far as they have been walked, so
  // that every page of a long file is reached without walking from the first page.
  bool identityKnown_ = false;
  FileIdentity identity_;
  std::vector<std::uint64_t> pageOffsets_;
};
