#include "faxpages/pictures/VelnixUnpack.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace {

// to[c] += from[c] for count columns, four at a time: every delivered row adds to all
// columns, and the compiler does not vectorize this loop at -O2 by itself.
void addColumns(std::uint32_t* to, const std::uint32_t* from, std::size_t count) {
  using Four = std::uint32_t __attribute__((vector_size(16)));
  std::size_t c = 0;
  for (; c + 4 <= count; c += 4) {
    Four sum;
    Four add;
    std::memcpy(&sum, to + c, sizeof sum);
    std::memcpy(&add, from + c, sizeof add);
    sum += add;
    std::memcpy(to + c, &sum, sizeof sum);
  }
  for (; c < count; ++c) {
    to[c] += from[c];
  }
}

// Whiteness of one output pixel when all it covers is white: 256 grey steps of 64.
constexpr std::uint32_t kFullWhite = 16384;
// Rows a page is expected to deliver (a fine A4 page and some), before scaling.
constexpr std::uint32_t kExpectedRows = 2300;
constexpr std::uint32_t kGrowRows = 50;
// A byte table's count for a shared pixel; wholly covered pixels count 1. A column holds
// at most 37 whole pixels in fractional mode (3 %), so the two never mix, and a lane stays
// below 256 (in whole-number mode, with no shared pixels, at most 100).
constexpr std::uint32_t kSharedCount = 64;

// The grey of an output pixel by its whiteness / 64, with the contrast stretched; from
// the last entry on, all is white.
constexpr std::array<std::uint8_t, 1024> kContrast = [] {
  std::array<std::uint8_t, 1024> greys{};
  for (int v = 0; v < 1024; ++v) {
    const int grey = (v - 210) * 4 / 3 + 210;
    greys[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(std::clamp(grey, 0, 255));
  }
  return greys;
}();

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
  // The picture's own cap ends the page at its next grey row, at most 100 delivered rows
  // (50 coded ones of standard resolution) past the decoder's row limit.
  MaxPageRows = kMaxPageRows + 128;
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
    byteColumn_ = {};
    byteTable_ = {};
    byteTables_ = {};
    blackLanes_ = {};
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
  // Room past the last column: the column pass works eight columns at a time and takes
  // a shared part off the column after each, even where it is 0.
  columnSums_.assign(bmpWidth_ + 1 + 9, 0);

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
  if (sumsScaleFactor_ != scaleFactor_ || sumsDivisor_ != divisor_ ||
      sumsPagePixels_ != pagePixels) {
    weightSlot_.clear();
    weightSums_.clear();
    sumsScaleFactor_ = scaleFactor_;
    sumsDivisor_ = divisor_;
    sumsPagePixels_ = pagePixels;
  }

  // The byte tables. A byte's layout is each pixel's column counted from the byte's first
  // column (at most 7 on) and whether the pixel is shared, 4 bits a pixel.
  const std::uint32_t rowBytes = pagePixels / 8;
  byteColumn_.assign(rowBytes, 0);
  byteTable_.assign(rowBytes, 0);
  byteTables_.clear();
  std::vector<std::uint32_t> layouts;
  for (std::uint32_t byte = 0; byte < rowBytes; ++byte) {
    const std::uint32_t first = byte * 8;
    std::uint32_t layout = 0;
    for (std::uint32_t bit = 0; bit < 8; ++bit) {
      const std::uint32_t lane = pixelColumn_[first + bit] - pixelColumn_[first];
      const std::uint32_t shared = pixelShare_[first + bit] >= 0 ? 1 : 0;
      layout |= (lane << 1 | shared) << (4 * bit);
    }
    auto known = std::find(layouts.begin(), layouts.end(), layout);
    if (known == layouts.end()) {
      std::array<std::uint64_t, 256>& table = byteTables_.emplace_back();
      for (std::uint32_t value = 0; value < 256; ++value) {
        std::uint64_t lanes = 0;
        for (std::uint32_t bit = 0; bit < 8; ++bit) {
          if ((value & (0x80u >> bit)) != 0) {
            const std::uint32_t pixel = layout >> (4 * bit);
            lanes += static_cast<std::uint64_t>((pixel & 1) != 0 ? kSharedCount : 1)
                     << (8 * (pixel >> 1 & 7));
          }
        }
        table[value] = lanes;
      }
      known = layouts.insert(layouts.end(), layout);
    }
    byteColumn_[byte] = pixelColumn_[first];
    byteTable_[byte] = static_cast<std::uint8_t>(known - layouts.begin());
  }
  blackLanes_.assign(bmpWidth_ + 1 + 8, 0);

  rowsAllocated_ = scaleFactor_ * kExpectedRows / 256;
  bmpHeight_ = 0;
  scanSize_ = (bmpWidth_ + 3) & ~3u;
  // Room for the rows allocated is taken with the first grey row and grows with the rows
  // made (the vector's growth keeps the copying linear), so a page without rows takes none.
  raster_.clear();
}

const TVelnixUnpacker::WeightSums& TVelnixUnpacker::SumsForWeight(std::uint32_t weight) {
  if (weight < weightSlot_.size() && weightSlot_[weight] >= 0) {
    return weightSums_[static_cast<std::size_t>(weightSlot_[weight])];
  }
  // weight * share / S by multiplication: exact, as the product stays below 2^22.
  const std::uint64_t reciprocal = scaleReciprocal_;
  const auto part = [&](std::uint32_t share) {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(weight * share) * reciprocal) >>
                                      32);
  };
  const std::size_t columns = spans_.size();
  WeightSums sums;
  sums.blankAdds.assign(columns + 1, 0);
  // Room for the column pass, which reads eight columns at a time.
  sums.sharedPart.assign(columns + 8, 0);
  for (std::size_t c = 0; c < columns; ++c) {
    const ColumnSpan& span = spans_[c];
    sums.blankAdds[c] += span.fullPixels * weight;
    if (span.splitPixel >= 0) {
      const std::uint32_t shared = part(span.splitShare);
      sums.blankAdds[c] += weight - shared;
      sums.blankAdds[c + 1] += shared;
      sums.sharedPart[c] = shared;
    }
  }
  if (weightSlot_.size() <= weight) {
    weightSlot_.resize(weight + 1, -1);
  }
  weightSlot_[weight] = static_cast<std::int32_t>(weightSums_.size());
  return weightSums_.emplace_back(std::move(sums));
}

TVelnixUnpacker::InkColumns TVelnixUnpacker::CountBlack(const std::uint8_t* row) {
  // The lanes of the columns from accBase on are added up in a register: the bytes' first
  // columns only grow, so a column is complete once a byte starts past it. Each step
  // stores the eight lanes (those still growing are stored again later) and never loads
  // them back, which would wait for the store before it.
  std::uint8_t* const lanes = blackLanes_.data();
  std::uint64_t acc = 0;
  std::size_t accBase = 0;
  const auto addByte = [&](std::size_t byte, std::uint8_t value) {
    const std::size_t base = byteColumn_[byte];
    std::memcpy(lanes + accBase, &acc, sizeof acc);
    const std::size_t shift = base - accBase;
    acc = shift < 8 ? acc >> (8 * shift) : 0;
    accBase = base;
    acc += byteTables_[byteTable_[byte]][value];
  };
  const std::size_t bytes = byteColumn_.size();
  std::size_t firstInk = bytes;
  std::size_t lastInk = 0;
  std::size_t byte = 0;
  for (; byte + 8 <= bytes; byte += 8) {
    std::uint64_t word;
    std::memcpy(&word, row + byte, sizeof word);
    if (word == 0) {
      continue;
    }
    firstInk = std::min(firstInk, byte + static_cast<std::size_t>(std::countr_zero(word) / 8));
    lastInk = byte + 7 - static_cast<std::size_t>(std::countl_zero(word) / 8);
    for (std::size_t k = 0; k < 8; ++k) {
      if (row[byte + k] != 0) {
        addByte(byte + k, row[byte + k]);
      }
    }
  }
  for (; byte < bytes; ++byte) {
    if (row[byte] != 0) {
      firstInk = std::min(firstInk, byte);
      lastInk = byte;
      addByte(byte, row[byte]);
    }
  }
  std::memcpy(lanes + accBase, &acc, sizeof acc);
  if (firstInk == bytes) {
    return {};
  }
  return {byteColumn_[firstInk], std::min<std::size_t>(byteColumn_[lastInk] + 8, spans_.size())};
}

void TVelnixUnpacker::AddCoverage(std::uint32_t weight, InkColumns ink) {
  // A row adds what a blank row adds, less what its black pixels would have added: the
  // same sums as pixel by pixel, taken off column by column only where the row has ink.
  const WeightSums& weightSums = SumsForWeight(weight);
  const std::size_t columns = spans_.size();
  std::uint32_t* const sums = columnSums_.data();
  const std::uint32_t* const blankAdds = weightSums.blankAdds.data();
  addColumns(sums, blankAdds, columns);
  // Eight columns at a time, skipping those without ink. The lanes and sums have room
  // for the columns past the last.
  const std::uint8_t* const lanes = blackLanes_.data();
  const std::uint32_t* const sharedPart = weightSums.sharedPart.data();
  for (std::size_t at = ink.from; at < ink.to; at += 8) {
    std::uint64_t eight;
    std::memcpy(&eight, lanes + at, sizeof eight);
    if (eight == 0) {
      continue;
    }
    if (divisor_ != 0) {
      for (std::size_t c = at; c < at + 8; ++c) {
        sums[c] -= lanes[c] * weight;
      }
      continue;
    }
    for (std::size_t c = at; c < at + 8; ++c) {
      const std::uint32_t lane = lanes[c];
      const std::uint32_t full = lane % kSharedCount;
      const std::uint32_t shared = lane / kSharedCount;
      sums[c] -= full * weight + shared * (weight - sharedPart[c]);
      sums[c + 1] -= shared * sharedPart[c];
    }
  }
}

void TVelnixUnpacker::ClearBlack(InkColumns ink) {
  if (ink.to > ink.from) {
    std::fill(blackLanes_.begin() + static_cast<std::ptrdiff_t>(ink.from),
              blackLanes_.begin() + static_cast<std::ptrdiff_t>(ink.to + 8), 0);
  }
}

void TVelnixUnpacker::AddRowCoverage(const std::uint8_t* row, std::uint32_t weight) {
  const InkColumns ink = CountBlack(row);
  AddCoverage(weight, ink);
  ClearBlack(ink);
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
  // The row is split between two grey rows: its black pixels are counted once for both.
  const InkColumns ink = self.CountBlack(row);
  self.AddCoverage((s - position) * self.pixelWeight_ / s, ink);
  if (!self.EmitScaledRow() || decoder.RowCounter() >= 65535) {
    self.ClearBlack(ink);
    return kRowLimitReached;
  }
  if (position != 0) {
    self.AddCoverage(self.pixelWeight_ * position / s, ink);
  }
  self.ClearBlack(ink);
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
  std::uint32_t* const sums = columnSums_.data();
  const std::uint8_t* const greys = kContrast.data();
  const std::uint32_t width = bmpWidth_;  // a local: the byte stores could alias the member
  for (std::uint32_t i = 0; i < width; ++i) {
    out[i] = greys[std::min<std::uint32_t>(sums[i] / 64, kContrast.size() - 1)];
    sums[i] = 0;
  }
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
  picture->Pixels = std::move(raster_);
  raster_ = {};
  return picture;
}

void TVelnixUnpacker::ReusePixels(std::vector<std::uint8_t>&& pixels) {
  if (pixels.capacity() > raster_.capacity()) {
    raster_ = std::move(pixels);
    raster_.clear();
  }
}
