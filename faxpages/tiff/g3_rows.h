#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "faxpages/decoder/mh_row_walk.h"
#include "faxpages/format/apf_writer.h"

// The rows of a G3 one-dimensional strip taken into a fax page as they are coded, without
// drawing them: each row's codes are walked only far enough to prove they make exactly one
// row of the page's width.
namespace apf::g3 {

// The strip's bytes as stored; msbFirst when the file's fill order puts the first bit in
// bit 7. The strip must hold exactly rows rows, each after an EOL (fill bits before it
// allowed), followed by nothing but fill and EOLs. False, with the page possibly holding
// some of the rows, when it does not: the caller then decodes the page instead, which
// refuses a damaged one.
// With runs given, each row's colour changes go there as well.
bool copyStripRows(std::string_view strip, bool msbFirst, std::uint32_t rows, PageBuilder& page,
                   std::string& scratch, ostrel::mh::RowChangeSink* runs = nullptr);

}  // namespace apf::g3
