/*
 * Checks the transfer log file. appendTransferRecord adds one JSON line per attempt, and
 * transferLogLinesOf returns the lines of one job. The appender refuses a link or a pipe at the
 * log's path. attempt() builds a fixed record that differs only in job, result and reason.
 */
#include "common/transfer_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

using testsupport::readText;
using testsupport::TempDir;

namespace {

TransferRecord attempt(const std::string& job, const std::string& result,
                       const std::string& reason) {
  TransferRecord record;
  record.time = 1797000000;
  record.job = job;
  record.kind = "fax";
  record.destination = "+49 (30) 123";
  record.pages = 3;
  record.seconds = 12.34;
  record.result = result;
  record.reason = reason;
  return record;
}

TEST(TransferLog, EachAttemptIsOneLineOfJsonWhateverItsTextHolds) {
  TempDir dir;
  const std::string log = dir.file("transfer.log");
  ASSERT_TRUE(appendTransferRecord(log, attempt("a", "sent", "")));
  ASSERT_TRUE(appendTransferRecord(
      log, attempt("a\"b\n", "failed", "the server said \"no\"\r\nand \\ left \x01 \xff")));
  // Python reads the file as UTF-8 and parses every line, so an escaped \xff or control byte must
  // leave the file valid; the job is re-escaped so its line break prints on one output line.
  std::string output;
  const int status = testsupport::runProgram(
      "/usr/bin/python3",
      {"-c",
       "import json,sys\n"
       "for line in open(sys.argv[1], encoding='utf-8').read().splitlines():\n"
       "  r = json.loads(line)\n"
       "  print(r['job'].encode('unicode_escape').decode(), r['result'], r['pages'], "
       "r['seconds'], r['destination'])",
       log},
      {}, &output);
  ASSERT_EQ(status, 0) << output << readText(log);
  EXPECT_EQ(output, "a sent 3 12.3 +49 (30) 123\na\"b\\n failed 3 12.3 +49 (30) 123\n");
}

TEST(TransferLog, AJobsLinesAreFoundByItsWholeName) {
  TempDir dir;
  const std::string log = dir.file("transfer.log");
  for (const char* job : {"report", "report-2", "report"}) {
    ASSERT_TRUE(appendTransferRecord(log, attempt(job, "sent", "")));
  }
  // The job is matched as a whole value, so report-2 adds nothing to report; a missing log gives
  // no lines.
  EXPECT_EQ(transferLogLinesOf(log, "report").size(), 2u);
  EXPECT_EQ(transferLogLinesOf(log, "report-2").size(), 1u);
  EXPECT_TRUE(transferLogLinesOf(dir.file("none.log"), "report").empty());
}

TEST(TransferLog, ALinkOrAPipeInItsPlaceIsRefusedWithoutBlocking) {
  TempDir dir;
  const std::string elsewhere = dir.file("elsewhere");
  testsupport::writeText(elsewhere, "precious\n");
  std::filesystem::create_symlink(elsewhere, dir.file("linked.log"));
  // A symbolic link at the log's path is refused and its target left as it was.
  EXPECT_FALSE(appendTransferRecord(dir.file("linked.log"), attempt("a", "sent", "")));
  EXPECT_EQ(readText(elsewhere), "precious\n");
  ASSERT_EQ(::mkfifo(dir.file("pipe.log").c_str(), 0600), 0);
  // An ordinary open of a FIFO for writing waits for a reader, so the refusal must come without
  // opening it that way, or the test would hang.
  EXPECT_FALSE(appendTransferRecord(dir.file("pipe.log"), attempt("a", "sent", "")));
  EXPECT_TRUE(appendTransferRecord("", attempt("a", "sent", ""))) << "no log, nothing to do";
}

}  // namespace
