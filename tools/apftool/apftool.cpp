// apftool: looks into, makes and joins fax files from the command line.
#include <QGuiApplication>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/apf/apf_reader.h"
#include "common/apf/apf_writer.h"
#include "common/apf/byte_io.h"
#include "common/apf/pbm.h"
#include "corvide/apf/combinefiles.h"
#include "platform/clock.h"
#include "platform/datetime.h"
#include "platform/files.h"
#include "platform/status.h"

namespace {

using platform::Status;

// Exit status for a command that was understood but could not be done.
constexpr int kFailed = 1;
// Exit status for arguments that do not fit the command, as the usage text says.
constexpr int kBadUsage = 2;

constexpr const char* kUsage =
    "usage: apftool COMMAND ARGUMENTS\n"
    "\n"
    "  info FILE.apf                       header, station ID, stamp and every page\n"
    "  frompbm [--fine] IN.pbm OUT.apf     each image of a raw PBM stream becomes a page\n"
    "                                      (IN.pbm '-' reads standard input); images up to\n"
    "                                      1728 pixels wide are padded to 1728, wider ones\n"
    "                                      up to 2048 to 2048\n"
    "  topbm FILE.apf OUT.pbm              all pages as raw PBM images\n"
    "  combine A.apf B.apf POS OUT.apf     inserts all pages of B before page POS of A;\n"
    "                                      OUT may be A or B\n"
    "  cover [--subject TEXT] [--sender TEXT] [--receiver TEXT] FAX.apf SOURCE\n"
    "                                      puts a cover page in front of FAX.apf, made\n"
    "                                      from the template SOURCE ($N $R $F $S $D $T)\n"
    "                                      or taken from SOURCE when it is an .apf file\n"
    "  cover --render [--fine] [--wide] TEXT OUT.apf\n"
    "                                      draws the text file as it is into a one-page\n"
    "                                      cover file\n"
    "  --help                              this text\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 bad usage.\n";

// Points the user to --help and returns 2, so callers can write return usageError(...).
int usageError(const std::string& problem) {
  std::fprintf(stderr, "apftool: %s (see apftool --help)\n", problem.c_str());
  return kBadUsage;
}

// Returns 1, so callers can write return failed(...).
int failed(const std::string& message) {
  std::fprintf(stderr, "apftool: %s\n", message.c_str());
  return kFailed;
}

// Splits the arguments after the command into options (with their values) and operands.
struct Arguments {
  std::vector<std::string> operands;
  std::vector<std::pair<std::string, std::string>> options;
};

// argv[1] is the command, so the scan starts at argv[2]. Only a word longer than two characters
// starting with "--" is an option. "-" (standard input), "--" and single-dash words stay operands.
// A valued option takes the next word even if it starts with dashes. For example, cover --subject
// Hi a.apf t.txt gives options {(--subject, Hi)} and operands {a.apf, t.txt}.
bool parseArguments(int argc, char** argv, const std::vector<std::string>& flags,
                    const std::vector<std::string>& valued, Arguments& parsed,
                    std::string& problem) {
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.size() > 2 && argument.rfind("--", 0) == 0) {
      if (std::find(flags.begin(), flags.end(), argument) != flags.end()) {
        parsed.options.emplace_back(argument, "");
      } else if (std::find(valued.begin(), valued.end(), argument) != valued.end()) {
        if (i + 1 >= argc) {
          problem = "option " + argument + " needs a value";
          return false;
        }
        parsed.options.emplace_back(argument, argv[++i]);
      } else {
        problem = "unknown option " + argument + " for " + argv[1];
        return false;
      }
    } else {
      parsed.operands.push_back(argument);
    }
  }
  return true;
}

bool hasOption(const Arguments& arguments, const std::string& name) {
  for (const auto& [option, value] : arguments.options) {
    if (option == name) {
      return true;
    }
  }
  return false;
}

// If an option is given twice, the last value wins. An absent option gives an empty string, the
// same as an empty value.
std::string optionValue(const Arguments& arguments, const std::string& name) {
  std::string result;
  for (const auto& [option, value] : arguments.options) {
    if (option == name) {
      result = value;
    }
  }
  return result;
}

// A zero stamp reads "none". Any other stamp that does not parse is shown as its raw number. A
// valid one prints as YYYY-MM-DD hh:mm:ss, which fits easily in 32 bytes.
std::string describeStamp(std::uint32_t stamp) {
  const auto parts = apf::parseDosStamp(stamp);
  if (!parts) {
    return stamp == 0 ? "none" : "invalid (" + std::to_string(stamp) + ")";
  }
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts->year, parts->month,
                parts->day, parts->hour, parts->minute, parts->second);
  return text;
}

// Control bytes, DEL, double quote and backslash become \xHH, so the quoted station ID stays on
// one line and its quotes cannot be mistaken. A tab, for example, becomes \x09. Bytes from 0x80 up
// pass through unchanged.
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
  // Pages read before any error are still listed, so a damaged file shows how far it is readable.
  std::vector<apf::PageInfo> pages;
  const Status walked = reader.pages(pages);
  for (const apf::PageInfo& page : pages) {
    std::printf("page %d: offset %llu, %d data bytes, flags %u: %s, %d pixels, %s\n", page.number,
                static_cast<unsigned long long>(page.offset), page.header.dataLength,
                page.header.flags, page.header.fine() ? "fine" : "standard", page.header.width(),
                page.header.chunked() ? "chunked" : "continuous");
  }
  if (!walked) {
    // stdout is flushed first so the partial listing comes out ahead of the error on stderr.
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
  const bool fine = hasOption(arguments, "--fine");
  // An input of "-" reads standard input; anything else is opened in binary mode.
  std::FILE* in = input == "-" ? stdin : std::fopen(input.c_str(), "rb");
  if (in == nullptr) {
    return failed(platform::errnoText("cannot open " + input));
  }
  // For standard input the holder is given a null pointer, and unique_ptr never calls its deleter
  // on null, so stdin stays open. A real file is closed on every return.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(in == stdin ? nullptr : in, &std::fclose);
  apf::PbmReader pbm(in);
  apf::ApfFileWriter writer;
  if (Status created = writer.create(output); !created) {
    return failed(created.message());
  }
  // Each pass turns one PBM image into one page. nextImage reports the end of the stream by
  // leaving more false, so an empty stream writes a file with no pages.
  for (int image = 1;; ++image) {
    bool more = false;
    if (Status next = pbm.nextImage(more); !next) {
      return failed(input + ": image " + std::to_string(image) + ": " + next.message());
    }
    if (!more) {
      break;
    }
    if (pbm.width() > apf::kWideWidth) {
      return failed(input + ": image " + std::to_string(image) + " is " +
                    std::to_string(pbm.width()) + " pixels wide; a fax row holds at most " +
                    std::to_string(apf::kWideWidth));
    }
    // The second argument picks the wide page for images over kStandardWidth. rowBytes() is the
    // padded row length, so the row buffer is sized to the page and not to the image.
    apf::PageBuilder page(fine, pbm.width() > apf::kStandardWidth);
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
  const auto now = platform::decodeDateTime(platform::systemClock().now());
  // The creation stamp is the current local time in DOS form. The empty second argument is passed
  // on to finish.
  if (Status finished = writer.finish(apf::dosStamp(now), {}); !finished) {
    return failed(finished.message());
  }
  return 0;
}

// Argument count is checked first, so bad usage still exits 2. A well-formed call always exits 1.
int toPbm(const Arguments& arguments) {
  if (arguments.operands.size() != 2) {
    return usageError("topbm takes a fax file and an output PBM");
  }
  return failed("topbm is not available yet: this build has no page decoder");
}

int combine(const Arguments& arguments) {
  if (arguments.operands.size() != 4) {
    return usageError("combine takes A.apf B.apf POS OUT.apf");
  }
  const std::string& position = arguments.operands[2];
  char* end = nullptr;
  errno = 0;
  // errno is cleared beforehand so an overflow from strtol can be told from an earlier error.
  const long value = std::strtol(position.c_str(), &end, 10);
  // The input is refused if it is empty, has trailing characters ("3x" stops at 'x'), overflows,
  // or lies outside 1 to 65536.
  if (position.empty() || *end != '\0' || errno != 0 || value < 1 || value > 65536) {
    return usageError("POS must be a page number from 1, not \"" + position + "\"");
  }
  // The operands are A, B, then the output, and POS is passed last, as a number.
  if (Status joined = CombineApf(arguments.operands[0], arguments.operands[1],
                                 arguments.operands[3], static_cast<int>(value));
      !joined) {
    return failed(joined.message());
  }
  return 0;
}

int coverPage(int argc, char** argv, const Arguments& arguments) {
  const bool render = hasOption(arguments, "--render");
  if (arguments.operands.size() != 2) {
    return usageError(render ? "cover --render takes a text file and an output file"
                             : "cover takes a fax file and a cover source");
  }
  // Resolution and width apply only to rendering; a cover added to a fax takes the fax's own.
  if (!render && (hasOption(arguments, "--fine") || hasOption(arguments, "--wide"))) {
    return usageError("--fine and --wide go with --render; a cover follows its fax");
  }
  if (render && (hasOption(arguments, "--subject") || hasOption(arguments, "--sender") ||
                 hasOption(arguments, "--receiver"))) {
    return usageError("--render draws the text as it is; job values go with a fax file");
  }
  // A command-line tool never needs a display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QGuiApplication application(argc, argv);
  if (render) {
    std::string text;
    // The text file is read with a limit of 1 MiB.
    if (Status read = platform::files::readFile(arguments.operands[0], text, 1024 * 1024); !read) {
      return failed(read.message());
    }
    if (Status rendered =
            RenderCoverPage(arguments.operands[1], text, hasOption(arguments, "--fine"),
                            hasOption(arguments, "--wide"));
        !rendered) {
      return failed(rendered.message());
    }
    return 0;
  }
  std::string error;
  // The three job values are empty strings when their options are not given.
  if (!AddCoverPage(arguments.operands[0], arguments.operands[1],
                    optionValue(arguments, "--subject"), optionValue(arguments, "--sender"),
                    optionValue(arguments, "--receiver"), platform::systemClock(), &error)) {
    return failed(error);
  }
  return 0;
}

}  // namespace

// Only the first argument is taken as the command or as --help. Each verb lists the options it
// accepts, so an option given to the wrong verb is a usage error from parseArguments.
int main(int argc, char** argv) {
  if (argc < 2) {
    return usageError("a command is missing");
  }
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  struct Verb {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> valued;
  };
  const Verb verbs[] = {
      {"info", {}, {}},
      {"frompbm", {"--fine"}, {}},
      {"topbm", {}, {}},
      {"combine", {}, {}},
      {"cover", {"--render", "--fine", "--wide"}, {"--subject", "--sender", "--receiver"}},
  };
  for (const Verb& verb : verbs) {
    if (command != verb.name) {
      continue;
    }
    Arguments arguments;
    std::string problem;
    if (!parseArguments(argc, argv, verb.flags, verb.valued, arguments, problem)) {
      return usageError(problem);
    }
    if (command == "info") {
      return info(arguments);
    }
    if (command == "frompbm") {
      return fromPbm(arguments);
    }
    if (command == "topbm") {
      return toPbm(arguments);
    }
    if (command == "combine") {
      return combine(arguments);
    }
    // cover is the only verb left by this point.
    return coverPage(argc, argv, arguments);
  }
  // No verb matched the first argument.
  return usageError("unknown command " + command);
}
