#pragma once

#include <QFont>
#include <QImage>
#include <QString>
#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/datetime.h"
#include "platform/status.h"

// The steps of making a cover page, each on its own so it can be checked alone.
namespace cover {

inline constexpr int kPictureWidth = 800;
inline constexpr int kPictureHeight = 400;
inline constexpr int kTextMargin = 10;
// 24 points at 96 pixels per inch.
inline constexpr int kFontPixels = 32;
inline constexpr int kLeftMargin = 50;

// "~tmpcv" + yy-m-d-hhnnss + ".apf": the stem of the temporary cover file's name.
std::string TempCoverFileName(const platform::DateTimeParts& when);

// The template as lines, each (the last included) followed by CR LF; lines end at CR LF,
// LF or CR.
platform::Status ReadCoverTemplate(const std::string& path, std::string& text);

// "mm/dd/yy" and "hh:mm AM" (12-hour clock, 12 for noon and midnight).
std::string FormatCoverDate(const platform::DateTimeParts& when);
std::string FormatCoverTime(const platform::DateTimeParts& when);

// Replaces $N (pageCount), $R (receiver), $F (sender), $S (subject), $D (date) and $T
// (time), in that order, every occurrence, without regard to case. Each replacement
// runs over the whole text as the earlier ones left it, so a value holding a later
// placeholder shows that placeholder's value. The clock is read for $D and for $T.
std::string FillCoverTemplate(std::string text, int pageCount, const std::string& subject,
                              const std::string& sender, const std::string& receiver,
                              const platform::Clock& clock);

// The cover's font: "Arial", served on this system by the metric-compatible Liberation
// Sans. A system that has neither is an error, not a page in some other font.
platform::Status ResolveCoverFont(QFont& font, const QString& family = QStringLiteral("Arial"));

// The picture: 800 x 400, white, text in black, wrapped at word boundaries inside the
// rectangle 10 pixels in from every edge and cut off at it. Needs a running
// QGuiApplication.
platform::Status DrawCoverPicture(const std::string& text, QImage& picture);

// Where the picture lands in a fax row: each picture pixel is `scale` fax pixels wide
// (2 at standard resolution, whose rows are twice as tall), starting at column `left`.
struct CoverPlacement {
  int width = 0;
  int left = 0;
  int scale = 1;
};
CoverPlacement PlaceCoverPicture(bool fine, bool wide);

// One page of one fax row per picture row, dark pixels black (shades between dithered).
platform::Status WriteCoverApf(const QImage& picture, const std::string& path, bool fine, bool wide,
                               std::uint32_t stamp);

}  // namespace cover
