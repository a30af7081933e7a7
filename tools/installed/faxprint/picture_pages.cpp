/*
 * Turns one picture file into a single black-and-white fax page, kept as a PBM stream in the work
 * folder. renderPicture picks a netpbm decoder by the file's first bytes, or takes a PNM file as
 * it is. It then runs a chain of netpbm programs: grey PGM, size read from that PGM, scaling to
 * what fittedPictureSize gives, dithering, and writing the PBM page. Each step writes a fixed-name
 * file in the work folder, which the next step reads. Every program runs through runConverter
 * under the same output size cap, and the first failure ends the chain with a message naming the
 * picture.
 */
#include "tools/installed/faxprint/picture_pages.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>

#include "tools/installed/faxprint/converter_run.h"

namespace faxprint {

using platform::Status;

namespace {

// At 204 dpi, 1728 pixels span about 8.47 inches. 2292 fine rows at 196 dpi and 1146 standard rows
// at 98 dpi both span about 11.7 inches, so the two row counts describe the same page height.
constexpr int kPageWidth = 1728;
constexpr int kFineRows = 2292;
constexpr int kStandardRows = 1146;
constexpr int kHorizontalDpi = 204;
// A picture that unpacks into more than this is refused rather than filling the disk.
constexpr std::uint64_t kMaxUnpackedBytes = 512ull << 20;

// magic is compared over exactly length bytes, so the NUL inside the TIFF signatures counts;
// options come before the input file name on the command line.
struct Decoder {
  const char* magic;
  std::size_t length;
  const char* program;
  std::vector<std::string> options;
};

// By the picture's first bytes: a mail's type and name may say anything. A transparent
// PNG is laid on white paper, not on black.
const Decoder* decoderOf(const std::string& head) {
  // Tried in order and the first match wins; every signature fits in the eight bytes headOf reads.
  static const Decoder decoders[] = {
      {"\xFF\xD8\xFF", 3, "jpegtopnm", {}},
      {"\x89PNG", 4, "pngtopnm", {"-mix", "-background=white"}},
      {"GIF8", 4, "giftopnm", {}},
      {"II*\0", 4, "tifftopnm", {}},
      {"MM\0*", 4, "tifftopnm", {}},
  };
  for (const Decoder& decoder : decoders) {
    // The size test keeps a file shorter than a signature from matching it.
    if (head.size() >= decoder.length &&
        head.compare(0, decoder.length, decoder.magic, decoder.length) == 0) {
      return &decoder;
    }
  }
  return nullptr;
}

// P1 to P6 covers plain and raw PBM, PGM and PPM; such a file goes to ppmtopgm without a decoder.
bool isPnm(const std::string& head) {
  return head.size() >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6';
}

// An unopenable file gives an empty head, which matches no decoder and no PNM, so renderPicture
// refuses it as an unknown picture.
std::string headOf(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!in) {
    return {};
  }
  char bytes[8];
  return std::string(bytes, std::fread(bytes, 1, sizeof bytes, in.get()));
}

// Width and height from a PGM header; false when the file has none.
bool pgmSize(const std::string& path, int& width, int& height) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), &std::fclose);
  // Only the raw PGM signature "P5" is accepted; anything else yields false.
  if (!in || std::fgetc(in.get()) != 'P' || std::fgetc(in.get()) != '5') {
    return false;
  }
  int* fields[] = {&width, &height};
  for (int* field : fields) {
    int c = std::fgetc(in.get());
    // Before each number, whitespace and '#' comments running to the end of the line are skipped,
    // as a PGM header allows.
    while (c == '#' || std::isspace(c)) {
      if (c == '#') {
        while (c != '\n' && c != EOF) {
          c = std::fgetc(in.get());
        }
      }
      c = std::fgetc(in.get());
    }
    long value = 0;
    // Digits stop being taken once the value reaches 2^30. The next check then rejects zero, a
    // missing number and anything at or past 2^30, so the int cast below cannot overflow; "P5 640
    // 480" gives 640 and 480.
    for (; std::isdigit(c) && value < (1L << 30); c = std::fgetc(in.get())) {
      value = value * 10 + (c - '0');
    }
    if (value <= 0 || value >= (1L << 30)) {
      return false;
    }
    *field = static_cast<int>(value);
  }
  return true;
}

// A tool that cannot be found is reported with requireTool's own status. The program's standard
// output becomes the output file, capped at kMaxUnpackedBytes (512 MiB).
Status netpbm(const std::string& program, std::vector<std::string> arguments,
              const std::string& output, const WorkFolder& work) {
  const Tool tool{program.c_str(), "netpbm", "netpbm"};
  std::string path;
  if (Status found = requireTool(tool, path); !found) {
    return found;
  }
  ProgramRun run;
  run.arguments = {path};
  run.arguments.insert(run.arguments.end(), arguments.begin(), arguments.end());
  run.standardOutput = output;
  run.fileSizeLimit = kMaxUnpackedBytes;
  return runConverter(run, kConverterLimits, work, program);
}

}  // namespace

// Example, 640 x 480 fine: aspect = 0.75 * 196/204 ≈ 0.7206, giving 1728 x 1245. In standard mode
// the same picture gives 1728 x 623. A 1000 x 3000 fine picture would need 4980 rows, so it
// becomes 795 x 2292.
PictureSize fittedPictureSize(int width, int height, bool fine) {
  const int rows = fine ? kFineRows : kStandardRows;
  const double verticalDpi = fine ? 196.0 : 98.0;
  // A fax pixel is taller than it is wide; the picture's own pixels are square.
  const double aspect = static_cast<double>(height) / width * verticalDpi / kHorizontalDpi;
  PictureSize size{kPageWidth, static_cast<int>(std::lround(kPageWidth * aspect))};
  if (size.height > rows) {
    size = {static_cast<int>(std::lround(rows / aspect)), rows};
  }
  // Keeps both sides at least 1: a 1 x 100000 picture would otherwise round its width to 0.
  size.width = std::clamp(size.width, 1, kPageWidth);
  size.height = std::clamp(size.height, 1, rows);
  return size;
}

Status renderPicture(const std::string& name, const std::string& picture, bool fine,
                     const WorkFolder& work, std::string& pbmPath) {
  const auto failed = [&](const std::string& why) {
    return Status::failure("cannot render " + name + ": " + why);
  };
  const std::string head = headOf(picture);
  std::string pnm = picture;
  // A decoded picture goes to picture.pnm; a PNM file is read in place.
  if (const Decoder* decoder = decoderOf(head)) {
    pnm = work.path() + "picture.pnm";
    std::vector<std::string> arguments = decoder->options;
    arguments.push_back(picture);
    if (Status decoded = netpbm(decoder->program, arguments, pnm, work); !decoded) {
      return failed(decoded.message());
    }
  } else if (!isPnm(head)) {
    return failed("it is no JPEG, PNG, GIF, TIFF or PNM picture");
  }
  const std::string grey = work.path() + "grey.pgm";
  // The size is read from ppmtopgm's output rather than the original, so every input kind is
  // measured the same way.
  if (Status made = netpbm("ppmtopgm", {pnm}, grey, work); !made) {
    return failed(made.message());
  }
  int width = 0;
  int height = 0;
  if (!pgmSize(grey, width, height)) {
    return failed("netpbm made no picture of it");
  }
  const PictureSize size = fittedPictureSize(width, height, fine);
  const std::string scaled = work.path() + "scaled.pgm";
  // pamscale gets both sides, since the proportions were already settled by fittedPictureSize.
  if (Status made = netpbm(
          "pamscale",
          {"-width", std::to_string(size.width), "-height", std::to_string(size.height), grey},
          scaled, work);
      !made) {
    return failed(made.message());
  }
  const std::string dithered = work.path() + "dithered.pam";
  if (Status made = netpbm("pamditherbw", {scaled}, dithered, work); !made) {
    return failed(made.message());
  }
  // pbmPath is set before pamtopnm runs, so after a failure in this last step it still names the
  // unfinished file.
  pbmPath = work.path() + "pages.pbm";
  if (Status made = netpbm("pamtopnm", {dithered}, pbmPath, work); !made) {
    return failed(made.message());
  }
  return Status::success();
}

}  // namespace faxprint
