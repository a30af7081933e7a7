#include "ostrel/apf/VelnixUnpack.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace {

// Whiteness of one output pixel when all it covers is white: 256 grey steps of 64.
constexpr std::uint32_t kFullWhite = 16384;
// Rows a page is expected to deliver (a fine A4 page and some), before scaling.
constexpr std::uint32_t kExpectedRows = 2300;
constexpr std::uint32_t kGrowRows = 50;

// Eight bytes of the row from byte on, the first pixel in the top bit. The decoder's row
// buffer has room for the bytes past the row.
std::uint64_t window(const std::uint8_t* row, std::uint32_t byte) {
  std::uint64_t word;
  std::memcpy(&word, row + byte, sizeof word);
  return __builtin_bswap64(word);
}

}  // namespace

template <typename Decode>
bool TVelnixUnpacker::Render(Decode decode) {
  if (Scale == 0) {
    throw std::invalid_argument("a scale of 0 percent makes no picture");
  }
  // Clamped before the mode is chosen: a scale of 1000 or more would otherwise select a
  // whole-number divisor of 0.
  Scale = std::min<std::uint16_t>(Scale, 100);
  const double x = 100.0 / Scale;
  const double fraction = x - std::floor(x);
  TRowSink sink = nullptr;
  if (fraction <= 0.1 || fraction > 0.9) {
    divisor_ = static_cast<std::uint32_t>(std::lround(x));
    sink = &TVelnixUnpacker::IntegerRowSink;
  } else {
    divisor_ = 0;
    sink = &TVelnixUnpacker::FractionalRowSink;
  }
  raster_.clear();
  bmpWidth_ = bmpHeight_ = scanSize_ = rowsAllocated_ = 0;
  PrepareDecoder(sink, this);
  int status = kPageNotFound;
  try {
    status = decode();
  } catch (...) {
    ReleaseDecoder();
    raster_ = {};
    columnSums_ = {};
    throw;
  }
  ReleaseDecoder();
  lastStatus_ = status;
  if (status >= 0 || status == kRowLimitReached) {
    return true;
  }
  raster_ = {};
  return false;
}

bool TVelnixUnpacker::RenderPage(int page) {
  return Render([&] { return DecodeFilePage(InFileName, page); });
}

bool TVelnixUnpacker::RenderSourcePage(const apf::ByteSource& source, int page) {
  return Render([&] { return DecodeSourcePage(source, page); });
}

std::unique_ptr<TGreyPicture> TVelnixUnpacker::PageToBitmap(int page) {
  return RenderPage(page) ? BuildBitmap() : nullptr;
}

std::unique_ptr<TGreyPicture> TVelnixUnpacker::SourcePageToBitmap(const apf::ByteSource& source,
                                                                  int page) {
  return RenderSourcePage(source, page) ? BuildBitmap() : nullptr;
}

bool TVelnixUnpacker::PageEvent(TPagePhase phase) {
  if (phase == TPagePhase::Start) {
    StartScaledPage();
  } else {
    columnSums_ = {};
    spans_ = {};
    pixelColumn_ = {};
    pixelShare_ = {};
  }
  return true;
}

void TVelnixUnpacker::StartScaledPage() {
  Scale = std::min<std::uint16_t>(Scale, 100);
  scaleFactor_ = Scale * 256u / 100u;
  const auto pagePixels = static_cast<std::uint32_t>(RowBytes()) * 8;
  if (divisor_ != 0) {
    bmpWidth_ = pagePixels / divisor_;
    pixelWeight_ = kFullWhite / (divisor_ * divisor_);
  } else {
    pixelWeight_ = scaleFactor_ * scaleFactor_ / 4;
    bmpWidth_ = pagePixels * scaleFactor_ / 256;
  }
  modeRowCounter_ = 0;
  columnSums_.assign(bmpWidth_ + 1, 0);

  // Where each page pixel lands does not change from row to row: walk one row as the
  // shrinking does and note it.
  spans_.assign(bmpWidth_ + 1, ColumnSpan{});
  pixelColumn_.assign(pagePixels, 0);
  pixelShare_.assign(pagePixels, -1);
  std::uint32_t p = 0;
  std::uint32_t c = 0;
  for (std::uint32_t x = 0; x < pagePixels; ++x) {
    if (divisor_ != 0) {
      c = x / divisor_;
    } else {
      p += scaleFactor_;
    }
    pixelColumn_[x] = static_cast<std::uint16_t>(c);
    if (divisor_ == 0 && p >= 256) {
      p -= 256;
      spans_[c].splitPixel = static_cast<std::int32_t>(x);
      spans_[c].splitShare = p;
      pixelShare_[x] = static_cast<std::int16_t>(p);
      ++c;
    } else {
      ++spans_[c].fullPixels;
    }
  }

  scaleReciprocal_ = (1ULL << 32) / scaleFactor_ + 1;
  blankWeight_ = 0;
  blankAdds_.clear();

  rowsAllocated_ = scaleFactor_ * kExpectedRows / 256;
  bmpHeight_ = 0;
  scanSize_ = (bmpWidth_ + 3) & ~3u;
  // Room for the rows allocated is taken with the first grey row and grows with the rows
  // made (the vector's growth keeps the copying linear), so a page without rows takes none.
  raster_.clear();
}

void TVelnixUnpacker::AddRowCoverage(const std::uint8_t* row, std::uint32_t weight) {
  // A row adds what a blank row adds, less what its black pixels would have added: the
  // same sums as pixel by pixel, at the cost of the black pixels only.
  const std::uint64_t reciprocal = scaleReciprocal_;
  // weight * share / S by multiplication: exact, as the product stays below 2^22.
  const auto part = [&](std::uint32_t share) {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(weight * share) * reciprocal) >>
                                      32);
  };
  const std::size_t columns = spans_.size();
  if (blankWeight_ != weight || blankAdds_.size() != columns + 1) {
    for (std::uint32_t share = 0; share < 256; ++share) {
      sharedParts_[share] = part(share);
    }
    blankAdds_.assign(columns + 1, 0);
    for (std::size_t c = 0; c < columns; ++c) {
      const ColumnSpan& span = spans_[c];
      blankAdds_[c] += span.fullPixels * weight;
      if (span.splitPixel >= 0) {
        const std::uint32_t shared = part(span.splitShare);
        blankAdds_[c] += weight - shared;
        blankAdds_[c + 1] += shared;
      }
    }
    blankWeight_ = weight;
  }
  std::uint32_t* sums = columnSums_.data();
  for (std::size_t c = 0; c < columns; ++c) {
    sums[c] += blankAdds_[c];
  }
  const int words = RowBytes() / 8;
  for (int w = 0; w < words; ++w) {
    std::uint64_t black = window(row, static_cast<std::uint32_t>(w * 8));
    while (black != 0) {
      const int lead = std::countl_zero(black);
      black &= ~(1ULL << (63 - lead));
      const auto x = static_cast<std::size_t>(w * 64 + lead);
      const std::uint16_t column = pixelColumn_[x];
      const std::int16_t share = pixelShare_[x];
      if (share < 0) {
        sums[column] -= weight;
      } else {
        const std::uint32_t shared = sharedParts_[static_cast<std::uint8_t>(share)];
        sums[column] -= weight - shared;
        sums[column + 1] -= shared;
      }
    }
  }
}

int TVelnixUnpacker::FractionalRowSink(TKwFaxUnpacker& decoder, void* userValue) {
  auto& self = *static_cast<TVelnixUnpacker*>(userValue);
  const std::uint8_t* row = decoder.RowBuffer();
  const std::uint32_t s = self.scaleFactor_;
  self.modeRowCounter_ += s;
  if (self.modeRowCounter_ < 256) {
    self.AddRowCoverage(row, self.pixelWeight_);
    return kDecodeOk;
  }
  self.modeRowCounter_ -= 256;
  const std::uint32_t position = self.modeRowCounter_;
  self.AddRowCoverage(row, (s - position) * self.pixelWeight_ / s);
  if (!self.EmitScaledRow() || decoder.RowCounter() >= 65535) {
    return kRowLimitReached;
  }
  if (position != 0) {
    self.AddRowCoverage(row, self.pixelWeight_ * position / s);
  }
  return kDecodeOk;
}

int TVelnixUnpacker::IntegerRowSink(TKwFaxUnpacker& decoder, void* userValue) {
  auto& self = *static_cast<TVelnixUnpacker*>(userValue);
  self.AddRowCoverage(decoder.RowBuffer(), self.pixelWeight_);
  if (++self.modeRowCounter_ >= self.divisor_) {
    self.modeRowCounter_ = 0;
    if (!self.EmitScaledRow() || decoder.RowCounter() >= 65535) {
      return kRowLimitReached;
    }
  }
  return kDecodeOk;
}

bool TVelnixUnpacker::EmitScaledRow() {
  if (bmpHeight_ == 0) {
    raster_.reserve(static_cast<std::size_t>(rowsAllocated_) * scanSize_);
  }
  raster_.resize(static_cast<std::size_t>(bmpHeight_ + 1) * scanSize_);
  std::uint8_t* out = raster_.data() + static_cast<std::size_t>(bmpHeight_) * scanSize_;
  for (std::uint32_t i = 0; i < bmpWidth_; ++i) {
    const int v = static_cast<int>(columnSums_[i] / 64);
    const int grey = (v - 210) * 4 / 3 + 210;
    out[i] = static_cast<std::uint8_t>(std::clamp(grey, 0, 255));
  }
  std::fill(columnSums_.begin(), columnSums_.begin() + bmpWidth_, 0u);
  ++bmpHeight_;
  if (bmpHeight_ == rowsAllocated_) {
    rowsAllocated_ += kGrowRows;
  }
  return bmpHeight_ < kMaxPictureRows;
}

std::unique_ptr<TGreyPicture> TVelnixUnpacker::BuildBitmap() {
  auto picture = std::make_unique<TGreyPicture>();
  picture->Width = static_cast<int>(bmpWidth_);
  picture->Height = static_cast<int>(bmpHeight_);
  picture->ScanSize = static_cast<int>(scanSize_);
  raster_.resize(static_cast<std::size_t>(bmpHeight_) * scanSize_);
  raster_.shrink_to_fit();
  picture->Pixels = std::move(raster_);
  raster_ = {};
  return picture;
}
