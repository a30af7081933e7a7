// The notification script that mails a job's outcome, run with a stand-in for sendmail that
// records what it is handed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

using testsupport::readText;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeText;

namespace {

// Folder of the built programs, fixed at compile time by the GATEWAY_BIN_DIR macro; each program's
// path is this plus a slash and its name.
const std::string kBin = GATEWAY_BIN_DIR;

// Each test gets a fresh temporary folder holding a fake sendmail and the two files it fills. The
// program under test finds the fake through MAIL_SENDER_SENDMAIL, so nothing leaves the machine.
class MailSenderTest : public ::testing::Test {
 protected:
  // A sendmail that records its arguments and the message and answers with the given status.
  void fakeSendmail(int exitStatus) {
    // printf '%s\n' "$@" writes each argument on its own line, so the options "-t -i" are recorded
    // as "-t\n-i\n". cat stores standard input, which is the whole message. The paths sit inside
    // single quotes, so this holds only while the temporary paths contain no single quote.
    writeText(sendmail, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + arguments + "'\ncat > '" +
                            message + "'\nexit " + std::to_string(exitStatus) + "\n");
    // Without the execute bit the program could not start the script.
    chmod(sendmail.c_str(), 0755);
  }
  // Every line in information must end in a newline, because the fixed FaxNumber line is appended
  // right after it. The ticket is always called report-1, which is why subjects read "Job
  // report-1". The return value is the program's exit status, and output receives what it printed.
  int run(const std::string& information, std::string* output) {
    const std::string ticket = dir.file("report-1.ini");
    writeText(ticket, "[information]\n" + information +
                          "FaxNumber=0123 456\n[Status]\nInfax=0\nFailTimes=10\n"
                          "FaxTime=2024-03-01 09:30:00\nOutcome=failed\nReason=no answer\n");
    return runProgram(kBin + "/mail-sender", {ticket}, {{"MAIL_SENDER_SENDMAIL", sendmail}},
                      output);
  }
  // Collects the header block: every line up to the first empty one. For example, "To: a\nSubject:
  // b\n\nbody" gives {"To: a", "Subject: b"}. A folded header shows up as separate entries, and
  // text with no newline at all gives an empty list.
  static std::vector<std::string> headerLines(const std::string& mail) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = mail.find('\n', start)) != std::string::npos; start = end + 1) {
      // An empty line is the blank line that separates the headers from the body, so the scan
      // stops there.
      if (end == start)
        break;
      lines.push_back(mail.substr(start, end - start));
    }
    return lines;
  }

  // Members are initialised in declaration order, so dir must come first: the three paths below
  // are built from it.
  TempDir dir;
  std::string sendmail = dir.file("sendmail");
  std::string arguments = dir.file("arguments");
  std::string message = dir.file("message");
};

TEST_F(MailSenderTest, MailsTheOutcomeToTheSender) {
  fakeSendmail(0);
  std::string output;
  // The subject line needs the title, and the To header needs the Sender value.
  ASSERT_EQ(run("FaxTitle=Quarterly report\nSender=ann@example.com\n", &output), 0) << output;
  // -t makes sendmail take the recipients from the message headers, and -i stops a line holding
  // only a dot from ending the message. The fake records them one per line.
  EXPECT_EQ(readText(arguments), "-t\n-i\n");
  const std::string mail = readText(message);
  const auto headers = headerLines(mail);
  EXPECT_NE(std::find(headers.begin(), headers.end(), "To: ann@example.com"), headers.end())
      << mail;
  EXPECT_NE(std::find(headers.begin(), headers.end(),
                      "Subject: Job report-1 \"Quarterly report\": failed"),
            headers.end())
      << mail;
  // The labels are padded so the values line up in one column. "Time:" is matched only up to its
  // value, because that value is the time of sending and differs on every run.
  for (const char* line :
       {"Title:        Quarterly report\n", "Destination:  0123 456\n", "Outcome:      failed\n",
        "Reason:       no answer\n", "Fail times:   10\n", "Last attempt: 2024-03-01 09:30:00\n",
        "Time:         "}) {
    EXPECT_NE(mail.find(line), std::string::npos) << line << "\n" << mail;
  }
}

// The carriage returns must not start new header lines.
TEST_F(MailSenderTest, TicketTextNeverBecomesAHeader) {
  fakeSendmail(0);
  std::string output;
  // A carriage return inside a value survives the ticket's line structure.
  ASSERT_EQ(
      run("FaxTitle=Offer\rBcc: eve@example.com\rX-Evil: 1\nSender=ann@example.com\n", &output), 0)
      << output;
  const std::string mail = readText(message);
  for (const std::string& header : headerLines(mail)) {
    // rfind(prefix, 0) == 0 is the starts-with test: the search may only match at position 0.
    EXPECT_NE(header.rfind("Bcc:", 0), 0u) << mail;
    EXPECT_NE(header.rfind("X-Evil:", 0), 0u) << mail;
  }
  // No carriage return may reach the mail at all, not even in the body.
  EXPECT_EQ(mail.find('\r'), std::string::npos) << mail;
}

// Whatever a ticket is called, the outcome is mailed, and its name reaches no header raw.
TEST_F(MailSenderTest, AnyTicketNameIsMailedWithoutControlCharacters) {
  fakeSendmail(0);
  // what names the case in the failure trace, name is the ticket file's stem, and subjectHas is
  // text that must survive in the decoded Subject.
  struct Case {
    const char* what;
    std::string name;
    std::string subjectHas;
  };
  // Each name is used as a file name. The filesystem allows any byte but '/' and NUL, so the line
  // breaks and controls reach the program as they stand.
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
    // Removing the last case's mail makes sure readText sees only what this case sent.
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
      // Every byte below 0x20 other than the line feed is refused, and so is DEL. This also rules
      // out tabs and CRLF line ends in the mail.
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
    // Python's email parser with the default policy unfolds the header and decodes encoded words.
    // It is how a mail program would show the Subject.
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
    // print adds exactly one newline, so a count of 1 means the decoded Subject is a single line.
    EXPECT_EQ(std::count(decoded.begin(), decoded.end(), '\n'), 1) << decoded;
  }
}

// A fax job's report: the mail as a mail program reads it, its body and its attachments.
struct Report {
  // Plain-text body as decoded by the parser, after any attachment lines have been split off.
  std::string body;
  // Header lines up to the blank line, raw as sendmail received them (see headerLines).
  std::vector<std::string> headers;
  // name and type come from the attachment's own headers. file is the decoded content written to
  // disk by kReadMail.
  struct Attachment {
    std::string name;
    std::string type;
    std::string file;  // where the test saved it
  };
  std::vector<Attachment> attachments;
};

// Adds a real fax file beside the ticket, plus a way to read back what the mail says and the
// picture it carries.
class FaxReportTest : public MailSenderTest {
 protected:
  // A fax file of two fine pages, 1728 x 200: page 1 black on its left half, page 2 all
  // black, so the picture shows which page it is and which way round.
  void writeFaxFile(const std::string& apf) {
    // A PBM row of 1728 pixels takes 216 bytes, and a set bit is black. So 108 bytes of 0xff
    // followed by 108 zero bytes give a row that is black on the left, white on the right.
    const std::string halfBlack = std::string(1728 / 16, '\xff') + std::string(1728 / 16, '\0');
    std::string page1;
    std::string page2;
    for (int row = 0; row < 200; ++row) {
      page1 += halfBlack;
      page2 += std::string(1728 / 8, '\xff');
    }
    // Both P4 images go into one raw stream. apftool frompbm turns each image into one page.
    writeText(dir.file("pages.pbm"), "P4\n1728 200\n" + page1 + "P4\n1728 200\n" + page2);
    std::string output;
    ASSERT_EQ(runProgram(kBin + "/apftool", {"frompbm", "--fine", dir.file("pages.pbm"), apf}, {},
                         &output),
              0)
        << output;
  }
  // Runs mail-sender on the ticket and reads what it mailed.
  Report mailFor(const std::string& ticket, const std::string& text) {
    writeText(ticket, text);
    std::string output;
    // EXPECT is used rather than ASSERT, because gtest's ASSERT macros can only be used in
    // functions returning void.
    EXPECT_EQ(
        runProgram(kBin + "/mail-sender", {ticket}, {{"MAIL_SENDER_SENDMAIL", sendmail}}, &output),
        0)
        << output;
    Report report;
    const std::string mail = readText(message);
    report.headers = headerLines(mail);
    std::string parts;
    EXPECT_EQ(runProgram("/usr/bin/python3", {"-c", kReadMail, message, dir.path()}, {}, &parts), 0)
        << parts;
    // One line per attachment (name, type, saved file, tab-separated), then the body.
    std::size_t at = 0;
    // Attachment lines come first and each begins with "ATTACH". The first line without that
    // prefix starts the body.
    for (std::size_t end;
         parts.compare(at, 6, "ATTACH") == 0 && (end = parts.find('\n', at)) != std::string::npos;
         at = end + 1) {
      // at + 7 skips "ATTACH" and the tab that print puts after it. For example,
      // "ATTACH\tpage-1.png\timage/png\tDIR/attachment-0" gives the name page-1.png, the type
      // image/png and the saved path.
      const std::string line = parts.substr(at + 7, end - at - 7);
      const std::size_t tab1 = line.find('\t');
      const std::size_t tab2 = line.find('\t', tab1 + 1);
      report.attachments.push_back(
          {line.substr(0, tab1), line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1)});
    }
    // Everything from the first non-ATTACH line on is the body.
    report.body = parts.substr(at);
    return report;
  }
  // A picture's width, height and whether its pixel at (x, y) is darker than middle grey,
  // read back by netpbm.
  struct Picture {
    int width = 0;
    int height = 0;
    int maxval = 1;
    bool bilevel = false;
    std::vector<int> samples;
    // Samples are stored row by row, so (x, y) sits at y * width + x, and at() throws if that is
    // out of range. In P1 a 1 is black. For grey, darker means below maxval / 2: with maxval 255,
    // values up to 126 count as dark.
    bool dark(int x, int y) const {
      const int v = samples.at(static_cast<std::size_t>(y * width + x));
      return bilevel ? v == 1 : v < maxval / 2;
    }
  };
  // The png path is passed as $1, with "sh" filling $0, so the path never becomes part of the
  // shell command text. pnmtoplainpnm turns the binary output into ASCII digits that a stream can
  // read.
  Picture readPng(const std::string& png) {
    std::string plain;
    EXPECT_EQ(
        runProgram("/bin/sh", {"-c", "pngtopnm \"$1\" | pnmtoplainpnm", "sh", png}, {}, &plain), 0);
    Picture picture;
    std::istringstream in(plain);
    std::string magic;
    in >> magic >> picture.width >> picture.height;
    // Plain PBM has no maxval field, so only the other formats read one.
    picture.bilevel = magic == "P1";
    if (!picture.bilevel) {
      in >> picture.maxval;
    }
    if (picture.bilevel) {
      // Plain PBM digits may run together without blanks.
      char c;
      while (in >> c) {
        if (c == '0' || c == '1') {
          picture.samples.push_back(c - '0');
        }
      }
    } else {
      for (int v; in >> v;) {
        picture.samples.push_back(v);
      }
    }
    // A count that differs from width × height means the conversion or the parsing did not match
    // the picture. dark() would then index the wrong pixels.
    EXPECT_EQ(picture.samples.size(), static_cast<std::size_t>(picture.width * picture.height))
        << magic;
    return picture;
  }

  // iter_attachments yields the parts that are not the body. get_payload(decode=True) undoes the
  // transfer encoding, so each saved file holds the real PNG bytes. get_body picks the text/plain
  // part, which is written last.
  static constexpr const char* kReadMail =
      "import email,email.policy,sys,os\n"
      "m=email.message_from_binary_file(open(sys.argv[1],'rb'),policy=email.policy.default)\n"
      "for i,p in enumerate(m.iter_attachments()):\n"
      "  f=os.path.join(sys.argv[2],'attachment-%d'%i)\n"
      "  open(f,'wb').write(p.get_payload(decode=True))\n"
      "  print('ATTACH',p.get_filename(),p.get_content_type(),f,sep='\\t')\n"
      "b=m.get_body(('plain',))\n"
      "sys.stdout.write(b.get_content())\n";
};

TEST_F(FaxReportTest, ASentFaxIsReportedWithItsCallAndAPictureOfPageOne) {
  fakeSendmail(0);
  // The fax file shares the ticket's stem, fax-7, which is how the report finds the page to draw.
  writeFaxFile(dir.file("fax-7.apf"));
  const Report report =
      mailFor(dir.file("fax-7.ini"),
              "[information]\nFaxTitle=Offer\nSender=ann@example.com\nFaxNumber=0301234\n"
              "[Status]\nInfax=0\nFaxProgress=100\nFaxTime=2026-12-13 16:00:00\n"
              "Outcome=sent\nPages=2\nPagesSent=2\nSeconds=75.4\nBitRate=14400\n"
              "RemoteId=+49 30 1234567\n");
  // Seconds=75.4 gives "1 min 15 s". No Reason and no FailTimes give "-" and 0, so every field is
  // stated even when the ticket leaves it out.
  for (const char* line :
       {"Destination:  0301234\n", "Outcome:      sent\n", "Reason:       -\n",
        "Pages:        2 of 2 sent\n", "Duration:     1 min 15 s\n", "Speed:        14400 bit/s\n",
        "Remote ID:    +49 30 1234567\n", "Fail times:   0\n",
        "Last attempt: 2026-12-13 16:00:00\n", "Page 1 is attached as page-1.png.\n"}) {
    EXPECT_NE(report.body.find(line), std::string::npos) << line << "\n" << report.body;
  }
  EXPECT_NE(
      std::find(report.headers.begin(), report.headers.end(), "Subject: Job fax-7 \"Offer\": sent"),
      report.headers.end());
  ASSERT_EQ(report.attachments.size(), 1u) << report.body;
  EXPECT_EQ(report.attachments[0].name, "page-1.png");
  EXPECT_EQ(report.attachments[0].type, "image/png");
  // Page 1 at 40 %: 1728 x 200 fine becomes 691 x 80, dark on the left only.
  const Picture picture = readPng(report.attachments[0].file);
  EXPECT_EQ(picture.width, 691);
  EXPECT_EQ(picture.height, 80);
  // Pixels are only sampled when the size is right, so a wrong size fails the checks above instead
  // of making at() throw.
  if (picture.width == 691 && picture.height == 80) {
    // y = 40 is the middle row. x = 10 and 330 lie inside the black left half (under 691 / 2,
    // about 345), and x = 360 and 680 lie in the white right half.
    EXPECT_TRUE(picture.dark(10, 40));
    EXPECT_TRUE(picture.dark(330, 40));
    EXPECT_FALSE(picture.dark(360, 40));
    EXPECT_FALSE(picture.dark(680, 40));
  }
}

// A failed fax says why; what the fax server did not tell, and a fax file that is gone, are
// said as such instead of being left out.
TEST_F(FaxReportTest, AFailedFaxIsReportedWithItsReason) {
  fakeSendmail(0);
  // status is the [Status] section as written. faxFile says whether a fax file is placed beside
  // the ticket. lines must all appear in the body.
  struct Case {
    const char* what;
    const char* status;
    bool faxFile;
    std::vector<std::string> lines;
  };
  // The first case leaves out BitRate and RemoteId and expects them called not reported. The last
  // case gives only an outcome and expects "-" for every call fact.
  const Case cases[] = {
      {"no answer",
       "Outcome=failed\nReason=Fax Out Fail: no answer; the fax was cancelled on the fax server\n"
       "FailTimes=3\nPages=2\nPagesSent=0\nSeconds=31\n",
       true,
       {"Outcome:      failed\n",
        "Reason:       Fax Out Fail: no answer; the fax was cancelled on the fax server\n",
        "Pages:        0 of 2 sent\n", "Duration:     31 s\n",
        "Speed:        not reported by the fax server\n",
        "Remote ID:    not reported by the fax server\n", "Fail times:   3\n",
        "Page 1 is attached as page-1.png.\n"}},
      {"the call dropped after page 1, fax file gone",
       "Outcome=failed\nReason=Fax Out Fail: the call dropped\nFailTimes=1\nPages=2\n"
       "PagesSent=1\nSeconds=50.2\nBitRate=9600\nRemoteId=FAR END\n",
       false,
       {"Reason:       Fax Out Fail: the call dropped\n", "Pages:        1 of 2 sent\n",
        "Speed:        9600 bit/s\n", "Remote ID:    FAR END\n",
        "No picture of page 1: the fax file is no longer beside the archived ticket.\n"}},
      {"cancelled before any attempt",
       "Outcome=cancelled\n",
       true,
       {"Outcome:      cancelled\n", "Pages:        -\n", "Duration:     -\n", "Speed:        -\n",
        "Remote ID:    -\n"}},
  };
  // The counter gives each case its own stem, failed-1 to failed-3, so one case's fax file never
  // sits beside another case's ticket.
  int job = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "failed-" + std::to_string(++job);
    if (c.faxFile) {
      writeFaxFile(dir.file(name + ".apf"));
    }
    const Report report =
        mailFor(dir.file(name + ".ini"),
                "[information]\nSender=ann@example.com\nFaxNumber=0301234\n[Status]\n" +
                    std::string(c.status));
    for (const std::string& line : c.lines) {
      EXPECT_NE(report.body.find(line), std::string::npos) << line << "\n" << report.body;
    }
    // A picture is attached exactly when a fax file exists. Without one, the body explains the gap
    // instead.
    EXPECT_EQ(report.attachments.size(), c.faxFile ? 1u : 0u) << report.body;
  }
}

// Station IDs and titles come from strangers: they stay text in the body, and the picture is
// named by us whatever the job is called.
TEST_F(FaxReportTest, HostileTicketTextStaysInTheBody) {
  fakeSendmail(0);
  // The name starts with dashes and holds a carriage return, so it would look like an option on a
  // command line and could open a new header.
  const std::string name = "--evil\rBcc: eve@example.com";
  writeFaxFile(dir.file(name + ".apf"));
  const Report report =
      mailFor(dir.file(name + ".ini"),
              "[information]\nFaxTitle=Offer\rBcc: eve@example.com\x1b[2J\nSender=ann@example.com\n"
              "FaxNumber=0301234\n[Status]\nOutcome=sent\nPages=1\nPagesSent=1\nSeconds=9\n"
              "BitRate=14400\x07\nRemoteId=\x1b]0;owned\x07\rTo: eve@example.com\xc2\x85X\n");
  for (const std::string& header : report.headers) {
    EXPECT_NE(header.rfind("Bcc:", 0), 0u) << header;
    EXPECT_NE(header.rfind("To: eve", 0), 0u) << header;
  }
  // These expected lines fix how the body shows the values: the printable text is kept, and the
  // control bytes between it are dropped or turned into single spaces.
  EXPECT_NE(report.body.find("Remote ID:    ]0;owned To: eve@example.com X\n"), std::string::npos)
      << report.body;
  // The trailing control byte after BitRate does not stop the number being read.
  EXPECT_NE(report.body.find("Speed:        14400 bit/s\n"), std::string::npos) << report.body;
  EXPECT_NE(report.body.find("Title:        Offer Bcc: eve@example.com [2J\n"), std::string::npos)
      << report.body;
  for (const char byte : readText(message)) {
    const auto b = static_cast<unsigned char>(byte);
    EXPECT_FALSE((b < 0x20 && b != '\n') || b == 0x7F) << int(b);
  }
  ASSERT_EQ(report.attachments.size(), 1u) << report.body;
  // The attachment name does not come from the job name.
  EXPECT_EQ(report.attachments[0].name, "page-1.png");
}

// A mail job's sender gets the short mail as before: no fax facts, no picture.
TEST_F(FaxReportTest, AMailJobKeepsTheShortMail) {
  fakeSendmail(0);
  writeFaxFile(dir.file("mail-1.apf"));
  // A mail address as FaxNumber makes this a mail job, even though a fax file with the same stem
  // exists.
  const Report report = mailFor(dir.file("mail-1.ini"),
                                "[information]\nSender=ann@example.com\nFaxNumber=bob@example.com\n"
                                "[Status]\nOutcome=sent\nPages=2\nSeconds=3\n");
  EXPECT_NE(report.body.find("Destination:  bob@example.com\n"), std::string::npos) << report.body;
  for (const char* absent : {"Pages:", "Speed:", "Remote ID:", "Page 1"}) {
    EXPECT_EQ(report.body.find(absent), std::string::npos) << absent << "\n" << report.body;
  }
  EXPECT_TRUE(report.attachments.empty());
  // The header must match in full, charset quotes included.
  EXPECT_NE(std::find(report.headers.begin(), report.headers.end(),
                      "Content-Type: text/plain; charset=\"utf-8\""),
            report.headers.end());
}

TEST_F(MailSenderTest, RefusesWhatItCannotMailWithOneLine) {
  struct Case {
    const char* information;
    // Any other value is the exit status the fake sendmail answers with.
    int sendmailStatus;  // -1: no sendmail at all
    const char* says;
  };
  // The first five cases have an unusable Sender, and each is refused before any mail is sent. The
  // last two fail only at the sendmail step.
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
    // The last case's fake must not survive into a case that needs sendmail to be missing.
    std::filesystem::remove(sendmail);
    std::filesystem::remove(message);
    if (c.sendmailStatus >= 0) {
      fakeSendmail(c.sendmailStatus);
    }
    std::string output;
    EXPECT_EQ(run(c.information, &output), 1) << c.information << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    // Each refusal is a single line of output.
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    if (c.sendmailStatus == 0) {
      // Where the fake would have accepted the mail, no message file means the program stopped
      // before starting sendmail.
      EXPECT_FALSE(std::filesystem::exists(message)) << "mailed anyway: " << c.information;
    }
  }
}

}  // namespace
