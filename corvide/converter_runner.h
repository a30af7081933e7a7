#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "corvide/converter_table.h"
#include "platform/status.h"
#include "platform/watched_program.h"

// Runs the converter of one document at a time and tells how it ended, so a converter that
// gives up is noticed at once instead of when the watchdog fires.
class ConverterRunner {
 public:
  using Line = platform::WatchedProgram::Line;
  using Ended = platform::WatchedProgram::Ended;

  virtual ~ConverterRunner() = default;
  // entry: the converter table's entry, a program and its options; the document is the
  // last argument.
  virtual platform::Status start(const std::string& entry, const std::string& document, Line onLine,
                                 Ended onEnded) = 0;
  // Stops the running converter with everything it started; its end is still reported.
  virtual void stop() = 0;
  // The running converter's process; 0 when none runs (or it is not a process of its own).
  virtual int process() const = 0;
};

// The real one: the converter runs in a process group of its own, its standard error is
// read through a pipe.
class WatchedConverter final : public ConverterRunner {
 public:
  // How long a stopped converter gets to end before it is killed.
  static constexpr std::chrono::milliseconds kStopGrace{5000};

  platform::Status start(const std::string& entry, const std::string& document, Line onLine,
                         Ended onEnded) override {
    std::string problem;
    std::optional<std::vector<std::string>> words = splitConverterEntry(entry, problem);
    if (!words) {
      return platform::Status::failure("the converter entry \"" + entry +
                                       "\" cannot be read: " + problem);
    }
    words->push_back(document);
    return program_.start(*words, std::move(onLine), std::move(onEnded));
  }
  void stop() override { program_.stop(kStopGrace); }
  int process() const override { return program_.pid(); }

 private:
  platform::WatchedProgram program_;
};
