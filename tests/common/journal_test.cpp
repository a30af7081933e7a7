// The one journal of both programs and its sinks.
#include "common/journal.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// One Journal feeds four sinks: a prefixed stream with priority marks, an unprefixed one without
// them, a status sink that collects shown lines, and a recording sink for inspecting entries.
// journal is declared after its sinks, so it is built after them and destroyed before them.
class JournalTest : public ::testing::Test {
 protected:
  JournalTest() {
    journal.addSink(toJournal);
    journal.addSink(toTerminal);
    journal.addSink(statusBar);
    journal.addSink(recorded);
  }

  std::ostringstream journalStream;
  std::ostringstream terminalStream;
  // The third argument turns on the <N> priority mark seen in journalStream; the terminal sink
  // leaves it off.
  StderrJournalSink toJournal{"ostrel: ", journalStream, true};
  StderrJournalSink toTerminal{"", terminalStream, false};
  std::vector<std::string> shown;
  StatusJournalSink statusBar{[this](const std::string& line) { shown.push_back(line); }};
  RecordingJournalSink recorded;
  Journal journal;
};

TEST_F(JournalTest, AStatusGoesToTheStatusBarAndTheJournalWithItsPriority) {
  journal.status("Held a.ini:\nmissing", JournalPriority::Warning);
  // A line break reaches every sink as a written backslash and n, so one status stays one line.
  EXPECT_EQ(shown, std::vector<std::string>{"Held a.ini:\\nmissing"});
  // The marks follow syslog levels: 4 for a warning here, 6 for information and 3 for an error
  // below.
  EXPECT_EQ(journalStream.str(), "<4>ostrel: Held a.ini:\\nmissing\n");
  EXPECT_EQ(terminalStream.str(), "Held a.ini:\\nmissing\n");
  ASSERT_EQ(recorded.entries.size(), 1u);
  EXPECT_TRUE(recorded.entries[0].status);
  EXPECT_EQ(recorded.entries[0].priority, JournalPriority::Warning);
}

TEST_F(JournalTest, ANoteGoesToTheJournalOnly) {
  journal.note("Job taken: /search/b.ini");
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(journalStream.str(), "<6>ostrel: Job taken: /search/b.ini\n");
  EXPECT_EQ(recorded.texts(true), std::vector<std::string>{});
  EXPECT_TRUE(recorded.has("Job taken: /search/b.ini"));
}

TEST_F(JournalTest, TheJournalNamesTheJobWhenTheTextDoesNot) {
  journal.status("Converting", JournalPriority::Info, "/work/letter one.ini");
  journal.status("Archived /work/letter one.ini", JournalPriority::Info, "/work/letter one.ini");
  // The job's base name, without folder or extension, prefixes the terminal line only when the
  // text does not already hold the job's path; the status bar never gets it.
  EXPECT_EQ(terminalStream.str(), "[letter one] Converting\nArchived /work/letter one.ini\n");
  EXPECT_EQ(shown, (std::vector<std::string>{"Converting", "Archived /work/letter one.ini"}));
  EXPECT_EQ(recorded.entries[0].job, "letter one");
}

TEST_F(JournalTest, ARawLineGoesOutAsItIsMarkedOnlyWhenGivenAPriority) {
  journal.raw("running");
  journal.raw("settings not saved", JournalPriority::Error);
  // A raw line with no priority carries no mark at all.
  EXPECT_EQ(journalStream.str(), "ostrel: running\n<3>ostrel: settings not saved\n");
  EXPECT_TRUE(shown.empty());
}

TEST_F(JournalTest, ARemovedSinkHearsNoMore) {
  // Only the removed sink stops hearing; the others still get the note.
  journal.removeSink(recorded);
  journal.note("after");
  EXPECT_TRUE(recorded.entries.empty());
  EXPECT_EQ(terminalStream.str(), "after\n");
}

}  // namespace
