// The real post-man process mailing through a provider as its key describes it: TLS from
// the first byte, a login, a CA file of its own, tickets in windows-1252. The key keeps
// the password and stays private to its owner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>

#include "platform/registry.h"
#include "tests/mail/mail_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::readText;
using testsupport::waitUntil;
using testsupport::writeText;

namespace {

// Runs the built ostrel program as a child process against a local SMTP server that speaks TLS
// from its first byte and requires a login. The provider settings and the password are written
// into the key before the program starts. The test waits for the mail, checks the login the server
// recorded and the decoded Subject and To headers, and waits for the job file to show
// FaxProgress=100. It then stops the program with SIGTERM and checks that the key file still holds
// the password and is readable and writable by its owner only.
const std::string kOstrel = std::string(GATEWAY_BIN_DIR) + "/ostrel";

TEST(SecureMailProcess, TheKeysProviderSettingsCarryAMailAndThePasswordStaysPrivate) {
  testsupport::TempDir dir;
  const std::string run = dir.path() + "run";
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0700);
  const mailtest::TestCertificate certificate;
  // The server accepts only this user and password, which match SmtpUser and SmtpPassword below.
  mailtest::SecureSmtpServer server("tls", certificate, "fax@example.com:s3cret");

  platform::Registry registry(dir.path() + "registry");
  {
    auto key = registry.openKey("SOFTWARE\\Vantrel\\Ostrel", true);
    // The server picks its own port, which the key names in host:port form.
    key->writeString("SmtpServer", "127.0.0.1:" + std::to_string(server.port()));
    key->writeString("LOGINID", "gateway.test");
    key->writeString("SmtpSecurity", "tls");
    key->writeString("SmtpUser", "fax@example.com");
    key->writeString("SmtpPassword", "s3cret");
    // The test certificate serves as the CA file, so verification trusts this server.
    key->writeString("SmtpCAFile", certificate.cert());
    key->writeString("CodePage", "windows-1252");
  }
  const std::string keyFile =
      dir.path() + "registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Ostrel.reg";
  writeText(dir.file("report.pdf"), "%PDF-1.4 a document");
  const std::string ticket = dir.file("report.ini");
  // The job file is written as raw windows-1252 bytes with CRLF line ends, matching CodePage; the
  // headers checked below must come out as the Unicode text shown there.
  writeText(ticket,
            "[information]\r\nFaxTitle=Gr\xFC\xDF"
            "e aus K\xF6ln \x96 5 \x80\r\n"
            "Sender=ann@example.com\r\nReceiver=Zo\xEB Wei\xDF\r\n"
            "FaxNumber=zoe@example.com\r\nFaxFile=report.pdf\r\nMailOriginal=1\r\n");

  ChildProcess ostrel(kOstrel, {ticket},
                      {{"QT_QPA_PLATFORM", "offscreen"},
                       {"VANTREL_REGISTRY_DIR", dir.path() + "registry"},
                       {"XDG_RUNTIME_DIR", run}},
                      dir.file("ostrel.log"));
  const std::string eml = server.waitForMail(1, 30s);
  // On failure the child's log is printed to explain why no mail came.
  ASSERT_FALSE(eml.empty()) << readText(dir.file("ostrel.log"));
  // The server records, for each mail, the login name it accepted in a file named <number>.auth.
  EXPECT_EQ(readText(server.mailDir() + "1.auth"), "fax@example.com");
  // A separate Python parser decodes the mail, so header decoding is checked independently of the
  // program.
  const auto mail = mailtest::parseWithPython(eml);
  ASSERT_TRUE(mail.ok) << mail.error;
  std::map<std::string, std::string> headers(mail.headers.begin(), mail.headers.end());
  EXPECT_EQ(headers["Subject"], "Grüße aus Köln – 5 €");
  EXPECT_EQ(headers["To"], "Zoë Weiß <zoe@example.com>");
  // Marking the job done in the job file follows delivery, so the test waits up to 20 s for it.
  ASSERT_TRUE(waitUntil(
      [&] { return readText(ticket).find("FaxProgress=100") != std::string::npos; }, 20s));

  // SIGTERM must end the program with status 0; after that the key must still hold the password
  // and security setting, with the file still owner-only.
  ostrel.signal(SIGTERM);
  ASSERT_EQ(ostrel.waitForExit(20s), 0) << readText(dir.file("ostrel.log"));
  const std::string text = readText(keyFile);
  EXPECT_NE(text.find("\"SmtpPassword\"=\"s3cret\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"SmtpSecurity\"=\"tls\""), std::string::npos) << text;
  EXPECT_EQ(std::filesystem::status(keyFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
