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

// Whatever a ticket is called, the outcome is mailed, and its name reaches no header raw.
TEST_F(MailSenderTest, AnyTicketNameIsMailedWithoutControlCharacters) {
  fakeSendmail(0);
  struct Case {
    const char* what;
    std::string name;
    std::string subjectHas;
  };
  const Case cases[] = {
      {"a line break", "line\nBcc: eve@example.com", "Bcc: eve@example.com"},
      {"a carriage return", "cr\rX-Evil: 1", "X-Evil: 1"},
      {"an escape sequence", "esc\x1b]0;owned\x07title", "]0;owned"},
      {"DEL and C1 controls",
       "del\x7f\xc2\x9b"
       "2J",
       "2J"},
      {"invalid UTF-8", "bad\xff\xfe\xc3name", "name"},
      {"leading dashes", "--help", "--help"},
      {"option-like", "-oQ -t", "-oQ -t"},
      {"very long", std::string(240, 'w'), "wwwwwwww"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(message);
    const std::string ticket = dir.file(c.name + ".ini");
    writeText(ticket,
              "[information]\nFaxTitle=Report\nSender=ann@example.com\n"
              "FaxNumber=0123\n[Status]\nOutcome=sent\n");
    std::string output;
    ASSERT_EQ(
        runProgram(kBin + "/mail-sender", {ticket}, {{"MAIL_SENDER_SENDMAIL", sendmail}}, &output),
        0)
        << output;
    const std::string mail = readText(message);
    for (const char byte : mail) {
      const auto b = static_cast<unsigned char>(byte);
      EXPECT_FALSE((b < 0x20 && b != '\n') || b == 0x7F) << int(b) << "\n" << mail;
    }
    const auto headers = headerLines(mail);
    for (const std::string& header : headers) {
      EXPECT_NE(header.rfind("Bcc:", 0), 0u) << mail;
      EXPECT_NE(header.rfind("X-Evil:", 0), 0u) << mail;
    }
    // The Subject names the job (folded or encoded as long or foreign text needs).
    EXPECT_NE(mail.find("Subject: "), std::string::npos) << mail;
    std::string decoded;
    ASSERT_EQ(runProgram("/usr/bin/python3",
                         {"-c",
                          "import email,email.policy,sys; "
                          "m=email.message_from_binary_file(open(sys.argv[1],'rb'),"
                          "policy=email.policy.default); print(m['Subject'])",
                          message},
                         {}, &decoded),
              0)
        << decoded;
    EXPECT_NE(decoded.find(c.subjectHas), std::string::npos) << decoded;
    EXPECT_EQ(std::count(decoded.begin(), decoded.end(), '\n'), 1) << decoded;
  }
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
