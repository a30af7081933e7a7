// The notification script that mails a job's outcome, run with a stand-in for sendmail that
// records what it is handed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

using testsupport::readText;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeText;

namespace {

const std::string kBin = GATEWAY_BIN_DIR;

class MailSenderTest : public ::testing::Test {
 protected:
  // A sendmail that records its arguments and the message and answers with the given status.
  void fakeSendmail(int exitStatus) {
    writeText(sendmail, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + arguments + "'\ncat > '" +
                            message + "'\nexit " + std::to_string(exitStatus) + "\n");
    chmod(sendmail.c_str(), 0755);
  }
  int run(const std::string& information, std::string* output) {
    const std::string ticket = dir.file("report-1.ini");
    writeText(ticket, "[information]\n" + information +
                          "FaxNumber=0123 456\n[Status]\nInfax=0\nFailTimes=10\n"
                          "FaxTime=2024-03-01 09:30:00\nOutcome=failed\nReason=no answer\n");
    return runProgram(kBin + "/mail-sender", {ticket}, {{"MAIL_SENDER_SENDMAIL", sendmail}},
                      output);
  }
  static std::vector<std::string> headerLines(const std::string& mail) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = mail.find('\n', start)) != std::string::npos; start = end + 1) {
      if (end == start)
        break;
      lines.push_back(mail.substr(start, end - start));
    }
    return lines;
  }

  TempDir dir;
  std::string sendmail = dir.file("sendmail");
  std::string arguments = dir.file("arguments");
  std::string message = dir.file("message");
};

TEST_F(MailSenderTest, MailsTheOutcomeToTheSender) {
  fakeSendmail(0);
  std::string output;
  ASSERT_EQ(run("FaxTitle=Quarterly report\nSender=ann@example.com\n", &output), 0) << output;
  EXPECT_EQ(readText(arguments), "-t\n-i\n");
  const std::string mail = readText(message);
  const auto headers = headerLines(mail);
  EXPECT_NE(std::find(headers.begin(), headers.end(), "To: ann@example.com"), headers.end())
      << mail;
  EXPECT_NE(std::find(headers.begin(), headers.end(),
                      "Subject: Job report-1 \"Quarterly report\": failed"),
            headers.end())
      << mail;
  for (const char* line :
       {"Title:        Quarterly report\n", "Destination:  0123 456\n", "Outcome:      failed\n",
        "Reason:       no answer\n", "Fail times:   10\n", "Last attempt: 2024-03-01 09:30:00\n",
        "Time:         "}) {
    EXPECT_NE(mail.find(line), std::string::npos) << line << "\n" << mail;
  }
}

TEST_F(MailSenderTest, TicketTextNeverBecomesAHeader) {
  fakeSendmail(0);
  std::string output;
  // A carriage return inside a value survives the ticket's line structure.
  ASSERT_EQ(
      run("FaxTitle=Offer\rBcc: eve@example.com\rX-Evil: 1\nSender=ann@example.com\n", &output), 0)
      << output;
  const std::string mail = readText(message);
  for (const std::string& header : headerLines(mail)) {
    EXPECT_NE(header.rfind("Bcc:", 0), 0u) << mail;
    EXPECT_NE(header.rfind("X-Evil:", 0), 0u) << mail;
  }
  EXPECT_EQ(mail.find('\r'), std::string::npos) << mail;
}

TEST_F(MailSenderTest, RefusesWhatItCannotMailWithOneLine) {
  struct Case {
    const char* information;
    int sendmailStatus;  // -1: no sendmail at all
    const char* says;
  };
  const Case cases[] = {
      {"Sender=Ann\n", 0, "is not a mail address"},
      {"", 0, "is not a mail address"},
      {"Sender=ann@example.com\rBcc: eve@example.com\n", 0, "is not a mail address"},
      {"Sender=-oQ/tmp@example.com x\n", 0, "is not a mail address"},
      {"Sender=ann@example.com, eve@example.com\n", 0, "is not a mail address"},
      {"Sender=ann@example.com\n", -1, "install a mail transfer agent"},
      {"Sender=ann@example.com\n", 75, "refused the mail (exit status 75)"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(sendmail);
    std::filesystem::remove(message);
    if (c.sendmailStatus >= 0) {
      fakeSendmail(c.sendmailStatus);
    }
    std::string output;
    EXPECT_EQ(run(c.information, &output), 1) << c.information << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    if (c.sendmailStatus == 0) {
      EXPECT_FALSE(std::filesystem::exists(message)) << "mailed anyway: " << c.information;
    }
  }
}

}  // namespace
