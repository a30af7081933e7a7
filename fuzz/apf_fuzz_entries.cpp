/*
 * Holds the bodies of two fuzz targets over fax files; each checks what the reader or the join
 * code promises and aborts through require when a check fails. readerOne treats the input as one
 * file and checks the page walk against the page count, locatePage and readCodedData. combineOne
 * splits the input into an insert position and two files, and when PlanApfJoin accepts them,
 * checks that WriteApfJoin succeeds and that pagesOf finds the second file's pages spliced into
 * the first's at that position.
 */
#include "fuzz/apf_fuzz_entries.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "faxpages/combine/combinefiles.h"
#include "faxpages/format/apf_reader.h"

namespace apffuzz {
namespace {

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// Bounds the work a crafted page count can cause per input.
constexpr int kMaxLocated = 64;

// walked is the page count when the walk finished, the largest size_t when it stopped early and 0
// when the header is refused, so comparing it with the blobs' count tells whether the whole file
// walked.
std::vector<std::string> pagesOf(std::string_view file, std::size_t& walked) {
  apf::MemorySource source(file);
  apf::ApfReader reader(source);
  std::vector<std::string> blobs;
  walked = 0;
  if (!reader.readHeader()) {
    return blobs;
  }
  std::vector<apf::PageInfo> pages;
  const bool complete = static_cast<bool>(reader.pages(pages));
  walked = complete ? pages.size() : static_cast<std::size_t>(-1);
  for (const apf::PageInfo& page : pages) {
    blobs.emplace_back(file.substr(page.offset, page.end() - page.offset));
  }
  return blobs;
}

}  // namespace

int readerOne(const std::uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  apf::MemorySource source(file);
  apf::ApfReader reader(source);
  if (!reader.readHeader()) {
    // A refused header is allowed only when the input is shorter than a header or does not begin
    // with the six signature bytes.
    require(size < apf::kFileHeaderSize || file.substr(0, 6) != std::string_view("APF10\x1A", 6));
    return 0;
  }
  std::vector<apf::PageInfo> pages;
  const bool complete = static_cast<bool>(reader.pages(pages));
  require(pages.size() <= static_cast<std::size_t>(reader.pageCount()));
  // A walk that stops early may end short of pageCount; a complete walk must match it.
  require(!complete || pages.size() == static_cast<std::size_t>(reader.pageCount()));
  for (const apf::PageInfo& page : pages) {
    require(page.offset >= apf::kFileHeaderSize && page.end() <= size);
  }
  // Only the first 64 pages are located, so a crafted count cannot make the loop long; each page
  // must be found exactly when the walk reached it, and at the same offset.
  for (int k = 1; k <= reader.pageCount() && k <= kMaxLocated; ++k) {
    apf::PageInfo page;
    const bool located = static_cast<bool>(reader.locatePage(k, page));
    require(located == (static_cast<std::size_t>(k) <= pages.size()));
    if (!located) {
      break;
    }
    require(page.offset == pages[static_cast<std::size_t>(k - 1)].offset);
    std::string coded;
    if (reader.readCodedData(page, coded)) {
      require(coded.size() <= page.dataLength());
    }
  }
  return 0;
}

int combineOne(const std::uint8_t* data, std::size_t size) {
  if (size < 3) {
    return 0;
  }
  // Byte 0 minus 2 gives positions from -2 to 253, so positions outside the first file's range
  // also reach the planner; bytes 1 and 2 give the first file's length, low byte first, cut to
  // what is left. For example, 3, 10, 0 gives position 1 and a 10-byte first file.
  const int position = static_cast<int>(data[0]) - 2;
  const std::size_t split = std::min<std::size_t>(data[1] | (data[2] << 8), size - 3);
  const std::string_view first(reinterpret_cast<const char*>(data + 3), split);
  const std::string_view second(reinterpret_cast<const char*>(data + 3 + split), size - 3 - split);
  apf::MemorySource firstSource(first);
  apf::MemorySource secondSource(second);
  TApfJoinPlan plan;
  if (!PlanApfJoin(firstSource, secondSource, position, plan)) {
    return 0;
  }
  apf::MemorySink out;
  // Once a join is planned, writing it must not fail.
  require(static_cast<bool>(WriteApfJoin(plan, firstSource, secondSource, out)));

  std::size_t firstWalked = 0;
  std::size_t secondWalked = 0;
  std::size_t outWalked = 0;
  const std::vector<std::string> a = pagesOf(first, firstWalked);
  const std::vector<std::string> b = pagesOf(second, secondWalked);
  const std::vector<std::string> joined = pagesOf(out.bytes(), outWalked);
  // Both inputs of an accepted join must walk completely, and so must the output.
  require(firstWalked == a.size() && secondWalked == b.size() && outWalked == joined.size());
  require(position >= 1 && static_cast<std::size_t>(position) <= a.size() + 1);
  // The expected pages are the first position-1 pages of a, then all of b, then the rest of a;
  // with two pages in a, one in b and position 2, that is a1, b1, a2.
  std::vector<std::string> expected(a.begin(), a.begin() + (position - 1));
  expected.insert(expected.end(), b.begin(), b.end());
  expected.insert(expected.end(), a.begin() + (position - 1), a.end());
  require(joined == expected);
  require(out.bytes().compare(0, 32, first.substr(0, 32)) == 0);
  return 0;
}

}  // namespace apffuzz
