// apftool: looks into, makes and joins fax files from the command line.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/version.h"
#include "faxpages/combine/combinefiles.h"
#include "faxpages/decoder/KwFaxUnpacker.h"
#include "faxpages/format/apf_reader.h"
#include "faxpages/format/apf_writer.h"
#include "faxpages/format/byte_io.h"
#include "faxpages/format/pbm.h"
#include "faxpages/pdf/fax_pdf.h"
#include "faxpages/pictures/ApfImgInterface.h"
#include "faxpages/tiff/tiff_f.h"
#include "platform/clock.h"
#include "platform/datetime.h"
#include "platform/files.h"
#include "platform/status.h"
#include "tools/common/command_line.h"
#include "tools/installed/apftool/messages.h"

namespace {

using apftool::failed;
using apftool::kFailed;
using apftool::usageError;
using platform::Status;

// Printed for --help, -h or help; usage errors go through usageError instead.
constexpr const char* kUsage =
    "usage: apftool COMMAND ARGUMENTS\n"
    "\n"
    "  info FILE.apf                       header, station ID, stamp and every page\n"
    "  frompbm [--fine] IN.pbm OUT.apf     each image of a raw PBM stream becomes a page\n"
    "                                      (IN.pbm '-' reads standard input); images up to\n"
    "                                      1728 pixels wide are padded to 1728, wider ones\n"
    "                                      up to 2048 to 2048\n"
    "  topbm FILE.apf OUT.pbm              all pages as raw PBM images, one row per coded\n"
    "                                      row, standard resolution not doubled ('-'\n"
    "                                      writes standard output)\n"
    "  togif [--scale N] FILE.apf PREFIX   each page as the grey GIF picture PREFIXn.gif\n"
    "                                      at N percent of its size (1 to 255, above 100\n"
    "                                      acts as 100; 40 by default)\n"
    "  combine A.apf B.apf POS OUT.apf     inserts all pages of B before page POS of A;\n"
    "                                      OUT may be A or B\n"
    "  totiff FILE.apf OUT.tif             the fax as TIFF Class F, one page per IFD, as\n"
    "                                      fax lines and Unix fax tools take it\n"
    "  topdf [--compact] FILE.apf OUT.pdf  the fax as PDF, one page per fax page at the\n"
    "                                      paper's size, the pages' codes kept as they are;\n"
    "                                      --compact codes them two-dimensionally (G4),\n"
    "                                      about half the size for text\n"
    "  fromtiff [--fine|--standard] [--pdf OUT.pdf] IN.tif OUT.apf\n"
    "                                      a black-and-white TIFF of 1728- or 2048-pixel\n"
    "                                      pages at standard or fine resolution as a fax\n"
    "                                      file; a page that does not say its resolution\n"
    "                                      is refused unless the option names it. G3 1-D\n"
    "                                      pages keep their row codes. --pdf also writes\n"
    "                                      the fax as topdf --compact would, in the same\n"
    "                                      pass\n"
    "  cover [--subject TEXT] [--sender TEXT] [--receiver TEXT] [--code-page NAME]\n"
    "        FAX.apf SOURCE                puts a cover page in front of FAX.apf, made\n"
    "                                      from the template SOURCE ($N $R $F $S $D $T)\n"
    "                                      or taken from SOURCE when it is an .apf file;\n"
    "                                      the texts are read in NAME (UTF-8)\n"
    "  cover --render [--fine] [--wide] TEXT OUT.apf\n"
    "                                      draws the text file as it is into a one-page\n"
    "                                      cover file\n"
    "  --help                              this text\n"
    "  --version                           the program's name and version\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 bad usage.\n";

// The cover page drawer: beside this program in the build, else where it is installed.
std::string coverProgram() {
  char self[4096];
  // readlink does not add a terminator, so the returned length bounds the string, and one byte is
  // kept spare.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    std::string beside(self, static_cast<std::size_t>(length));
    // Replaces the file name after the last '/', for example "/opt/fax/bin/apftool" becomes
    // "/opt/fax/bin/apftool-cover".
    beside = beside.substr(0, beside.rfind('/') + 1) + "apftool-cover";
    if (::access(beside.c_str(), X_OK) == 0) {
      return beside;
    }
  }
  // Falls back to the fixed installed path when the link cannot be read or no executable sits
  // beside this program.
  return APFTOOL_COVER_INSTALLED;
}

std::string describeStamp(std::uint32_t stamp) {
  const auto parts = apf::parseDosStamp(stamp);
  if (!parts) {
    // A stamp of zero reads "none", and a nonzero one that does not parse is shown with its raw
    // number.
    return stamp == 0 ? "none" : "invalid (" + std::to_string(stamp) + ")";
  }
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts->year, parts->month,
                parts->day, parts->hour, parts->minute, parts->second);
  return text;
}

// Escapes control bytes, DEL, '"' and '\\' as \xHH so the station ID prints on one quoted line;
// for example, a tab becomes \x09. Bytes from 0x80 up pass through unchanged.
std::string printable(const std::string& text) {
  std::string result;
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      result += escaped;
    } else {
      result += static_cast<char>(c);
    }
  }
  return result;
}

int info(const Arguments& arguments) {
  if (arguments.operands.size() != 1) {
    return usageError("info takes one file");
  }
  const std::string& path = arguments.operands[0];
  apf::FileSource source;
  if (Status opened = source.open(path); !opened) {
    return failed(opened.message());
  }
  apf::ApfReader reader(source);
  if (Status read = reader.readHeader(); !read) {
    return failed(path + ": " + read.message());
  }
  const apf::FileHeader& header = reader.header();
  std::printf("%s: APF fax file, %llu bytes\n", path.c_str(),
              static_cast<unsigned long long>(source.size()));
  std::printf("created: %s\n", describeStamp(header.stamp).c_str());
  std::printf("station ID: \"%s\"\n", printable(header.stationId).c_str());
  std::printf("pages: %d\n", header.pageCount);
  std::printf("first page offset: %d\n", header.firstPageOffset);
  std::vector<apf::PageInfo> pages;
  // The walk fills pages as far as it gets, so the pages read before a failure are still printed
  // before the error is reported.
  const Status walked = reader.pages(pages);
  for (const apf::PageInfo& page : pages) {
    std::printf("page %d: offset %llu, %d data bytes, flags %u: %s, %d pixels, %s\n", page.number,
                static_cast<unsigned long long>(page.offset), page.header.dataLength,
                page.header.flags, page.header.fine() ? "fine" : "standard", page.header.width(),
                page.header.chunked() ? "chunked" : "continuous");
  }
  if (!walked) {
    // Flushes standard output so the page lines already printed come out before the failure is
    // reported.
    std::fflush(stdout);
    return failed(path + ": " + walked.message());
  }
  return 0;
}

int fromPbm(const Arguments& arguments) {
  if (arguments.operands.size() != 2) {
    return usageError("frompbm takes an input PBM and an output file");
  }
  const std::string& input = arguments.operands[0];
  const std::string& output = arguments.operands[1];
  const bool fine = arguments.has("--fine");
  std::FILE* in = input == "-" ? stdin : std::fopen(input.c_str(), "rb");
  if (in == nullptr) {
    return failed(platform::errnoText("cannot open " + input));
  }
  // For standard input the deleter gets null and is not called, so stdin is never closed, while an
  // opened file closes on every return.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(in == stdin ? nullptr : in, &std::fclose);
  // A document is tens of megabytes read a row at a time: large reads spare system calls.
  std::setvbuf(in, nullptr, _IOFBF, 1 << 20);
  apf::PbmReader pbm(in);
  apf::ApfFileWriter writer;
  if (Status created = writer.create(output); !created) {
    return failed(created.message());
  }
  // One page per PBM image until nextImage reports no more, so an empty stream gives a fax file
  // with no pages.
  for (int image = 1;; ++image) {
    bool more = false;
    if (Status next = pbm.nextImage(more); !next) {
      return failed(input + ": image " + std::to_string(image) + ": " + next.message());
    }
    if (!more) {
      break;
    }
    // Widths up to kStandardWidth build a standard-width page, and wider ones up to kWideWidth
    // build a wide page; anything wider is refused.
    if (pbm.width() > apf::kWideWidth) {
      return failed(input + ": image " + std::to_string(image) + " is " +
                    std::to_string(pbm.width()) + " pixels wide; a fax row holds at most " +
                    std::to_string(apf::kWideWidth));
    }
    apf::PageBuilder page(fine, pbm.width() > apf::kStandardWidth);
    // Each PBM row is read into a buffer as wide as the page's padded row.
    std::vector<std::uint8_t> row(static_cast<std::size_t>(page.rowBytes()));
    for (int y = 0; y < pbm.height(); ++y) {
      if (Status read = pbm.readRow(row.data()); !read) {
        return failed(input + ": image " + std::to_string(image) + ": " + read.message());
      }
      if (Status added = page.addRow(row.data()); !added) {
        return failed(input + ": image " + std::to_string(image) + ": " + added.message());
      }
    }
    std::string_view bytes;
    if (Status finished = page.finish(bytes); !finished) {
      return failed(finished.message());
    }
    if (Status added = writer.addPage(bytes); !added) {
      return failed(added.message());
    }
  }
  // The file's creation stamp is the current local time in DOS form, the same form info decodes
  // with parseDosStamp.
  const auto now = platform::decodeDateTime(platform::systemClock().now());
  if (Status finished = writer.finish(apf::dosStamp(now), {}); !finished) {
    return failed(finished.message());
  }
  return 0;
}

// Where the PBM images go: "-" is standard output and a device or pipe is written as it
// is; a file is replaced only when complete. Renaming a temporary file over a device
// would replace the device itself.
class PbmOutput {
 public:
  // Picks one of three outputs. "-" means standard output, not owned. An existing non-regular file
  // such as a device or pipe is opened and owned. Anything else goes through file_, which commits
  // only in finish. stream_ staying null selects file_ in write and finish.
  Status open(const std::string& path) {
    struct stat about {};
    if (path == "-") {
      stream_ = stdout;
    } else if (::stat(path.c_str(), &about) == 0 && !S_ISREG(about.st_mode)) {
      stream_ = std::fopen(path.c_str(), "wb");
      owned_ = stream_ != nullptr;
      if (stream_ == nullptr) {
        return Status::failure(platform::errnoText("cannot open " + path));
      }
    } else {
      return file_.create(path);
    }
    path_ = path;
    return Status::success();
  }
  // Sends bytes to whichever output open chose; an error names path_, which is set only for the
  // stream outputs.
  Status write(const void* bytes, std::size_t length) {
    // A page without rows holds no bytes, and no buffer either.
    if (length == 0) {
      return Status::success();
    }
    if (stream_ == nullptr) {
      return file_.write(bytes, length);
    }
    if (std::fwrite(bytes, 1, length, stream_) != length) {
      return Status::failure(platform::errnoText("cannot write " + path_));
    }
    return Status::success();
  }
  // Commits the file output, or flushes the stream. An owned stream is then closed, while standard
  // output is only flushed.
  Status finish() {
    if (stream_ == nullptr) {
      return file_.commit();
    }
    const bool flushed = std::fflush(stream_) == 0;
    if (owned_) {
      std::fclose(std::exchange(stream_, nullptr));
    }
    return flushed ? Status::success()
                   : Status::failure(platform::errnoText("cannot write " + path_));
  }
  // Closes an owned stream when finish was not reached, for example after an early return on
  // failure.
  ~PbmOutput() {
    if (owned_ && stream_ != nullptr) {
      std::fclose(stream_);
    }
  }

 private:
  apf::OutputFile file_;
  std::FILE* stream_ = nullptr;
  bool owned_ = false;
  std::string path_;
};

// The PBM header names a page's row count before its rows, so a page's rows are held
// until it ends: one decode and one write. A page longer than the budget (a few bytes of
// hostile data can code 65535 rows) is only counted on, and decoded a second time to
// write its rows, so memory stays bounded whatever the file holds.
constexpr std::size_t kHeldPageBytes = 4 << 20;
// Returned by writeRow to end a decode when a write fails; toPbm then reports the message kept in
// RowWriter::written.
constexpr int kWriteFailed = -20000;

struct HeldPage {
  std::vector<std::uint8_t> bytes;  // the page's rows while they fit the budget
  // Counts every row shown, even after tooLong, because the PBM header needs the full row count.
  std::uint32_t rows = 0;
  bool tooLong = false;
};

// The row sink of the first decode. It counts rows and copies them while they fit the budget, and
// always returns kDecodeOk, so only the decoder ends the page.
int holdRow(TKwFaxUnpacker& decoder, void* userValue) {
  auto& page = *static_cast<HeldPage*>(userValue);
  // The row past the largest page only tells that the page goes on; it is not shown.
  if (page.rows == TKwFaxUnpacker::kMaxPageRows) {
    return kDecodeOk;
  }
  ++page.rows;
  const auto rowBytes = static_cast<std::size_t>(decoder.RowBytes());
  // With 216-byte rows (1728 pixels), 19418 rows fit the 4 MiB budget and the 19419th marks the
  // page too long. The flag never clears within a page, and the bytes held so far are dropped
  // before the second decode.
  if (!page.tooLong && page.bytes.size() + rowBytes > kHeldPageBytes) {
    page.tooLong = true;
  }
  if (!page.tooLong) {
    page.bytes.insert(page.bytes.end(), decoder.RowBuffer(), decoder.RowBuffer() + rowBytes);
  }
  return kDecodeOk;
}

// The second decode of a long page: its rows go out through the held page's buffer, in
// blocks of the budget.
struct RowWriter {
  // The block is the held page's own vector, reused so the second decode needs no new buffer.
  PbmOutput& out;
  std::vector<std::uint8_t>& block;
  std::uint32_t left = 0;    // rows the header announced and not yet written
  std::size_t rowBytes = 0;  // as the header announced them
  Status written = Status::success();

  // Writes and empties the held block. It returns the last write's result, which stays failed once
  // a write has failed.
  bool flush() {
    if (!block.empty()) {
      written = out.write(block.data(), block.size());
      block.clear();
    }
    return static_cast<bool>(written);
  }
};

// The row sink of the second decode. It batches rows into blocks of at most the budget and stops
// at the count the first decode announced.
int writeRow(TKwFaxUnpacker& decoder, void* userValue) {
  auto& writer = *static_cast<RowWriter*>(userValue);
  // A file changed since the count: the image keeps the size its header announced.
  if (writer.left == 0) {
    return kRowLimitReached;
  }
  // Flushes before a row would push the block past the budget; a failed flush ends the decode with
  // kWriteFailed.
  if (writer.block.size() + writer.rowBytes > kHeldPageBytes && !writer.flush()) {
    return kWriteFailed;
  }
  // The row buffer is wider than any row, so a row is always taken at the announced width.
  writer.block.insert(writer.block.end(), decoder.RowBuffer(),
                      decoder.RowBuffer() + writer.rowBytes);
  --writer.left;
  return kDecodeOk;
}

// Each page becomes one P4 image. It is decoded once to count and hold its rows, and a second time
// only when the rows did not fit. Cut or short pages are still written, but they make the exit
// status a failure.
int toPbm(const Arguments& arguments) {
  if (arguments.operands.size() != 2) {
    return usageError("topbm takes a fax file and an output PBM");
  }
  const std::string& path = arguments.operands[0];
  TKwFaxUnpacker decoder;
  // Standard-resolution rows are written once each, as the usage text says, so a standard page
  // looks squashed by half.
  decoder.DoubleStandardRows = false;
  // A page of the largest size ends whole; only one that goes on past it is cut.
  decoder.MaxPageRows = TKwFaxUnpacker::kMaxPageRows + 1;
  int pageCount = 0;
  try {
    // A negative count means the file is not an APF file; a damaged header can also throw.
    pageCount = decoder.ReadPageCount(path);
  } catch (const EApfFileError& error) {
    return failed(error.what());
  }
  if (pageCount < 0) {
    return failed(path + ": not an APF file");
  }
  PbmOutput out;
  if (Status opened = out.open(arguments.operands[1]); !opened) {
    return failed(opened.message());
  }
  // Decodes one page into the given sink and returns 0, or a failure code when the file throws.
  // The decoder is released on both paths, so the next page can prepare it again.
  const auto decode = [&](TRowSink sink, void* userValue, int number, int& status) {
    decoder.PrepareDecoder(sink, userValue);
    try {
      status = decoder.DecodeFilePage(path, number);
    } catch (const EApfFileError& error) {
      decoder.ReleaseDecoder();
      return failed(error.what());
    }
    decoder.ReleaseDecoder();
    return 0;
  };
  int result = 0;
  HeldPage page;
  // The held page is reset for each page, so counts and bytes never carry over between pages.
  for (int number = 1; number <= pageCount; ++number) {
    page.bytes.clear();
    page.rows = 0;
    page.tooLong = false;
    int status = kPageNotFound;
    if (const int opened = decode(&holdRow, &page, number, status); opened != 0) {
      return opened;
    }
    const std::uint32_t rows = page.rows;
    const std::string which = path + ": page " + std::to_string(number);
    // Damaged rows only warn: they are kept as white rows and the exit status does not change.
    if (decoder.DamagedRows() > 0) {
      std::fprintf(stderr,
                   "apftool: %s: %u damaged rows, shown white where they could not be read\n",
                   which.c_str(), decoder.DamagedRows());
    }
    // A page that ends with no rows and is not found is taken as unreachable, which stops the
    // loop; the pages written before it stay in the output.
    if (status == kPageNotFound && rows == 0) {
      // The walk to the page failed: no later page can be reached either.
      result = failed(which + " cannot be read: the file is damaged or cut short");
      break;
    }
    // The limit is MaxPageRows, one above kMaxPageRows, and holdRow does not count that last row.
    // The header therefore shows kMaxPageRows rows, and the exit status becomes a failure while
    // later pages are still written.
    if (status == kRowLimitReached) {
      result = failed(which + " is cut at " + std::to_string(TKwFaxUnpacker::kMaxPageRows) +
                      " rows, the most a page has; the rows after are left out");
    } else if (status < 0) {
      result = failed(which + ": its data end early; the rows before are kept");
    }
    const int rowBytes = decoder.RowBytes();
    // For example rowBytes 216 and 2287 rows give "P4\n1728 2287\n". The width is whole bytes, so
    // it always matches the decoder's row and never the picture's exact pixel count.
    const std::string header =
        "P4\n" + std::to_string(rowBytes * 8) + " " + std::to_string(rows) + "\n";
    if (Status written = out.write(header.data(), header.size()); !written) {
      return failed(written.message());
    }
    // A page that fit the budget is written in one call from the bytes already held.
    if (!page.tooLong) {
      if (Status written = out.write(page.bytes.data(), page.bytes.size()); !written) {
        return failed(written.message());
      }
      continue;
    }
    page.bytes.clear();
    // left starts at the rows counted by the first decode, so the image matches the header even if
    // the second decode yields more or fewer rows.
    RowWriter writer{out, page.bytes, rows, static_cast<std::size_t>(rowBytes)};
    if (const int opened = decode(&writeRow, &writer, number, status); opened != 0) {
      return opened;
    }
    // The write result is checked before the last flush, so the first write error's message is the
    // one reported.
    if (!writer.written || !writer.flush()) {
      return failed(writer.written.message());
    }
    // Rows the second decode did not produce are filled with zero bytes, which are white in PBM,
    // so the byte count stays as the header says.
    const std::vector<std::uint8_t> white(static_cast<std::size_t>(rowBytes), 0);
    for (; writer.left > 0; --writer.left) {
      if (Status written = out.write(white.data(), white.size()); !written) {
        return failed(written.message());
      }
    }
  }
  if (Status finished = out.finish(); !finished) {
    return failed(finished.message());
  }
  // Returns 0, or the failure from a cut or short page after all pages have been written.
  return result;
}

int toGif(const Arguments& arguments) {
  if (arguments.operands.size() != 2) {
    return usageError("togif takes a fax file and a file name prefix");
  }
  int scale = 40;
  if (arguments.has("--scale")) {
    const std::string text = arguments.option("--scale").value_or("");
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Rejects empty text, trailing characters such as "40x", overflow, and values outside 1 to
    // 255.
    if (text.empty() || *end != '\0' || errno != 0 || value < 1 || value > 255) {
      return usageError("--scale must be a percentage from 1 to 255, not \"" + text + "\"");
    }
    scale = static_cast<int>(value);
  }
  const std::string& path = arguments.operands[0];
  ostrel::GifPagesReport report;
  int pageCount = 0;
  try {
    // The range check above keeps the scale within uint8_t; values above 100 are treated as 100 by
    // the converter, as the usage text says.
    pageCount = ostrel::ApfToGifPages(path, arguments.operands[1], static_cast<std::uint8_t>(scale),
                                      &report);
  } catch (const EApfFileError& error) {
    return failed(error.what());
  }
  if (pageCount < 0) {
    return failed(path + ": not an APF file");
  }
  if (report.damagedRows > 0) {
    std::fprintf(stderr, "apftool: %s: %u damaged rows, shown white where they could not be read\n",
                 path.c_str(), report.damagedRows);
  }
  for (const auto& failure : report.failed) {
    std::fprintf(stderr, "apftool: %s: page %d: %s\n", path.c_str(), failure.page,
                 failure.problem.c_str());
  }
  // Any page that failed makes the exit status a failure, although the other pages' pictures were
  // written.
  return report.failed.empty() ? 0 : kFailed;
}

int combine(const Arguments& arguments) {
  if (arguments.operands.size() != 4) {
    return usageError("combine takes A.apf B.apf POS OUT.apf");
  }
  const std::string& position = arguments.operands[2];
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(position.c_str(), &end, 10);
  // The position is checked only to be a number from 1 to 65536; CombineApf judges it against A's
  // page count.
  if (position.empty() || *end != '\0' || errno != 0 || value < 1 || value > 65536) {
    return usageError("POS must be a page number from 1, not \"" + position + "\"");
  }
  if (Status joined = CombineApf(arguments.operands[0], arguments.operands[1],
                                 arguments.operands[3], static_cast<int>(value));
      !joined) {
    return failed(joined.message());
  }
  return 0;
}

int toTiff(const Arguments& arguments) {
  if (arguments.operands.size() != 2) {
    return usageError("totiff takes a fax file and an output TIFF");
  }
  int pages = 0;
  // The page count is filled by the converter but not printed; only failure reaches the user.
  if (Status written = apfToTiffF(arguments.operands[0], arguments.operands[1], pages); !written) {
    return failed(written.message());
  }
  return 0;
}

int toPdf(const Arguments& arguments) {
  if (arguments.operands.size() != 2) {
    return usageError("topdf takes a fax file and an output PDF");
  }
  int pages = 0;
  if (Status written =
          apfToPdf(arguments.operands[0], arguments.operands[1], pages, arguments.has("--compact"));
      !written) {
    return failed(written.message());
  }
  return 0;
}

int fromTiff(const Arguments& arguments) {
  if (arguments.operands.size() != 2) {
    return usageError("fromtiff takes a TIFF file and an output fax file");
  }
  if (arguments.has("--fine") && arguments.has("--standard")) {
    return usageError("fromtiff takes --fine or --standard, not both");
  }
  // A page that does not state its resolution takes the one the option names; without an option
  // the conversion is refused.
  const MissingResolution missing = arguments.has("--fine")       ? MissingResolution::Fine
                                    : arguments.has("--standard") ? MissingResolution::Standard
                                                                  : MissingResolution::Refuse;
  int pages = 0;
  // --pdf writes the fax file and the PDF in one pass; an empty value is a usage error, not a
  // failure.
  if (arguments.has("--pdf")) {
    const std::string pdf = arguments.option("--pdf").value_or("");
    if (pdf.empty()) {
      return usageError("--pdf takes the PDF to write");
    }
    if (Status read =
            tiffToApfAndPdf(arguments.operands[0], arguments.operands[1], pdf, pages, missing);
        !read) {
      return failed(read.message());
    }
    return 0;
  }
  if (Status read = tiffFToApf(arguments.operands[0], arguments.operands[1], pages, missing);
      !read) {
    return failed(read.message());
  }
  return 0;
}

// Drawing the cover page needs the GUI library, whose loading costs the other verbs more
// than their work: it is drawn by a program of its own, which takes the same command line.
int coverPage(char** argv) {
  const std::string drawer = coverProgram();
  // The drawer gets the same arguments with its own path as argv[0]; drawer lives until execv
  // replaces the process.
  argv[0] = const_cast<char*>(drawer.c_str());
  ::execv(drawer.c_str(), argv);
  // Reached only when execv failed, since a successful exec never returns.
  return failed(platform::errnoText("cannot start " + drawer + " to draw the cover page"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return usageError("a command is missing");
  }
  const std::string command = argv[1];
  // Help and --version are handled before the verb table, so they take no further arguments.
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "--version") {
    std::printf("apftool %s\n", kGatewayVersion);
    return 0;
  }
  // Each entry names a verb, the switches it reads with has(), the options it reads for a value
  // with option(), and its handler. Cover passes the raw argv on so the drawer sees the same
  // command line.
  const std::vector<Verb> verbs = {
      {"info", {}, {}, info},
      {"frompbm", {"--fine"}, {}, fromPbm},
      {"topbm", {}, {}, toPbm},
      {"togif", {}, {"--scale"}, toGif},
      {"combine", {}, {}, combine},
      {"totiff", {}, {}, toTiff},
      {"topdf", {"--compact"}, {}, toPdf},
      {"fromtiff", {"--fine", "--standard"}, {"--pdf"}, fromTiff},
      {"cover",
       {"--render", "--fine", "--wide"},
       {"--subject", "--sender", "--receiver", "--code-page"},
       [&](const Arguments&) { return coverPage(argv); }},
  };
  // runVerb gives no value when no verb matched the command, and that leads to the unknown-command
  // error.
  if (const auto status = runVerb(verbs, argc, argv, usageError, true)) {
    return *status;
  }
  return usageError("unknown command " + command);
}
