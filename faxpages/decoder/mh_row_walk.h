#pragma once

#include <cstddef>
#include <cstdint>

// Walking MH-coded rows without drawing them: enough to prove a row's codes make exactly
// one row, and to learn where its colours change.
namespace ostrel::mh {

// Bytes LSB first (as the fax files store codes) of a known length in bits; the bytes
// have eight readable bytes past the last one that counts, so that look-ahead needs no
// bounds check. Reads past the length see whatever the padding holds and are refused by
// the callers.
class BitCursor {
 public:
  BitCursor(const std::uint8_t* bytes, std::size_t bits) : bytes_(bytes), bits_(bits) {}

  const std::uint8_t* bytes() const { return bytes_; }
  std::size_t position() const { return at_; }
  std::size_t size() const { return bits_; }
  bool atEnd() const { return at_ >= bits_; }
  void seek(std::size_t position) { at_ = position; }
  void skip(std::size_t count) { at_ += count; }
  // At least 57 bits from the position on.
  std::uint64_t peek() const;
  // The 0 bits from the position on, counted up to the end.
  std::size_t zeros() const;
  // Moves past fill bits and one EOL; false, not moving, when the bits there are none.
  bool skipEol();

 private:
  const std::uint8_t* bytes_;
  std::size_t bits_;
  std::size_t at_ = 0;
};

// Walks one row's codes, white run first, from the cursor: true when they end, on a
// terminating code, exactly at width, with the cursor after them. A bit pattern that is
// no code, an EOL inside the row, runs past the width or codes past the end make it false.
// When changes is given (room for width + 1 entries), it receives the columns where the
// row changes colour, in order, the first one to black, and count their number.
bool walkRow(BitCursor& bits, int width, std::uint16_t* changes = nullptr, int* count = nullptr);

// Takes rows as the columns where they change colour, the first change to black.
class RowChangeSink {
 public:
  virtual ~RowChangeSink() = default;
  // Where the next row's changes go: room for width + 1 columns.
  virtual std::uint16_t* nextRow() = 0;
  // The row left in nextRow() has count changes.
  virtual void addRow(int count) = 0;
};

// Walks a fax file page's chunked data (count words included, size bytes, eight readable
// bytes past them): every chunk but the last one EOL, one row's codes and nothing but fill,
// the last one the end-of-page mark, which the caller has checked. Gives each row's
// changes to the sink when there is one; false at the first chunk that is not so.
bool walkChunkedRows(const std::uint8_t* data, std::size_t size, int width, RowChangeSink* sink);

}  // namespace ostrel::mh
