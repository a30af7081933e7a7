#include "faxpages/pictures/gif_encoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

static_assert(std::endian::native == std::endian::little,
              "the code writer stores its bits as little-endian words");

namespace ostrel {
namespace {

constexpr int kCodeBits = 8;  // a pixel is one of 256 greys
constexpr int kClearCode = 1 << kCodeBits;
constexpr int kEndCode = kClearCode + 1;
constexpr int kFirstFreeCode = kEndCode + 1;
// The table is cleared before its last code would be given, as giflib does.
constexpr int kLastCode = 4095;
constexpr std::size_t kBlockBytes = 255;

void putU16(std::string& out, int value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

// Strings of the table, each a known string (its code) followed by one pixel, found by
// open addressing. A slot holds the string's 20-bit key and its 12-bit code in one word,
// so the whole table stays in the first-level cache; twice as many slots as codes keep
// the probes short. No string gets code 4095 (the table is cleared first), so a slot of
// all ones is free.
class StringTable {
 public:
  static constexpr std::uint32_t kSlots = 8192;
  static constexpr std::uint32_t kFree = 0xFFFFFFFF;

  void clear() { std::fill(slots_.begin(), slots_.end(), kFree); }

  // The code of the string, or -1; slot is where it is or would go.
  int find(std::uint32_t key, std::uint32_t& slot) const {
    slot = (key * 0x9E3779B1u) >> 19;
    for (;;) {
      const std::uint32_t held = slots_[slot];
      if (held == kFree) {
        return -1;
      }
      if ((held >> 12) == key) {
        return static_cast<int>(held & 0xFFF);
      }
      slot = (slot + 1) & (kSlots - 1);
    }
  }
  void insert(std::uint32_t slot, std::uint32_t key, int code) {
    slots_[slot] = key << 12 | static_cast<std::uint32_t>(code);
  }

 private:
  std::array<std::uint32_t, kSlots> slots_;
};

// Packs codes least significant bit first into one stream, four bytes at a time, and then
// cuts it into data blocks of up to 255 bytes, each after its length byte. The coding loop
// keeps the writer's state in registers: nothing takes its address.
class CodeWriter {
 public:
  // Room for the codes of pixels pixels at the widest: one code per pixel, a clear every
  // 3837 codes, the first clear and the end, 12 bits each, and a spare word.
  explicit CodeWriter(std::size_t pixels)
      : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>((pixels + pixels / 3837 + 3) * 3 / 2 +
                                                              16)),
        end_(bytes_.get()) {}

  // Writes the code at the current width; the width grows once the next free code no
  // longer fits, checked after each code as giflib does.
  void put(int code, int nextCode) {
    bits_ |= static_cast<std::uint64_t>(code) << count_;
    count_ += width_;
    if (count_ >= 32) {
      std::memcpy(end_, &bits_, 4);
      end_ += 4;
      bits_ >>= 32;
      count_ -= 32;
    }
    if (nextCode >= (1 << width_) && width_ < 12) {
      ++width_;
    }
  }
  void resetWidth() { width_ = kCodeBits + 1; }
  // The last partial byte, then the blocks and the empty block that ends the data.
  void finish(std::string& out) {
    std::memcpy(end_, &bits_, 8);
    end_ += (count_ + 7) / 8;
    const std::uint8_t* at = bytes_.get();
    while (at < end_) {
      const auto length =
          static_cast<std::size_t>(std::min<std::ptrdiff_t>(end_ - at, kBlockBytes));
      out.push_back(static_cast<char>(length));
      out.append(reinterpret_cast<const char*>(at), length);
      at += length;
    }
    out.push_back('\0');
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::uint8_t* end_;
  std::uint64_t bits_ = 0;
  int count_ = 0;
  int width_ = kCodeBits + 1;
};

}  // namespace

void EncodeGreyGif(const TGreyPicture& picture, std::string& out) {
  const int width = picture.Width;
  const int height = picture.Height;
  out.clear();
  // A third of a byte per pixel is about what a fax page's greys need.
  out.reserve(6 + 7 + 768 + 10 + 1 + static_cast<std::size_t>(width) * height / 3 + 1024);
  out += "GIF87a";
  // Screen: the picture's size, a global palette of 2^8 entries and 8 bits of colour.
  putU16(out, width);
  putU16(out, height);
  out.push_back(static_cast<char>(0x80 | ((kCodeBits - 1) << 4) | (kCodeBits - 1)));
  out.push_back('\0');  // background colour
  out.push_back('\0');  // aspect ratio
  for (int grey = 0; grey < 256; ++grey) {
    out.append(3, static_cast<char>(grey));
  }
  // One image filling the screen, not interlaced, no palette of its own.
  out.push_back(',');
  putU16(out, 0);
  putU16(out, 0);
  putU16(out, width);
  putU16(out, height);
  out.push_back('\0');
  out.push_back(static_cast<char>(kCodeBits));

  // Most of a fax page is white: the strings that add a white pixel are looked up
  // directly by their prefix's code, the others through the table.
  constexpr std::uint8_t kWhite = 255;
  auto table = std::make_unique<StringTable>();
  auto whiteChildren = std::make_unique<std::array<std::uint16_t, kLastCode + 1>>();
  StringTable& strings = *table;
  std::uint16_t* const whiteChild = whiteChildren->data();
  // No string but a single pixel has a code below 258, so 0 marks "none".
  const auto clearTable = [&] {
    strings.clear();
    std::fill(whiteChild, whiteChild + kLastCode + 1, 0);
  };
  clearTable();
  CodeWriter codes(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  int nextCode = kFirstFreeCode;
  codes.put(kClearCode, nextCode);
  int current = picture.Row(0)[0];
  bool first = true;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* const row = picture.Row(y);
    for (int x = first ? 1 : 0; x < width; ++x) {
      const std::uint8_t pixel = row[x];
      std::uint32_t key = 0;
      std::uint32_t slot = 0;
      if (pixel == kWhite) {
        if (const int child = whiteChild[current]; child != 0) {
          current = child;
          continue;
        }
      } else {
        key = (static_cast<std::uint32_t>(current) << 8) | pixel;
        if (const int known = strings.find(key, slot); known >= 0) {
          current = known;
          continue;
        }
      }
      // The string so far ends and the pixel starts the next one; the string with the
      // pixel gets the next code, unless the table is cleared before its last code.
      codes.put(current, nextCode);
      if (nextCode < kLastCode) {
        if (pixel == kWhite) {
          whiteChild[current] = static_cast<std::uint16_t>(nextCode);
        } else {
          strings.insert(slot, key, nextCode);
        }
        ++nextCode;
      } else {
        codes.put(kClearCode, nextCode);
        nextCode = kFirstFreeCode;
        codes.resetWidth();
        clearTable();
      }
      current = pixel;
    }
    first = false;
  }
  codes.put(current, nextCode);
  codes.put(kEndCode, nextCode);
  codes.finish(out);
  out.push_back(';');
}

}  // namespace ostrel
