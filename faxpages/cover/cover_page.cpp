/*
 * Makes a fax cover page in separate steps. A template is read with its line ends made uniform,
 * its placeholders are filled with the job's values, the text is drawn with Qt into an 800 x 400
 * picture, and the picture is turned into one bi-level APF page. RenderCoverPage joins the last
 * two steps: DrawCoverPicture, then WriteCoverApf. WriteCoverApf dithers each picture row against
 * a 4 x 4 ordered matrix, widens and shifts it into a fax row as PlaceCoverPicture says, passes
 * the rows to a page builder, and writes the file with a stamp taken from the clock. Drawing needs
 * a running QGuiApplication and the Arial font or Liberation Sans.
 */
#include "faxpages/cover/cover_page.h"

#include <QFontInfo>
#include <QGuiApplication>
#include <QPainter>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "faxpages/combine/combinefiles.h"
#include "faxpages/format/apf_format.h"
#include "faxpages/format/apf_writer.h"
#include "platform/files.h"

namespace cover {
namespace {

using platform::Status;

// Templates are a few lines typed by an administrator.
constexpr std::size_t kMaxTemplateBytes = 1024 * 1024;

// 4 x 4 ordered dither: a pixel is black when its brightness lies below the threshold
// of its place, so black and white stay exact and greys become patterns.
constexpr int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

std::string twoDigits(int value) {
  char text[8];
  // Only the last two digits are kept: 2024 gives "24" and 7 gives "07".
  std::snprintf(text, sizeof text, "%02d", value % 100);
  return text;
}

// Replaces every occurrence of placeholder ("$" and one letter) without regard to case;
// text inserted here is not searched again by this replacement.
void replacePlaceholder(std::string& text, char letter, const std::string& value) {
  // The letter is lowered once and each candidate is lowered as well, so both "$n" and "$N" match.
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
  std::string result;
  result.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == '$' && at + 1 < text.size() &&
        std::tolower(static_cast<unsigned char>(text[at + 1])) == lower) {
      // The value is appended to result, not to text, so it is never scanned again; a "$" at the
      // very end is kept as it is.
      result += value;
      at += 2;
    } else {
      result += text[at++];
    }
  }
  text = std::move(result);
}

QString drawableText(const std::string& text) {
  QString drawn = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  // CR LF is turned into a single newline first, so it does not become two when the lone CRs are
  // turned next.
  drawn.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  drawn.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return drawn;
}

}  // namespace

std::string TempCoverFileName(const platform::DateTimeParts& when) {
  // Year and time are padded but month and day are not: 2024-03-05 09:07:02 gives
  // "~tmpcv24-3-5-090702.apf".
  return "~tmpcv" + twoDigits(when.year) + "-" + std::to_string(when.month) + "-" +
         std::to_string(when.day) + "-" + twoDigits(when.hour) + twoDigits(when.minute) +
         twoDigits(when.second) + ".apf";
}

Status ReadCoverTemplate(const std::string& path, std::string& text) {
  std::string bytes;
  if (Status read = platform::files::readFile(path, bytes, kMaxTemplateBytes); !read) {
    return read;
  }
  text.clear();
  // The extra 2 bytes make room for the CR LF added after the last line.
  text.reserve(bytes.size() + 2);
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = bytes.find_first_of("\r\n", at);
    if (end == std::string::npos) {
      text.append(bytes, at, std::string::npos);
      text += "\r\n";
      break;
    }
    text.append(bytes, at, end - at);
    text += "\r\n";
    // CR LF counts as one line end of 2 bytes, and a lone CR or LF as one of 1 byte. So
    // "a\r\nb\nc" becomes "a\r\nb\r\nc\r\n", and an empty file stays empty.
    at = end + ((bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n') ? 2 : 1);
  }
  return Status::success();
}

std::string FormatCoverDate(const platform::DateTimeParts& when) {
  return twoDigits(when.month) + "/" + twoDigits(when.day) + "/" + twoDigits(when.year);
}

std::string FormatCoverTime(const platform::DateTimeParts& when) {
  // Hour 0 gives "12 AM", 12 gives "12 PM" and 13 gives "01 PM".
  const int hour = when.hour % 12 == 0 ? 12 : when.hour % 12;
  return twoDigits(hour) + ":" + twoDigits(when.minute) + (when.hour < 12 ? " AM" : " PM");
}

std::string FillCoverTemplate(std::string text, int pageCount, const std::string& subject,
                              const std::string& sender, const std::string& receiver,
                              const platform::Clock& clock) {
  replacePlaceholder(text, 'N', std::to_string(pageCount));
  replacePlaceholder(text, 'R', receiver);
  replacePlaceholder(text, 'F', sender);
  replacePlaceholder(text, 'S', subject);
  replacePlaceholder(text, 'D', FormatCoverDate(platform::decodeDateTime(clock.now())));
  replacePlaceholder(text, 'T', FormatCoverTime(platform::decodeDateTime(clock.now())));
  return text;
}

Status ResolveCoverFont(QFont& font, const QString& family) {
  // QFontInfo can resolve a font only while a GUI application exists.
  if (QGuiApplication::instance() == nullptr) {
    return Status::failure("drawing the cover page needs the Qt GUI to be running");
  }
  font = QFont(family);
  font.setPixelSize(kFontPixels);
  // A bi-level page takes no shades: glyphs are drawn as the fax will show them.
  font.setStyleStrategy(QFont::NoAntialias);
  const QString found = QFontInfo(font).family();
  // The font is accepted when the system resolved the requested family, or when Arial was asked
  // for and Liberation Sans was given instead.
  const bool served = found.compare(family, Qt::CaseInsensitive) == 0 ||
                      (family.compare(QStringLiteral("Arial"), Qt::CaseInsensitive) == 0 &&
                       found.compare(QStringLiteral("Liberation Sans"), Qt::CaseInsensitive) == 0);
  if (!served) {
    return Status::failure("the cover page font " + family.toStdString() +
                           " is not installed (the system offers " + found.toStdString() +
                           " instead); install fonts-liberation2, whose Liberation Sans serves "
                           "as Arial");
  }
  return Status::success();
}

Status DrawCoverPicture(const std::string& text, QImage& picture) {
  QFont font;
  if (Status resolved = ResolveCoverFont(font); !resolved) {
    return resolved;
  }
  // Drawing into RGB32 means WriteCoverApf can read the picture without converting it.
  picture = QImage(kPictureWidth, kPictureHeight, QImage::Format_RGB32);
  if (picture.isNull()) {
    return Status::failure("cannot make the cover picture: out of memory");
  }
  picture.fill(Qt::white);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::TextAntialiasing, false);
  painter.setFont(font);
  painter.setPen(Qt::black);
  const QRect area(kTextMargin, kTextMargin, kPictureWidth - 2 * kTextMargin,
                   kPictureHeight - 2 * kTextMargin);
  // The clip cuts off any text that wraps past the bottom margin, so nothing is drawn into the
  // margin.
  painter.setClipRect(area);
  painter.drawText(area, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, drawableText(text));
  painter.end();
  return Status::success();
}

CoverPlacement PlaceCoverPicture(bool fine, bool wide) {
  CoverPlacement placement;
  placement.width = wide ? apf::kWideWidth : apf::kStandardWidth;
  // At standard resolution each picture pixel becomes 2 fax pixels, so the 800-pixel picture spans
  // 1600 columns.
  placement.scale = fine ? 1 : 2;
  const int centred = (placement.width - kPictureWidth * placement.scale) / 2;
  // Dividing by 8 and multiplying by 8 rounds the start down to a byte boundary. A picture wider
  // than the row makes centred negative, and the start then falls back to column 50.
  placement.left = std::max(kLeftMargin, centred / 8 * 8);
  return placement;
}

Status WriteCoverApf(const QImage& picture, const std::string& path, bool fine, bool wide,
                     std::uint32_t stamp) {
  const QImage image = picture.format() == QImage::Format_RGB32
                           ? picture
                           : picture.convertToFormat(QImage::Format_RGB32);
  const CoverPlacement placement = PlaceCoverPicture(fine, wide);
  apf::PageBuilder page(fine, wide);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(page.rowBytes()));
  for (int y = 0; y < image.height(); ++y) {
    std::fill(row.begin(), row.end(), 0);
    const auto* pixels = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      // Thresholds run from 8 to 248, so grey 0 is black everywhere and grey 255 is white
      // everywhere. Grey 128 is black only where the matrix holds 8 or more, which is half of the
      // places.
      const int threshold = kBayer[y & 3][x & 3] * 16 + 8;
      if (qGray(pixels[x]) >= threshold) {
        continue;
      }
      for (int s = 0; s < placement.scale; ++s) {
        const int column = placement.left + x * placement.scale + s;
        // Columns past the row's width are dropped.
        if (column < placement.width) {
          // Pixel 0 is the most significant bit of byte 0: column 13 sets 0x04 in byte 1.
          row[static_cast<std::size_t>(column / 8)] |=
              static_cast<std::uint8_t>(0x80 >> (column % 8));
        }
      }
    }
    if (Status added = page.addRow(row.data()); !added) {
      return added;
    }
  }
  std::string_view bytes;
  if (Status finished = page.finish(bytes); !finished) {
    return finished;
  }
  apf::ApfFileWriter writer;
  Status written = writer.create(path);
  if (written) {
    written = writer.addPage(bytes);
  }
  if (written) {
    written = writer.finish(stamp, {});
  }
  return written;
}

}  // namespace cover

platform::Status RenderCoverPage(const std::string& path, const std::string& text, bool fine,
                                 bool wide, const platform::Clock& clock) {
  QImage picture;
  if (platform::Status drawn = cover::DrawCoverPicture(text, picture); !drawn) {
    return drawn;
  }
  // The page's stamp is built from the clock's current time.
  return cover::WriteCoverApf(picture, path, fine, wide,
                              apf::dosStamp(platform::decodeDateTime(clock.now())));
}
