// The real mail2fax with messages on its standard input, as the mail server runs it: what it
// leaves in the work folder, its exit status and its one line of reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "platform/profile.h"
#include "tests/mail2fax/mail2fax_runner.h"
#include "tests/support/child_process.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using mail2faxtest::Delivery;
using mail2faxtest::Feed;
using mail2faxtest::Options;
using mail2faxtest::runMail2fax;
using testsupport::readText;
using testsupport::writeText;

// The local part holds blanks and a dash. With CountryCode 49 from SetUp it dials as 0301234567.
const std::string kRecipient = "+49 30 1234-567@fax.example";

// A multipart message with one text part and one base64 PDF attachment. Its To header quotes the
// number and names Bob Smith. The subject is spliced in raw, so tests can pass encoded words or
// control bytes through it.
std::string textAndPdf(const std::string& subject = "Quarterly report") {
  return "From: Ann <ann@example.com>\r\n"
         "To: \"Bob Smith\" <\"+49 30 1234-567\"@fax.example>\r\n"
         "Subject: " +
         subject +
         "\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nPlease find the report.\r\n"
         "--b\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQKJeLjz9MK\r\n--b--\r\n";
}

// Each test gets its own temporary folder holding a file-based registry and the work folder. The
// program is pointed at that registry through the environment set in options().
class Mail2FaxProcessTest : public ::testing::Test {
 protected:
  // These are the settings every test starts from: the work path, two allowed-sender entries and
  // CountryCode 49. Tests that loop over cases call SetUp again to restore them after a case
  // rewrote a key.
  void SetUp() override {
    std::filesystem::create_directories(work);
    writeKey(registry, "Corvide", "\"workpath\"=\"" + work + "\"\n");
    writeKey(registry, "Mail2Fax",
             "\"AllowedSenders\"=\"@example.com, boss@example.org\"\n\"CountryCode\"=\"49\"\n");
  }
  // A key is one .reg file of quoted "name"="value" lines under the tree's
  // HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel folder. The tests rely on a rewrite replacing the key
  // whole; the case with no work folder set depends on it.
  static void writeKey(const std::string& tree, const std::string& name, const std::string& lines) {
    const std::string folder = tree + "HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/";
    std::filesystem::create_directories(folder);
    writeText(folder + name + ".reg", lines);
  }
  // Feed chooses how the message reaches standard input: a pipe by default, while the size test
  // also uses File and Endless.
  Options options(Feed feed = Feed::Pipe) const {
    Options result;
    result.environment = {{"VANTREL_REGISTRY_DIR", registry}};
    result.feed = feed;
    return result;
  }
  Delivery deliver(const std::string& message, const std::string& sender = "ann@example.com",
                   const std::string& recipient = kRecipient) const {
    return runMail2fax({"--sender", sender, "--recipient", recipient}, message, options());
  }
  // Every entry of a folder, hidden ones included.
  static std::vector<std::string> entries(const std::string& folder) {
    // directory_iterator gives no fixed order. Sorting makes comparisons stable and puts a job's
    // .eml before its .ini.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The program said one line, the same on stdout and stderr, holding `text`.
  static void expectOneLine(const Delivery& run, const std::string& text) {
    // The line printed to stdout and stderr must be identical, hold exactly one newline and start
    // with the program's name.
    EXPECT_EQ(run.out, run.err);
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    EXPECT_EQ(run.out.rfind("mail2fax: ", 0), 0U) << run.out;
    EXPECT_NE(run.out.find(text), std::string::npos) << run.out;
  }
  // The base name of the one job queued in the work folder.
  std::string queuedJob(const Delivery& run) const {
    // A queued job leaves exactly two files, name.eml and name.ini. After sorting the .eml is
    // first, and cutting it at its last dot gives the job name. On any other count this records a
    // failure and returns an empty name, so the checks after it fail rather than crash.
    EXPECT_EQ(run.status, 0) << run.out;
    const std::vector<std::string> names = entries(work);
    if (names.size() != 2) {
      ADD_FAILURE() << names.size() << " entries in the work folder";
      return {};
    }
    return names[0].substr(0, names[0].rfind('.'));
  }
  platform::profile::IniDocument ticketOf(const std::string& job) const {
    // A missing ticket counts as a failure but yields an empty document, so each value check after
    // it reports its own mismatch.
    auto ticket = platform::profile::readDocument(work + job + ".ini");
    EXPECT_TRUE(ticket.has_value());
    return ticket.value_or(platform::profile::IniDocument::parse(""));
  }

  // Declared before registry and work, which are built from its path; members are initialised in
  // declaration order.
  testsupport::TempDir dir;
  const std::string registry = dir.path() + "registry/";
  const std::string work = dir.path() + "work/";
};

// The message is stored byte for byte as the .eml. The ticket's information section carries the
// subject, sender, the display name from To, the dialled number and the file name. MaxPages is
// absent because SetUp sets no page limit.
TEST_F(Mail2FaxProcessTest, ATextAndPdfMessageIsQueuedAsItCame) {
  const std::string message = textAndPdf();
  const Delivery run = deliver(message);
  const std::string job = queuedJob(run);
  // The name is mail-, eight digits, six digits and eight hex characters, e.g.
  // mail-12345678-123456-0a1b2c3d.
  EXPECT_TRUE(std::regex_match(job, std::regex("mail-[0-9]{8}-[0-9]{6}-[0-9a-f]{8}"))) << job;
  expectOneLine(run, "queued as " + job + " for 0301234567");
  EXPECT_EQ(entries(work), (std::vector<std::string>{job + ".eml", job + ".ini"}));
  EXPECT_EQ(readText(work + job + ".eml"), message);
  const platform::profile::IniDocument ticket = ticketOf(job);
  const std::pair<const char*, const char*> expected[] = {
      {"FaxTitle", "Quarterly report"}, {"Sender", "ann@example.com"}, {"Receiver", "Bob Smith"},
      {"FaxNumber", "0301234567"},      {"MailOriginal", "0"},         {"Origin", "mail"},
  };
  for (const auto& [key, value] : expected) {
    EXPECT_EQ(ticket.value("information", key).value_or("(none)"), value) << key;
  }
  EXPECT_EQ(ticket.value("information", "FaxFile"), job + ".eml");
  EXPECT_FALSE(ticket.value("information", "MaxPages").has_value());
  // The gateway's group reads and rewrites its jobs.
  for (const char* extension : {".eml", ".ini"}) {
    struct stat info {};
    ASSERT_EQ(::stat((work + job + extension).c_str(), &info), 0);
    // 0660 means owner and group may read and write and others get nothing.
    EXPECT_EQ(info.st_mode & 0777, 0660U) << extension;
  }
}

TEST_F(Mail2FaxProcessTest, ARunningServerTakesTheQueuedMessageToItsConverter) {
  const std::string converted = dir.file("converted");
  // The script writes its first argument to a .tmp name and renames it, so converted only ever
  // appears complete. It then waits for release, up to 300 rounds of 0.1 s.
  const std::string converter = dir.file("convert");
  const std::string release = dir.file("release");
  // The converter stays busy, as one printing the document does, until the test has looked.
  writeText(converter, "#!/bin/sh\nprintf '%s' \"$1\" > '" + converted + ".tmp' && mv '" +
                           converted + ".tmp' '" + converted + "'\nfor i in $(seq 300); do [ -e '" +
                           release + "' ] && exit 0; sleep 0.1; done\n");
  ::chmod(converter.c_str(), 0755);
  // This replaces the Corvide key from SetUp. The server is also given a backupPath and suspend 0,
  // and the test expects it to pick up the job with these settings.
  writeKey(registry, "Corvide",
           "\"workpath\"=\"" + work + "\"\n\"backupPath\"=\"" + dir.path() +
               "\"\n\"suspend\"=dword:00000000\n");
  std::filesystem::create_directories(registry + "HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Corvide");
  // The FileType key maps the eml extension to the converter script.
  writeText(registry + "HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Corvide/FileType.reg",
            "\"eml\"=\"" + converter + "\"\n");
  // Qt wants a runtime folder that only its owner may enter.
  std::filesystem::create_directories(dir.path() + "run");
  ::chmod((dir.path() + "run").c_str(), 0700);
  // The offscreen platform lets the server start without a display. Its output goes to
  // corvide.log, which is shown if the wait times out.
  testsupport::ChildProcess corvide(std::string(GATEWAY_BIN_DIR) + "/corvide", {},
                                    {{"QT_QPA_PLATFORM", "offscreen"},
                                     {"VANTREL_REGISTRY_DIR", registry},
                                     {"XDG_RUNTIME_DIR", dir.path() + "run"}},
                                    dir.file("corvide.log"));

  // The server keeps files of its own in the folder: the job is the one the program named.
  const Delivery run = deliver(textAndPdf());
  ASSERT_EQ(run.status, 0) << run.out;
  // The match refers into run.out, which outlives it. A size of 2 means the whole match plus the
  // one group holding the job name.
  const std::smatch named = [&] {
    std::smatch match;
    std::regex_search(run.out, match, std::regex("queued as (mail-[0-9a-f-]+) for"));
    return match;
  }();
  ASSERT_EQ(named.size(), 2U) << run.out;
  const std::string job = named[1];
  ASSERT_TRUE(testsupport::waitUntil([&] { return std::filesystem::exists(converted); }))
      << readText(dir.file("corvide.log"));
  // The converter was given the absolute path of the job's .eml in the work folder.
  EXPECT_EQ(readText(converted), work + job + ".eml");
  // This lets the script end now instead of waiting out its rounds.
  writeText(release, "");
}

// The recipient arrives already quoted by the mail server. The quotes must not change the dialled
// number, and the display name still comes from the To header.
TEST_F(Mail2FaxProcessTest, ARecipientQuotedByTheMailServerIsTheSameNumber) {
  // Postfix's pipe quotes a local part with blanks as an address must be written.
  const std::string job =
      queuedJob(deliver(textAndPdf(), "ann@example.com", "\"+49 30 1234-567\"@fax.example"));
  EXPECT_EQ(ticketOf(job).value("information", "FaxNumber"), "0301234567");
  EXPECT_EQ(ticketOf(job).value("information", "Receiver"), "Bob Smith");
}

// With the HKEY_LOCAL_MACHINE tree removed, settings come only from the copies under clerks/.
// There no CountryCode is set, so + becomes 00 and the number keeps 0049. MaxFaxPages 0x0c reaches
// the ticket as MaxPages 12.
TEST_F(Mail2FaxProcessTest, TheClerksCopiesServeADeliveryUserOfTheGroup) {
  std::filesystem::remove_all(registry + "HKEY_LOCAL_MACHINE");
  writeKey(registry + "clerks/", "Corvide", "\"workpath\"=\"" + work + "\"\n");
  writeKey(registry + "clerks/", "Mail2Fax",
           "\"AllowedSenders\"=\"@example.com\"\n\"MaxFaxPages\"=dword:0000000c\n");
  const std::string job = queuedJob(deliver(textAndPdf()));
  EXPECT_EQ(ticketOf(job).value("information", "FaxNumber"), "0049301234567");
  EXPECT_EQ(ticketOf(job).value("information", "MaxPages"), "12");
}

// Hidden .mail2fax.eml.* files are left by a run that died while writing. The one aged two hours
// is removed, while the fresh one may belong to a run still writing and stays. Sorted, the
// dot-name comes first, then the new job's .eml and .ini.
TEST_F(Mail2FaxProcessTest, ADeliveryRemovesWhatAKilledOneLeftBehind) {
  const std::string abandoned = ".mail2fax.eml.AbC123";
  const std::string fresh = ".mail2fax.eml.XyZ789";
  writeText(work + abandoned, "half a message");
  writeText(work + fresh, "a message being written");
  // The two entries set the access and modification times.
  const struct timespec twoHoursAgo[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (work + abandoned).c_str(), twoHoursAgo, 0), 0);
  const Delivery run = deliver(textAndPdf());
  EXPECT_EQ(run.status, 0) << run.out;
  const std::vector<std::string> names = entries(work);
  ASSERT_EQ(names.size(), 3U);
  EXPECT_EQ(names[0], fresh);
  EXPECT_EQ(names[1].substr(names[1].size() - 4), ".eml");
}

TEST_F(Mail2FaxProcessTest, EachRefusalHasItsStatusAndOneLineAndLeavesNothing) {
  // The only part is an application/octet-stream attachment, which the reason lists as "data.bin
  // (unknown)".
  const std::string unknownOnly =
      "From: ann@example.com\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\nabc\r\n--b--\r\n";
  // Cheap to write, dear for a parser that holds every part and header in memory.
  std::string manyParts =
      "From: ann@example.com\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  std::string manyHeaders = "From: ann@example.com\r\n";
  // This gives 20000 "--b" lines against a limit of 1000, and 20001 header lines against a limit
  // of 5000.
  for (int i = 0; i < 20000; ++i) {
    manyParts += "--b\r\n\r\n";
    manyHeaders += "X-A: b\r\n";
  }
  const struct {
    std::vector<std::string> arguments;
    std::string message;
    int status;
    const char* line;
  } cases[] = {
      {{}, textAndPdf(), 64, "usage: mail2fax --sender ADDRESS --recipient ADDRESS"},
      {{"--sender", "ann@example.com"}, textAndPdf(), 64, "usage:"},
      {{"--sender", "ann@example.com", "--recipient"},
       textAndPdf(),
       64,
       "--recipient needs a value"},
      {{"--sender", "a@example.com", "--recipient", "1@x", "--frobnicate"},
       textAndPdf(),
       64,
       "unknown argument --frobnicate"},
      {{"--sender", "ann@example.com", "--recipient", "fax@fax.example"},
       textAndPdf(),
       67,
       "no fax number in fax@fax.example: 'f' is no part of a fax number"},
      {{"--sender", "ann@example.com", "--recipient", "0301234567890123@fax.example"},
       textAndPdf(),
       67,
       "longer than the fax server takes"},
      {{"--sender", "ann@example.com", "--recipient", "030*1@fax.example"},
       textAndPdf(),
       67,
       "AllowDialCodes"},
      {{"--sender", "eve@evil.example", "--recipient", kRecipient},
       textAndPdf(),
       77,
       "sender not allowed: eve@evil.example"},
      {{"--sender", "boss@EXAMPLE.org", "--recipient", kRecipient}, "", 65, "malformed message"},
      {{"--sender", "", "--recipient", kRecipient}, textAndPdf(), 77, "sender not allowed: <>"},
      {{"--sender", "ann@example.com", "--recipient", kRecipient},
       unknownOnly,
       65,
       "nothing to fax: no text and no attachment of a kind that is faxed (data.bin (unknown))"},
      {{"--sender", "ann@example.com", "--recipient", kRecipient},
       "From: ann@example.com\r\nSubject: empty\r\n\r\n \r\n",
       65,
       "nothing to fax"},
      {{"--sender", "ann@example.com", "--recipient", kRecipient},
       manyParts,
       65,
       "the message has more than 1000 lines that may start a part"},
      {{"--sender", "ann@example.com", "--recipient", kRecipient},
       manyHeaders,
       65,
       "the message has more than 5000 header lines"},
  };
  for (const auto& c : cases) {
    const Delivery run = runMail2fax(c.arguments, c.message, options());
    // Labels any failure of this round with the expected line.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(run.status, c.status) << run.out;
    expectOneLine(run, c.line);
    EXPECT_TRUE(entries(work).empty());
  }
}

// Faults in the gateway's settings or its work folder give status 75, unlike the refusals above.
// The first case's value lacks its closing quote. The second case's NationalPrefix is the letter
// O, not a zero.
TEST_F(Mail2FaxProcessTest, ProblemsOfTheGatewayAreTemporary) {
  const struct {
    const char* what;
    const char* mail2faxKey;
    const char* corvideKey;
    const char* line;
  } cases[] = {
      {"unreadable settings", "\"AllowedSenders\"=\"@example.com\n", nullptr, "AllowedSenders in "},
      {"a prefix that is no number",
       "\"AllowedSenders\"=\"@example.com\"\n\"NationalPrefix\"=\"O\"\n", nullptr,
       "NationalPrefix in "},
      {"no work folder set", nullptr, "\"suspend\"=dword:00000000\n", "no work folder is known"},
      {"a missing work folder", nullptr, "\"workpath\"=\"/nonexistent/work/\"\n",
       "the work folder /nonexistent/work/ does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Restores the default keys and the work folder before the case rewrites one key.
    SetUp();
    if (c.mail2faxKey != nullptr) {
      writeKey(registry, "Mail2Fax", c.mail2faxKey);
    }
    if (c.corvideKey != nullptr) {
      writeKey(registry, "Corvide", c.corvideKey);
    }
    const Delivery run = deliver(textAndPdf());
    EXPECT_EQ(run.status, 75) << run.out;
    expectOneLine(run, c.line);
    EXPECT_TRUE(entries(work).empty());
  }
}

TEST_F(Mail2FaxProcessTest, AnOversizedMessageIsRefusedWithoutBeingReadWhole) {
  writeKey(registry, "Mail2Fax",
           "\"AllowedSenders\"=\"@example.com\"\n\"MaxMessageBytes\"=dword:00010000\n");
  // 0x10000 is 65536, the MaxMessageBytes written just above.
  constexpr std::uint64_t kLimit = 0x10000;
  // A pipe that never ends: the program stops at the limit and says so.
  const Delivery endless = runMail2fax({"--sender", "ann@example.com", "--recipient", kRecipient},
                                       textAndPdf(), options(Feed::Endless));
  EXPECT_EQ(endless.status, 65) << endless.out;
  expectOneLine(endless, "message too large (more than 65536 bytes; at most 65536)");
  // What it took is the limit and a byte; the rest lies in the pipe's buffer at most.
  EXPECT_LT(endless.bytesFed, kLimit + 1 + (1U << 20));
  EXPECT_TRUE(entries(work).empty());

  // A file tells its size before anything is read.
  const std::string large = textAndPdf() + std::string(kLimit, 'x');
  const Delivery file = runMail2fax({"--sender", "ann@example.com", "--recipient", kRecipient},
                                    large, options(Feed::File));
  EXPECT_EQ(file.status, 65) << file.out;
  // With a file, the reported size is the whole file's, here the message plus 65536 bytes.
  expectOneLine(file,
                "message too large (" + std::to_string(large.size()) + " bytes; at most 65536)");
  EXPECT_TRUE(entries(work).empty());

  // A message of exactly the limit is taken.
  std::string exact = textAndPdf();
  // Newlines pad the message to exactly 65536 bytes, which is accepted and stored unchanged.
  exact += std::string(kLimit - exact.size(), '\n');
  const Delivery fits =
      runMail2fax({"--sender", "ann@example.com", "--recipient", kRecipient}, exact, options());
  EXPECT_EQ(readText(work + queuedJob(fits) + ".eml"), exact);
}

TEST_F(Mail2FaxProcessTest, AFullDiskIsTemporaryAndLeavesNothing) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "mounting a small disk needs root";
  }
  const std::string small = dir.path() + "small/";
  // A 256 KiB file system mounted for the test. Mounting needs root, so the test is skipped when
  // it fails.
  testsupport::SmallDisk disk(small, 256 * 1024);
  if (!disk.mounted()) {
    GTEST_SKIP() << disk.problem();
  }
  // The message does not fit; then the disk is full before the message comes.
  const std::string large = textAndPdf() + std::string(512 * 1024, '\n');
  const Delivery tooMuch =
      runMail2fax({"--sender", "ann@example.com", "--recipient", kRecipient, "--workdir", small},
                  large, options());
  EXPECT_EQ(tooMuch.status, 75) << tooMuch.out;
  expectOneLine(tooMuch, "No space left on device");
  EXPECT_TRUE(entries(small).empty());

  ASSERT_TRUE(testsupport::SmallDisk::fill(small + "filler"));
  const Delivery full =
      runMail2fax({"--sender", "ann@example.com", "--recipient", kRecipient, "--workdir", small},
                  textAndPdf(), options());
  EXPECT_EQ(full.status, 75) << full.out;
  expectOneLine(full, "No space left on device");
  // Only the filler remains, so nothing half-written was left behind.
  EXPECT_EQ(entries(small), std::vector<std::string>{"filler"});
}

TEST_F(Mail2FaxProcessTest, AWorkFolderPathWithNoRoomForTheJobCannotTakeIt) {
  // A name the file system cannot take: the work folder's path leaves no room for the file.
  std::string deep = dir.path();
  // Appends 200-character segments, the last one shorter, each ending in a slash, until the path
  // reaches PATH_MAX - 39 characters (4057 when PATH_MAX is 4096). The test expects the program to
  // report "File name too long" with status 73.
  while (deep.size() < PATH_MAX - 40) {
    deep += std::string(std::min<std::size_t>(200, PATH_MAX - 40 - deep.size()), 'd') + "/";
  }
  std::filesystem::create_directories(deep);
  const Delivery tooLong =
      runMail2fax({"--sender", "ann@example.com", "--recipient", kRecipient, "--workdir", deep},
                  textAndPdf(), options());
  EXPECT_EQ(tooLong.status, 73) << tooLong.out;
  expectOneLine(tooLong, "File name too long");
  EXPECT_TRUE(entries(deep).empty());
}

TEST_F(Mail2FaxProcessTest, AWorkFolderTheDeliveryUserMayNotWriteIntoCannotTakeTheJob) {
  // As root the program runs as the user nobody, for whom the folder is closed.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(work.c_str(), 0555);
  Options asOther = options();
  // Root ignores file modes, so as root the program is run as nobody to meet the closed folder.
  asOther.asNobody = ::geteuid() == 0;
  const Delivery refused =
      runMail2fax({"--sender", "ann@example.com", "--recipient", kRecipient, "--workdir", work},
                  textAndPdf(), asOther);
  ::chmod(work.c_str(), 0755);
  // 126 and 127 mean the program could not be started at all.
  if (refused.status == 126 || refused.status == 127) {
    GTEST_SKIP() << "mail2fax cannot be started as the user nobody here";
  }
  // The modes were restored above so the temporary folder can be removed even when the test fails
  // here.
  EXPECT_EQ(refused.status, 73) << refused.out;
  expectOneLine(refused, "Permission denied");
  EXPECT_TRUE(entries(work).empty());
}

// Without CodePage the title stays UTF-8. ISO-8859-1 cannot hold the last character, so it becomes
// '?', while windows-1252 has a byte for it. The Receiver name comes from an ISO-8859-1 encoded
// word and is recoded the same way.
TEST_F(Mail2FaxProcessTest, TheSubjectIsDecodedIntoTheServersCodePage) {
  const struct {
    const char* codePage;
    const char* title;
    const char* receiver;
  } cases[] = {
      {nullptr,
       "Gr\xC3\xBC\xC3\x9F"
       "e aus K\xC3\xB6ln \xE2\x82\xAC",
       "J\xC3\xB6rg"},
      {"ISO-8859-1",
       "Gr\xFC\xDF"
       "e aus K\xF6ln ?",
       "J\xF6rg"},
      {"windows-1252",
       "Gr\xFC\xDF"
       "e aus K\xF6ln \x80",
       "J\xF6rg"},
  };
  // The blank between the two adjacent encoded words of the subject is dropped, and each _ in the
  // q-encoded word stands for a space.
  const std::string message =
      "From: ann@example.com\r\n"
      "To: =?iso-8859-1?q?J=F6rg?= <\"+49 30 1234-567\"@fax.example>\r\n"
      "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe_aus_?= =?utf-8?b?S8O2bG4g4oKs?=\r\n\r\nHallo\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codePage != nullptr ? c.codePage : "default");
    SetUp();
    writeKey(registry, "Corvide",
             "\"workpath\"=\"" + work + "\"\n" +
                 (c.codePage ? "\"CodePage\"=\"" + std::string(c.codePage) + "\"\n" : ""));
    const std::string job = queuedJob(deliver(message));
    EXPECT_EQ(ticketOf(job).value("information", "FaxTitle"), c.title);
    EXPECT_EQ(ticketOf(job).value("information", "Receiver"), c.receiver);
    // Emptying the work folder lets queuedJob find exactly two files in the next round.
    std::filesystem::remove_all(work);
  }
}

// As the expected titles show, line breaks in a decoded subject become one blank and escape and
// bell bytes are dropped. The subject therefore cannot add a key, start a section or carry
// terminal control bytes into the ticket.
TEST_F(Mail2FaxProcessTest, AHostileSubjectCannotWriteTheTicket) {
  const struct {
    const char* subject;
    const char* title;
  } cases[] = {
      {"=?utf-8?b?SGVsbG8NCkZheE51bWJlcj02NjYbWzMxbQ==?=", "Hello FaxNumber=666[31m"},
      {"=?utf-8?q?x=0D=0A=5BStatus=5D=0D=0AOutcome=3Dsent?=", "x [Status] Outcome=sent"},
      {"red \x1b]0;owned\x07 text", "red ]0;owned text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    SetUp();
    const std::string job = queuedJob(deliver(textAndPdf(c.subject)));
    const std::string ticket = readText(work + job + ".ini");
    EXPECT_EQ(ticketOf(job).value("information", "FaxTitle"), c.title);
    EXPECT_EQ(ticketOf(job).value("information", "FaxNumber"), "0301234567");
    // A forged section or key would show here as a Status section or a changed FaxNumber.
    EXPECT_FALSE(ticketOf(job).hasSection("Status")) << ticket;
    EXPECT_EQ(ticket.find('\x1b'), std::string::npos);
    EXPECT_EQ(ticket.find('\x07'), std::string::npos);
    std::filesystem::remove_all(work);
  }
}

}  // namespace
