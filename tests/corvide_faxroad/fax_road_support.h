/*
 * Test doubles for the job loop tests. FakeHost stands in for JobLoopHost: it keeps the busy flag,
 * every status text and a count of posted fax jobs, so a test can assert on them. FakeShell stands
 * in for both platform::Shell and ConverterRunner and records each program start without running
 * anything. emptyFax builds a header-only fax file, and allStatuses joins status lines into one
 * text for substring searches and failure messages.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QGuiApplication>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvide/job_loop.h"
#include "faxpages/format/apf_format.h"
#include "tests/support/temp_dir.h"

namespace faxroad {

struct FakeHost final : JobLoopHost {
  bool IsBusy() const override { return busy; }
  void SetBusy(bool value) override { busy = value; }
  // The job name is dropped, so job statuses and plain statuses land in the same list in the order
  // they were shown.
  void showJobStatus(const std::string&, const std::string& text) override { showStatus(text); }
  void showStatus(const std::string& text) override {
    statuses.push_back(text);
    // The hook runs after the text is recorded, which lets a test act in the middle of a send,
    // such as advancing the clock or deleting the ticket.
    if (onStatus)
      onStatus(text);
  }
  void setCaption(const std::string&) override {}
  void postFaxJob() override { ++faxJobsPosted; }
  void logLine(const std::string&) override {}

  bool busy = false;
  int faxJobsPosted = 0;
  std::vector<std::string> statuses;
  std::function<void(const std::string&)> onStatus;
};

struct FakeShell final : platform::Shell, ConverterRunner {
  platform::Status startProgram(const std::string& program, const std::string& argument) override {
    started.push_back({program, argument});
    return platform::Status::success();
  }
  // Converter starts are forwarded to startProgram, so they land in the same started list as plain
  // starts. The Line and Ended callbacks are ignored, so a conversion started here never reports
  // output or an end by itself.
  platform::Status start(const std::string& program, const std::string& document, Line,
                         Ended) override {
    return startProgram(program, document);
  }
  void stop() override {}
  // Returns 0 unless a test sets converterProcess.
  int process() const override { return converterProcess; }
  int converterProcess = 0;
  platform::Status openDocument(const std::string&) override { return platform::Status::success(); }
  std::vector<std::pair<std::string, std::string>> started;
};

// A fax file with a header and no pages.
inline std::string emptyFax() {
  // The header bytes alone make up the file. The DocumentEnd tests read its declared page count as
  // 0.
  const apf::FileHeaderBytes header = apf::makeFileHeader(0, "TEST", 0, 64);
  return std::string(header.begin(), header.end());
}

inline std::string allStatuses(const std::vector<std::string>& statuses) {
  std::string text;
  // Each status is followed by a newline, so a search with find matches within one status, and a
  // failure message prints one status per line.
  for (const auto& s : statuses)
    text += s + "\n";
  return text;
}

}  // namespace faxroad
