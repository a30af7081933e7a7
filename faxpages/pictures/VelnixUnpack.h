#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "faxpages/decoder/KwFaxUnpacker.h"

// A page picture, one grey byte per pixel from 0 black to 255 white; as a 24-bit picture
// each pixel's blue, green and red all take that byte.
struct TGreyPicture {
  int Width = 0;
  int Height = 0;
  int ScanSize = 0;  // bytes per row: Width rounded up to a multiple of 4
  std::vector<std::uint8_t> Pixels;

  const std::uint8_t* Row(int y) const {
    return Pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(ScanSize);
  }
};

// Shrinks one page of a fax file into a grey picture of Scale percent of its size. Every
// delivered row is averaged into column sums in steps of 1/256 of an output pixel, and each
// finished grey row has its contrast stretched. The picture holds at most 65535 rows.
class TVelnixUnpacker : public TKwFaxUnpacker {
 public:
  static constexpr std::uint32_t kMaxPictureRows = 65535;

  // Percent of the page's size: 1 to 100, larger values act as 100; 0 is refused.
  std::uint16_t Scale = 100;
  std::string InFileName;

  std::uint32_t BmpWidth() const { return bmpWidth_; }
  std::uint32_t BmpHeight() const { return bmpHeight_; }
  std::uint32_t ScanSize() const { return scanSize_; }
  // Grey rows the raster has room for: about a page at first, then 50 more at a time.
  std::uint32_t RowsAllocated() const { return rowsAllocated_; }
  // The decoder's status for the last page rendered.
  int LastStatus() const { return lastStatus_; }

  // The page's picture, or none when the page cannot be decoded. Throws EApfFileError
  // when InFileName cannot be opened, std::invalid_argument for a Scale of 0.
  std::unique_ptr<TGreyPicture> PageToBitmap(int page);
  // The same for a file the caller holds as bytes.
  std::unique_ptr<TGreyPicture> SourcePageToBitmap(const apf::ByteSource& source, int page);
  // Decodes the page into the grey raster; true on success.
  bool RenderPage(int page);
  bool RenderSourcePage(const apf::ByteSource& source, int page);
  // Hands the grey raster over as a picture.
  std::unique_ptr<TGreyPicture> BuildBitmap();
  // Gives a finished picture's pixel memory back for the next page's raster, so that a
  // long file reuses one raster instead of taking fresh memory for every page.
  void ReusePixels(std::vector<std::uint8_t>&& pixels);

 protected:
  bool PageEvent(TPagePhase phase) override;

 private:
  template <typename Decode>
  bool Render(Decode decode);
  void StartScaledPage();
  void AddRowCoverage(const std::uint8_t* row, std::uint32_t weight);
  // The output columns [from, to) that hold the black pixels of a row counted.
  struct InkColumns {
    std::size_t from = 0;
    std::size_t to = 0;
  };
  // Counts the row's black pixels into the lanes; AddCoverage adds the row with a weight,
  // and ClearBlack empties the lanes again.
  InkColumns CountBlack(const std::uint8_t* row);
  void AddCoverage(std::uint32_t weight, InkColumns ink);
  void ClearBlack(InkColumns ink);
  static int FractionalRowSink(TKwFaxUnpacker& decoder, void* userValue);
  static int IntegerRowSink(TKwFaxUnpacker& decoder, void* userValue);
  // Makes a grey row; false when the picture is full.
  bool EmitScaledRow();

  std::uint32_t divisor_ = 0;  // 0: the fractional mode
  std::uint32_t scaleFactor_ = 256;
  std::uint32_t pixelWeight_ = 0;
  std::uint32_t modeRowCounter_ = 0;
  std::uint32_t bmpWidth_ = 0;
  std::uint32_t bmpHeight_ = 0;
  std::uint32_t scanSize_ = 0;
  std::uint32_t rowsAllocated_ = 0;
  int lastStatus_ = kDecodeOk;
  // Whiteness gathered for each output pixel, one more for a last partial column. Wide
  // enough never to wrap.
  std::vector<std::uint32_t> columnSums_;
  // Where a row's pixels go, the same for every row. Per output column: how many pixels
  // lie wholly in it, and the pixel it shares with the next column (fractional mode),
  // whose share of the next column is splitShare in 1/256. Per page pixel: its column and
  // that share (-1 for a pixel wholly in its column).
  struct ColumnSpan {
    std::uint32_t fullPixels = 0;
    std::int32_t splitPixel = -1;
    std::uint32_t splitShare = 0;
  };
  std::vector<ColumnSpan> spans_;
  std::vector<std::uint16_t> pixelColumn_;
  std::vector<std::int16_t> pixelShare_;
  std::uint64_t scaleReciprocal_ = 0;  // 2^32 / S, rounded up

  // A row's black pixels are counted per output column a whole byte at a time: for each
  // byte of the row, the column of its first pixel and which of the byte tables describes
  // it. A table entry holds eight 8-bit lanes, one per column from that first one on; a
  // lane counts the byte's black pixels wholly in the column, plus 64 for a black pixel
  // the column shares with the next (fractional mode). Bytes with the same layout of
  // pixels over columns share a table.
  std::vector<std::uint16_t> byteColumn_;
  std::vector<std::uint8_t> byteTable_;
  std::vector<std::array<std::uint64_t, 256>> byteTables_;
  // The row's lanes, added up over its bytes; eight spare lanes past the last column.
  std::vector<std::uint8_t> blackLanes_;

  // For a row weight: what a blank row adds to each column sum, and per column the part of
  // its shared pixel's weight that goes to the next column. Kept for every weight met (a
  // scale uses only a few) and for the pages to come.
  struct WeightSums {
    std::vector<std::uint32_t> blankAdds;
    std::vector<std::uint32_t> sharedPart;
  };
  const WeightSums& SumsForWeight(std::uint32_t weight);
  std::vector<std::int32_t> weightSlot_;  // by weight: index into weightSums_, or -1
  std::vector<WeightSums> weightSums_;
  // What the kept weight sums were made for.
  std::uint32_t sumsScaleFactor_ = 0;
  std::uint32_t sumsDivisor_ = 0;
  std::uint32_t sumsPagePixels_ = 0;
  std::vector<std::uint8_t> raster_;
};
