// Fax files as PDF: qpdf finds the file sound, and pdftoppm, drawing each page at the
// fax's own resolution, gives back the picture the fax was made from, pixel for pixel.
#include "faxpages/pdf/fax_pdf.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "faxpages/format/apf_format.h"
#include "faxpages/format/apf_reader.h"
#include "faxpages/format/byte_io.h"
#include "faxpages/pdf/page_image.h"
#include "faxpages/tiff/tiff_f.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::readText;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeText;

// Both tools are run from fixed paths; the fixture skips its tests when either one is absent.
const char* const kQpdf = "/usr/bin/qpdf";
const char* const kPdftoppm = "/usr/bin/pdftoppm";

enum class Kind { Shapes, LongWhite, MostlyBlack };

// The width must be a multiple of 8 because each row is stored as width / 8 whole bytes; both 1728
// and 2048 are.
struct Picture {
  int width;
  int rows;
  std::string bits;  // rows of width / 8 bytes, set bits black, as a raw PBM holds them
};

// Pixel x sits in byte y * (width / 8) + x / 8, counted from the most significant bit as in a raw
// PBM. For example, x = 10 and y = 1 at width 1728 sets mask 0x20 in byte 217.
void setBlack(Picture& picture, int x, int y) {
  picture.bits[static_cast<std::size_t>(y) * (picture.width / 8) + x / 8] |=
      static_cast<char>(0x80 >> (x % 8));
}

// Pictures that exercise different codes: bars of many widths and speckle; rows of white
// the whole width, one long run each, around a single mark; and a black page with a few
// white holes, long black runs.
Picture makePicture(Kind kind, int rows, unsigned seed, int width = 1728) {
  // The bits start at zero, which is all white.
  Picture picture{width, rows, std::string(static_cast<std::size_t>(rows) * (width / 8), '\0')};
  // A fixed seed per picture makes each picture the same in every run.
  std::mt19937 random(seed);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < width; ++x) {
      bool black = false;
      switch (kind) {
        case Kind::Shapes:
          // Rows 6 to 39 hold bars 2 to 10 pixels wide, with the width following y % 9. Later rows
          // are speckled at about one pixel in seven. Both edge columns are black in every row,
          // giving runs that touch the row ends.
          black = (y > 5 && y < 40 && (x / (2 + y % 9)) % 2 == 0) ||
                  (y >= 40 && random() % 7 == 0) || x == 0 || x == width - 1;
          break;
        case Kind::LongWhite:
          // Only the middle row holds a mark, three pixels wide at 800 to 802; every other row is
          // one white run across the whole width.
          black = y == rows / 2 && x >= 800 && x < 803;
          break;
        case Kind::MostlyBlack:
          // Each pixel is white with a chance of one in 50, so the rows are long black runs broken
          // by single white holes.
          black = random() % 50 != 0;
          break;
      }
      if (black) {
        setBlack(picture, x, y);
      }
    }
  }
  return picture;
}

// Writes a raw P4 header and then the bits. makeApf joins several of these one after another into
// a multi-image stream.
std::string pbmOf(const Picture& picture) {
  return "P4\n" + std::to_string(picture.width) + " " + std::to_string(picture.rows) + "\n" +
         picture.bits;
}

// The pixels of a raw PBM file, or "" with the reason in failure.
std::string pbmPixels(const std::string& bytes, int& width, int& rows, std::string& failure) {
  // The header is three whitespace-separated fields: magic, width and rows. The pixels begin one
  // byte after the rows field. For "P4\n16 2\n", the scan stops on the '\n' at index 7, so the
  // pixels start at 8.
  std::size_t at = 0;
  std::vector<std::string> fields;
  while (fields.size() < 3 && at < bytes.size()) {
    while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) {
      ++at;
    }
    const std::size_t start = at;
    while (at < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[at]))) {
      ++at;
    }
    fields.push_back(bytes.substr(start, at - start));
  }
  // at at the end means there is no byte after the rows field, and therefore no pixels.
  if (fields.size() != 3 || fields[0] != "P4" || at >= bytes.size()) {
    failure = "not a raw PBM";
    return {};
  }
  width = std::stoi(fields[1]);
  rows = std::stoi(fields[2]);
  return bytes.substr(at + 1);
}

bool toolsPresent() {
  return std::filesystem::exists(kQpdf) && std::filesystem::exists(kPdftoppm);
}

class FaxPdf : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!toolsPresent()) {
      GTEST_SKIP() << "qpdf and pdftoppm (packages qpdf, poppler-utils) are not installed";
    }
  }

  // A fax file made by apftool frompbm from the pictures, one page each.
  std::string makeApf(const std::vector<Picture>& pictures, bool fine, const std::string& name) {
    // Every picture goes into one PBM file, and apftool frompbm makes one page from each. A failed
    // run is only recorded, so the returned path may not exist.
    std::string stream;
    for (const Picture& picture : pictures) {
      stream += pbmOf(picture);
    }
    writeText(dir_.file(name + ".pbm"), stream);
    std::vector<std::string> arguments = {"frompbm"};
    if (fine) {
      arguments.push_back("--fine");
    }
    arguments.push_back(dir_.file(name + ".pbm"));
    arguments.push_back(dir_.file(name + ".apf"));
    std::string output;
    EXPECT_EQ(runProgram(apftool(), arguments, {}, &output), 0) << output;
    return dir_.file(name + ".apf");
  }

  // GATEWAY_BIN_DIR is given by the build and names where apftool is built.
  static std::string apftool() { return std::string(GATEWAY_BIN_DIR) + "/apftool"; }

  // qpdf --check finds nothing wrong, and every page drawn at the fax's resolution is
  // its picture.
  void expectPictures(const std::string& pdf, const std::vector<Picture>& pictures, bool fine) {
    // qpdf --check must exit 0, report no syntax or stream errors and print no WARNING.
    // --show-npages prints the page count and a newline.
    std::string check;
    EXPECT_EQ(runProgram(kQpdf, {"--check", pdf}, {}, &check), 0) << check;
    EXPECT_NE(check.find("No syntax or stream encoding errors found"), std::string::npos) << check;
    EXPECT_EQ(check.find("WARNING"), std::string::npos) << check;
    std::string count;
    EXPECT_EQ(runProgram(kQpdf, {"--show-npages", pdf}, {}, &count), 0) << count;
    EXPECT_EQ(count, std::to_string(pictures.size()) + "\n");

    // pdftoppm -mono writes prefix-N.pbm files at 204 dpi across and 196 or 98 down. A PDF page
    // made at the fax's resolution then maps one pixel to one fax pixel.
    const std::string prefix = dir_.file("drawn");
    std::string drawn;
    ASSERT_EQ(
        runProgram(kPdftoppm, {"-mono", "-rx", "204", "-ry", fine ? "196" : "98", pdf, prefix}, {},
                   &drawn),
        0)
        << drawn;
    for (std::size_t page = 0; page < pictures.size(); ++page) {
      SCOPED_TRACE("page " + std::to_string(page + 1));
      const std::string path = prefix + "-" + std::to_string(page + 1) + ".pbm";
      ASSERT_TRUE(std::filesystem::exists(path)) << path;
      int width = 0;
      int rows = 0;
      std::string failure;
      const std::string pixels = pbmPixels(readText(path), width, rows, failure);
      ASSERT_TRUE(failure.empty()) << failure;
      EXPECT_EQ(width, pictures[page].width);
      EXPECT_EQ(rows, pictures[page].rows);
      // EXPECT_TRUE keeps a failure from printing two pages of bytes.
      EXPECT_TRUE(pixels == pictures[page].bits) << "the drawn page differs from its picture";
    }
  }

  TempDir dir_;
};

// Each case goes through apfToPdf with the default coding, which must report one PDF page per
// picture.
TEST_F(FaxPdf, PagesAreDrawnBackPixelForPixel) {
  struct Case {
    std::string name;
    bool fine;
    std::vector<Picture> pictures;
  };
  const Case cases[] = {
      {"fine",
       true,
       {makePicture(Kind::Shapes, 300, 1), makePicture(Kind::LongWhite, 400, 2),
        makePicture(Kind::MostlyBlack, 120, 3)}},
      {"standard",
       false,
       {makePicture(Kind::LongWhite, 150, 4), makePicture(Kind::MostlyBlack, 90, 5),
        makePicture(Kind::Shapes, 200, 6)}},
      {"fine, wide",
       true,
       {makePicture(Kind::Shapes, 150, 13, 2048), makePicture(Kind::LongWhite, 100, 14, 2048)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string apf = makeApf(c.pictures, c.fine, c.name);
    const std::string pdf = dir_.file(c.name + ".pdf");
    int pages = 0;
    const platform::Status written = apfToPdf(apf, pdf, pages);
    ASSERT_TRUE(written) << written.message();
    EXPECT_EQ(pages, static_cast<int>(c.pictures.size()));
    expectPictures(pdf, c.pictures, c.fine);

    // The pages' own codes went into the PDF, only their bit order turned.
    apf::FileSource source;
    ASSERT_TRUE(source.open(apf));
    apf::ApfReader reader(source);
    ASSERT_TRUE(reader.readHeader());
    for (int number = 1; number <= pages; ++number) {
      apf::pdf::PageImage image;
      ASSERT_TRUE(apf::pdf::readPageImage(apf, reader, number, image));
      EXPECT_TRUE(image.passedThrough) << "page " << number;
      EXPECT_EQ(image.rows, static_cast<std::uint32_t>(c.pictures[number - 1].rows));
      apf::PageInfo info;
      ASSERT_TRUE(reader.locatePage(number, info));
      std::string coded;
      ASSERT_TRUE(reader.readCodedData(info, coded));
      apf::pdf::mirrorBits(coded);
      EXPECT_TRUE(coded == image.coded) << "page " << number;
    }
  }
}

// The fax file with every page's codes one plain stream, without chunks.
std::string withoutChunks(const std::string& chunked) {
  // The file header is copied as it is and the pages keep their number. Each page header loses
  // kFlagChunked and takes the plain code length as dataLength, and the joined codes follow it.
  apf::MemorySource source(chunked);
  apf::ApfReader reader(source);
  EXPECT_TRUE(reader.readHeader());
  std::string plain(chunked, 0, apf::kFileHeaderSize);
  for (int number = 1; number <= reader.pageCount(); ++number) {
    apf::PageInfo info;
    EXPECT_TRUE(reader.locatePage(number, info));
    std::string coded;
    EXPECT_TRUE(reader.readCodedData(info, coded));
    apf::PageHeader header = info.header;
    header.flags = static_cast<std::uint16_t>(header.flags & ~apf::kFlagChunked);
    header.dataLength = static_cast<std::int32_t>(coded.size());
    const apf::PageHeaderBytes headerBytes = apf::makePageHeader(header);
    plain.append(reinterpret_cast<const char*>(headerBytes.data()), headerBytes.size());
    plain += coded;
  }
  return plain;
}

// Pages stored without chunks, their codes one plain stream: the PDF gets the decoded rows
// coded again, and they still draw back as they were.
TEST_F(FaxPdf, PagesWithoutChunksAreCodedAgain) {
  // For a plain page, readPageImage reports passedThrough false: its rows are decoded and coded
  // again, and the PDF must still draw back exactly.
  const std::vector<Picture> pictures = {makePicture(Kind::Shapes, 180, 11),
                                         makePicture(Kind::MostlyBlack, 60, 12)};
  const std::string chunked = readText(makeApf(pictures, true, "chunked"));
  const std::string apf = dir_.file("plain.apf");
  writeText(apf, withoutChunks(chunked));

  apf::FileSource file;
  ASSERT_TRUE(file.open(apf));
  apf::ApfReader plainReader(file);
  ASSERT_TRUE(plainReader.readHeader());
  apf::pdf::PageImage image;
  ASSERT_TRUE(apf::pdf::readPageImage(apf, plainReader, 1, image));
  EXPECT_FALSE(image.passedThrough);

  int pages = 0;
  const platform::Status written = apfToPdf(apf, dir_.file("plain.pdf"), pages);
  ASSERT_TRUE(written) << written.message();
  EXPECT_EQ(pages, 2);
  expectPictures(dir_.file("plain.pdf"), pictures, true);
}

// Compact PDFs code the rows two-dimensionally from their runs: every page, whether its
// rows were taken as stored or decoded first, draws back as it was, and a page of text
// takes fewer bytes than its MH codes.
TEST_F(FaxPdf, CompactPagesAreDrawnBackPixelForPixel) {
  // The fourth argument of apfToPdf asks for the compact coding. Pages read with TwoDimensional
  // must report it, and only chunked input passes through as stored.
  struct Case {
    std::string name;
    bool fine;
    bool chunked;
    std::vector<Picture> pictures;
  };
  const Case cases[] = {
      {"fine",
       true,
       true,
       {makePicture(Kind::Shapes, 300, 21), makePicture(Kind::LongWhite, 400, 22),
        makePicture(Kind::MostlyBlack, 120, 23)}},
      {"standard",
       false,
       true,
       {makePicture(Kind::MostlyBlack, 90, 24), makePicture(Kind::Shapes, 200, 25)}},
      {"fine, wide",
       true,
       true,
       {makePicture(Kind::Shapes, 150, 26, 2048), makePicture(Kind::MostlyBlack, 100, 27, 2048),
        makePicture(Kind::LongWhite, 100, 28, 2048)}},
      {"without chunks",
       true,
       false,
       {makePicture(Kind::Shapes, 180, 29), makePicture(Kind::LongWhite, 60, 30)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string apf = makeApf(c.pictures, c.fine, c.name);
    if (!c.chunked) {
      const std::string plain = withoutChunks(readText(apf));
      apf = dir_.file(c.name + ".plain.apf");
      writeText(apf, plain);
    }
    const std::string pdf = dir_.file(c.name + ".pdf");
    int pages = 0;
    const platform::Status written = apfToPdf(apf, pdf, pages, true);
    ASSERT_TRUE(written) << written.message();
    EXPECT_EQ(pages, static_cast<int>(c.pictures.size()));
    expectPictures(pdf, c.pictures, c.fine);

    apf::FileSource source;
    ASSERT_TRUE(source.open(apf));
    apf::ApfReader reader(source);
    ASSERT_TRUE(reader.readHeader());
    for (int number = 1; number <= pages; ++number) {
      apf::pdf::PageImage image;
      ASSERT_TRUE(apf::pdf::readPageImage(apf, reader, number, image,
                                          apf::pdf::ImageCoding::TwoDimensional));
      EXPECT_TRUE(image.twoDimensional);
      EXPECT_EQ(image.passedThrough, c.chunked) << "page " << number;
      EXPECT_EQ(image.rows, static_cast<std::uint32_t>(c.pictures[number - 1].rows));
    }
  }

  // Rows of text, where each row is much like the one above it.
  Picture text{1728, 200, std::string(200 * 216, '\0')};
  for (int y = 20; y < 190; ++y) {
    for (int x = 100; x < 1600; ++x) {
      if ((x / 7 + (y / 10) * 3) % 5 < 2 && y % 20 < 14) {
        setBlack(text, x, y);
      }
    }
  }
  const std::string apf = makeApf({text}, true, "text");
  int pages = 0;
  ASSERT_TRUE(apfToPdf(apf, dir_.file("mh.pdf"), pages));
  ASSERT_TRUE(apfToPdf(apf, dir_.file("g4.pdf"), pages, true));
  expectPictures(dir_.file("g4.pdf"), {text}, true);
  // The compact PDF must come to less than half the size of the MH one.
  EXPECT_LT(std::filesystem::file_size(dir_.file("g4.pdf")) * 2,
            std::filesystem::file_size(dir_.file("mh.pdf")));
}

// A TIFF read into a fax file and a compact PDF in one pass gives the very files that
// fromtiff and then topdf --compact give, whether its pages were taken as coded or decoded.
TEST_F(FaxPdf, OnePassFromTiffGivesTheFilesOfTwo) {
  // Three fine pages go into a TIFF through apftool totiff. Each case then stores them again with
  // tiffcp under another compression, or uses the TIFF as written.
  const std::vector<Picture> pictures = {makePicture(Kind::Shapes, 200, 31),
                                         makePicture(Kind::MostlyBlack, 80, 32),
                                         makePicture(Kind::LongWhite, 120, 33)};
  std::string output;
  ASSERT_EQ(runProgram(apftool(), {"totiff", makeApf(pictures, true, "doc"), dir_.file("doc.tif")},
                       {}, &output),
            0)
      << output;
  const struct {
    const char* name;
    std::vector<std::string> tiffcp;  // how tiffcp stores the pages again; none: as written
  } cases[] = {
      {"G3 one-dimensional, LSB first, byte-aligned EOLs", {}},
      {"G3 one-dimensional, MSB first", {"-c", "g3:1d", "-f", "msb2lsb"}},
      {"G3 two-dimensional, decoded", {"-c", "g3:2d"}},
      {"uncompressed, decoded", {"-c", "none"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tif = dir_.file("doc.tif");
    if (!c.tiffcp.empty()) {
      std::vector<std::string> arguments = c.tiffcp;
      arguments.insert(arguments.end(), {tif, dir_.file("copy.tif")});
      ASSERT_EQ(runProgram("/usr/bin/tiffcp", arguments, {}, &output), 0) << output;
      tif = dir_.file("copy.tif");
    }
    int pages = 0;
    // The one-pass call refuses a TIFF without a resolution. Its fax and PDF are compared byte for
    // byte with those from tiffFToApf followed by a compact apfToPdf.
    const platform::Status one = tiffToApfAndPdf(tif, dir_.file("one.apf"), dir_.file("one.pdf"),
                                                 pages, MissingResolution::Refuse);
    ASSERT_TRUE(one) << one.message();
    EXPECT_EQ(pages, 3);
    ASSERT_TRUE(tiffFToApf(tif, dir_.file("two.apf"), pages));
    ASSERT_TRUE(apfToPdf(dir_.file("two.apf"), dir_.file("two.pdf"), pages, true));
    EXPECT_TRUE(readText(dir_.file("one.apf")) == readText(dir_.file("two.apf")));
    EXPECT_TRUE(readText(dir_.file("one.pdf")) == readText(dir_.file("two.pdf")));
    expectPictures(dir_.file("one.pdf"), pictures, true);
  }

  // A strip hit in the middle: refused, and neither file is left.
  std::string damaged = readText(dir_.file("doc.tif"));
  // Forty bytes from offset 3000 are set to 0xA5, inside the strip data as the comment above says.
  for (std::size_t at = 3000; at < 3040; ++at) {
    damaged[at] = static_cast<char>(0xA5);
  }
  TempDir dir;
  writeText(dir.file("hit.tif"), damaged);
  // apftool must exit 1, and its message must place the damage on a row of page 1.
  EXPECT_EQ(runProgram(apftool(),
                       {"fromtiff", "--pdf", dir.file("hit.pdf"), dir.file("hit.tif"),
                        dir.file("hit.apf")},
                       {}, &output),
            1)
      << output;
  EXPECT_NE(output.find("page 1: row "), std::string::npos) << output;
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  // Only the input is left, so neither the fax nor the PDF was kept.
  EXPECT_EQ(left, std::vector<std::string>{"hit.tif"});
}

// Both the default and the --compact form of apftool topdf must draw the pictures back.
TEST_F(FaxPdf, ApftoolWritesThePdf) {
  const std::vector<Picture> pictures = {makePicture(Kind::Shapes, 160, 7),
                                         makePicture(Kind::LongWhite, 100, 8)};
  const std::string apf = makeApf(pictures, true, "tool");
  std::string output;
  ASSERT_EQ(runProgram(apftool(), {"topdf", apf, dir_.file("tool.pdf")}, {}, &output), 0) << output;
  expectPictures(dir_.file("tool.pdf"), pictures, true);
  ASSERT_EQ(
      runProgram(apftool(), {"topdf", "--compact", apf, dir_.file("compact.pdf")}, {}, &output), 0)
      << output;
  expectPictures(dir_.file("compact.pdf"), pictures, true);
}

TEST_F(FaxPdf, DamagedFaxFilesGiveAnErrorAndNoPdf) {
  const std::vector<Picture> pictures = {makePicture(Kind::Shapes, 200, 9),
                                         makePicture(Kind::MostlyBlack, 100, 10)};
  const std::string whole = readText(makeApf(pictures, true, "whole"));
  // Where the second page's data starts: the walk stands there.
  apf::MemorySource source(whole);
  apf::ApfReader reader(source);
  ASSERT_TRUE(reader.readHeader());
  apf::PageInfo second;
  ASSERT_TRUE(reader.locatePage(2, second));
  // The offset where the second page's data begins, used for the cuts and the garbling below.
  const std::size_t secondData = static_cast<std::size_t>(second.dataOffset());

  std::string garbled = whole;
  // Sets 200 bytes to 0xFF, starting 200 bytes into the second page's data.
  for (std::size_t at = secondData + 200; at < secondData + 400; ++at) {
    garbled[at] = static_cast<char>(0xFF);
  }
  struct Case {
    std::string name;
    std::string bytes;
  };
  // Cases cut the file at 40 bytes, inside the file header; in the middle of the second page's
  // data; and 16 bytes before that data starts. Two more hold garbled codes and bytes that are no
  // fax file at all.
  const Case cases[] = {
      {"cut in the file header", whole.substr(0, 40)},
      {"cut in the second page's data", whole.substr(0, secondData + 300)},
      {"cut after the first page", whole.substr(0, secondData - 16)},
      {"codes that match nothing", garbled},
      {"not a fax file", std::string(500, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeText(dir.file("in.apf"), c.bytes);
    int pages = 0;
    const platform::Status written = apfToPdf(dir.file("in.apf"), dir.file("out.pdf"), pages);
    EXPECT_FALSE(written);
    EXPECT_FALSE(written.message().empty());
    // The compact coding must fail with the very same message as the default one.
    const platform::Status compact = apfToPdf(dir.file("in.apf"), dir.file("out.pdf"), pages, true);
    EXPECT_FALSE(compact);
    EXPECT_EQ(compact.message(), written.message());
    std::string output;
    // The tool reports the failure by exiting with 1.
    EXPECT_EQ(
        runProgram(apftool(), {"topdf", dir.file("in.apf"), dir.file("tool.pdf")}, {}, &output), 1)
        << output;
    // Nothing beside the input: no PDF and no half-written temporary file.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"in.apf"});
  }
}

}  // namespace
