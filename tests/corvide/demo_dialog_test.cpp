/*
 * Tests the dialog that creates demo fax jobs and the job naming it relies on: the fields'
 * starting values, the GIF box that is enabled only for mail addresses, which button presses close
 * the dialog, and WriteJob. WriteJob copies the chosen document into the work folder and writes an
 * ini ticket beside it. The helper at builds fixed times so job names can be predicted.
 * DemoJobWriting fills every field the same way, and its tests read the ticket both through the
 * profile parser and as raw text.
 */
#include "corvide/demo_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <memory>

#include "common/path_edit.h"
#include "common/windowsutil.h"
#include "corvide/demo_job.h"
#include "platform/profile.h"
#include "tests/support/qt_application.h"
#include "tests/support/temp_dir.h"

namespace {

// A QApplication rather than a QCoreApplication is registered, because these tests create widgets.
[[maybe_unused]] ::testing::Environment* const qtApplication =
    testsupport::addQtApplication<QApplication>();

using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

// Builds a DateTime from calendar parts through encodeDateTime, so a test can fix the second that
// a job name is taken from.
platform::DateTime at(int year, int month, int day, int hour, int minute, int second) {
  platform::DateTimeParts parts;
  parts.year = year;
  parts.month = month;
  parts.day = day;
  parts.hour = hour;
  parts.minute = minute;
  parts.second = second;
  return platform::encodeDateTime(parts);
}

TEST(DemoJobName, TwoDigitYearUnpaddedDatePaddedTime) {
  // Worked example: 2004-07-03 09:05:07 gives the year as "04", month and day unpadded as "7-3",
  // and the time padded to two digits each as "090507".
  EXPECT_EQ(demoJobStem(at(2004, 7, 3, 9, 5, 7)), "04-7-3-090507");
  EXPECT_EQ(demoJobStem(at(2026, 12, 31, 23, 59, 59)), "26-12-31-235959");
  EXPECT_EQ(demoJobStem(at(2000, 1, 1, 0, 0, 0)), "00-1-1-000000");
}

TEST(DemoDialog, StartingValues) {
  TIniDlg dialog;
  EXPECT_EQ(dialog.windowTitle(), "Create demo ini dialog");
  EXPECT_EQ(dialog.TitleEdit->text(), "FaxTitle");
  // The sender field starts with the current user's name.
  EXPECT_EQ(dialog.SenderEdit->text().toStdString(), GetCurrentUserName());
  EXPECT_TRUE(dialog.ReceiverEdit->text().isEmpty());
  EXPECT_TRUE(dialog.NumberEdit->text().isEmpty());
  EXPECT_TRUE(dialog.MailgifCheckBox->isChecked());
  // The box starts ticked but disabled while the number field is empty.
  EXPECT_FALSE(dialog.MailgifCheckBox->isEnabled());
  EXPECT_TRUE(dialog.OKBtn->isDefault());
}

TEST(DemoDialog, TheGifBoxIsOfferedOnlyForMailAddresses) {
  TIniDlg dialog;
  // keyClicks types one character at a time, so the text-change handling runs as it would while a
  // user types.
  QTest::keyClicks(dialog.NumberEdit, "bob@example.com");
  EXPECT_TRUE(dialog.MailgifCheckBox->isEnabled());
  dialog.MailgifCheckBox->setChecked(false);
  dialog.NumberEdit->setText("bobexample.com");
  EXPECT_FALSE(dialog.MailgifCheckBox->isEnabled());
  // Leaving a mail address both disables the box and ticks it again, even though the test unticked
  // it just before.
  EXPECT_TRUE(dialog.MailgifCheckBox->isChecked()) << "a fax job never mails the original";
}

// One row per case: the number and file set before OK is clicked, and whether OK should close the
// dialog.
struct CloseCase {
  const char* number;
  const char* file;
  bool okCloses;
};

TEST(DemoDialog, OkNeedsNumberAndFileWhileCancelAlwaysCloses) {
  const CloseCase cases[] = {
      {"", "", false}, {"123", "", false}, {"", "/tmp/x", false}, {"123", "/tmp/x", true}};
  // A fresh dialog for each case, so no state carries over from a previous click.
  for (const CloseCase& c : cases) {
    TIniDlg dialog;
    dialog.NumberEdit->setText(c.number);
    dialog.FileEdit->setText(c.file);
    dialog.show();
    QTest::mouseClick(dialog.OKBtn, Qt::LeftButton);
    EXPECT_EQ(dialog.isVisible(), !c.okCloses) << c.number << "|" << c.file;
    EXPECT_EQ(dialog.result(), c.okCloses ? QDialog::Accepted : QDialog::Rejected);
    // A dialog still showing is closed with Cancel, which closes it even while the fields are
    // incomplete.
    if (dialog.isVisible()) {
      QTest::mouseClick(dialog.CancelBtn, Qt::LeftButton);
      EXPECT_FALSE(dialog.isVisible());
    }
  }
}

class DemoJobWriting : public ::testing::Test {
 protected:
  TempDir dir;
  std::string work = dir.path() + "work/";
  std::string document = dir.path() + "letter.txt";
  void SetUp() override {
    std::filesystem::create_directories(work);
    writeText(document, "Dear Sir");
  }
  // The cover and header texts hold placeholders such as $R; the ticket is expected to keep them
  // exactly as typed.
  void fill(TIniDlg& dialog) {
    dialog.TitleEdit->setText("Offer");
    dialog.ReceiverEdit->setText("Jane");
    dialog.NumberEdit->setText("jane@example.com");
    dialog.CoverEdit->setText("Hello $R");
    dialog.HeaderEdit->setText("From $S");
    dialog.MailgifCheckBox->setChecked(false);
    dialog.FileEdit->setText(QString::fromStdString(document));
  }
};

TEST_F(DemoJobWriting, TheTicketHoldsBothSectionsAndTheDocumentIsCopied) {
  TIniDlg dialog;
  fill(dialog);
  std::string base;
  // WriteJob returns a Status that is true on success and fills base with the job's path without
  // extension, named from the given time, here work + "04-7-3-090507".
  ASSERT_TRUE(dialog.WriteJob(work, at(2004, 7, 3, 9, 5, 7), base));
  EXPECT_EQ(base, work + "04-7-3-090507");
  EXPECT_EQ(readText(base + ".txt"), "Dear Sir");
  auto ticket = platform::profile::IniDocument::parse(readText(base + ".ini"));
  const std::pair<const char*, std::string> expected[] = {
      {"FaxTitle", "Offer"},      {"Sender", GetCurrentUserName()},
      {"Receiver", "Jane"},       {"FaxNumber", "jane@example.com"},
      {"CoverText", "Hello $R"},  {"PageHeader", "From $S"},
      {"FaxFile", base + ".txt"}, {"MailOriginal", "1"},
  };
  for (const auto& [key, value] : expected) {
    EXPECT_EQ(ticket.value("information", key).value_or("<none>"), value) << key;
  }
  // The parser finds InFax even though the file spells the key Infax, so the lookup ignores case;
  // the raw-text checks below pin the exact spelling.
  for (const char* key : {"InFax", "FailTimes", "FaxProgress"}) {
    EXPECT_EQ(ticket.value("Status", key).value_or("<none>"), "0") << key;
  }
  // The mark is written under the name the programs write it with, as one key.
  const std::string text = readText(base + ".ini");
  EXPECT_NE(text.find("\nInfax=0"), std::string::npos) << text;
  EXPECT_EQ(text.find("InFax"), std::string::npos) << text;
  // No FaxTime is written into the Status section.
  EXPECT_FALSE(ticket.value("Status", "FaxTime").has_value());
}

TEST_F(DemoJobWriting, ASecondJobInTheSameSecondGetsItsOwnName) {
  TIniDlg first, second;
  fill(first);
  fill(second);
  second.NumberEdit->setText("555");
  std::string firstBase, secondBase;
  ASSERT_TRUE(first.WriteJob(work, at(2004, 7, 3, 9, 5, 7), firstBase));
  const std::string firstTicket = readText(firstBase + ".ini");
  ASSERT_TRUE(second.WriteJob(work, at(2004, 7, 3, 9, 5, 7), secondBase));
  // Worked example: the second job in the same second gets "-2" appended, and the first ticket's
  // text stays byte for byte the same.
  EXPECT_EQ(secondBase, work + "04-7-3-090507-2");
  EXPECT_EQ(readText(firstBase + ".ini"), firstTicket) << "the first job was rewritten";
  EXPECT_NE(readText(secondBase + ".ini").find("FaxNumber=555"), std::string::npos);
}

TEST_F(DemoJobWriting, AFailedCopyIsReportedAndWritesNoTicket) {
  TIniDlg dialog;
  fill(dialog);
  dialog.FileEdit->setText(QString::fromStdString(dir.path() + "missing.txt"));
  std::string base;
  const platform::Status written = dialog.WriteJob(work, at(2004, 7, 3, 9, 5, 7), base);
  EXPECT_FALSE(written);
  // The failure message names the missing document, and the work folder stays empty: no ticket and
  // no partial copy.
  EXPECT_NE(written.message().find("missing.txt"), std::string::npos) << written.message();
  EXPECT_TRUE(std::filesystem::is_empty(work));
}

TEST_F(DemoJobWriting, LineBreaksInAValueAreRefused) {
  TIniDlg dialog;
  fill(dialog);
  // Line breaks in a value would start new lines in the ticket, here a whole Status section, so
  // WriteJob fails and writes nothing.
  dialog.ReceiverEdit->setText("Jane\n[Status]\nFaxProgress=100");
  std::string base;
  EXPECT_FALSE(dialog.WriteJob(work, at(2004, 7, 3, 9, 5, 7), base));
  EXPECT_TRUE(std::filesystem::is_empty(work));
}

}  // namespace
