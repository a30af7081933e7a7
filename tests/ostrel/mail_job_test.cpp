// The mail job without a window: the ticket in, a mail to a real SMTP server (aiosmtpd) or a
// scripted peer out, and the outcome back in the ticket.
#include "ostrel/mail_job.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "faxpages/decoder/KwFaxUnpacker.h"
#include "faxpages/pictures/gif_file.h"
#include "jobs/FileInfo.h"
#include "jobs/job_hold.h"
#include "ostrel/mail/SmtpWire.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "tests/mail/mail_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

// GATEWAY_BIN_DIR is set at build time. The apftool converter is run from that folder.
const std::string kBin = GATEWAY_BIN_DIR;

// Raw PBM pages of 1728 × rows, a black bar across each so the pages differ from blank.
std::string pbmPages(int pages, int rows) {
  // Each page is a raw P4 PBM with a "P4\n1728 rows\n" header, followed by rows of 1728 / 8 = 216
  // bytes in which a set bit is black. Page p has its black bar on rows 20 + 10p up to 40 + 10p.
  // Page 0 gets rows 20–39 and page 1 rows 30–49, so no two pages are alike.
  std::string data;
  for (int page = 0; page < pages; ++page) {
    data += "P4\n1728 " + std::to_string(rows) + "\n";
    for (int row = 0; row < rows; ++row) {
      const bool bar = row >= 20 + page * 10 && row < 40 + page * 10;
      data += std::string(1728 / 8, bar ? '\xFF' : '\0');
    }
  }
  return data;
}

// Zero width and height mean that no GIF header was found.
struct GifSize {
  int width = 0;
  int height = 0;
};
// Reads the logical screen width and height as little-endian 16-bit values at bytes 6–9 of the GIF
// header. Fewer than 10 bytes, or no "GIF" signature, gives {0, 0}.
GifSize gifSize(const std::string& bytes) {
  if (bytes.size() < 10 || bytes.compare(0, 3, "GIF") != 0) {
    return {};
  }
  const auto byte = [&](int i) { return static_cast<unsigned char>(bytes[i]); };
  return {byte(6) | byte(7) << 8, byte(8) | byte(9) << 8};
}

// Records the job's statuses and progress. The onStatus and onProgress hooks let a test act in the
// middle of a job: advance the clock, fill the disk, or swap the document.
class RecordingHost : public MailJobHost {
 public:
  void showStatus(const std::string& text) override {
    statuses.push_back(text);
    if (onStatus) {
      onStatus(text);
    }
  }
  void showProgress(int percent) override {
    progress.push_back(percent);
    if (onProgress) {
      onProgress();
    }
  }
  // Matches a substring of any status shown so far, not only the last one.
  bool shown(const std::string& part) const {
    for (const auto& text : statuses) {
      if (text.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  std::vector<std::string> statuses;
  std::vector<int> progress;
  std::function<void()> onProgress;
  std::function<void(const std::string&)> onStatus;
};

class MailJobTest : public ::testing::Test {
 protected:
  // TMPDIR is pointed at dir/tmp so the job's picture folders are made where tmpIsEmpty looks. The
  // earlier value is saved for the destructor. Tick count 123456 turns up in the picture file
  // names checked later.
  MailJobTest() {
    std::filesystem::create_directories(tmp);
    if (const char* old = std::getenv("TMPDIR")) {
      savedTmp_ = old;
    }
    setenv("TMPDIR", tmp.c_str(), 1);
    clock.setNow(platform::systemClock().now());
    clock.setTickCount(123456);
  }
  // Puts TMPDIR back, or unsets it if there was none, so later tests in the same process see the
  // environment they started with.
  ~MailJobTest() override {
    if (savedTmp_) {
      setenv("TMPDIR", savedTmp_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  // A job ticket; with pages > 0 its fax file of that many fine pages.
  std::string job(const std::string& name, const std::map<std::string, std::string>& info,
                  int pages = 0) {
    // The ticket uses LF line ends and lists its keys in std::map order. With pages > 0, apftool
    // converts a PBM of that many 256-row pages into name.apf in fine resolution.
    std::string text = "[information]\n";
    for (const auto& [key, value] : info) {
      text += key + "=" + value + "\n";
    }
    writeText(dir.file(name + ".ini"), text);
    if (pages > 0) {
      writeText(dir.file(name + ".pbm"), pbmPages(pages, 256));
      std::string output;
      EXPECT_EQ(
          testsupport::runProgram(
              kBin + "/apftool",
              {"frompbm", "--fine", dir.file(name + ".pbm"), dir.file(name + ".apf")}, {}, &output),
          0)
          << output;
    }
    return dir.file(name + ".ini");
  }

  // Reads one key of the [Status] section and gives "" when the key is missing.
  std::string status(const std::string& ticket, const std::string& key) {
    auto document = platform::profile::IniDocument::parse(readText(ticket));
    return document.value("Status", key).value_or("");
  }

  // The ticket after the first attempt, which did not get through.
  void expectRetryLater(const std::string& ticket) {
    EXPECT_EQ(status(ticket, "InFax"), "0");
    EXPECT_NE(status(ticket, "FaxProgress"), "100");
    EXPECT_EQ(status(ticket, "FailTimes"), "1");
    EXPECT_FALSE(status(ticket, "Reason").empty());
    EXPECT_FALSE(status(ticket, "FaxTime").empty());
    // The path without its 4-character ".ini" names the record. Its fax time must lie within one
    // second, 1 / 86400 of a day, of the manual clock.
    TFileRecObj record(ticket.substr(0, ticket.size() - 4));
    EXPECT_NEAR(record.GetFaxTime(), clock.now(), 1.0 / 86400);
  }

  // No picture folder of the mail job is left in the temporary directory.
  bool tmpIsEmpty() const {
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
      if (entry.path().filename().string().rfind("ostrel-mail-", 0) == 0) {
        return false;
      }
    }
    return true;
  }

  MailJobSettings settings(int port) const {
    MailJobSettings s;
    s.smtpServer = "127.0.0.1:" + std::to_string(port);
    s.loginId = "gateway.test";
    s.exeDir = dir.path();
    s.timeOutMs = 2000;
    return s;
  }

  TempDir dir;
  std::string tmp = dir.path() + "tmp";
  platform::ManualClock clock;
  RecordingHost host;
  TKwSMTP smtp;
  TMailJob mailJob{smtp, host, clock};

 private:
  std::optional<std::string> savedTmp_;
};

// An empty name gives the bare address. Otherwise the name is quoted, with angle brackets turned
// into parentheses and quotes and backslashes escaped. CR, LF, tab and other control bytes each
// become a space, so "a\r\nBcc: evil@x" becomes "a  Bcc: evil@x" with two spaces. ExtractAddress
// must always get back the address given.
TEST(RecipientEntry, TheNameCanNeitherChangeTheAddressNorBreakTheLine) {
  struct Case {
    std::string receiver;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Bob", "\"Bob\" <bob@example.com>"},
      {"", "bob@example.com"},
      {"Bob <b@x>", "\"Bob (b@x)\" <bob@example.com>"},
      {"Say \"hi\"", "\"Say \\\"hi\\\"\" <bob@example.com>"},
      {"back\\slash", "\"back\\\\slash\" <bob@example.com>"},
      {"a\r\nBcc: evil@x", "\"a  Bcc: evil@x\" <bob@example.com>"},
      {"tab\there\x01", "\"tab here \" <bob@example.com>"},
      {"\\\"", "\"\\\\\\\"\" <bob@example.com>"},
  };
  for (const auto& c : cases) {
    const std::string entry = recipientEntry(c.receiver, "bob@example.com");
    EXPECT_EQ(entry, c.expected) << c.receiver;
    EXPECT_EQ(ExtractAddress(entry), "bob@example.com") << c.receiver;
    EXPECT_EQ(entry.find_first_of("\r\n"), std::string::npos);
  }
}

// A total of 0 gives 0, and the result never goes above 99 however far sent runs past total.
// Halves round to even: 1/200 = 0.5 % gives 0, 3/200 = 1.5 gives 2, 5/200 = 2.5 gives 2 and 7/200
// = 3.5 gives 4. Other fractions round to nearest: 1/3 gives 33 and 2/3 gives 67.
TEST(PacketProgress, RoundsHalfToEvenAndStaysBelowTheServersAcceptance) {
  struct Case {
    std::uint64_t sent, total;
    int expected;
  };
  const std::vector<Case> cases = {
      {0, 0, 0},           {5, 0, 0},   {0, 100, 0},   {1, 200, 0},    {3, 200, 2},
      {5, 200, 2},         {7, 200, 4}, {50, 100, 50}, {100, 100, 99}, {250, 100, 99},
      {0xFFFFFFFF, 1, 99}, {1, 3, 33},  {2, 3, 67},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(packetProgress(c.sent, c.total), c.expected) << c.sent << "/" << c.total;
  }
}

TEST(MailJobParts, SizeEstimateServerSettingAndHeloName) {
  // The estimate is n * 4 / 3 + n / 40 + 100. For 3000 that is 4000 + 75 + 100, and the largest
  // 32-bit input is computed in 64 bits.
  EXPECT_EQ(attachmentSizeEstimate(0), 100u);
  EXPECT_EQ(attachmentSizeEstimate(3000), 4000u + 75 + 100);
  EXPECT_EQ(attachmentSizeEstimate(0xFFFFFFFFull),
            0xFFFFFFFFull * 4 / 3 + 0xFFFFFFFFull / 40 + 100);

  struct Case {
    std::string server;
    bool ok;
    std::string host;
    int port;
  };
  // Host alone keeps the security's default port. A bare IPv6 address with colons is taken whole
  // as the host, and a bracketed one may carry a port. Port 0, ports above 65535, non-digits and
  // an empty port are refused.
  const std::vector<Case> cases = {{"mail.example.com", true, "mail.example.com", 25},
                                   {"127.0.0.1:2525", true, "127.0.0.1", 2525},
                                   {"fe80::1", true, "fe80::1", 25},
                                   {"[::1]:2525", true, "::1", 2525},
                                   {"host:0", false, "", 0},
                                   {"host:65536", false, "", 0},
                                   {"host:2x", false, "", 0},
                                   {"host:", false, "", 0}};
  // Without a port, the one of the security: 25, 587 for STARTTLS, 465 for TLS.
  for (const auto& [security, port] : {std::pair{"", 25}, std::pair{"starttls", 587},
                                       std::pair{"TLS", 465}, std::pair{"none", 25}}) {
    // The security name is matched in any case, and both "" and "none" mean port 25. An explicit
    // port always wins over the default.
    TKwSMTP smtp;
    smtp.Security = parseSmtpSecurity(security).value();
    ASSERT_TRUE(setMailServer(smtp, "mail.example.com"));
    EXPECT_EQ(smtp.Port, port) << security;
    ASSERT_TRUE(setMailServer(smtp, "mail.example.com:2525"));
    EXPECT_EQ(smtp.Port, 2525) << security;
  }
  // An unknown security name gives an empty optional.
  EXPECT_FALSE(parseSmtpSecurity("ssl/tls"));
  for (const auto& c : cases) {
    TKwSMTP smtp;
    EXPECT_EQ(setMailServer(smtp, c.server), c.ok) << c.server;
    if (c.ok) {
      EXPECT_EQ(smtp.Host, c.host);
      EXPECT_EQ(smtp.Port, c.port);
    }
  }

  // A non-blank name is used as given. A blank one falls back to a name with no whitespace or line
  // breaks.
  EXPECT_EQ(heloName("relay.example"), "relay.example");
  for (const std::string blank : {"", "  ", "\t"}) {
    const std::string name = heloName(blank);
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find_first_of(" \t\r\n"), std::string::npos) << name;
  }
  // The date follows the RFC 5322 form: day name, day, month, year, time and a numeric zone.
  EXPECT_TRUE(std::regex_match(
      mailDate(0),
      std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4})")))
      << mailDate(0);
  // The envelope's sender is always an address: MailFrom, else postmaster at the domain of
  // the login name.
  const struct {
    const char* mailFrom;
    const char* loginId;
    const char* expected;
  } senders[] = {
      {"fax@example.com", "relay.example", "fax@example.com"},
      {"", "relay.example", "postmaster@relay.example"},
      {"", "fax@corp.example", "postmaster@corp.example"},
  };
  // A non-empty MailFrom is used as given. Otherwise the sender is postmaster at the part of
  // loginId after '@', or at the whole loginId when it has no '@'.
  for (const auto& c : senders) {
    EXPECT_EQ(mailFromAddress(c.mailFrom, c.loginId), c.expected) << c.loginId;
  }
  // Even with both texts empty, the sender built is a plain address.
  EXPECT_TRUE(isPlainMailAddress(mailFromAddress("", "")));
  for (const std::string plain : {"ann@example.com", "a.b+c@x.example"}) {
    EXPECT_TRUE(isPlainMailAddress(plain)) << plain;
  }
  // Refused forms: no '@', an empty local part or domain, a display name, a list of addresses, two
  // '@' signs, and any non-ASCII byte.
  for (const std::string other :
       {"", "Ann", "Ann M\xC3\xBCller", "ann@", "@example.com", "Ann <ann@example.com>",
        "ann@example.com, bob@example.com", "a@b@example.com", "m\xC3\xBC@example.com"}) {
    EXPECT_FALSE(isPlainMailAddress(other)) << other;
  }
  // Two calls give different IDs. A host name that cannot be used is replaced by localhost, with
  // digits and dots before the '@'.
  EXPECT_NE(makeMessageId("h.example"), makeMessageId("h.example"));
  EXPECT_TRUE(std::regex_match(makeMessageId("bad host"), std::regex(R"(<[0-9.]+@localhost>)")));
}

// Three fine pages go to a real SMTP server as three GIFs. The envelope, headers and picture size
// are checked, then the ticket is marked done and the temporary pictures are gone. A second run is
// Skipped and leaves the ticket unchanged byte for byte.
TEST_F(MailJobTest, AFaxIsMailedAsOneGifPerPageAndTheJobIsMarkedDone) {
  mailtest::RealSmtpServer server;
  const std::string ticket = job("fax1",
                                 {{"FaxTitle", "Offer"},
                                  {"Sender", "ann@example.com"},
                                  {"Receiver", "Bob <evil@example.com>"},
                                  {"FaxNumber", "bob@example.com"}},
                                 3);
  const MailJobResult result = mailJob.MailJob(ticket, settings(server.port()));
  ASSERT_EQ(result.outcome, MailOutcome::Sent) << result.problem;

  const std::string eml = server.waitForMail(1, std::chrono::seconds(20));
  ASSERT_FALSE(eml.empty());
  // The server stores the envelope in a .env file beside the .eml: the sender on the first line,
  // then the recipient.
  const std::string envelope = readText(eml.substr(0, eml.size() - 4) + ".env");
  EXPECT_EQ(envelope, "ann@example.com\nbob@example.com\n");
  const mailtest::ParsedMail mail = mailtest::parseWithPython(eml);
  ASSERT_TRUE(mail.ok) << mail.error;
  EXPECT_TRUE(mail.defects.empty()) << mail.defects.front();
  std::map<std::string, std::string> headers(mail.headers.begin(), mail.headers.end());
  EXPECT_EQ(headers["Subject"], "Offer");
  EXPECT_NE(headers["From"].find("ann@example.com"), std::string::npos);
  // The Receiver's own angle-bracket address becomes plain text in the display name. Delivery goes
  // to FaxNumber only.
  EXPECT_EQ(headers["To"], "\"Bob (evil@example.com)\" <bob@example.com>");
  EXPECT_FALSE(headers["Date"].empty());
  EXPECT_FALSE(headers["Message-ID"].empty());
  // The type header is absent for GIF mails. The original-document test below expects it set.
  EXPECT_EQ(headers.count("X-Ombrit-Type"), 0u);
  int gifs = 0;
  for (const auto& part : mail.parts) {
    if (part.filename.size() > 4 && part.filename.substr(part.filename.size() - 4) == ".gif") {
      ++gifs;
      // 256 fine rows at 40 % (102/256 of a row each) make 102 rows; 1728 pixels make 688.
      const GifSize size = gifSize(part.payload);
      EXPECT_EQ(size.width, 688);
      EXPECT_EQ(size.height, 102);
      // Picture names begin with "~tmpmail" and the tick count 123456 set in the fixture.
      EXPECT_EQ(part.filename.rfind("~tmpmail123456", 0), 0u) << part.filename;
    }
  }
  EXPECT_EQ(gifs, 3);

  EXPECT_EQ(status(ticket, "FaxProgress"), "100");
  EXPECT_EQ(status(ticket, "InFax"), "0");
  EXPECT_FALSE(status(ticket, "FaxTime").empty());
  EXPECT_TRUE(host.shown("Mail OK"));
  EXPECT_EQ(host.progress.back(), 100);
  EXPECT_TRUE(tmpIsEmpty()) << "pictures and their folder are removed";
  EXPECT_TRUE(mailJob.pictureFolder().empty());

  // Done is done: a second run leaves the ticket alone.
  const std::string before = readText(ticket);
  EXPECT_EQ(mailJob.MailJob(ticket, settings(server.port())).outcome, MailOutcome::Skipped);
  EXPECT_EQ(readText(ticket), before);
}

// With MailOriginal=1, the FaxFile travels as it is, 70000 arbitrary bytes. With no Sender, both
// the From header and the envelope use postmaster at the loginId.
TEST_F(MailJobTest, TheOriginalDocumentTravelsByteForByteFromNoSender) {
  mailtest::RealSmtpServer server;
  const std::string document = mailtest::randomBytes(70000, 7);
  writeText(dir.file("report.apf"), document);
  const std::string ticket = job("orig", {{"FaxTitle", "Report"},
                                          {"FaxNumber", "carl@example.com"},
                                          {"FaxFile", "report.apf"},
                                          {"MailOriginal", "1"}});
  const MailJobResult result = mailJob.MailJob(ticket, settings(server.port()));
  ASSERT_EQ(result.outcome, MailOutcome::Sent) << result.problem;
  const std::string eml = server.waitForMail(1, std::chrono::seconds(20));
  ASSERT_FALSE(eml.empty());
  const mailtest::ParsedMail mail = mailtest::parseWithPython(eml);
  // No Sender: the mail comes from the post-man's own address, without a made-up name.
  ASSERT_TRUE(mail.ok) << mail.error;
  EXPECT_TRUE(mail.defects.empty()) << mail.defects.front();
  std::map<std::string, std::string> headers(mail.headers.begin(), mail.headers.end());
  EXPECT_EQ(headers["To"], "carl@example.com");
  EXPECT_EQ(headers["From"], "postmaster@gateway.test");
  EXPECT_EQ(readText(eml.substr(0, eml.size() - 4) + ".env"),
            "postmaster@gateway.test\ncarl@example.com\n");
  // An .apf original is marked with the type "Fax_apf".
  EXPECT_EQ(headers["X-Ombrit-Type"], "Fax_apf");
  bool found = false;
  for (const auto& part : mail.parts) {
    if (part.filename == "report.apf") {
      found = true;
      EXPECT_TRUE(part.payload == document) << "the document changed on its way";
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(status(ticket, "FaxProgress"), "100");
  // The ticket keeps its empty sender.
  EXPECT_EQ(TFileRecObj(dir.file("orig")).Sender, "");
}

// Tickets in UTF-8 and in windows-1252 (with CodePage) mail the same texts: every header
// byte is ASCII and a mail reader reads back exactly what the producer wrote.
TEST_F(MailJobTest, TicketTextsReachTheMailReaderInEveryCodePage) {
  // The windows-1252 case holds the same texts as the UTF-8 one. Both must decode to the UTF-8
  // subject and name.
  const std::string subject = "Grüße aus Köln – 5 €";
  const std::string receiver = "Zoë Weiß";
  struct Case {
    const char* codePage;
    std::string subject;
    std::string receiver;
  };
  const Case cases[] = {
      {"UTF-8", subject, receiver},
      {"windows-1252",
       "Gr\xFC\xDF"
       "e aus K\xF6ln \x96 5 \x80",
       "Zo\xEB Wei\xDF"},
  };
  mailtest::RealSmtpServer server;
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codePage);
    // Each case gets its own ticket name, so waitForMail(number) waits for the number-th mail the
    // server stored.
    const std::string ticket = job(std::string("page") + std::to_string(++number),
                                   {{"FaxTitle", c.subject},
                                    {"Sender", "ann@example.com"},
                                    {"Receiver", c.receiver},
                                    {"FaxNumber", "zoe@example.com"}},
                                   1);
    MailJobSettings s = settings(server.port());
    s.codePage = c.codePage;
    const MailJobResult result = mailJob.MailJob(ticket, s);
    ASSERT_EQ(result.outcome, MailOutcome::Sent) << result.problem;
    const std::string eml = server.waitForMail(number, std::chrono::seconds(20));
    ASSERT_FALSE(eml.empty());
    const std::string raw = readText(eml);
    // The header ends at the first empty line. Every byte before it must be below 0x80, so
    // non-ASCII text has to arrive encoded.
    const std::string header = raw.substr(0, raw.find("\r\n\r\n"));
    for (const char byte : header) {
      ASSERT_LT(static_cast<unsigned char>(byte), 0x80u) << header;
    }
    const mailtest::ParsedMail mail = mailtest::parseWithPython(eml);
    ASSERT_TRUE(mail.ok) << mail.error;
    EXPECT_TRUE(mail.defects.empty()) << mail.defects.front();
    std::map<std::string, std::string> headers(mail.headers.begin(), mail.headers.end());
    EXPECT_EQ(headers["Subject"], subject);
    EXPECT_EQ(headers["To"], receiver + " <zoe@example.com>");
  }
}

// The settings of a mail provider: STARTTLS on its port, a login, the CA that vouches for
// it. A wrong password is the job's reason, with the server's words, and the job waits.
TEST_F(MailJobTest, AProviderWithStartTlsAndLoginTakesTheMailAndAWrongPasswordIsTheReason) {
  // One certificate serves both cases. Each case starts a new server that accepts only the given
  // user and password.
  const mailtest::TestCertificate certificate;
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right ? "right password" : "wrong password");
    mailtest::SecureSmtpServer server("starttls", certificate, "fax@example.com:s3cret");
    const std::string ticket = job(
        right ? "provider1" : "provider2",
        {{"FaxTitle", "Offer"}, {"Sender", "ann@example.com"}, {"FaxNumber", "bob@example.com"}},
        1);
    MailJobSettings s = settings(server.port());
    s.security = "STARTTLS";
    s.smtpUser = "fax@example.com";
    s.smtpPassword = right ? "s3cret" : "guess";
    s.smtpCAFile = certificate.cert();
    const MailJobResult result = mailJob.MailJob(ticket, s);
    // The right password is Sent, and the server records the login name in 1.auth. The wrong one
    // is Failed with the server's 535 reply in the problem, the Reason and the status, and no mail
    // is stored.
    if (right) {
      ASSERT_EQ(result.outcome, MailOutcome::Sent) << result.problem;
      ASSERT_FALSE(server.waitForMail(1, std::chrono::seconds(20)).empty());
      EXPECT_EQ(readText(server.mailDir() + "1.auth"), "fax@example.com");
      EXPECT_EQ(status(ticket, "FaxProgress"), "100");
      continue;
    }
    EXPECT_EQ(result.outcome, MailOutcome::Failed);
    EXPECT_EQ(result.problem.rfind("Authentication failed: 535", 0), 0u) << result.problem;
    expectRetryLater(ticket);
    EXPECT_NE(status(ticket, "Reason").find("535"), std::string::npos);
    EXPECT_TRUE(host.shown("Authentication failed: 535"));
    EXPECT_FALSE(std::filesystem::exists(server.mailDir() + "1.eml"));
  }
}

// A transmitting ticket nobody writes for an hour counts as abandoned, so a slow mail must
// keep writing its progress even when it grows by less than the usual 15 points.
TEST_F(MailJobTest, ASlowMailKeepsItsTicketWritten) {
  // A 600000-byte original is sent. Each progress report moves the ticks on six minutes, and the
  // ticket must read InFax=1 at every packet. More than 20 distinct FaxProgress values show that
  // elapsed time, not growth alone, makes the job rewrite its ticket.
  mailtest::RealSmtpServer server;
  writeText(dir.file("big.apf"), mailtest::randomBytes(600000, 3));
  const std::string ticket = job("slow", {{"FaxTitle", "Slow"},
                                          {"FaxNumber", "dana@example.com"},
                                          {"FaxFile", "big.apf"},
                                          {"MailOriginal", "1"}});
  std::set<std::string> seen;
  host.onProgress = [&] {
    // Six minutes pass between two packets.
    clock.setTickCount(clock.tickCount() + 6 * 60 * 1000);
    seen.insert(status(ticket, "FaxProgress"));
    EXPECT_EQ(status(ticket, "InFax"), "1");
  };
  ASSERT_EQ(mailJob.MailJob(ticket, settings(server.port())).outcome, MailOutcome::Sent);
  // Growth in 15-point steps alone would leave at most seven values in the ticket.
  EXPECT_GT(seen.size(), 20u);
  EXPECT_EQ(status(ticket, "FaxProgress"), "100");
}

// Nobody listening is said as such, not as a server that did not answer.
TEST_F(MailJobTest, AMailFromThatIsNoAddressIsTheReasonAndNothingIsSent) {
  // MailFrom "Fax Gateway" is no plain address. The job fails before any mail is stored, as the
  // zero-wait check shows, and the ticket is set up for a retry.
  mailtest::RealSmtpServer server;
  const std::string ticket =
      job("named", {{"FaxTitle", "T"}, {"Sender", "Ann"}, {"FaxNumber", "bob@example.com"}}, 1);
  MailJobSettings s = settings(server.port());
  s.mailFrom = "Fax Gateway";
  const MailJobResult result = mailJob.MailJob(ticket, s);
  EXPECT_EQ(result.outcome, MailOutcome::Failed);
  EXPECT_EQ(result.problem.rfind("MailFrom \"Fax Gateway\" is no plain mail address", 0), 0u)
      << result.problem;
  EXPECT_TRUE(server.waitForMail(1, std::chrono::milliseconds(0)).empty());
  expectRetryLater(ticket);
}

TEST_F(MailJobTest, AServerThatCannotBeReachedIsTheReason) {
  // Binding to port 0 on loopback lets the system pick a free port. getsockname reads that port
  // back.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(listener);  // the port is free again: a connection to it is refused
  const int port = ntohs(address.sin_port);
  const std::string ticket =
      job("unreachable",
          {{"FaxTitle", "T"}, {"Sender", "ann@example.com"}, {"FaxNumber", "bob@example.com"}}, 1);
  const MailJobResult result = mailJob.MailJob(ticket, settings(port));
  EXPECT_EQ(result.outcome, MailOutcome::Failed);
  // The problem names host:port and says the connection was refused, rather than that no reply
  // came.
  EXPECT_EQ(result.problem.rfind("cannot connect to the mail server 127.0.0.1:" +
                                     std::to_string(port) + " (it refused the connection",
                                 0),
            0u)
      << result.problem;
  expectRetryLater(ticket);
}

// Each scripted peer fails in its own way: RCPT refused, a silent greeting, DATA refused, the
// connection closed mid-data, or HELO refused. Every case must end Failed within 15 s, show "Mail
// Fail", record a retry with a one-line Reason and leave no pictures. An immediate second run must
// meet TooSoon.
TEST_F(MailJobTest, EveryFailedAttemptIsRecordedAndCleanedUpForALaterRetry) {
  struct Case {
    std::string name;
    mailtest::PeerScript script;
    std::string reason;  // part of the ticket's "Reason"
  };
  std::vector<Case> cases;
  cases.push_back({"recipient refused", {}, "did not take the mail: 550 no such user"});
  // Replies are keyed by command, and "." stands for the end of the DATA.
  cases.back().script.replies["RCPT"] = {"550 no such user\r\n"};
  // The silent greeting runs into the 2000 ms reply time-out from settings().
  cases.push_back({"silent server", {}, "no reply from the mail server within 2 seconds"});
  cases.back().script.greeting = "<silent>";
  cases.push_back({"data refused", {}, "554 rejected"});
  cases.back().script.replies["."] = {"554 rejected\r\n"};
  cases.push_back({"closed mid-data", {}, "ended in the middle of the mail"});
  // The peer closes after 2000 bytes of DATA, which is inside the two-page mail.
  cases.back().script.closeAfterDataBytes = 2000;
  cases.push_back({"HELO refused", {}, "Authentication failed"});
  cases.back().script.replies["HELO"] = {"501 syntax\r\n"};

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    mailtest::ScriptedSmtpPeer peer(c.script);
    const std::string ticket = job(
        "fail",
        {{"FaxTitle", "T"}, {"Sender", "ann@example.com"}, {"FaxNumber", "bob@example.com"}}, 2);
    host.statuses.clear();
    const auto started = mailtest::steadyMs();
    const MailJobResult result = mailJob.MailJob(ticket, settings(peer.port()));
    EXPECT_LT(mailtest::steadyMs() - started, 15000) << "the time-out holds";
    EXPECT_EQ(result.outcome, MailOutcome::Failed);
    EXPECT_TRUE(host.shown("Mail Fail")) << (host.statuses.empty() ? "" : host.statuses.back());
    expectRetryLater(ticket);
    EXPECT_NE(status(ticket, "Reason").find(c.reason), std::string::npos)
        << status(ticket, "Reason");
    // A reply spread over several lines must still be stored on one line of the ticket.
    EXPECT_EQ(status(ticket, "Reason").find_first_of("\r\n"), std::string::npos);
    EXPECT_TRUE(tmpIsEmpty());
    // The gate holds the job for 10 minutes, then lets it go again.
    EXPECT_EQ(mailJob.MailJob(ticket, settings(peer.port())).gate, MailGate::TooSoon);
    // The ticket is removed so the next case's "fail" job starts without this one's Status.
    std::filesystem::remove(ticket);
  }
}

// With an empty loginId, the HELO uses heloName("")'s fallback and never a bare "HELO ".
TEST_F(MailJobTest, TheHeloNameFallsBackToTheHostName) {
  mailtest::ScriptedSmtpPeer peer({});
  const std::string ticket = job("helo", {{"Sender", "a@x"}, {"FaxNumber", "b@x"}}, 1);
  MailJobSettings s = settings(peer.port());
  s.loginId.clear();
  ASSERT_EQ(mailJob.MailJob(ticket, s).outcome, MailOutcome::Sent);
  const auto transcript = peer.transcript();
  ASSERT_FALSE(transcript.empty());
  EXPECT_EQ(transcript.front(), "HELO " + heloName(""));
  EXPECT_NE(transcript.front(), "HELO ");
}

// claimed says whether the ticket was already taken up, with InFax 0 and a FaxTime written, when
// the trouble showed. A truncated fax fails like a network error. Every other case is held with
// advice, counts no failure, and is passed over quietly from then on.
TEST_F(MailJobTest, BrokenAttachmentsAreHeldOrFailVisiblyWithoutAMail) {
  mailtest::ScriptedSmtpPeer peer({});
  struct Case {
    std::string name;
    std::function<std::string()> make;  // the ticket
    MailOutcome outcome;
    std::string shown;
    bool claimed;  // the job was taken up before the trouble showed
  };
  const std::vector<Case> cases = {
      {"not a fax file",
       [&] {
         writeText(dir.file("garbage.apf"), "this is no fax file at all");
         return job("garbage", {{"Sender", "a@x"}, {"FaxNumber", "b@x"}});
       },
       MailOutcome::Held, "garbage.apf is not a fax file; convert the document again", true},
      {"a page that cannot be decoded",
       [&] {
         const std::string ticket = job("cut", {{"Sender", "a@x"}, {"FaxNumber", "b@x"}}, 2);
         std::string fax = readText(dir.file("cut.apf"));
         // Dropping the last 300 bytes keeps the file readable as a fax but leaves a page that
         // cannot be decoded. That only shows after the job is claimed.
         writeText(dir.file("cut.apf"), fax.substr(0, fax.size() - 300));
         return ticket;
       },
       MailOutcome::Failed, "cannot be decoded", true},
      {"a document that is a pipe",
       [&] {
         // A FIFO named as the document is not a regular file. It is held before the job is
         // claimed.
         EXPECT_EQ(mkfifo(dir.file("folder.pdf").c_str(), 0600), 0);
         return job("folder", {{"Sender", "a@x"},
                               {"FaxNumber", "b@x"},
                               {"FaxFile", "folder.pdf"},
                               {"MailOriginal", "1"}});
       },
       MailOutcome::Held, "folder.pdf is not a regular file; put it there or correct FaxFile",
       false},
      {"a missing document",
       [&] {
         return job("missing", {{"Sender", "a@x"},
                                {"FaxNumber", "b@x"},
                                {"FaxFile", "gone.pdf"},
                                {"MailOriginal", "1"}});
       },
       MailOutcome::Held, "gone.pdf is missing; put it there or correct FaxFile", false},
      {"no document named",
       [&] {
         return job("unnamed", {{"Sender", "a@x"}, {"FaxNumber", "b@x"}, {"MailOriginal", "1"}});
       },
       MailOutcome::Held, "the job names no document (FaxFile is empty)", false},
      {"a missing fax file",
       [&] {
         return job("nofax", {{"Sender", "a@x"}, {"FaxNumber", "b@x"}});
       },
       MailOutcome::Held, "nofax.apf is missing; put it there or convert the document again",
       false},
      {"a document that is a second name of a registry file",
       [&] {
         // The document named in the ticket is a second name of a file holding a password. Its
         // link count makes it held and never mailed.
         writeText(dir.file("Ostrel.reg"), "\"SmtpPassword\"=\"secret\"\r\n");
         EXPECT_EQ(::link(dir.file("Ostrel.reg").c_str(), dir.file("hard.pdf").c_str()), 0);
         return job("hard", {{"Sender", "a@x"},
                             {"FaxNumber", "b@x"},
                             {"FaxFile", "hard.pdf"},
                             {"MailOriginal", "1"}});
       },
       MailOutcome::Held, "hard.pdf has more than one name (a hard link), which is never mailed",
       false},
      {"a ticket whose name has a line break",
       [&] {
         writeText(dir.file("plain.pdf"), "%PDF-1.4");
         // The line break in the ticket's own name is shown escaped as "\n" in the status and the
         // Reason.
         return job("line\nBcc: eve", {{"Sender", "a@x"},
                                       {"FaxNumber", "b@x"},
                                       {"FaxFile", "plain.pdf"},
                                       {"MailOriginal", "1"}});
       },
       MailOutcome::Held,
       "the job's name line\\nBcc: eve.ini has a line break or another control character", false},
      {"a document whose name has an escape",
       [&] {
         // The ESC byte in the attachment's name is shown as "\x1b".
         writeText(dir.file("esc\x1b[2J.pdf"), "%PDF-1.4");
         return job("escaped", {{"Sender", "a@x"},
                                {"FaxNumber", "b@x"},
                                {"FaxFile", "esc\x1b[2J.pdf"},
                                {"MailOriginal", "1"}});
       },
       MailOutcome::Held,
       "the name of the attachment esc\\x1b[2J.pdf has a line break or another control character",
       false},
      {"a fax file with a second name",
       [&] {
         // The fax file gains a second name after apftool wrote it, so it is refused like a
         // hard-linked document.
         const std::string ticket = job("twice", {{"Sender", "a@x"}, {"FaxNumber", "b@x"}}, 1);
         EXPECT_EQ(::link(dir.file("twice.apf").c_str(), dir.file("other.apf").c_str()), 0);
         return ticket;
       },
       MailOutcome::Held, "twice.apf has more than one name (a hard link), which is never mailed",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.statuses.clear();
    const std::string ticket = c.make();
    const MailJobResult result = mailJob.MailJob(ticket, settings(peer.port()));
    EXPECT_EQ(result.outcome, c.outcome) << result.problem;
    EXPECT_TRUE(host.shown(c.shown)) << (host.statuses.empty() ? "" : host.statuses.back());
    if (c.outcome == MailOutcome::Failed) {
      expectRetryLater(ticket);
    } else {
      // Held with what to do, counted as no failure, and left alone from now on.
      EXPECT_NE(status(ticket, "Reason").find(c.shown), std::string::npos)
          << status(ticket, "Reason");
      EXPECT_EQ(status(ticket, "FailTimes"), "");
      EXPECT_EQ(status(ticket, "FaxTime").empty(), !c.claimed);
      EXPECT_EQ(status(ticket, "InFax"), c.claimed ? "0" : "");
      host.statuses.clear();
      const MailJobResult again = mailJob.MailJob(ticket, settings(peer.port()));
      EXPECT_EQ(again.outcome, MailOutcome::Skipped);
      EXPECT_EQ(again.gate, MailGate::Held);
      EXPECT_TRUE(host.statuses.empty()) << "a held job is passed by quietly";
    }
    EXPECT_TRUE(tmpIsEmpty());
  }
  // No case opened a mail session with the peer.
  EXPECT_TRUE(peer.transcript().empty()) << "no broken mail was started";
}

TEST_F(MailJobTest, ASessionThatOutlastsItsLimitIsCut) {
  struct Case {
    std::string name;
    mailtest::PeerScript script;
  };
  std::vector<Case> cases;
  cases.push_back({"a silent greeting", {}});
  cases.back().script.greeting = "<silent>";
  cases.push_back({"a silent end of data", {}});
  cases.back().script.replies["."] = {"<silent>"};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    mailtest::ScriptedSmtpPeer peer(c.script);
    const std::string ticket = job(
        "limit",
        {{"FaxTitle", "T"}, {"Sender", "ann@example.com"}, {"FaxNumber", "bob@example.com"}}, 1);
    MailJobSettings s = settings(peer.port());
    s.timeOutMs = 20000;
    // The reply time-out is 20 s but the whole session is limited to 700 ms. Ending between 650 ms
    // and 10 s shows that the session limit cut it, and result.cut must be set.
    s.maxSessionMs = 700;
    s.transferLog = dir.file("transfers.log");
    // The log is removed first so it holds only this case's line, with "result":"cut" and the page
    // count.
    std::filesystem::remove(s.transferLog);
    const auto started = mailtest::steadyMs();
    const MailJobResult result = mailJob.MailJob(ticket, s);
    const auto took = mailtest::steadyMs() - started;
    EXPECT_GE(took, 650);
    EXPECT_LT(took, 10000) << "the reply time-out was not what ended it";
    EXPECT_EQ(result.outcome, MailOutcome::Failed);
    EXPECT_TRUE(result.cut);
    EXPECT_EQ(result.problem, "no outcome from the mail server within 700 milliseconds");
    expectRetryLater(ticket);
    EXPECT_EQ(status(ticket, "Reason"), result.problem);
    const std::string log = readText(s.transferLog);
    EXPECT_NE(log.find("\"result\":\"cut\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"pages\":1,"), std::string::npos) << log;
    std::filesystem::remove(ticket);
  }
}

// For a cancelled, given-up, transmitting or finished job, the result is Skipped with the matching
// gate. The ticket stays byte for byte as it was, and no connection is made.
TEST_F(MailJobTest, AJobThatIsNotOursToSendIsLeftExactlyAsItIs) {
  mailtest::ScriptedSmtpPeer peer({});
  const struct {
    const char* what;
    const char* status;
    MailGate gate;
  } cases[] = {
      {"cancelled", "Outcome=cancelled\r\n", MailGate::Ended},
      {"given up", "Outcome=failed\r\nFailTimes=5\r\n", MailGate::Ended},
      {"being sent by the server", "Infax=1\r\n", MailGate::Transmitting},
      {"finished", "FaxProgress=100\r\n", MailGate::Finished},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ticket = job("theirs", {{"Sender", "a@x"}, {"FaxNumber", "b@x"}}, 1);
    // The [Status] section is appended to the fixture's LF ticket with CRLF lines.
    writeText(ticket, readText(ticket) + "[Status]\r\n" + c.status);
    const std::string before = readText(ticket);
    const MailJobResult result = mailJob.MailJob(ticket, settings(peer.port()));
    EXPECT_EQ(result.outcome, MailOutcome::Skipped);
    EXPECT_EQ(result.gate, c.gate);
    EXPECT_EQ(readText(ticket), before);
  }
  EXPECT_TRUE(peer.transcript().empty());
}

TEST_F(MailJobTest, TheGateOpensAfterTenMinutes) {
  // The peer refuses RCPT on the first connection and accepts it on the second.
  mailtest::ScriptedSmtpPeer peer(
      {.replies = {{"RCPT", {"550 no\r\n", "250 ok\r\n"}}}, .connections = 2});
  const std::string ticket = job("later", {{"Sender", "a@x"}, {"FaxNumber", "b@x"}}, 1);
  EXPECT_EQ(mailJob.MailJob(ticket, settings(peer.port())).outcome, MailOutcome::Failed);
  // 9.0 / (24 * 60) of a day is nine minutes. One more minute reaches the ten-minute mark, where
  // the gate opens.
  clock.setNow(clock.now() + 9.0 / (24 * 60));
  EXPECT_EQ(mailJob.MailJob(ticket, settings(peer.port())).gate, MailGate::TooSoon);
  clock.setNow(clock.now() + 1.0 / (24 * 60));
  EXPECT_EQ(mailJob.MailJob(ticket, settings(peer.port())).outcome, MailOutcome::Sent);
  EXPECT_EQ(status(ticket, "FaxProgress"), "100");
}

// As if nobody had written the file for two hours.
void ageTwoHours(const std::string& file) {
  // The times are set from the real clock and not the manual one, since file times come from the
  // system.
  const std::time_t past = std::time(nullptr) - 2 * 3600;
  const timespec times[2] = {{past, 0}, {past, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

std::time_t modified(const std::string& file) {
  struct stat info {};
  // A file that cannot be stat-ed reads as time 0.
  return ::stat(file.c_str(), &info) == 0 ? info.st_mtime : 0;
}

TEST_F(MailJobTest, AHeldOutcomeTheDiskCannotTakeIsKeptNeverTakenAgainAndHeldOnceWritten) {
  const std::string folder = dir.path() + "small/";
  // A 256 KiB disk is mounted for the test, and the test is skipped when it cannot be.
  testsupport::SmallDisk disk(folder, 256 * 1024);
  if (!disk.mounted()) {
    GTEST_SKIP() << disk.problem();
  }
  writeText(folder + "big.pdf", std::string(4000, 'x'));
  const std::string ticket = folder + "big.ini";
  writeText(ticket,
            "[information]\r\nSender=a@x\r\nFaxNumber=b@x\r\nFaxFile=big.pdf\r\n"
            "MailOriginal=1\r\n");
  // Too large to be mailed: held before any server is asked.
  MailJobSettings s = settings(1);
  s.maxMailBytes = 1000;
  s.transferLog = folder + "transfers.log";
  const std::string filler = folder + "filler";
  // The disk fills up while the job is under way, after its ticket was claimed.
  host.onStatus = [&](const std::string& text) {
    // The disk is filled at "prepare fax file", after the ticket was claimed with InFax=1. So the
    // held outcome, the hold mark and the log line cannot be written, and the job keeps the
    // outcome pending.
    if (text.rfind("prepare fax file", 0) == 0) {
      EXPECT_TRUE(testsupport::SmallDisk::fill(filler));
    }
  };
  const MailJobResult result = mailJob.MailJob(ticket, s);
  host.onStatus = nullptr;
  EXPECT_EQ(result.outcome, MailOutcome::Held) << result.problem;
  EXPECT_TRUE(host.shown("The outcome of " + ticket + " is not recorded yet"));
  EXPECT_TRUE(mailJob.outcomePending(ticket));
  EXPECT_EQ(status(ticket, "InFax"), "1") << "nothing could be written";
  EXPECT_FALSE(job_hold::isHeld(TFileRecObj(folder + "big")));
  EXPECT_FALSE(std::filesystem::exists(s.transferLog)) << "the log's line waits too";

  // Still full: the pass only keeps the ticket fresh, and says nothing new.
  const std::string claimed = readText(ticket);
  ageTwoHours(ticket);
  host.statuses.clear();
  mailJob.retryOutcomes();
  // The ticket was aged two hours, yet its modification time is now recent. Per the slow-mail
  // test, a transmitting ticket left unwritten for an hour counts as abandoned.
  EXPECT_LT(std::time(nullptr) - modified(ticket), 60) << "the ticket was not touched";
  EXPECT_EQ(readText(ticket), claimed);
  EXPECT_TRUE(host.statuses.empty()) << host.statuses.front();

  // Room again, but before the next pass: a ticket that looks abandoned is still not
  // taken up, or the job would go a second time.
  ageTwoHours(ticket);
  ASSERT_TRUE(std::filesystem::remove(filler));
  // While the outcome is pending, the job is not prepared again, even though the ticket looks
  // abandoned and there is room.
  const MailJobResult again = mailJob.MailJob(ticket, s);
  EXPECT_EQ(again.outcome, MailOutcome::Skipped);
  EXPECT_FALSE(host.shown("prepare fax file")) << "taken again";

  // With room again, the pending outcome is written: InFax 0, a MaxMailBytes Reason, the hold mark
  // and exactly one log line. The gate then says Held.
  mailJob.retryOutcomes();
  EXPECT_TRUE(host.shown("The outcome of " + ticket + " is recorded now"));
  EXPECT_FALSE(mailJob.outcomePending(ticket));
  EXPECT_EQ(status(ticket, "InFax"), "0");
  EXPECT_NE(status(ticket, "Reason").find("MaxMailBytes"), std::string::npos);
  EXPECT_TRUE(job_hold::isHeld(TFileRecObj(folder + "big"))) << readText(ticket);
  const std::string log = readText(s.transferLog);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_EQ(mailJob.MailJob(ticket, s).gate, MailGate::Held);
}

// The gate saw the job's own file; by the time it is read, its name is that of another file:
// a symbolic link to it or a second name of it.
TEST_F(MailJobTest, ADocumentThatBecomesAnotherFileAfterTheGateIsHeldNotMailed) {
  // The gate checks letter.pdf. At "prepare fax file" it is swapped for a symbolic link or a hard
  // link to a file holding a password. Either way the job must be held with the matching reason,
  // and no mail is started.
  mailtest::ScriptedSmtpPeer peer({});
  writeText(dir.file("Corvide.reg"), "\"FaxPassword\"=\"secret\"\r\n");
  const struct {
    const char* what;
    // symlink and link both take the target first and the new name second.
    int (*make)(const char* target, const char* name);
    const char* reason;
  } cases[] = {
      {"a symbolic link", ::symlink, "is a symbolic link, which is never followed"},
      {"a second name", ::link, "has more than one name (a hard link)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeText(dir.file("letter.pdf"), "%PDF-1.4 a letter");
    const std::string ticket = job("late", {{"Sender", "a@x"},
                                            {"FaxNumber", "b@x"},
                                            {"FaxFile", "letter.pdf"},
                                            {"MailOriginal", "1"}});
    host.onStatus = [&](const std::string& text) {
      if (text.rfind("prepare fax file", 0) == 0) {
        std::filesystem::remove(dir.file("letter.pdf"));
        EXPECT_EQ(c.make(dir.file("Corvide.reg").c_str(), dir.file("letter.pdf").c_str()), 0);
      }
    };
    const MailJobResult result = mailJob.MailJob(ticket, settings(peer.port()));
    host.onStatus = nullptr;
    EXPECT_EQ(result.outcome, MailOutcome::Held) << result.problem;
    EXPECT_NE(result.problem.find(c.reason), std::string::npos) << result.problem;
    std::filesystem::remove(dir.file("letter.pdf"));
    std::filesystem::remove(ticket);
  }
  EXPECT_TRUE(peer.transcript().empty()) << "no mail was started";
}

// The page count lets the fax pass, but its pictures outgrow the limit while they are made:
// making them stops there, and the job is held.
TEST_F(MailJobTest, PicturesThatOutgrowMaxMailBytesStopAndHoldTheJob) {
  mailtest::ScriptedSmtpPeer peer({});
  const std::string ticket = job("grown", {{"Sender", "a@x"}, {"FaxNumber", "b@x"}}, 4);
  MailJobSettings s = settings(peer.port());
  // Four pages at kLeastGreyGifBytes each pass the early size check with one byte to spare. The
  // real pictures are larger, so the job stops while making them and reports how many of the 4
  // pages were made.
  s.maxMailBytes =
      static_cast<std::uint32_t>(4 * attachmentSizeEstimate(ostrel::kLeastGreyGifBytes) + 1);
  const MailJobResult result = mailJob.MailJob(ticket, s);
  EXPECT_EQ(result.outcome, MailOutcome::Held) << result.problem;
  EXPECT_NE(result.problem.find("more than MaxMailBytes allows"), std::string::npos)
      << result.problem;
  EXPECT_NE(result.problem.find(" of 4 pages made)"), std::string::npos) << result.problem;
  EXPECT_TRUE(peer.transcript().empty()) << "no mail was started";
  EXPECT_TRUE(tmpIsEmpty());
}

// The fax file here is in normal resolution. Its page count reads 1 until a second name exists,
// and then reading throws EApfFileError.
TEST(FaxUnpacker, AFaxFileWithASecondNameIsNotRead) {
  TempDir dir;
  writeText(dir.file("one.pbm"), pbmPages(1, 64));
  std::string output;
  ASSERT_EQ(
      testsupport::runProgram(kBin + "/apftool",
                              {"frompbm", dir.file("one.pbm"), dir.file("one.apf")}, {}, &output),
      0)
      << output;
  EXPECT_EQ(TKwFaxUnpacker().ReadPageCount(dir.file("one.apf")), 1);
  ASSERT_EQ(::link(dir.file("one.apf").c_str(), dir.file("secret.apf").c_str()), 0);
  // try/catch rather than EXPECT_THROW, so the error's text can be checked as well.
  try {
    TKwFaxUnpacker().ReadPageCount(dir.file("one.apf"));
    ADD_FAILURE() << "read through a second name";
  } catch (const EApfFileError& error) {
    EXPECT_NE(std::string(error.what()).find("has more than one name (a hard link)"),
              std::string::npos)
        << error.what();
  }
}

}  // namespace
