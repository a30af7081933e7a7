#include "faxpages/decoder/KwFaxUnpacker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "faxpages/decoder/message_pump.h"
#include "faxpages/decoder/mh_decode_table.h"
#include "platform/files.h"

static_assert(std::endian::native == std::endian::little,
              "the bit reader loads the coded bytes as little-endian words");

namespace {

constexpr int kRowWords = TKwFaxUnpacker::kRowBufferBytes / 8;
constexpr std::size_t kPageBlockBytes = 64 * 1024;
// Eleven 0 bits and a 1 make an EOL; more 0 bits before it are fill.
constexpr std::uint64_t kEolZeros = 11;
// A row may end up to 7 pixels past its width and still count as whole: the extra pixels
// stay in the byte after the row.
constexpr int kRowSlack = 7;

// Sets the pixels from, from + 1, ... to - 1 of the row. Pixel 0 is the most significant
// bit of the first byte: masks are built for a big-endian word and turned into the
// buffer's order.
[[gnu::always_inline]] inline void fillBlack(std::uint64_t* words, int from, int to) {
  const int first = from >> 6;
  const int last = (to - 1) >> 6;
  const std::uint64_t head = ~0ULL >> (from & 63);
  const std::uint64_t tail = ~0ULL << (63 - ((to - 1) & 63));
  if (first == last) {
    words[first] |= __builtin_bswap64(head & tail);
    return;
  }
  words[first] |= __builtin_bswap64(head);
  for (int word = first + 1; word < last; ++word) {
    words[word] = ~0ULL;
  }
  words[last] |= __builtin_bswap64(tail);
}

// A fax file read through the descriptor it was opened with. The name is never followed
// as a symbolic link, nor opened when it is a pipe or device: a file swapped for a link
// after somebody looked at it is refused, not read.
class NoFollowFile final : public apf::ByteSource {
 public:
  NoFollowFile() = default;
  ~NoFollowFile() override {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  NoFollowFile(const NoFollowFile&) = delete;
  NoFollowFile& operator=(const NoFollowFile&) = delete;

  // Throws EApfFileError naming the file when it cannot be opened.
  void open(const std::string& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd_ < 0) {
      const int error = errno;
      throw EApfFileError("cannot open " + path + ": " +
                          (error == ELOOP ? std::string("it is a symbolic link")
                                          : std::string(std::strerror(error))));
    }
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
      throw EApfFileError("cannot open " + path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
      throw EApfFileError("cannot open " + path + ": it is not a regular file");
    }
    // Under a second name somebody else's fax would be decoded as the job's own.
    if (platform::files::hasSeveralNames(info)) {
      throw EApfFileError("cannot open " + path + ": it " +
                          std::string(platform::files::kSeveralNamesText));
    }
    size_ = static_cast<std::uint64_t>(info.st_size);
  }
  std::uint64_t size() const override { return size_; }
  int fd() const override { return fd_; }
  platform::Status readAt(std::uint64_t offset, void* into, std::size_t length) const override {
    if (offset > size_ || length > size_ - offset) {
      return platform::Status::failure("cannot read " + path_ + ": the file ends early");
    }
    auto* bytes = static_cast<std::uint8_t*>(into);
    while (length > 0) {
      const ssize_t got = ::pread(fd_, bytes, length, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        return platform::Status::failure("cannot read " + path_ + ": " + std::strerror(errno));
      }
      if (got == 0) {
        return platform::Status::failure("cannot read " + path_ + ": the file ends early");
      }
      bytes += got;
      offset += static_cast<std::uint64_t>(got);
      length -= static_cast<std::size_t>(got);
    }
    return platform::Status::success();
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string path_;
};

// Clears the decoder's row state whatever way DecodeFilePage is left.
class SourceScope {
 public:
  SourceScope(const apf::ByteSource*& slot, const apf::ByteSource& source) : slot_(slot) {
    slot_ = &source;
  }
  ~SourceScope() { slot_ = nullptr; }
  SourceScope(const SourceScope&) = delete;
  SourceScope& operator=(const SourceScope&) = delete;

 private:
  const apf::ByteSource*& slot_;
};

}  // namespace

TKwFaxUnpacker::TKwFaxUnpacker() = default;
TKwFaxUnpacker::~TKwFaxUnpacker() = default;

void TKwFaxUnpacker::PrepareDecoder(TRowSink sink, void* userValue) {
  (void)ostrel::mh::decodeTables();
  (void)ostrel::mh::whiteBlackPairs();
  sink_ = sink;
  userValue_ = userValue;
  row_ = std::make_unique<std::uint64_t[]>(kRowWords);
  // Room for one word more than a block, so whole words can be loaded at its end.
  read_ = std::make_unique<std::uint8_t[]>(kReadBufferBytes + 8);
  pageBlock_ = std::make_unique<std::uint8_t[]>(kPageBlockBytes);
  readFilled_ = readNext_ = 0;
}

void TKwFaxUnpacker::ReleaseDecoder() {
  row_.reset();
  read_.reset();
  pageBlock_.reset();
  readFilled_ = readNext_ = 0;
}

bool TKwFaxUnpacker::PageEvent(TPagePhase) {
  return true;
}

bool TKwFaxUnpacker::ReadFileHeader(apf::FileHeader& header) {
  return source_ != nullptr && apf::ReadApfHeader(*source_, header);
}

bool TKwFaxUnpacker::LocatePage(int page) {
  if (source_ == nullptr) {
    return false;
  }
  apf::ApfReader reader(*source_);
  if (!reader.readHeader() || page < 1 || page > reader.pageCount()) {
    return false;
  }
  if (!identityKnown_) {
    pageOffsets_.clear();
  }
  if (pageOffsets_.empty()) {
    const std::int32_t first = reader.header().firstPageOffset;
    if (first < static_cast<std::int32_t>(apf::kFileHeaderSize)) {
      return false;
    }
    pageOffsets_.push_back(static_cast<std::uint64_t>(first));
  }
  int number = std::min<int>(page, static_cast<int>(pageOffsets_.size()));
  std::uint64_t offset = pageOffsets_[static_cast<std::size_t>(number - 1)];
  apf::PageInfo info;
  for (;; ++number) {
    if (!reader.readPageAt(offset, number, info)) {
      return false;
    }
    if (number == page) {
      break;
    }
    offset = info.end();
    if (pageOffsets_.size() == static_cast<std::size_t>(number)) {
      pageOffsets_.push_back(offset);
    }
  }
  page_ = info;
  rowWidth_ = info.header.width();
  dataPos_ = info.dataOffset();
  dataEnd_ = info.end();
  return true;
}

int TKwFaxUnpacker::DecodeOpenPage(int page) {
  if (!LocatePage(page)) {
    return kPageNotFound;
  }
  PageEvent(TPagePhase::Start);
  const int status = DecodePageRows();
  PageEvent(TPagePhase::End);
  return status;
}

int TKwFaxUnpacker::DecodeFilePage(const std::string& fileName, int page) {
  NoFollowFile file;
  file.open(fileName);
  struct stat about {};
  FileIdentity identity;
  if (::fstat(file.fd(), &about) == 0) {
    identity = {static_cast<std::uint64_t>(about.st_dev), static_cast<std::uint64_t>(about.st_ino),
                static_cast<std::uint64_t>(about.st_size), about.st_mtim.tv_sec,
                about.st_mtim.tv_nsec};
    if (!identityKnown_ || !(identity == identity_)) {
      pageOffsets_.clear();
    }
    identity_ = identity;
    identityKnown_ = true;
  } else {
    identityKnown_ = false;
  }
  SourceScope scope(source_, file);
  return DecodeOpenPage(page);
}

int TKwFaxUnpacker::DecodeSourcePage(const apf::ByteSource& source, int page, bool sameFile) {
  const FileIdentity identity{0, reinterpret_cast<std::uintptr_t>(&source), source.size(), -1, -1};
  if (!sameFile || !identityKnown_ || !(identity == identity_)) {
    pageOffsets_.clear();
  }
  identity_ = identity;
  identityKnown_ = true;
  SourceScope scope(source_, source);
  return DecodeOpenPage(page);
}

int TKwFaxUnpacker::ReadPageCount(const std::string& fileName) {
  NoFollowFile file;
  file.open(fileName);
  SourceScope scope(source_, file);
  apf::FileHeader header;
  return ReadFileHeader(header) ? header.pageCount : -1;
}

bool TKwFaxUnpacker::ReadPageBytes(void* into, std::size_t count) {
  auto* out = static_cast<std::uint8_t*>(into);
  while (count > 0) {
    if (pageBlockNext_ == pageBlockFilled_) {
      const std::uint64_t left = dataEnd_ - dataPos_;
      if (left == 0) {
        return false;
      }
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPageBlockBytes));
      if (!source_->readAt(dataPos_, pageBlock_.get(), size)) {
        return false;
      }
      dataPos_ += size;
      pageBlockFilled_ = size;
      pageBlockNext_ = 0;
    }
    const std::size_t take = std::min(count, pageBlockFilled_ - pageBlockNext_);
    std::memcpy(out, pageBlock_.get() + pageBlockNext_, take);
    pageBlockNext_ += take;
    out += take;
    count -= take;
  }
  return true;
}

int TKwFaxUnpacker::FillReadBuffer() {
  readNext_ = readFilled_ = 0;
  if (dataEnded_) {
    return dataEndStatus_;
  }
  const auto bytesLeft = [&] { return dataEnd_ - dataPos_ + (pageBlockFilled_ - pageBlockNext_); };
  const auto end = [&](int status) {
    dataEnded_ = true;
    dataEndStatus_ = status;
  };
  if (!page_.header.chunked()) {
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytesLeft(), kReadBufferBytes));
    if (count == 0) {
      end(kDecodeOk);
    } else if (!ReadPageBytes(read_.get(), count)) {
      end(kPageNotFound);
    } else {
      readFilled_ = count;
    }
  } else {
    // The chunks' data, taken whole whatever their length, one after another.
    while (readFilled_ < kReadBufferBytes) {
      if (chunkLeft_ == 0) {
        // Neither a length word cut by the page's end nor a chunk of 0 bytes carries data.
        std::uint8_t length[2];
        if (bytesLeft() < 2) {
          end(kDecodeOk);
          break;
        }
        if (!ReadPageBytes(length, sizeof length)) {
          end(kPageNotFound);
          break;
        }
        chunkLeft_ = apf::readU16(length);
        if (chunkLeft_ == 0) {
          end(kDecodeOk);
          break;
        }
        // A chunk that claims more than the page holds: the page's data ended early.
        if (chunkLeft_ > bytesLeft()) {
          end(kPageNotFound);
          break;
        }
      }
      const std::size_t take = std::min<std::size_t>(chunkLeft_, kReadBufferBytes - readFilled_);
      if (!ReadPageBytes(read_.get() + readFilled_, take)) {
        end(kPageNotFound);
        break;
      }
      readFilled_ += take;
      chunkLeft_ -= static_cast<std::uint32_t>(take);
    }
  }
  return readFilled_ > 0 ? static_cast<int>(readFilled_) : dataEndStatus_;
}

void TKwFaxUnpacker::ClearRow(int usedBits) {
  const int words = std::min(kRowWords, (usedBits + 63) / 64);
  std::fill(row_.get(), row_.get() + words, 0ULL);
}

int TKwFaxUnpacker::FinishRow(bool damaged) {
  if (damaged) {
    ++damagedRows_;
  }
  int status = kDecodeOk;
  if (sink_ != nullptr) {
    status = sink_(*this, userValue_);
    if (status >= 0 && !page_.header.fine() && DoubleStandardRows) {
      status = sink_(*this, userValue_);
    }
  }
  ++rowCounter_;
  if (status >= 0 && rowCounter_ >= MaxPageRows) {
    return kRowLimitReached;
  }
  return status;
}

int TKwFaxUnpacker::PumpIfDue(std::chrono::steady_clock::time_point& last) {
  if (!OnPumpMessages) {
    return kDecodeOk;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - last < PumpInterval) {
    return kDecodeOk;
  }
  last = now;
  return OnPumpMessages() ? kDecodeOk : kQuitRequested;
}

int TKwFaxUnpacker::DecodePageRows() {
  if (source_ == nullptr || !row_ || !read_ || !pageBlock_) {
    return kPageNotFound;
  }
  // Without a pump of the caller's, the application's own events are handled.
  const bool ownPump = !OnPumpMessages;
  if (ownPump) {
    OnPumpMessages = ostrel::applicationPump();
  }
  struct RestorePump {
    std::function<bool()>& slot;
    bool set;
    ~RestorePump() {
      if (set) {
        slot = nullptr;
      }
    }
  } restore{OnPumpMessages, ownPump};
  auto lastPump = std::chrono::steady_clock::now();

  rowCounter_ = 0;
  damagedRows_ = 0;
  readFilled_ = readNext_ = 0;
  pageBlockFilled_ = pageBlockNext_ = 0;
  chunkLeft_ = 0;
  dataEnded_ = false;
  dataEndStatus_ = kDecodeOk;
  dataPos_ = page_.dataOffset();
  dataEnd_ = page_.end();
  ClearRow(kRowBufferBytes * 8);

  // The colour of the next run is the table its codes are looked up in.
  const auto& tables = ostrel::mh::decodeTables();
  const ostrel::mh::Entry* const whiteTable = tables[0].data();
  const ostrel::mh::Entry* const blackTable = tables[1].data();
  const ostrel::mh::PairEntry* const pairs = ostrel::mh::whiteBlackPairs().data();
  const ostrel::mh::Entry* table = whiteTable;
  std::uint64_t* const row = row_.get();
  const int width = rowWidth_;
  const int limit = width + kRowSlack;
  int pos = 0;
  bool damaged = false;
  // Until the first EOL, and after damage, the bits are searched for the next EOL.
  bool hunting = true;
  bool awaitingFirstEol = true;
  std::uint64_t zeroRun = 0;
  int eolCount = 0;
  int status = kDecodeOk;

  // Coded bits not yet used, the next one in bit 0; the bits above the count are 0.
  std::uint64_t bits = 0;
  int count = 0;
  bool atEnd = false;
  int dataStatus = kDecodeOk;
  const auto topUp = [&]() {
    while (count <= 55) {
      if (readNext_ == readFilled_) {
        if (atEnd) {
          return;
        }
        const int filled = FillReadBuffer();
        if (filled <= 0) {
          // The bits already read are still decoded; an early end is told after them.
          atEnd = true;
          dataStatus = filled;
          return;
        }
        if (int pumped = PumpIfDue(lastPump); pumped < 0) {
          status = pumped;
          atEnd = true;
          return;
        }
      }
      if (readFilled_ - readNext_ >= 8) {
        std::uint64_t word;
        std::memcpy(&word, read_.get() + readNext_, sizeof word);
        const int take = (63 - count) >> 3;
        bits |= word << count;
        count += take * 8;
        bits &= (1ULL << count) - 1;
        readNext_ += static_cast<std::size_t>(take);
      } else {
        bits |= static_cast<std::uint64_t>(read_[readNext_++]) << count;
        count += 8;
      }
    }
  };
  const auto consume = [&](int used) {
    bits >>= used;
    count -= used;
  };
  // An EOL ends the row under way; three in a row with no run between end the page.
  const auto endOfLine = [&]() -> bool {
    if (pos > 0) {
      status = FinishRow(damaged || pos < width);
      if (status < 0) {
        return false;
      }
      if (int pumped = PumpIfDue(lastPump); pumped < 0) {
        status = pumped;
        return false;
      }
    }
    ClearRow(pos);
    pos = 0;
    damaged = false;
    table = whiteTable;
    awaitingFirstEol = false;
    return ++eolCount < 3;
  };

  for (;;) {
    if (!hunting) {
      // The common case in a tight loop: run codes, with the bits topped up from the read
      // buffer so that they always hold a whole code (13 bits at most), while the runs
      // stay within the row. Anything else takes the general steps below.
      bool decoded = false;
      // The read buffer's place in a local, which the row's stores cannot change.
      const std::uint8_t* const read = read_.get();
      const std::size_t readFilled = readFilled_;
      std::size_t readNext = readNext_;
      for (;;) {
        if (count < 32) {
          if (readFilled - readNext < 8) {
            break;  // the general steps refill the buffer
          }
          std::uint64_t word;
          std::memcpy(&word, read + readNext, sizeof word);
          const int take = (63 - count) >> 3;
          bits |= word << count;
          count += take * 8;
          bits &= (1ULL << count) - 1;
          readNext += static_cast<std::size_t>(take);
        }
        if (table == whiteTable) {
          // A white code, and often the black one after it.
          const ostrel::mh::PairEntry pair = pairs[bits & ostrel::mh::kIndexMask];
          const int length = ostrel::mh::pairLength(pair);
          const int whiteRun = ostrel::mh::pairWhiteRun(pair);
          const int whiteEnd = pos + whiteRun;
          if (ostrel::mh::pairHasBlack(pair)) {
            const int blackEnd = whiteEnd + ostrel::mh::pairBlackRun(pair);
            if (blackEnd > limit) {
              break;
            }
            bits >>= length;
            count -= length;
            decoded = true;
            if (blackEnd > whiteEnd) {
              fillBlack(row, whiteEnd, blackEnd);
            }
            pos = blackEnd;
            continue;
          }
          if (length == 0 || whiteEnd > limit) {
            break;
          }
          bits >>= length;
          count -= length;
          decoded = true;
          pos = whiteEnd;
          if (whiteRun < 64) {
            table = blackTable;
          }
          continue;
        }
        const ostrel::mh::Entry entry = blackTable[bits & ostrel::mh::kIndexMask];
        const int length = ostrel::mh::entryLength(entry);
        const int run = ostrel::mh::entryRun(entry);
        const int end = pos + run;
        if (length == 0 || end > limit) {
          break;
        }
        bits >>= length;
        count -= length;
        decoded = true;
        if (run > 0) {
          fillBlack(row, pos, end);
        }
        pos = end;
        if (run < 64) {
          table = whiteTable;
        }
      }
      readNext_ = readNext;
      if (decoded) {
        eolCount = 0;
      }
    }
    if (count < 32) {
      topUp();
      if (status < 0) {
        return status;
      }
      if (count == 0) {
        break;
      }
    }
    if (hunting) {
      if (bits == 0) {
        zeroRun += static_cast<std::uint64_t>(count);
        bits = 0;
        count = 0;
        continue;
      }
      const int zeros = std::countr_zero(bits);
      zeroRun += static_cast<std::uint64_t>(zeros);
      consume(zeros + 1);
      if (zeroRun >= kEolZeros) {
        zeroRun = 0;
        hunting = false;
        if (!endOfLine()) {
          return status;
        }
      } else {
        zeroRun = 0;
        damaged = damaged || !awaitingFirstEol;
      }
      continue;
    }
    const ostrel::mh::Entry entry = table[bits & ostrel::mh::kIndexMask];
    const int length = ostrel::mh::entryLength(entry);
    if (length == 0) {
      // Zeros lead to an EOL or are damage; bits that begin no code are damage.
      damaged = damaged || entry == ostrel::mh::kNoCode;
      hunting = true;
      zeroRun = 0;
      continue;
    }
    if (length > count) {
      break;  // a code cut off by the end of the data
    }
    consume(length);
    eolCount = 0;
    const int run = ostrel::mh::entryRun(entry);
    if (pos + run > limit) {
      // The row is cut at its width and the rest of its codes skipped.
      if (table == blackTable && pos < width) {
        fillBlack(row, pos, width);
      }
      pos = std::max(pos, width);
      damaged = true;
      hunting = true;
      zeroRun = 0;
      continue;
    }
    if (table == blackTable && run > 0) {
      fillBlack(row, pos, pos + run);
    }
    pos += run;
    if (run < 64) {
      table = table == whiteTable ? blackTable : whiteTable;
    }
  }
  // Data that end without an end-of-page mark still end the row under way.
  if (pos > 0) {
    status = FinishRow(damaged || pos < width);
    ClearRow(pos);
    pos = 0;
  }
  if (status < 0) {
    return status;
  }
  return dataStatus < 0 ? dataStatus : kDecodeOk;
}
