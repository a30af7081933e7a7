// The whole road of a mail to the fax domain, with the real programs: a private Postfix pipes
// it into mail2fax as nobody, Corvide has faxprint convert it and sends it to faxserverd, whose
// software fax machine receives it, and mail-sender mails the sender a transmission report
// through the same Postfix. Messages mail2fax refuses bounce, and one it cannot take yet waits.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "tests/faxclient/fax_server.h"
#include "tests/mail/mail_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/private_postfix.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::PrivatePostfix;
using testsupport::readText;
using testsupport::runProgram;
using testsupport::waitUntil;
using testsupport::writeText;

const std::string kBin = GATEWAY_BIN_DIR;
// The only sender SetUp allows in the Mail2Fax key; any other sender is refused.
const std::string kSender = "sender@example.test";

// The images of a raw PBM stream, one per page, each with its header.
std::vector<std::string> pbmPages(const std::string& stream) {
  // The header is parsed as three whitespace-separated fields, followed by packed rows of (width +
  // 7) / 8 bytes. For example, width 10 and height 3 give 2 × 3 = 6 bytes of bits. A non-numeric
  // width or height makes std::stoi throw.
  std::vector<std::string> pages;
  std::size_t at = 0;
  while (at < stream.size()) {
    std::size_t end = at;
    int fields = 0;  // magic, width, height
    int width = 0;
    int height = 0;
    while (fields < 3 && end < stream.size()) {
      while (end < stream.size() && std::isspace(static_cast<unsigned char>(stream[end]))) {
        ++end;
      }
      const std::size_t start = end;
      while (end < stream.size() && !std::isspace(static_cast<unsigned char>(stream[end]))) {
        ++end;
      }
      const std::string field = stream.substr(start, end - start);
      if (fields == 1) {
        width = std::stoi(field);
      } else if (fields == 2) {
        height = std::stoi(field);
      }
      ++fields;
    }
    // Exactly one whitespace byte separates the height from the bits; skipping more would misread
    // bits that happen to look like spaces.
    ++end;  // the one blank before the bits
    end += static_cast<std::size_t>((width + 7) / 8) * static_cast<std::size_t>(height);
    // A page whose header or bits run past the end of the stream is dropped, and parsing stops
    // there.
    if (fields < 3 || end > stream.size()) {
      break;
    }
    pages.push_back(stream.substr(at, end - at));
    at = end;
  }
  return pages;
}

class MailToFaxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a usable private Postfix the test is skipped before anything is set up.
    if (const std::string why = PrivatePostfix::unavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    // mail2fax runs as nobody: it must reach its wrapper, its settings and the work folder.
    ::chmod(dir.path().c_str(), 0755);
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    std::filesystem::create_directories(work);
    // The work folder belongs to the program's user so that mail2fax can write its job tickets
    // there.
    ASSERT_EQ(::chown(work.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const std::string keys = mail2faxRegistry + "HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/";
    std::filesystem::create_directories(keys);
    writeText(keys + "Mail2Fax.reg", "\"AllowedSenders\"=\"" + kSender + "\"\n");
    // Each folder on the way to the key must be searchable, and the key file readable, by a user
    // other than the test's.
    for (const std::string& path : {mail2faxRegistry, mail2faxRegistry + "HKEY_LOCAL_MACHINE",
                                    mail2faxRegistry + "HKEY_LOCAL_MACHINE/SOFTWARE", keys}) {
      ::chmod(path.c_str(), 0755);
    }
    ::chmod((keys + "Mail2Fax.reg").c_str(), 0644);
    // The wrapper fixes the registry root and the work folder and passes on Postfix's arguments
    // through "$@".
    writeText(wrapper, "#!/bin/sh\nVANTREL_REGISTRY_DIR='" + mail2faxRegistry + "' exec '" + kBin +
                           "/mail2fax' --workdir '" + work + "' \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    PrivatePostfix::Options options;
    options.faxProgram = wrapper;
    // Postfix is started last, once the wrapper it will run exists.
    postfix = std::make_unique<PrivatePostfix>(options);
  }

  // The job tickets mail2fax left in the work folder.
  std::vector<std::string> tickets() const {
    std::vector<std::string> found;
    // Only the .ini files count, and each ticket is named by the file name without its extension.
    for (const auto& entry : std::filesystem::directory_iterator(work)) {
      if (entry.path().extension() == ".ini") {
        found.push_back(entry.path().stem());
      }
    }
    return found;
  }

  // The bounce the sink got for the recipient; empty when there is none.
  std::string bounceFor(const std::string& recipient) const {
    for (const auto& mail : postfix->sinkMails()) {
      // A bounce is recognized by the delivery status field naming the recipient.
      if (mail.data.find("Final-Recipient: rfc822; " + recipient) != std::string::npos) {
        return mail.data;
      }
    }
    return {};
  }

  std::string diagnosis() const {
    // The Postfix log and queue are appended to failed assertions to show where a mail got stuck.
    return "--- postfix log:\n" + postfix->log() + "\n--- queue:\n" + postfix->queue();
  }

  testsupport::TempDir dir;
  std::string work = dir.path() + "work/";
  std::string mail2faxRegistry = dir.path() + "mail2fax-registry/";
  std::string wrapper = dir.path() + "mail2fax-wrapper";
  // Postfix stays null when SetUp skips the test, and a skipped test body does not run.
  std::unique_ptr<PrivatePostfix> postfix;
};

// A text and a PDF attachment of `pdfPages` pages, made by Ghostscript; empty without it.
std::string textAndPdf(const testsupport::TempDir& dir, const std::string& to, int pdfPages) {
  std::string postscript = "%!PS\n/Helvetica findfont 28 scalefont setfont\n";
  // Each page draws its own line of text 60 points lower than the one before (640 for page 1, 580
  // for page 2), so no two pages give the same image.
  for (int page = 1; page <= pdfPages; ++page) {
    postscript += "72 " + std::to_string(700 - 60 * page) + " moveto (Attached page " +
                  std::to_string(page) + ") show\nshowpage\n";
  }
  writeText(dir.file("attached.ps"), postscript);
  // Returning an empty message when ps2pdf or base64 fails makes the caller skip the test.
  if (runProgram("/usr/bin/ps2pdf", {dir.file("attached.ps"), dir.file("attached.pdf")}) != 0) {
    return {};
  }
  std::string base64;
  if (runProgram("/bin/sh", {"-c", "base64 '" + dir.file("attached.pdf") + "'"}, {}, &base64) !=
      0) {
    return {};
  }
  // The base64 output ends with a newline, so the closing boundary starts on its own line.
  return "From: " + kSender + "\nTo: Bob <" + to +
         ">\nSubject: Figures\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\n\n"
         "--b\nContent-Type: text/plain; charset=utf-8\n\nDear Bob,\n\nthe figures are "
         "attached.\n\nAnn\n"
         "--b\nContent-Type: application/pdf; name=\"figures.pdf\"\n"
         "Content-Disposition: attachment; filename=\"figures.pdf\"\n"
         "Content-Transfer-Encoding: base64\n\n" +
         base64 + "--b--\n";
}

TEST_F(MailToFaxTest, AMailIsFaxedPageForPageAndTheSenderGetsTheTransmissionReport) {
  const std::string message = textAndPdf(dir, "5551234@fax.test", 2);
  if (message.empty()) {
    GTEST_SKIP() << "Ghostscript's ps2pdf is not installed";
  }
  const std::string backup = dir.path() + "backup/";
  const std::string inbox = dir.path() + "fax-machine/";
  const std::string run = dir.path() + "run";
  const std::string registry = dir.path() + "registry";
  for (const auto& folder : {backup, inbox, run}) {
    std::filesystem::create_directories(folder);
  }
  ::chmod(run.c_str(), 0700);
  // The software fax machine answers on a loopback line and files what it receives in inbox; its
  // port goes into Corvide's settings below.
  faxtest::FaxServer line("ok", {"--line", "loopback", "--inbox", inbox});
  // The report goes to the private Postfix, which relays it to the sink.
  const std::string sendmail = dir.file("sendmail");
  // The wrapper makes Corvide's reports go through the private Postfix, so they reach the sink.
  writeText(sendmail,
            "#!/bin/sh\nexec /usr/sbin/sendmail -C '" + postfix->configDirectory() + "' \"$@\"\n");
  ::chmod(sendmail.c_str(), 0755);
  const std::string keys = registry + "/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/";
  std::filesystem::create_directories(keys + "Corvide");
  // Corvide's work path is mail2fax's work folder, so the tickets mail2fax writes become Corvide's
  // jobs. A retry interval of zero and suspend of zero keep the job from waiting.
  writeText(keys + "Corvide.reg", "\"workpath\"=\"" + work + "\"\n\"backupPath\"=\"" + backup +
                                      "\"\n\"FaxServerIp\"=\"127.0.0.1:" +
                                      std::to_string(line.port()) + "\"\n\"NotifyAp\"=\"" + kBin +
                                      "/mail-sender\"\n\"RetryInterval\"=dword:00000000\n"
                                      "\"suspend\"=dword:00000000\n");
  // Both mail files and PDFs are converted by faxprint.
  writeText(keys + "Corvide/FileType.reg",
            "\"eml\"=\"" + kBin + "/faxprint\"\n\"pdf\"=\"" + kBin + "/faxprint\"\n");
  const std::string corvideLog = dir.file("corvide.log");
  ChildProcess corvide(kBin + "/corvide", {},
                       {{"QT_QPA_PLATFORM", "offscreen"},
                        {"VANTREL_REGISTRY_DIR", registry},
                        {"XDG_RUNTIME_DIR", run},
                        {"MAIL_SENDER_SENDMAIL", sendmail}},
                       corvideLog);
  // The test waits for Corvide's log line before sending, so that the job is not written before
  // anyone watches the folder.
  ASSERT_TRUE(waitUntil([&] {
    return readText(corvideLog).find("corvide: running") != std::string::npos;
  })) << readText(corvideLog);

  postfix->send(kSender, {"5551234@fax.test"}, message);
  // A sent status on the fax relay means mail2fax accepted the mail, not that the fax has gone
  // out.
  ASSERT_TRUE(postfix->waitForLog({"to=<5551234@fax.test>", "relay=fax", "status=sent"}))
      << diagnosis();

  // The software fax machine files the fax once the call has ended.
  const std::string received = testsupport::waitForFileIn(inbox, ".json", 180s);
  ASSERT_FALSE(received.empty()) << readText(corvideLog) << diagnosis();
  // The picture has the record's name with ".json" (five characters) replaced: x.json becomes
  // x.tif.
  const std::string tif = received.substr(0, received.size() - 5) + ".tif";
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(tif); }));

  // Archived as sent, with the fax file Corvide made from the mail.
  const std::string jobIni = testsupport::waitForFileIn(backup, ".ini", 60s);
  ASSERT_FALSE(jobIni.empty()) << readText(corvideLog);
  const std::string job = std::filesystem::path(jobIni).stem();
  // The archived ticket must record the outcome as sent, and mail jobs are named with the "mail-"
  // prefix.
  EXPECT_EQ(platform::profile::readString(backup + job + ".ini", "Status", "Outcome").value_or(""),
            "sent");
  EXPECT_TRUE(job.starts_with("mail-")) << job;

  // The fax that arrived is, pixel for pixel, the fax file: the body's page, then the PDF's
  // two pages (the loopback line corrects its errors, so nothing is lost on the way).
  std::string output;
  // Both the received TIFF and the archived fax file are turned into PBM so that their pages can
  // be compared byte for byte.
  ASSERT_EQ(runProgram(kBin + "/apftool", {"fromtiff", tif, dir.file("received.apf")}, {}, &output),
            0)
      << output;
  ASSERT_EQ(runProgram(kBin + "/apftool",
                       {"topbm", dir.file("received.apf"), dir.file("received.pbm")}, {}, &output),
            0)
      << output;
  ASSERT_TRUE(std::filesystem::exists(backup + job + ".apf"));
  ASSERT_EQ(runProgram(kBin + "/apftool", {"topbm", backup + job + ".apf", dir.file("made.pbm")},
                       {}, &output),
            0)
      << output;
  const std::vector<std::string> receivedPages = pbmPages(readText(dir.file("received.pbm")));
  const std::vector<std::string> madePages = pbmPages(readText(dir.file("made.pbm")));
  // Three pages are expected: one for the text body and two from the PDF.
  EXPECT_EQ(receivedPages.size(), 3u);
  ASSERT_EQ(receivedPages.size(), madePages.size());
  for (std::size_t page = 0; page < madePages.size(); ++page) {
    // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing whole page images.
    EXPECT_TRUE(receivedPages[page] == madePages[page]) << "page " << page + 1 << " differs";
  }

  // The attachment's pages are those faxprint makes of the PDF faxed on its own.
  std::string submitted;
  // The same PDF is submitted on its own to another number, to get the pages faxprint makes from
  // it.
  ASSERT_EQ(runProgram(kBin + "/faxsubmit",
                       {"--to", "5559999", "--workdir", work, dir.file("attached.pdf")},
                       {{"VANTREL_REGISTRY_DIR", registry}}, &submitted),
            0)
      << submitted;
  // The output's last line, stripped of trailing CR and LF, is a path whose file name is the job's
  // name: ".../job\n" gives "job".
  const std::string pdfJob =
      std::filesystem::path(submitted.substr(0, submitted.find_last_not_of("\r\n") + 1)).filename();
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(backup + pdfJob + ".ini"); }, 120s))
      << readText(corvideLog);
  ASSERT_EQ(runProgram(kBin + "/apftool", {"topbm", backup + pdfJob + ".apf", dir.file("pdf.pbm")},
                       {}, &output),
            0)
      << output;
  const std::vector<std::string> pdfPages = pbmPages(readText(dir.file("pdf.pbm")));
  ASSERT_EQ(pdfPages.size(), 2u);
  // The bound on receivedPages keeps the indexing in range if fewer pages arrived than expected.
  for (std::size_t page = 0; page < pdfPages.size() && page + 1 < receivedPages.size(); ++page) {
    EXPECT_TRUE(receivedPages[page + 1] == pdfPages[page])
        << "attachment page " << page + 1 << " differs";
  }
  // The first page received differs from the PDF's first page, which shows that the body's page
  // comes before the attachment.
  EXPECT_FALSE(receivedPages[0] == pdfPages[0]) << "the body's page comes first";

  // The report reaches the sender through Postfix and the sink.
  std::string report;
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& mail : postfix->sinkMails()) {
          // The report is the sink mail whose envelope lists the sender as a whole line.
          if (mail.envelope.find("\n" + kSender + "\n") != std::string::npos) {
            report = mail.data;
            return true;
          }
        }
        return false;
      },
      60s))
      << readText(corvideLog) << diagnosis();
  writeText(dir.file("report.eml"), report);
  const mailtest::ParsedMail mail = mailtest::parseWithPython(dir.file("report.eml"));
  ASSERT_TRUE(mail.ok) << mail.error;
  // The report is expected to have two parts: a text naming the number and the outcome, and a PNG
  // of the first page.
  ASSERT_EQ(mail.parts.size(), 2u) << report;
  EXPECT_NE(mail.parts[0].payload.find("5551234"), std::string::npos) << mail.parts[0].payload;
  EXPECT_NE(mail.parts[0].payload.find("sent"), std::string::npos) << mail.parts[0].payload;
  EXPECT_EQ(mail.parts[1].contentType, "image/png");
  EXPECT_EQ(mail.parts[1].filename, "page-1.png");
  EXPECT_TRUE(mail.parts[1].payload.starts_with("\x89PNG\r\n")) << "a PNG picture";
  EXPECT_TRUE(postfix->queueEmpty()) << diagnosis();
}

TEST_F(MailToFaxTest, MessagesMail2faxRefusesBounceToTheSenderWithTheirReason) {
  const struct {
    std::string sender;
    std::string recipient;
    std::string message;
    // Cases: a sender not in AllowedSenders (5.7.x), a local part that is no number (5.1.1), and a
    // body with nothing to fax (any permanent 5.x).
    std::string status;  // the bounce's Status, as a prefix
  } cases[] = {
      {"eve@example.test", "5550001@fax.test",
       "From: eve@example.test\nSubject: not allowed\n\nPlease fax this.\n", "5.7."},
      {kSender, "abc@fax.test", "From: " + kSender + "\nSubject: no number\n\nPlease fax this.\n",
       "5.1.1"},
      {kSender, "5550003@fax.test",
       "From: " + kSender +
           "\nSubject: nothing to fax\nMIME-Version: 1.0\n"
           "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
           "Content-Type: text/plain\n\n   \n--b--\n",
       "5."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recipient);
    postfix->send(c.sender, {c.recipient}, c.message);
    ASSERT_TRUE(postfix->waitForLog({"to=<" + c.recipient + ">", "relay=fax", "status=bounced"}))
        << diagnosis();
    ASSERT_TRUE(waitUntil([&] { return !bounceFor(c.recipient).empty(); })) << diagnosis();
    const std::string bounce = bounceFor(c.recipient);
    EXPECT_NE(bounce.find("Status: " + c.status), std::string::npos) << bounce;
    EXPECT_NE(bounce.find("mail2fax: "), std::string::npos) << "the bounce says why\n" << bounce;
    bool toSender = false;
    for (const auto& mail : postfix->sinkMails()) {
      // A bounce has the empty return path "<>" and goes to the refused mail's envelope sender.
      toSender |= mail.data == bounce && mail.envelope == "<>\n" + c.sender + "\n";
    }
    EXPECT_TRUE(toSender) << "the bounce goes to the envelope sender";
  }
  // A refused mail leaves no job ticket behind.
  EXPECT_TRUE(tickets().empty());
  EXPECT_TRUE(postfix->queueEmpty()) << diagnosis();
}

TEST_F(MailToFaxTest, AMissingWorkFolderKeepsTheMailUntilAFlushDeliversItOnce) {
  const std::string away = dir.path() + "work-away";
  // With the work folder gone, mail2fax cannot take the mail, and Postfix must keep it queued
  // instead of bouncing it.
  std::filesystem::rename(work, away);
  const std::string recipient = "5551234@fax.test";
  postfix->send(kSender, {recipient},
                "From: " + kSender + "\nSubject: later\n\nPlease fax this.\n");
  ASSERT_TRUE(postfix->waitForLog({"to=<" + recipient + ">", "status=deferred"})) << diagnosis();
  EXPECT_NE(postfix->queue().find(recipient), std::string::npos) << diagnosis();

  std::filesystem::rename(away, work);
  postfix->flush();
  ASSERT_TRUE(postfix->waitForLog({"to=<" + recipient + ">", "relay=fax", "status=sent"}))
      << diagnosis();
  ASSERT_TRUE(waitUntil([&] { return postfix->queueEmpty(); })) << diagnosis();
  // Exactly one sent line shows that the flush delivered the mail once and no earlier attempt had
  // half-delivered it.
  EXPECT_EQ(postfix->logLinesWith({"to=<" + recipient + ">", "status=sent"}), 1);
  const std::vector<std::string> queued = tickets();
  ASSERT_EQ(queued.size(), 1u);
  // The single ticket carries the number from the recipient's local part.
  EXPECT_EQ(platform::profile::readString(work + queued[0] + ".ini", "information", "FaxNumber")
                .value_or(""),
            "5551234");
  EXPECT_TRUE(postfix->sinkMails().empty()) << "a deferred mail does not bounce";
}

}  // namespace
