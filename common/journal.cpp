/*
 * Fans each journal line out to the sinks a program registered. status, note and raw build a
 * JournalEntry and hand it to every sink in the order the sinks were added; only raw leaves the
 * text unescaped. The stderr sink writes tagged lines with a priority mark, the status sink passes
 * on only status entries, and the recording sink keeps entries for tests. Sinks are held as plain
 * pointers, so each must stay alive while it is registered.
 */
#include "common/journal.h"

#include <algorithm>
#include <iostream>

#include "platform/paths.h"
#include "platform/service_manager.h"

StderrJournalSink::StderrJournalSink(std::string tag) : tag_(std::move(tag)), out_(std::cerr) {}

StderrJournalSink::StderrJournalSink(std::string tag, std::ostream& out, bool toJournal)
    : tag_(std::move(tag)), out_(out), toJournal_(toJournal) {}

void StderrJournalSink::write(const JournalEntry& entry) {
  // Without a toJournal_ setting, journalPriorityPrefix decides from the real stderr; a test's
  // true writes the mark here, its false writes none, and unmarked entries never get one.
  if (entry.marked) {
    if (!toJournal_) {
      out_ << journalPriorityPrefix(entry.priority);
    } else if (*toJournal_) {
      out_ << "<" << static_cast<int>(entry.priority) << ">";
    }
  }
  out_ << tag_;
  // The job is left out when the text already contains it, so "job7 sent" is not also prefixed
  // with "[job7] ".
  if (!entry.job.empty() && entry.text.find(entry.job) == std::string::npos) {
    out_ << "[" << entry.job << "] ";
  }
  out_ << entry.text << std::endl;
}

StatusJournalSink::StatusJournalSink(std::function<void(const std::string&)> show)
    : show_(std::move(show)) {}

void StatusJournalSink::write(const JournalEntry& entry) {
  if (entry.status) {
    show_(entry.text);
  }
}

std::vector<std::string> RecordingJournalSink::texts(bool statusOnly) const {
  std::vector<std::string> texts;
  for (const JournalEntry& entry : entries) {
    if (entry.status || !statusOnly) {
      texts.push_back(entry.text);
    }
  }
  return texts;
}

bool RecordingJournalSink::has(const std::string& text) const {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const JournalEntry& entry) { return entry.text == text; });
}

void Journal::addSink(JournalSink& sink) {
  sinks_.push_back(&sink);
}

void Journal::removeSink(JournalSink& sink) {
  std::erase(sinks_, &sink);
}

void Journal::status(const std::string& text, JournalPriority priority, const std::string& job) {
  JournalEntry entry;
  entry.priority = priority;
  entry.text = journalText(text);
  // The job is cut to its bare name, with its extension changed to none and its directory dropped,
  // and is escaped like the text.
  entry.job =
      journalText(platform::paths::extractFileName(platform::paths::changeFileExt(job, "")));
  entry.status = true;
  write(entry);
}

void Journal::note(const std::string& text, JournalPriority priority) {
  JournalEntry entry;
  entry.priority = priority;
  entry.text = journalText(text);
  write(entry);
}

void Journal::raw(const std::string& line, std::optional<JournalPriority> priority) {
  JournalEntry entry;
  entry.priority = priority.value_or(JournalPriority::Info);
  entry.marked = priority.has_value();
  // Unlike status and note, the line skips journalText, so the caller must pass a single line
  // already.
  entry.text = line;
  write(entry);
}

void Journal::write(const JournalEntry& entry) {
  for (JournalSink* sink : sinks_) {
    sink->write(entry);
  }
}
