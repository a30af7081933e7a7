#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "common/journal_text.h"

// One line as it leaves the program, already one journal line (escaped).
struct JournalEntry {
  JournalPriority priority = JournalPriority::Info;
  // Whether the line carries its priority mark; a few lines have always gone out bare.
  bool marked = true;
  std::string text;
  // The job the line is about, as the journal names it; empty when none.
  std::string job;
  // Shown in the status bar too, not only written to the journal.
  bool status = false;
};

// Where journal lines go: stderr (the journal under the service manager), the status bar, a
// test's list.
class JournalSink {
 public:
  virtual ~JournalSink() = default;
  virtual void write(const JournalEntry& entry) = 0;
};

// stderr, each line with its priority mark when stderr is the journal, after the program's
// tag ("ostrel: "), naming the job in brackets when the text does not name it already.
class StderrJournalSink final : public JournalSink {
 public:
  explicit StderrJournalSink(std::string tag = {});
  // For tests: another stream, and the mark as the journal would have it.
  StderrJournalSink(std::string tag, std::ostream& out, bool toJournal);
  void write(const JournalEntry& entry) override;

 private:
  std::string tag_;
  std::ostream& out_;
  std::optional<bool> toJournal_;
};

// Hands the status lines (only those) to a function, such as a window's status bar.
class StatusJournalSink final : public JournalSink {
 public:
  explicit StatusJournalSink(std::function<void(const std::string&)> show);
  void write(const JournalEntry& entry) override;

 private:
  std::function<void(const std::string&)> show_;
};

// Keeps every entry, for tests.
class RecordingJournalSink final : public JournalSink {
 public:
  void write(const JournalEntry& entry) override { entries.push_back(entry); }
  // The texts of the entries, status lines only when statusOnly.
  std::vector<std::string> texts(bool statusOnly = false) const;
  bool has(const std::string& text) const;

  std::vector<JournalEntry> entries;
};

// A program's one journal: every line passes here and goes to each sink. Texts come from
// tickets and other programs, so each becomes one escaped line.
class Journal {
 public:
  Journal() = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The sink must outlive the journal or be removed first.
  void addSink(JournalSink& sink);
  void removeSink(JournalSink& sink);

  // For the status bar and the journal; job names the job the text is about (a path or a
  // ticket name: the journal shows its bare name).
  void status(const std::string& text, JournalPriority priority = JournalPriority::Info,
              const std::string& job = {});
  // For the journal only.
  void note(const std::string& text, JournalPriority priority = JournalPriority::Info);
  // A line written as it is, without a priority mark when none is given.
  void raw(const std::string& line, std::optional<JournalPriority> priority = std::nullopt);

 private:
  void write(const JournalEntry& entry);

  std::vector<JournalSink*> sinks_;
};
