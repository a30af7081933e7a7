/*
 * Joins two APF fax files by inserting every page of the second into the first at a chosen
 * position. PlanApfJoin reads both headers, checks the page-count sum and the insert position, and
 * walks every page with CopyApfPages, with no target, to record three byte ranges: the first
 * file's pages before the split, all of the second file's pages, and the first file's remaining
 * pages. WriteApfJoin writes the first file's header, changed to hold the new page count and first
 * page offset, followed by those ranges in that order. CombineApf plans before it creates any
 * output, then commits the new file or discards it.
 */
#include "faxpages/combine/combinefiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "faxpages/format/apf_reader.h"
#include "platform/datetime.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace {

using platform::Status;

// Only the header is read here; the pages are checked later by the walk in PlanApfJoin.
Status readInput(const apf::ByteSource& source, apf::FileHeader& header) {
  apf::ApfReader reader(source);
  if (Status read = reader.readHeader(); !read) {
    return read;
  }
  header = reader.header();
  return Status::success();
}

// The first page offset of a file with pages; a file without pages needs none.
Status pagesStart(const apf::FileHeader& header, std::uint64_t& offset) {
  offset = 0;
  if (header.pageCount == 0) {
    return Status::success();
  }
  // The offset is signed, so a negative value is also refused here.
  if (header.firstPageOffset < static_cast<std::int32_t>(apf::kFileHeaderSize)) {
    return Status::failure("damaged APF file: the first page offset " +
                           std::to_string(header.firstPageOffset) + " lies inside the file header");
  }
  offset = static_cast<std::uint64_t>(header.firstPageOffset);
  return Status::success();
}

}  // namespace

Status CopyApfPages(const apf::ByteSource& source, std::uint64_t& position, apf::ByteSink* target,
                    int count, int* handled) {
  if (handled != nullptr) {
    *handled = 0;
  }
  const apf::ApfReader reader(source);
  const std::uint64_t begin = position;
  // The reader numbers pages from 1; a count of 0 or less leaves the loop at once.
  for (int k = 1; k <= count; ++k) {
    apf::PageInfo page;
    if (Status read = reader.readPageAt(position, k, page); !read) {
      return read;
    }
    // Each page is taken to start where the one before it ends, so the pages form one contiguous
    // span.
    position = page.end();
    if (handled != nullptr) {
      *handled = k;
    }
  }
  // Nothing is copied until every page has been checked, and an empty span copies nothing.
  if (target != nullptr && position > begin) {
    return target->copyFrom(source, begin, position - begin);
  }
  return Status::success();
}

Status PlanApfJoin(const apf::ByteSource& first, const apf::ByteSource& second, int insertPosition,
                   TApfJoinPlan& plan) {
  apf::FileHeader firstHeader;
  apf::FileHeader secondHeader;
  if (Status read = readInput(first, firstHeader); !read) {
    return Status::failure("first file: " + read.message());
  }
  if (Status read = readInput(second, secondHeader); !read) {
    return Status::failure("second file: " + read.message());
  }
  // The sum is widened first so two large counts cannot wrap: 40000 + 30000 gives 70000, which is
  // over the limit.
  const std::uint32_t total =
      static_cast<std::uint32_t>(firstHeader.pageCount) + secondHeader.pageCount;
  if (total > apf::kMaxPages) {
    return Status::failure("the joined file would have " + std::to_string(total) +
                           " pages; a fax file holds at most " + std::to_string(apf::kMaxPages));
  }
  // A 3-page first file accepts positions 1 to 4: 1 puts the second file's pages in front, and 4
  // appends them after page 3.
  if (insertPosition < 1 || insertPosition > firstHeader.pageCount + 1) {
    return Status::failure("insert position " + std::to_string(insertPosition) +
                           " is not a page position of the first file (1 to " +
                           std::to_string(firstHeader.pageCount + 1) + ")");
  }
  if (Status start = pagesStart(firstHeader, plan.firstBegin); !start) {
    return Status::failure("first file: " + start.message());
  }
  if (Status start = pagesStart(secondHeader, plan.secondBegin); !start) {
    return Status::failure("second file: " + start.message());
  }
  const int before = insertPosition - 1;
  std::uint64_t position = plan.firstBegin;
  Status walked = CopyApfPages(first, position, nullptr, before);
  plan.firstSplit = position;
  if (walked) {
    // Walking the rest of the first file's pages sets the end of its tail, and together with the
    // first walk it checks every page of that file.
    walked = CopyApfPages(first, position, nullptr, firstHeader.pageCount - before);
    plan.firstEnd = position;
  }
  if (!walked) {
    return Status::failure("first file: " + walked.message());
  }
  // A file without pages starts at 0 and walks no pages, so its range is empty and nothing of it
  // is written.
  position = plan.secondBegin;
  if (Status secondWalk = CopyApfPages(second, position, nullptr, secondHeader.pageCount);
      !secondWalk) {
    return Status::failure("second file: " + secondWalk.message());
  }
  plan.secondEnd = position;
  plan.header = firstHeader.raw;
  plan.pageCount = static_cast<std::uint16_t>(total);
  apf::setPageCount(plan.header, plan.pageCount);
  // The pages follow the header directly, so the first page offset is set to the fixed value; all
  // other header bytes come from the first file.
  apf::setFirstPageOffset(plan.header, apf::kFirstPageOffset);
  return Status::success();
}

Status WriteApfJoin(const TApfJoinPlan& plan, const apf::ByteSource& first,
                    const apf::ByteSource& second, apf::ByteSink& out) {
  if (Status written = out.write(plan.header.data(), plan.header.size()); !written) {
    return written;
  }
  // For insert position 2 in a 3-page first file the output is page 1, then the second file's
  // pages, then pages 2 and 3.
  const struct {
    const apf::ByteSource& source;
    std::uint64_t begin, end;
  } pieces[] = {{first, plan.firstBegin, plan.firstSplit},
                {second, plan.secondBegin, plan.secondEnd},
                {first, plan.firstSplit, plan.firstEnd}};
  for (const auto& piece : pieces) {
    // Empty ranges are skipped, so no zero-length copy is attempted.
    if (piece.end > piece.begin) {
      if (Status copied = out.copyFrom(piece.source, piece.begin, piece.end - piece.begin);
          !copied) {
        return copied;
      }
    }
  }
  return Status::success();
}

Status CombineApf(const std::string& first, const std::string& second, const std::string& output,
                  int insertPosition) {
  const std::string what = "cannot join " + first + " and " + second + " into " + output + ": ";
  apf::FileSource firstSource;
  apf::FileSource secondSource;
  if (Status opened = firstSource.open(first); !opened) {
    return Status::failure(what + opened.message());
  }
  if (Status opened = secondSource.open(second); !opened) {
    return Status::failure(what + opened.message());
  }
  TApfJoinPlan plan;
  // Planning happens before the output is created, so inputs that fail the checks leave no file
  // behind.
  if (Status planned = PlanApfJoin(firstSource, secondSource, insertPosition, plan); !planned) {
    return Status::failure(what + planned.message());
  }
  apf::OutputFile out;
  // The joined data goes to a new file while both inputs stay open as sources, which is what lets
  // output name either input.
  Status done = out.create(output);
  if (done) {
    done = WriteApfJoin(plan, firstSource, secondSource, out);
  }
  if (done) {
    done = out.commit();
  }
  if (!done) {
    // discard runs on any failure after create, so the output keeps its old content.
    out.discard();
    return Status::failure(what + done.message());
  }
  return Status::success();
}
