// The secured dialogue against aiosmtpd with a certificate made for the test: STARTTLS and
// TLS from the first byte, logins, refused certificates and no downgrade.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/mail/Kwsmtp.h"
#include "tests/mail/mail_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using mailtest::SecureSmtpServer;
using mailtest::TestCertificate;

// A function-local static, made on first use and then shared by every test in the program, so the
// openssl program runs once instead of once per test.
const TestCertificate& certificate() {
  static const TestCertificate made;
  return made;
}

// Every client logs in as fax with s3cret, the account most servers below are started with;
// without trust the CA file stays empty, so nobody vouches for the test certificate.
std::unique_ptr<TKwSMTP> makeClient(int port, TSmtpSecurity security, bool trustTheCertificate) {
  auto smtp = std::make_unique<TKwSMTP>();
  smtp->Host = "127.0.0.1";
  smtp->Port = port;
  smtp->UserID = "gateway.test";
  // Times here are in milliseconds, as the 1500 values and the durations measured against them
  // below show.
  smtp->TimeOut = 20000;
  smtp->Security = security;
  smtp->TlsCAFile = trustTheCertificate ? certificate().cert() : "";
  smtp->AuthUser = "fax";
  smtp->AuthPassword = "s3cret";
  TPostMessage& m = smtp->PostMessage;
  m.FromName = "Fax Gateway";
  m.FromAddress = "fax@example.test";
  m.ToAddress = {"\"Receiver\" <rcpt@example.test>"};
  m.Subject = "Your fax";
  m.Body = {"Pages follow.", ".", "last line"};
  return smtp;
}

// Only std::exception is caught; the fixed text for a call that raised nothing makes a missing
// error show up as a failed comparison with a readable value.
std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(nothing raised)";
}

bool startsWith(const std::string& text, const std::string& prefix) {
  // rfind from position 0 can match only at the very start, so this is a prefix test.
  return text.rfind(prefix, 0) == 0;
}

bool sawCommand(const SecureSmtpServer& server, const std::string& prefix) {
  const auto commands = server.commands();
  return std::any_of(commands.begin(), commands.end(),
                     [&](const std::string& line) { return startsWith(line, prefix); });
}

// The mail arrived whole, from the user who logged in.
void expectDelivered(SecureSmtpServer& server, const std::string& user) {
  // Each test starts its own server with its own folder, so the mail looked for is number 1;
  // 1.auth holds the login name and is empty when nobody logged in.
  const std::string path = server.waitForMail(1, std::chrono::seconds(20));
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(testsupport::readText(server.mailDir() + "1.auth"), user);
  EXPECT_EQ(testsupport::readText(server.mailDir() + "1.env"),
            "fax@example.test\nrcpt@example.test\n");
  const auto parsed = mailtest::parseWithPython(path);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_TRUE(parsed.defects.empty()) << parsed.defects.front();
  ASSERT_FALSE(parsed.parts.empty());
  EXPECT_EQ(parsed.parts[0].payload, "Pages follow.\r\n.\r\nlast line\r\n");
}

TEST(SecureDialogue, StartTlsThenLoginDeliversAsTheUserWithEitherMechanism) {
  struct Case {
    std::vector<std::string> options;
    std::string mechanism;
  };
  // The default server offers PLAIN, which the client picks; with login-only it offers LOGIN
  // alone, and AuthMechanism reports the one used.
  for (const Case& c : {Case{{}, "PLAIN"}, Case{{"login-only"}, "LOGIN"}}) {
    SCOPED_TRACE(c.mechanism);
    SecureSmtpServer server("starttls", certificate(), "fax:s3cret", c.options);
    auto smtp = makeClient(server.port(), TSmtpSecurity::StartTls, true);
    smtp->Connect();
    EXPECT_TRUE(smtp->TlsActive());
    EXPECT_NE(smtp->TlsDescription().find("TLSv1."), std::string::npos) << smtp->TlsDescription();
    EXPECT_EQ(smtp->AuthMechanism, c.mechanism);
    ASSERT_TRUE(smtp->SendMail());
    smtp->Disconnect();
    expectDelivered(server, "fax");
    // After STARTTLS the client greets again before logging in, and the login comes before MAIL;
    // RCPT and DATA are not among the lines this server lists.
    const std::vector<std::string> expected = {"EHLO gateway.test",
                                               "STARTTLS",
                                               "EHLO gateway.test",
                                               "AUTH " + c.mechanism,
                                               "MAIL FROM:<fax@example.test>",
                                               "QUIT"};
    EXPECT_EQ(server.commands(), expected);
  }
}

TEST(SecureDialogue, TlsFromTheFirstByteWithAndWithoutLogin) {
  for (const bool login : {true, false}) {
    SCOPED_TRACE(login ? "login" : "no login");
    SecureSmtpServer server("tls", certificate(), "fax:s3cret");
    auto smtp = makeClient(server.port(), TSmtpSecurity::Tls, true);
    if (!login) {
      // An empty user means no login at all, so 1.auth is expected to be empty.
      smtp->AuthUser.clear();
    }
    smtp->Connect();
    EXPECT_TRUE(smtp->TlsActive());
    ASSERT_TRUE(smtp->SendMail());
    smtp->Disconnect();
    expectDelivered(server, login ? "fax" : "");
  }
}

// Many blocks, each sealed and sent as the socket takes it; progress counts plain bytes.
TEST(SecureDialogue, ALargeAttachmentArrivesIntactOverTls) {
  testsupport::TempDir dir;
  const std::string big = mailtest::randomBytes(3 * 1024 * 1024 + 17, 19);
  testsupport::writeText(dir.file("fax.apf"), big);
  SecureSmtpServer server("starttls", certificate(), "fax:s3cret");
  auto smtp = makeClient(server.port(), TSmtpSecurity::StartTls, true);
  smtp->PostMessage.Attachments = {dir.file("fax.apf")};
  int packets = 0;
  // Counts each block the socket took, which must be many for a mail of this size.
  smtp->OnPacketSent = [&](TKwSock&) { ++packets; };
  smtp->Connect();
  // Reset after Connect so the count covers the mail alone, not the greeting, handshake and login.
  smtp->BytesSent = 0;
  ASSERT_TRUE(smtp->SendMail());
  smtp->Disconnect();
  EXPECT_GT(packets, 100);
  // For 3,145,745 raw bytes the bound works out, in integer arithmetic, to 12,582,980 / 3 =
  // 4,194,326 bytes, a third above the file's size.
  EXPECT_GT(smtp->BytesSent, big.size() * 4 / 3);
  const std::string path = server.waitForMail(1, std::chrono::seconds(60));
  ASSERT_FALSE(path.empty());
  const auto parsed = mailtest::parseWithPython(path);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  ASSERT_EQ(parsed.parts.size(), 2u);
  // Part 0 is the body text and part 1 the attachment, compared byte for byte.
  EXPECT_TRUE(parsed.parts[1].payload == big) << "the attachment differs";
}

TEST(SecureDialogue, AWrongPasswordFailsWithTheServersReplyAndSendsNoMail) {
  for (const char* mode : {"starttls", "tls"}) {
    SCOPED_TRACE(mode);
    // The server expects the password other while the client sends s3cret, so the login inside
    // Connect is refused with 535, and neither a connection nor a mail remains.
    SecureSmtpServer server(mode, certificate(), "fax:other");
    auto smtp =
        makeClient(server.port(),
                   std::string(mode) == "tls" ? TSmtpSecurity::Tls : TSmtpSecurity::StartTls, true);
    const std::string error = errorOf([&] { smtp->Connect(); });
    EXPECT_TRUE(startsWith(error, "Authentication failed: 535")) << error;
    EXPECT_FALSE(smtp->Connected);
    EXPECT_FALSE(sawCommand(server, "MAIL"));
    EXPECT_FALSE(std::filesystem::exists(server.mailDir() + "1.eml"));
  }
}

// Neither a certificate nobody vouches for nor one for another name is accepted; the
// login and the mail never leave.
TEST(SecureDialogue, AnUntrustedOrMisnamedCertificateIsRefusedBeforeAnythingIsSent) {
  // Trusted, but made for another address than the one the server is reached at.
  static const TestCertificate otherAddress("IP:10.9.8.7");
  struct Case {
    const char* mode;
    const char* host;
    bool trusted;
    const char* expected;
    // served defaults to the shared certificate; only the last two cases serve the one made for
    // 10.9.8.7.
    const TestCertificate* served = &certificate();
  };
  const Case cases[] = {
      {"starttls", "127.0.0.1", false, "TLS: certificate not trusted for 127.0.0.1: "},
      {"tls", "127.0.0.1", false, "TLS: certificate not trusted for 127.0.0.1: "},
      {"starttls", "localhost", true, "TLS: certificate not trusted for localhost: "},
      {"tls", "localhost", true, "TLS: certificate not trusted for localhost: "},
      {"starttls", "127.0.0.1", true,
       "TLS: certificate not trusted for 127.0.0.1: ", &otherAddress},
      {"tls", "127.0.0.1", true, "TLS: certificate not trusted for 127.0.0.1: ", &otherAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.host +
                 (c.served == &otherAddress ? " with a certificate for 10.9.8.7" : ""));
    SecureSmtpServer server(c.mode, *c.served, "fax:s3cret");
    auto smtp = makeClient(
        server.port(), std::string(c.mode) == "tls" ? TSmtpSecurity::Tls : TSmtpSecurity::StartTls,
        c.trusted);
    // Overrides makeClient's choice, which trusts only the shared certificate, so a trusted case
    // trusts exactly the certificate this server serves.
    smtp->TlsCAFile = c.trusted ? c.served->cert() : "";
    smtp->Host = c.host;
    try {
      smtp->Connect();
      ADD_FAILURE() << "connected";
    } catch (const ESockError& error) {
      EXPECT_TRUE(startsWith(error.what(), c.expected)) << error.what();
    }
    EXPECT_FALSE(smtp->Connected);
    // Neither AUTH nor MAIL reached the server, so the refusal came before the login.
    EXPECT_FALSE(sawCommand(server, "AUTH"));
    EXPECT_FALSE(sawCommand(server, "MAIL"));
  }
}

TEST(SecureDialogue, AServerWithoutStartTlsIsNotTalkedToInPlainText) {
  SecureSmtpServer server("plain", certificate(), "fax:s3cret");
  auto smtp = makeClient(server.port(), TSmtpSecurity::StartTls, true);
  // STARTTLS was asked for and not offered, so the client goes on in plain text no further.
  const std::string error = errorOf([&] { smtp->Connect(); });
  EXPECT_TRUE(startsWith(error, "Server does not offer STARTTLS")) << error;
  // The server may record the QUIT only after Connect has already thrown, so events run until it
  // shows up, for ten seconds at most.
  mailtest::processEventsUntil([&] { return sawCommand(server, "QUIT"); },
                               std::chrono::seconds(10));
  const std::vector<std::string> expected = {"EHLO gateway.test", "QUIT"};
  EXPECT_EQ(server.commands(), expected);
}

TEST(SecureDialogue, APasswordIsNeverSentWithoutTls) {
  SecureSmtpServer server("plain", certificate(), "fax:s3cret");
  auto smtp = makeClient(server.port(), TSmtpSecurity::None, true);
  const std::string error = errorOf([&] { smtp->Connect(); });
  // Security None with a user set fails before the server has seen any command, not even EHLO.
  EXPECT_TRUE(startsWith(error, "Authentication failed: the password is never sent")) << error;
  EXPECT_FALSE(smtp->Connected);
  EXPECT_TRUE(server.commands().empty());
}

TEST(SecureDialogue, TheClassicDialogueToAServerThatRequiresStartTlsSaysSo) {
  SecureSmtpServer server("starttls", certificate(), "fax:s3cret");
  // No trust and no user: the plain dialogue, which this server answers with 530; the error text
  // names the setting to change.
  auto smtp = makeClient(server.port(), TSmtpSecurity::None, false);
  smtp->AuthUser.clear();
  // The server refuses HELO already; where it takes HELO, MAIL is refused the same way.
  const std::string error = errorOf([&] { smtp->Connect(); });
  EXPECT_TRUE(startsWith(error, "Server requires STARTTLS (set SmtpSecurity to starttls): 530"))
      << error;
  EXPECT_FALSE(std::filesystem::exists(server.mailDir() + "1.eml"));
}

double cpuSeconds() {
  // User plus system time of the whole process, seconds plus microseconds over a million, so work
  // on other threads counts as well.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A server that takes the connection but never answers the handshake: the wait sleeps on
// the socket and ends at the time-out, or at once when cancelled.
TEST(SecureDialogue, AHandshakeThatNeverCompletesEndsAtTheTimeOutOrOnCancelWithoutSpinning) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "time-out");
    // Connections wait in the backlog, taken by the system and never read.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets bind pick a free loopback port, which getsockname then reads back into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    // The listener never calls accept: the system completes the TCP connection into the backlog of
    // 4, so Connect gets through and then waits in the TLS handshake.
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    auto smtp = makeClient(ntohs(address.sin_port), TSmtpSecurity::Tls, true);
    smtp->ConnectTimeOut = 1500;
    if (cancel) {
      // The timer can fire only if Connect runs this thread's event loop while it waits, so the
      // cancel case also checks that events keep flowing.
      QTimer::singleShot(300, [&] { smtp->Cancel(); });
    }
    const long long started = mailtest::steadyMs();
    const double cpuBefore = cpuSeconds();
    const std::string error = errorOf([&] { smtp->Connect(); });
    const long long took = mailtest::steadyMs() - started;
    const double cpu = cpuSeconds() - cpuBefore;
    // 1400 leaves 100 ms of slack under the 1500 ms time-out; the cancel at 300 ms has to end the
    // wait well before it, the time-out no earlier than that.
    if (cancel) {
      EXPECT_EQ(error, "Connection Canceled");
      EXPECT_LT(took, 1400);
    } else {
      EXPECT_EQ(error, "TLS: no handshake with 127.0.0.1 within 1500 ms");
      EXPECT_GE(took, 1400);
      EXPECT_LT(took, 10000);
    }
    // Under 0.3 s of CPU across a wait of up to 1.5 s shows the client slept on the socket instead
    // of polling it.
    EXPECT_LT(cpu, 0.3) << "the wait spun";
    EXPECT_FALSE(smtp->Connected);
    ::close(listener);
  }
}

// A server that knows no EHLO is greeted with HELO, over TLS too; a login needs EHLO, so
// with a user set it is refused before anything else is said.
TEST(SecureDialogue, AServerWithoutEhloIsGreetedWithHeloUnlessALoginIsNeeded) {
  for (const bool login : {false, true}) {
    SCOPED_TRACE(login ? "login" : "no login");
    testsupport::TempDir dir;
    // The peer script writes its port into the file named by its first argument and records the
    // commands it receives in port.commands.
    testsupport::ChildProcess peer(
        "/usr/bin/python3",
        {mailtest::sourcePath("tests/mail/tls_peer.py"), dir.file("port"), certificate().cert(),
         certificate().key(), "helo-only"},
        {}, dir.file("peer.log"));
    // The port file appearing is the sign that the peer listens; its contents give the port to
    // connect to.
    ASSERT_TRUE(testsupport::waitUntil([&] { return std::filesystem::exists(dir.file("port")); },
                                       std::chrono::seconds(30)));
    auto smtp =
        makeClient(std::stoi(testsupport::readText(dir.file("port"))), TSmtpSecurity::Tls, true);
    if (!login) {
      smtp->AuthUser.clear();
      smtp->Connect();
      EXPECT_TRUE(smtp->Connected);
      smtp->Disconnect();
    } else {
      EXPECT_EQ(errorOf([&] { smtp->Connect(); }),
                "Authentication failed: the server refused EHLO, so it offers no login: 502 5.5.2 "
                "EHLO not implemented");
    }
    // The peer writes its record on its own schedule, so the test waits for the QUIT before
    // comparing the whole file.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          return testsupport::readText(dir.file("port.commands")).find("QUIT") != std::string::npos;
        },
        std::chrono::seconds(20)));
    // Without a login the refused EHLO is followed by HELO; with one, the client quits straight
    // after the refusal and never tries HELO.
    EXPECT_EQ(testsupport::readText(dir.file("port.commands")),
              login ? "EHLO gateway.test\nQUIT\n" : "EHLO gateway.test\nHELO gateway.test\nQUIT\n");
  }
}

// After the handshake, reading goes as without TLS: a server that says nothing is given
// up at the time-out, one that drops the connection under its TLS session at once.
TEST(SecureDialogue, ASilentOrVanishingServerEndsTheWaitAsWithoutTls) {
  for (const std::string mode : {"silent", "cut"}) {
    SCOPED_TRACE(mode);
    testsupport::TempDir dir;
    testsupport::ChildProcess peer(
        "/usr/bin/python3",
        {mailtest::sourcePath("tests/mail/tls_peer.py"), dir.file("port"), certificate().cert(),
         certificate().key(), mode},
        {}, dir.file("peer.log"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return std::filesystem::exists(dir.file("port")); },
                                       std::chrono::seconds(30)));
    auto smtp =
        makeClient(std::stoi(testsupport::readText(dir.file("port"))), TSmtpSecurity::Tls, true);
    // TimeOut bounds each wait for a reply; set below makeClient's 20000 so the silent case ends
    // in about 1.5 s.
    smtp->TimeOut = 1500;
    const long long started = mailtest::steadyMs();
    const std::string error = errorOf([&] { smtp->Connect(); });
    const long long took = mailtest::steadyMs() - started;
    // Both cases end with the same error; only the time taken tells a silent server from one that
    // dropped the connection.
    EXPECT_EQ(error, "Server no reply!");
    if (mode == "silent") {
      EXPECT_GE(took, 1400);
    } else {
      EXPECT_LT(took, 1400) << "a closed connection is no reason to wait";
    }
    EXPECT_LT(took, 10000);
    EXPECT_FALSE(smtp->Connected);
  }
}

}  // namespace
