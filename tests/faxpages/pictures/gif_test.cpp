// GIF files of fax pages, read back with giflib's own reader and with netpbm's giftopnm,
// and compared byte for byte with what giflib's writer makes of the same picture.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QTimer>
#include <random>
#include <string>
#include <vector>

#include "faxpages/decoder/KwFaxUnpacker.h"
#include "faxpages/pictures/ApfImgInterface.h"
#include "faxpages/pictures/VelnixUnpack.h"
#include "faxpages/pictures/gif_file.h"
#include "tests/faxpages/pictures/pictures_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using apftest::Bitmap;
using testsupport::TempDir;

// Holds what readGif finds in the file: the size of its single image, whether every palette entry
// has equal red, green and blue, and each pixel's grey. The greys are stored row after row with no
// padding, so they compare directly with pixelsOf.
struct GifPicture {
  int width = 0;
  int height = 0;
  bool greyPalette = false;
  std::vector<std::uint8_t> greys;  // each pixel's palette colour (its red)
};

// Reads the whole file with DGifSlurp. It throws runtime_error when the file cannot be opened, or
// when it does not hold exactly one image; in that case the handle is closed first. The image's
// own colour map is used when it has one, and the screen's map otherwise.
GifPicture readGif(const std::string& path) {
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  if (gif == nullptr) {
    throw std::runtime_error(path + ": " + GifErrorString(error));
  }
  if (DGifSlurp(gif) != GIF_OK || gif->ImageCount != 1) {
    DGifCloseFile(gif, &error);
    throw std::runtime_error(path + ": not one readable image");
  }
  GifPicture picture;
  const SavedImage& image = gif->SavedImages[0];
  picture.width = image.ImageDesc.Width;
  picture.height = image.ImageDesc.Height;
  const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
  // Starts false when there is no map at all. Each entry is then ANDed in, so a single entry with
  // unequal channels makes the whole palette non-grey.
  picture.greyPalette = map != nullptr;
  for (int i = 0; map != nullptr && i < map->ColorCount; ++i) {
    const GifColorType& colour = map->Colors[i];
    picture.greyPalette =
        picture.greyPalette && colour.Red == colour.Green && colour.Green == colour.Blue;
  }
  // RasterBits holds one palette index per pixel, width times height in all. The red of that entry
  // stands for the grey, which is only meaningful when greyPalette holds.
  for (int i = 0; i < picture.width * picture.height; ++i) {
    picture.greys.push_back(map->Colors[image.RasterBits[i]].Red);
  }
  DGifCloseFile(gif, &error);
  return picture;
}

// Copies Width bytes of each row and skips the ScanSize padding after them. For example, width 5
// with ScanSize 8 gives 5 bytes per row. A picture of height 0 gives an empty vector.
std::vector<std::uint8_t> pixelsOf(const TGreyPicture& picture) {
  std::vector<std::uint8_t> pixels;
  for (int y = 0; y < picture.Height; ++y) {
    pixels.insert(pixels.end(), picture.Row(y), picture.Row(y) + picture.Width);
  }
  return pixels;
}

// The file giflib's writer makes of the picture: the grey palette, one image, one line
// at a time (a picture without rows as one white row).
std::string giflibBytes(const TGreyPicture& picture) {
  // The writer's output goes here. EGifOpen stores &bytes as UserData, and collect casts it back
  // to append each block; returning length tells giflib that all of it was taken.
  std::string bytes;
  const auto collect = [](GifFileType* gif, const GifByteType* data, int length) {
    static_cast<std::string*>(gif->UserData)
        ->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    return length;
  };
  int error = 0;
  GifFileType* gif = EGifOpen(&bytes, collect, &error);
  if (gif == nullptr) {
    throw std::runtime_error("giflib cannot open a writer");
  }
  // Entry g is the grey g, so each pixel's byte is written unchanged as its palette index.
  ColorMapObject* palette = GifMakeMapObject(256, nullptr);
  for (int grey = 0; grey < 256; ++grey) {
    palette->Colors[grey] = {static_cast<GifByteType>(grey), static_cast<GifByteType>(grey),
                             static_cast<GifByteType>(grey)};
  }
  // A picture without rows becomes one row. line starts as Width whites (255) and is never
  // reassigned when Height is 0.
  const int height = std::max(picture.Height, 1);
  // The && chain puts the image descriptor only if the screen descriptor succeeded. The palette is
  // freed once both calls are made, before any line is written.
  bool ok = EGifPutScreenDesc(gif, picture.Width, height, 8, 0, palette) == GIF_OK &&
            EGifPutImageDesc(gif, 0, 0, picture.Width, height, false, nullptr) == GIF_OK;
  GifFreeMapObject(palette);
  std::vector<GifPixelType> line(static_cast<std::size_t>(picture.Width), 255);
  for (int y = 0; ok && y < height; ++y) {
    if (picture.Height > 0) {
      line.assign(picture.Row(y), picture.Row(y) + picture.Width);
    }
    ok = EGifPutLine(gif, line.data(), picture.Width) == GIF_OK;
  }
  // EGifCloseFile runs even after a failed line, so the writer is always released. The trailing &&
  // ok keeps an earlier failure from being hidden by a successful close.
  ok = EGifCloseFile(gif, &error) == GIF_OK && ok;
  if (!ok) {
    throw std::runtime_error("giflib cannot write the picture");
  }
  return bytes;
}

// True for any path that stat succeeds on, directories included.
bool exists(const std::string& path) {
  struct stat about {};
  return ::stat(path.c_str(), &about) == 0;
}

// Three pages go into one file: fine text, a wide standard page, and a blank fine page. The call
// must return 3 and list P1 to P3 in order, and the directory may hold nothing else.
TEST(ApfToGifPages, WritesOneGreyGifPerPage) {
  TempDir dir;
  const Bitmap text = apftest::textLikePage(1728, 400, 2);
  Bitmap wide = apftest::textLikePage(2048, 300, 4);
  wide.fill(0, 0, 300, 40);
  const Bitmap blank(1728, 50);
  const std::string path = dir.file("fax.apf");
  testsupport::writeText(
      path, apftest::apfFile({apftest::encodePage(text, true), apftest::encodePage(wide, false),
                              apftest::encodePage(blank, true)}));
  // This non-GIF P2.gif must be replaced; otherwise readGif would throw for page 2.
  testsupport::writeText(dir.file("P2.gif"), "left from an earlier run");
  ostrel::GifPagesReport report;
  EXPECT_EQ(ostrel::ApfToGifPages(path, dir.file("P"), 40, &report), 3);
  EXPECT_EQ(report.written,
            (std::vector<std::string>{dir.file("P1.gif"), dir.file("P2.gif"), dir.file("P3.gif")}));
  EXPECT_TRUE(report.failed.empty());
  EXPECT_EQ(apftest::listDirectory(dir.path()),
            (std::vector<std::string>{"P1.gif", "P2.gif", "P3.gif", "fax.apf"}));

  TVelnixUnpacker decoder;
  decoder.InFileName = path;
  // At scale 40 the widths are 1728*102/256 = 688 (688.5 truncated) and 2048*102/256 = 816. This
  // is the same 102/256 factor the undecodable-page test applies to a height.
  const int widths[] = {688, 816, 688};
  for (int page = 1; page <= 3; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    decoder.Scale = 40;
    // The decoder's own bitmap at the same scale is the reference. The GIF must reproduce its size
    // and every pixel.
    const auto expected = decoder.PageToBitmap(page);
    ASSERT_NE(expected, nullptr);
    const std::string gifPath = dir.file("P" + std::to_string(page) + ".gif");
    const GifPicture gif = readGif(gifPath);
    EXPECT_EQ(gif.width, widths[page - 1]);
    EXPECT_EQ(gif.height, expected->Height);
    EXPECT_TRUE(gif.greyPalette);
    EXPECT_EQ(gif.greys, pixelsOf(*expected));
    // netpbm reads it too, as a grey picture of the same size.
    EXPECT_EQ(apftest::shell("giftopnm '" + gifPath + "' > '" + dir.file("p.pnm") +
                             "' 2>/dev/null && test \"$(head -c 2 '" + dir.file("p.pnm") +
                             "')\" = P5 && pamfile '" + dir.file("p.pnm") + "' | grep -q '" +
                             std::to_string(widths[page - 1]) + " by " +
                             std::to_string(expected->Height) + "'"),
              0);
  }
}

// Pictures that need every code size, many new starts of the code table, long runs and odd
// sizes come back pixel for pixel.
TEST(WriteGreyGif, EveryPictureReadsBackPixelForPixel) {
  TempDir dir;
  std::mt19937 random(7);
  // ScanSize rounds the width up to a multiple of 4. For example, width 255 gives 256, width 1
  // gives 4 and width 65535 gives 65536. The padding stays 0 and pixelsOf never reads it.
  const auto picture = [&](int width, int height, const auto& grey) {
    TGreyPicture p;
    p.Width = width;
    p.Height = height;
    p.ScanSize = (width + 3) & ~3;
    p.Pixels.assign(static_cast<std::size_t>(p.ScanSize) * static_cast<std::size_t>(height), 0);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        p.Pixels[static_cast<std::size_t>(y) * p.ScanSize + x] =
            static_cast<std::uint8_t>(grey(x, y));
      }
    }
    return p;
  };
  // A shrunk page of typed text.
  const Bitmap text = apftest::textLikePage(1728, 600, 9);
  const std::string file = apftest::apfFile({apftest::encodePage(text, true)});
  // The page is decoded from memory at scale 40, so the last case is a real shrunk page rather
  // than a made-up pattern.
  apf::MemorySource source(file);
  TVelnixUnpacker decoder;
  decoder.Scale = 40;
  const auto page = decoder.SourcePageToBitmap(source, 1);
  ASSERT_NE(page, nullptr);
  struct Case {
    std::string name;
    TGreyPicture picture;
  };
  // The braced list is built left to right, so the noise cases draw from random in a fixed order;
  // with seed 7 every run gets the same pixels. "widest" uses 65535, the largest width a GIF's
  // 16-bit size field can hold.
  const std::vector<Case> cases = {
      {"white page", picture(688, 900, [](int, int) { return 255; })},
      {"white beyond one code table", picture(2048, 3700, [](int, int) { return 255; })},
      {"noise and white",
       picture(688, 400, [&](int x, int) { return x < 500 ? random() % 256 : 255; })},
      {"black", picture(816, 40, [](int, int) { return 0; })},
      {"noise of all greys", picture(700, 300, [&](int, int) { return random() % 256; })},
      {"noise of few greys", picture(2048, 120, [&](int, int) { return 250 + random() % 6; })},
      {"gradient", picture(255, 255, [](int x, int y) { return (x + y) % 256; })},
      {"one pixel", picture(1, 1, [](int, int) { return 17; })},
      {"one column", picture(1, 5000, [](int, int y) { return y % 3; })},
      {"no rows", picture(688, 0, [](int, int) { return 0; })},
      {"widest", picture(65535, 2, [&](int x, int) { return x % 7 == 0 ? random() % 256 : 255; })},
      {"shrunk page", *page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("p.gif");
    // Every case writes the same p.gif, replacing the one before.
    ASSERT_TRUE(ostrel::WriteGreyGif(c.picture, path));
    const GifPicture read = readGif(path);
    EXPECT_EQ(read.width, c.picture.Width);
    // A picture without rows reads back as one row of Width whites, matching giflibBytes.
    EXPECT_EQ(read.height, std::max(c.picture.Height, 1));
    EXPECT_EQ(read.greys,
              c.picture.Height == 0
                  ? std::vector<std::uint8_t>(static_cast<std::size_t>(c.picture.Width), 255)
                  : pixelsOf(c.picture));
    // The comparison uses == inside EXPECT_TRUE, so a mismatch prints only the message rather than
    // both whole files.
    EXPECT_TRUE(testsupport::readText(path) == giflibBytes(c.picture)) << "not giflib's bytes";
  }
}

// Random pictures of every kind of content: the same bytes as giflib's writer.
TEST(WriteGreyGif, MakesGiflibsBytesOfRandomPictures) {
  TempDir dir;
  std::mt19937 random(11);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    TGreyPicture p;
    // The first 30 rounds stay within 40 by 40 and the rest go up to 900 by 400. ScanSize adds 0
    // to 4 padding bytes. Because the loop below fills padding too, those bytes are random and
    // must not reach the file.
    p.Width = 1 + static_cast<int>(random() % (round < 30 ? 40 : 900));
    p.Height = 1 + static_cast<int>(random() % (round < 30 ? 40 : 400));
    p.ScanSize = p.Width + static_cast<int>(random() % 5);
    p.Pixels.resize(static_cast<std::size_t>(p.ScanSize) * static_cast<std::size_t>(p.Height));
    // Few greys make long strings, many greys fill the code table quickly.
    const int greys = 1 + static_cast<int>(random() % 256);
    // whiteShare is a percentage. At 0 no pixel is forced white, and at 100 every pixel is. With
    // greys = 1 the other pixels are all 0.
    const unsigned whiteShare = random() % 101;
    for (auto& pixel : p.Pixels) {
      pixel = random() % 100 < whiteShare ? 255 : static_cast<std::uint8_t>(random() % greys);
    }
    const std::string path = dir.file("r.gif");
    ASSERT_TRUE(ostrel::WriteGreyGif(p, path));
    // ASSERT ends the test at the first round that differs, and names the picture's size.
    ASSERT_TRUE(testsupport::readText(path) == giflibBytes(p)) << p.Width << "x" << p.Height;
    EXPECT_EQ(readGif(path).greys, pixelsOf(p));
  }
}

// An APF without pages gives 0 and text that is no APF gives -1. A missing file throws
// EApfFileError and scale 0 throws invalid_argument. The directory listing shows that none of
// these wrote a file.
TEST(ApfToGifPages, WritesNothingForFilesWithoutPages) {
  TempDir dir;
  testsupport::writeText(dir.file("empty.apf"), apftest::apfFile({}));
  testsupport::writeText(dir.file("text.apf"), std::string(100, 'x'));
  EXPECT_EQ(ostrel::ApfToGifPages(dir.file("empty.apf"), dir.file("P"), 40), 0);
  EXPECT_EQ(ostrel::ApfToGifPages(dir.file("text.apf"), dir.file("P"), 40), -1);
  EXPECT_THROW(ostrel::ApfToGifPages(dir.file("missing.apf"), dir.file("P"), 40), EApfFileError);
  EXPECT_THROW(ostrel::ApfToGifPages(dir.file("empty.apf"), dir.file("P"), 0),
               std::invalid_argument);
  EXPECT_EQ(apftest::listDirectory(dir.path()),
            (std::vector<std::string>{"empty.apf", "text.apf"}));
}

// A page that cannot be decoded leaves no file, not even an older one, and is reported;
// the other pages are written.
TEST(ApfToGifPages, APageThatCannotBeDecodedHasNoFile) {
  // Page 1 is 20 rows that decode, page 2 is chunked data that cannot be decoded, and page 3 has
  // only an EOL and the end of the page, so it has no rows.
  TempDir dir;
  const std::string good = apftest::encodePage(Bitmap(1728, 20), true);
  const std::string cut = apftest::rawPage(apf::kFlagFine | apf::kFlagChunked,
                                           std::string("\xFF\x00", 2) + std::string(100, '\0'));
  const std::string empty =
      apftest::rawPage(apf::kFlagFine, picturestest::BitWriter().eol().endOfPage().bytes());
  testsupport::writeText(dir.file("fax.apf"), apftest::apfFile({good, cut, empty}));
  // The stale P2.gif must be deleted because page 2 fails.
  testsupport::writeText(dir.file("P2.gif"), "stale");
  ostrel::GifPagesReport report;
  // The count is 3 even though page 2 failed. failed reports the page by its number from 1.
  EXPECT_EQ(ostrel::ApfToGifPages(dir.file("fax.apf"), dir.file("P"), 40, &report), 3);
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.failed[0].page, 2);
  EXPECT_FALSE(exists(dir.file("P2.gif")));
  // 20*102/256 = 7.97, truncated to 7 rows.
  EXPECT_EQ(readGif(dir.file("P1.gif")).height, 20 * 102 / 256);
  // A page without rows is a blank page: one white row.
  const GifPicture blank = readGif(dir.file("P3.gif"));
  EXPECT_EQ(blank.width, 688);
  EXPECT_EQ(blank.height, 1);
  EXPECT_EQ(blank.greys, std::vector<std::uint8_t>(688, 255));
}

// A pump of the caller's that says to stop ends the page at once, with the rows so far.
TEST(KwFaxUnpackerPump, ACallersPumpCanStopThePage) {
  // The page is 50 rows, each a single run of 1728, with an EOL after each.
  picturestest::BitWriter writer;
  writer.eol();
  for (int i = 0; i < 50; ++i) {
    writer.row({1728}).eol();
  }
  const std::string file =
      apftest::apfFile({apftest::rawPage(apf::kFlagFine, writer.endOfPage().bytes())});
  apf::MemorySource source(file);
  int pumps = 0;
  TKwFaxUnpacker decoder;
  // With interval 0 the pump is called as often as the decoder checks. It returns true on calls 1
  // and 2 and false on call 3. pumps == 3 therefore shows the decoder made no further call after
  // false, and RowCounter below 50 shows it stopped before the end.
  decoder.PumpInterval = std::chrono::milliseconds(0);
  decoder.OnPumpMessages = [&] { return ++pumps < 3; };
  // No sink and no user value, so the decoded rows go nowhere; ReleaseDecoder still follows.
  decoder.PrepareDecoder(nullptr, nullptr);
  EXPECT_EQ(decoder.DecodeSourcePage(source, 1), kQuitRequested);
  EXPECT_EQ(pumps, 3);
  EXPECT_LT(decoder.RowCounter(), 50u);
  decoder.ReleaseDecoder();
}

// The decoder handles the application's events while it works and stops for a request to
// quit, which the application still gets.
TEST(KwFaxUnpackerPump, HandlesEventsAndStopsForQuit) {
  int argc = 1;
  char name[] = "faxpages_pictures_tests";
  char* argv[] = {name, nullptr};
  // QCoreApplication takes argc by reference, so argc and argv must outlive it, which they do as
  // locals of the test.
  QCoreApplication application(argc, argv);
  picturestest::BitWriter writer;
  writer.eol();
  for (int i = 0; i < 200000; ++i) {
    writer.row({100, 1528, 100}).eol();  // long enough to outlast any event
  }
  const std::string file =
      apftest::apfFile({apftest::rawPage(apf::kFlagFine, writer.endOfPage().bytes())});
  apf::MemorySource source(file);

  struct Progress {
    int rows = 0;
    bool eventSeen = false;
    int rowsAtEvent = -1;
  } progress;
  // Counts each delivered row in the Progress that userValue points to; returning kDecodeOk lets
  // decoding go on.
  const auto sink = [](TKwFaxUnpacker&, void* userValue) {
    ++static_cast<Progress*>(userValue)->rows;
    return kDecodeOk;
  };
  int status = 0;
  // The outer timer runs once exec starts. It posts the inner timer before decoding, so the inner
  // one can only run while DecodeSourcePage handles events. It records the row count at that
  // moment and asks the application to quit.
  QTimer::singleShot(0, [&] {
    // Posted before decoding starts; they run inside the decoding.
    QTimer::singleShot(0, [&] {
      progress.eventSeen = true;
      progress.rowsAtEvent = progress.rows;
      QCoreApplication::quit();
    });
    TKwFaxUnpacker decoder;
    decoder.PumpInterval = std::chrono::milliseconds(0);
    decoder.PrepareDecoder(sink, &progress);
    status = decoder.DecodeSourcePage(source, 1);
    decoder.ReleaseDecoder();
  });
  // Bounded: exec returns once the quit request reaches the application.
  QTimer::singleShot(60000, [] { QCoreApplication::exit(5); });
  EXPECT_EQ(application.exec(), 0);
  EXPECT_TRUE(progress.eventSeen);
  EXPECT_EQ(status, kQuitRequested);
  EXPECT_LT(progress.rowsAtEvent, 200000);
  EXPECT_LT(progress.rows, 200000);
}

}  // namespace
