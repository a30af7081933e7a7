#pragma once

#include <cstdint>
#include <string>

#include "faxpages/format/apf_format.h"
#include "faxpages/format/byte_io.h"
#include "platform/clock.h"
#include "platform/status.h"

// Joining fax files and putting a cover page in front of a fax.

// Walks count pages from position, checking that each page header and its data lie in
// the source, and moves position past them. With a target the pages (headers and data)
// are then copied in one piece. A count of 0 or less does nothing. handled receives the
// number of pages checked, also when a later one fails.
platform::Status CopyApfPages(const apf::ByteSource& source, std::uint64_t& position,
                              apf::ByteSink* target, int count, int* handled = nullptr);

// A join, worked out and checked before anything is written.
struct TApfJoinPlan {
  apf::FileHeaderBytes header{};
  std::uint16_t pageCount = 0;
  // Byte ranges [begin, end) of the pages in the order they go out.
  std::uint64_t firstBegin = 0, firstSplit = 0, firstEnd = 0;
  std::uint64_t secondBegin = 0, secondEnd = 0;
};

// Checks both inputs (APF files, every page inside its file), the page-count sum (at
// most 65535) and the insert position (1 to the first file's page count + 1).
platform::Status PlanApfJoin(const apf::ByteSource& first, const apf::ByteSource& second,
                             int insertPosition, TApfJoinPlan& plan);
// The joined file: the first file's header with the new page count and first page offset
// 64, the first (insertPosition - 1) pages of first, all pages of second, the rest of first.
platform::Status WriteApfJoin(const TApfJoinPlan& plan, const apf::ByteSource& first,
                              const apf::ByteSource& second, apf::ByteSink& out);

// Inserts all pages of second into first at insertPosition and writes the result to
// output, which may name either input, under any spelling. Nothing is written unless both
// inputs pass the checks; the result goes to a new file beside output that replaces it
// only once complete, so on any failure output keeps its old content and no temporary
// file stays behind.
platform::Status CombineApf(const std::string& first, const std::string& second,
                            const std::string& output, int insertPosition);

// Puts a cover page in front of faxFile, in place. coverSource is either a ready-made
// APF file (".apf"), joined as it is and never deleted, or a template whose placeholders
// $N $R $F $S $D $T are filled in (see FillCoverTemplate) and drawn into a one-page file
// of the fax's first page width and resolution. The template and the job values are
// ticket text in codePage (see common/code_page.h). True only when the joined file
// replaced the fax; otherwise error (when given) says why, and the fax file is as it was.
bool AddCoverPage(const std::string& faxFile, const std::string& coverSource,
                  const std::string& subject, const std::string& sender,
                  const std::string& receiver,
                  const platform::Clock& clock = platform::systemClock(),
                  std::string* error = nullptr, const std::string& codePage = "UTF-8");

// Draws text (UTF-8) into the cover picture and writes it as a one-page APF file at path.
platform::Status RenderCoverPage(const std::string& path, const std::string& text, bool fine,
                                 bool wide, const platform::Clock& clock = platform::systemClock());
