// Tests of platform/registry.
#include "platform/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using platform::Registry;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

// Key path used by most tests, written with backslashes; by the mapping checked below it lands in
// the file that corvideFile() returns.
constexpr const char* kCorvide = "SOFTWARE\\Vantrel\\Corvide";

// Masks with 07777 so the permission bits plus setuid, setgid and sticky are compared whole
// against 0600 or 0700. A failed stat is recorded as a test failure, and 0 is returned because
// info starts zeroed.
unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Entries come in directory iteration order, which is unspecified. The callers only compare
// against empty or one-element lists, so the order never matters.
std::vector<std::string> entriesOf(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Members are initialised in declaration order: temp_ exists before root_ is formed from it, and
// registry_ is built on root_. root_ is a "registry" subfolder that is not created here, so tests
// can check whether Registry makes it.
class RegistryTest : public ::testing::Test {
 protected:
  TempDir temp_;
  std::filesystem::path root_ = std::filesystem::path(temp_.path()) / "registry";
  Registry registry_{root_};

  // Spelled out by hand rather than taken from keyFile, so tests do not rely on the mapping they
  // check.
  std::filesystem::path corvideFile() const {
    return root_ / "HKEY_LOCAL_MACHINE" / "SOFTWARE" / "Vantrel" / "Corvide.reg";
  }

  // Writes a hand-made key file and opens it.
  std::optional<platform::RegistryKey> openWritten(const std::string& content) {
    // writeText is given a file path, so the folders above it are made first. The key is then
    // opened without create, so a file that openKey cannot read gives nullopt.
    std::filesystem::create_directories(corvideFile().parent_path());
    writeText(corvideFile().string(), content);
    return registry_.openKey(kCorvide, false);
  }
};

// Both slash kinds separate components. Leading, trailing and doubled separators are dropped, and
// a one-component path sits directly under the hive. Dots inside a component are kept: "x.."
// becomes "x...reg".
TEST_F(RegistryTest, KeyPathsMapToFilesUnderTheHive) {
  const struct {
    const char* keyPath;
    const char* file;
  } cases[] = {
      {"SOFTWARE\\Vantrel\\Corvide", "HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Corvide.reg"},
      {"SOFTWARE/Vantrel/Corvide", "HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Corvide.reg"},
      {"\\SOFTWARE\\\\Vantrel/\\Corvide\\", "HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Corvide.reg"},
      {"SOFTWARE", "HKEY_LOCAL_MACHINE/SOFTWARE.reg"},
      {"SOFTWARE\\a b\\..x\\x..", "HKEY_LOCAL_MACHINE/SOFTWARE/a b/..x/x...reg"},
  };
  // The key path is streamed on failure so a broken row names itself.
  for (const auto& c : cases) {
    EXPECT_EQ(registry_.keyFile(c.keyPath), root_ / c.file) << c.keyPath;
  }
}

// A path is refused when it is empty, made only of separators, has a "." or ".." component
// anywhere, or holds a NUL. Each one must be refused by keyFile, by openKey even when asked to
// create, and by deleteKey.
TEST_F(RegistryTest, KeyPathsThatCouldLeaveTheRootAreRefused) {
  // The last entry is built with an explicit length of 12 so the embedded NUL and the "b" after it
  // stay in the string.
  const std::string refused[] = {
      "",
      "\\",
      "//",
      "..",
      "SOFTWARE\\..\\..\\..\\escaped",
      "SOFTWARE/./Vantrel",
      "../x",
      ".",
      std::string("SOFTWARE\\a\0b", 12),
  };
  for (const auto& keyPath : refused) {
    EXPECT_TRUE(registry_.keyFile(keyPath).empty()) << keyPath;
    EXPECT_FALSE(registry_.openKey(keyPath, true).has_value()) << keyPath;
    EXPECT_FALSE(registry_.deleteKey(keyPath).ok()) << keyPath;
  }
  // Not even root_ may appear, although every openKey here was asked to create.
  EXPECT_TRUE(entriesOf(temp_.path()).empty());
}

TEST_F(RegistryTest, OpeningAMissingKeyCreatesItOnlyWhenAsked) {
  EXPECT_FALSE(registry_.openKey(kCorvide, false).has_value());
  // A lookup that finds nothing must not make the root folder as a side effect.
  EXPECT_FALSE(std::filesystem::exists(root_));

  const auto key = registry_.openKey(kCorvide, true);
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key->valueNames().empty());
  EXPECT_TRUE(std::filesystem::is_regular_file(corvideFile()));
  // The new file and each folder made for it are private: 0600 for the file and 0700 for the
  // folders, up to and including root_.
  EXPECT_EQ(modeOf(corvideFile()), 0600u);
  EXPECT_EQ(modeOf(root_ / "HKEY_LOCAL_MACHINE" / "SOFTWARE" / "Vantrel"), 0700u);
  EXPECT_EQ(modeOf(root_), 0700u);

  // The empty file just created must be readable as a key.
  EXPECT_TRUE(registry_.openKey(kCorvide, false).has_value());
}

TEST_F(RegistryTest, AnUnreadableKeyFileGivesNoKey) {
  // A folder where the file should be cannot be read, even by root.
  std::filesystem::create_directories(corvideFile());
  // Asking to create must not replace or remove the folder that stands in the way.
  EXPECT_FALSE(registry_.openKey(kCorvide, false).has_value());
  EXPECT_FALSE(registry_.openKey(kCorvide, true).has_value());
}

TEST_F(RegistryTest, WritesProduceTheExportFormAndReadBack) {
  auto key = registry_.openKey("SOFTWARE/Vantrel/Corvide", true);
  ASSERT_TRUE(key.has_value());
  // Holds backslashes, quotes, a tab, '=', high bytes and the characters ';', '#' and '[' that
  // start comments or headers, plus a trailing blank. It checks that escaping round-trips.
  const std::string awkward = "C:\\fax \"main\" \t=\xC3\xA9\xFF ;#[x] ";
  ASSERT_TRUE(key->writeString("workpath", "/srv/fax/work/").ok());
  ASSERT_TRUE(key->writeInteger("RetryInterval", 10).ok());
  // The largest value a dword holds; it is written as ffffffff.
  ASSERT_TRUE(key->writeInteger("Max", 0xFFFFFFFFu).ok());
  ASSERT_TRUE(key->writeString("na\\me \"=\"", awkward).ok());
  ASSERT_TRUE(key->writeString("Empty", "").ok());

  // The export form is a header line, then one line per value in write order. Strings are quoted,
  // with only backslash and quote escaped by a backslash; the tab and high bytes stay raw.
  // Integers are "dword:" and eight lowercase hex digits, so 10 becomes 0000000a. There is no
  // signature line, and lines end in LF.
  EXPECT_EQ(readText(corvideFile().string()),
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide]\n"
            "\"workpath\"=\"/srv/fax/work/\"\n"
            "\"RetryInterval\"=dword:0000000a\n"
            "\"Max\"=dword:ffffffff\n"
            "\"na\\\\me \\\"=\\\"\"=\"C:\\\\fax \\\"main\\\" \t=\xC3\xA9\xFF ;#[x] \"\n"
            "\"Empty\"=\"\"\n");

  // A fresh Registry on the same root proves the data came from the file, not from state held by
  // registry_ or key.
  const auto reread = Registry(root_).openKey(kCorvide, false);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->valueNames(), (std::vector<std::string>{"workpath", "RetryInterval", "Max",
                                                            "na\\me \"=\"", "Empty"}));
  EXPECT_EQ(reread->readString("workpath"), "/srv/fax/work/");
  EXPECT_EQ(reread->readInteger("RetryInterval"), 10u);
  EXPECT_EQ(reread->readInteger("Max"), 0xFFFFFFFFu);
  EXPECT_EQ(reread->readString("na\\me \"=\""), awkward);
  EXPECT_EQ(reread->readString("Empty"), "");
}

TEST_F(RegistryTest, SavedFileIsPrivateAndLeavesNoTemporaryFiles) {
  // With umask 0, any mode left to the process umask would show as wider than 0600. The check
  // below shows the mode is set regardless.
  const mode_t previous = ::umask(0);
  auto key = registry_.openKey(kCorvide, true);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->writeString("Password", "secret").ok());
  ::umask(previous);

  EXPECT_EQ(modeOf(corvideFile()), 0600u);
  // Only the key file is left in its folder, so the save leaves no temporary file beside it.
  EXPECT_EQ(entriesOf(corvideFile().parent_path()), std::vector<std::string>{"Corvide.reg"});
}

TEST_F(RegistryTest, NamesMatchWithoutCaseAndKeepFirstSpellingAndPlace) {
  auto key = registry_.openKey(kCorvide, true);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->writeString("First", "1").ok());
  ASSERT_TRUE(key->writeInteger("RetryInterval", 10).ok());
  ASSERT_TRUE(key->writeString("Last", "3").ok());
  // Same name, other spelling, other type: replaced in place.
  ASSERT_TRUE(key->writeString("RETRYINTERVAL", "twenty").ok());

  const auto reread = registry_.openKey(kCorvide, false);
  ASSERT_TRUE(reread.has_value());
  // Writing "RETRYINTERVAL" replaced the second value where it stood, and kept the spelling first
  // written.
  EXPECT_EQ(reread->valueNames(), (std::vector<std::string>{"First", "RetryInterval", "Last"}));
  EXPECT_TRUE(reread->valueExists("retryinterval"));
  EXPECT_EQ(reread->readString("retryInterval"), "twenty");
  // The value is now a string, so an integer read of the same name finds nothing.
  EXPECT_EQ(reread->readInteger("RetryInterval"), std::nullopt);
}

TEST_F(RegistryTest, ReadsGiveNothingForMissingValuesOrTheOtherType) {
  auto key = registry_.openKey(kCorvide, true);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->writeString("Text", "12").ok());
  ASSERT_TRUE(key->writeInteger("Number", 12).ok());

  // Reads never convert between types: a dword is not read as text, and the text "12" is not read
  // as a number.
  EXPECT_EQ(key->readString("Number"), std::nullopt);
  EXPECT_EQ(key->readInteger("Text"), std::nullopt);
  EXPECT_EQ(key->readString("Missing"), std::nullopt);
  EXPECT_EQ(key->readInteger("Missing"), std::nullopt);
  EXPECT_FALSE(key->valueExists("Missing"));
}

TEST_F(RegistryTest, HandWrittenFilesAreRead) {
  // The file starts with leading bytes and a signature line and uses CRLF endings. It has ';' and
  // '#' comments, blanks around name, '=' and value, short and uppercase hex, an uppercase DWORD
  // prefix, a name repeated in another case, and a last line with no newline.
  const auto key = openWritten(
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide]\r\n"
      "; the spool\r\n"
      "# and its timing\r\n"
      "  \"workpath\" = \"/srv/fax/work/\"  \r\n"
      "\"One\"=dword:1\r\n"
      "\"Upper\"=dword:DEADBEEF\n"
      "\"Mixed\"=DWORD:00aBcD\n"
      "\"Twice\"=\"old\"\n"
      "\"TWICE\"=\"new\"\n"
      "\"NoNewlineAtEnd\"=\"yes\"");
  ASSERT_TRUE(key.has_value());
  // "Twice" and "TWICE" make one value; the list keeps the first spelling and place.
  EXPECT_EQ(key->valueNames(), (std::vector<std::string>{"workpath", "One", "Upper", "Mixed",
                                                         "Twice", "NoNewlineAtEnd"}));
  EXPECT_EQ(key->readString("workpath"), "/srv/fax/work/");
  EXPECT_EQ(key->readInteger("One"), 1u);
  EXPECT_EQ(key->readInteger("Upper"), 0xDEADBEEFu);
  EXPECT_EQ(key->readInteger("Mixed"), 0xABCDu);
  // The later line's content wins over the earlier one of the same name.
  EXPECT_EQ(key->readString("twice"), "new");
  EXPECT_EQ(key->readString("NoNewlineAtEnd"), "yes");
}

// Cases: unquoted name, no '=', no value, unterminated or stray quotes, an unknown escape, an
// empty, nine-digit, non-hex or negative dword, a hex type, '@', text after the value, and the
// signature line away from the first line.
TEST_F(RegistryTest, MalformedLinesAreNotReadAndAWarningNamesFileAndLine) {
  const char* malformed[] = {
      "workpath=\"/srv\"",
      "\"workpath\"",
      "\"workpath\"=",
      "\"unterminated=\"x\"",
      "\"x\"=\"unterminated",
      "\"x\"=\"a\"b\"",
      "\"x\"=\"bad \\escape\"",
      "\"x\"=dword:",
      "\"x\"=dword:123456789",
      "\"x\"=dword:12g4",
      "\"x\"=dword:-1",
      "\"x\"=hex:01,02",
      "@=\"default\"",
      "\"x\"=\"text\" trailing",
      "\"x\"=dword:0000000a junk",
      "Windows Registry Editor Version 5.00",
  };
  for (const char* line : malformed) {
    ::testing::internal::CaptureStderr();
    const auto key = openWritten(std::string("\"Good\"=\"1\"\n") + line + "\n\"After\"=dword:2\n");
    const std::string warning = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(key.has_value()) << line;
    EXPECT_EQ(key->valueNames(), (std::vector<std::string>{"Good", "After"})) << line;
    EXPECT_NE(warning.find(corvideFile().string() + ":2:"), std::string::npos)
        << line << " gave: " << warning;
    // Exactly one stderr line per malformed line: no duplicate warnings and no noise.
    EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;
  }
}

// 20000 unterminated lines test that warnings are capped while every line is still kept on
// rewrite.
TEST_F(RegistryTest, AFileOfGarbageGivesAFewWarningsAndKeepsEveryLine) {
  std::string garbage;
  for (int i = 0; i < 20000; ++i) {
    garbage += "\"v" + std::to_string(i) + "\"=\"no end\n";
  }
  ::testing::internal::CaptureStderr();
  auto key = openWritten(garbage + "\"Good\"=dword:1\n");
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(key.has_value());
  // Six lines are the cap: five warnings that name their lines and one summary for the rest, 20000
  // - 5 = 19995.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 6) << warnings.substr(0, 2000);
  EXPECT_NE(warnings.find("19995 more malformed"), std::string::npos) << warnings.substr(0, 2000);
  EXPECT_EQ(key->malformedLine("v19999"), 20000u);
  ASSERT_TRUE(key->writeInteger("Good", 2).ok());
  // Every malformed line is written back unchanged. The missing header is added at the top, and
  // "Good" is updated in place.
  EXPECT_EQ(readText(corvideFile().string()), "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide]\n" +
                                                  garbage + "\"Good\"=dword:00000002\n");
}

TEST_F(RegistryTest, LinesThatHoldNoValueSurviveARewriteWhereTheyStood) {
  // The file mixes lines that hold no value: leading bytes, signature, a blank line, comments, an
  // unsupported hex value and '@'. It also mixes CRLF and LF endings.
  const std::string handWritten =
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide]\r\n"
      "; the spool, set up by Ann\r\n"
      "\"workpath\"=\"/srv/fax/work/\"\r\n"
      "\"NotUnderstood\"=hex:01,02\r\n"
      "@=\"default\"\n"
      "  # timing\n"
      "\"RetryInterval\"=dword:0000000a\n";
  ::testing::internal::CaptureStderr();
  // Capturing stderr keeps the warnings for the hex and '@' lines out of the test log.
  auto key = openWritten(handWritten);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->writeInteger("RetryInterval", 20).ok());
  ASSERT_TRUE(key->writeString("MailAp", "/usr/bin/ostrel").ok());
  // Each kept line is copied with its CRLF turned into LF. The updated value stays in place, and
  // the new value is appended at the end.
  EXPECT_EQ(readText(corvideFile().string()),
            "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide]\n"
            "; the spool, set up by Ann\n"
            "\"workpath\"=\"/srv/fax/work/\"\n"
            "\"NotUnderstood\"=hex:01,02\n"
            "@=\"default\"\n"
            "  # timing\n"
            "\"RetryInterval\"=dword:00000014\n"
            "\"MailAp\"=\"/usr/bin/ostrel\"\n");

  // A file without the key's header gets one, after the editor's signature.
  const struct {
    const char* written;
    const char* rewritten;
  } headerless[] = {
      {"\"A\"=\"1\"\n", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide]\n\"A\"=\"2\"\n"},
      {"REGEDIT4\n\"A\"=\"1\"\n",
       "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide]\n\"A\"=\"2\"\n"},
  };
  // openWritten overwrites the same file on each pass, so cases do not leak into each other.
  for (const auto& c : headerless) {
    auto bare = openWritten(c.written);
    ASSERT_TRUE(bare.has_value()) << c.written;
    ASSERT_TRUE(bare->writeString("A", "2").ok());
    EXPECT_EQ(readText(corvideFile().string()), c.rewritten);
  }
}

TEST_F(RegistryTest, AMalformedValueIsKnownByNameAndAWriteReplacesItInPlace) {
  const struct {
    const char* line;
    // A line counts as an attempt at a value when it starts with a quoted name and '='. The match
    // ignores case, as in "WORKPATH" below.
    const char* name;  // the value it seems to hold; "" when none can be told
  } cases[] = {
      {"\"workpath\"=\"/srv/fax/work/", "workpath"},
      {"\"workpath\" = \"a\"b\"", "workpath"},
      {"\"WORKPATH\"=dword:12g4", "workpath"},
      {"\"workpath\"=\"bad \\escape\"", "workpath"},
      {"\"workpath\"", ""},
      {"\"workpath=\"/srv\"", ""},
      {"workpath=\"/srv\"", ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto key = openWritten(std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide]\n") +
                           "\"First\"=\"1\"\n" + c.line + "\n\"Last\"=dword:2\n" + c.line + "\n");
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(key.has_value()) << c.line;
    // A value known only from a malformed line neither exists nor reads.
    EXPECT_FALSE(key->valueExists("workpath")) << c.line;
    EXPECT_EQ(key->readString("workpath"), std::nullopt) << c.line;
    if (c.name[0] == '\0') {
      EXPECT_EQ(key->malformedLine("workpath"), std::nullopt) << c.line;
      continue;
    }
    // The lookup ignores case: "Workpath" finds the line of "workpath".
    EXPECT_EQ(key->malformedLine("Workpath"), 3u) << c.line;
    ASSERT_TRUE(key->writeString("workpath", "/srv/new/").ok());
    // After the write the value is well formed, so no malformed line is left for it.
    EXPECT_EQ(key->malformedLine("workpath"), std::nullopt) << c.line;
    EXPECT_EQ(readText(corvideFile().string()),
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide]\n"
              "\"First\"=\"1\"\n"
              "\"workpath\"=\"/srv/new/\"\n"
              "\"Last\"=dword:00000002\n")
        << c.line;
  }

  // Deleting the value removes its unreadable lines too.
  ::testing::internal::CaptureStderr();
  // The file has no header, so the rewrite adds one while dropping the unterminated "workpath"
  // line.
  auto key = openWritten("\"A\"=\"1\"\n\"workpath\"=\"/srv\n");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->deleteValue("WorkPath").ok());
  EXPECT_EQ(readText(corvideFile().string()),
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide]\n\"A\"=\"1\"\n");
}

// A FIFO with a writer that waits for a reader: a key file opened blocking would meet it and
// read it empty instead of hanging, so the test sees the opening whatever happens.
class FifoWriter {
 public:
  // The write-only open of a FIFO waits for a reader, so opened_ becomes true only if someone
  // opened the path for reading while the writer waited.
  explicit FifoWriter(std::string path) : path_(std::move(path)) {
    thread_ = std::thread([this] {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        opened_ = true;
        ::close(fd);
      }
    });
  }
  ~FifoWriter() {
    // Lets the writer go if nobody opened the FIFO.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The join comes after the read open; otherwise an unopened FIFO would leave the writer, and
    // the join, waiting forever.
    thread_.join();
    // The descriptor is closed only after the join, so a reader stays present until the writer's
    // open has returned.
    if (fd >= 0) {
      ::close(fd);
    }
  }
  bool opened() const { return opened_; }

 private:
  std::string path_;
  // Atomic because the writer thread sets it while the test thread may read it before the join.
  std::atomic<bool> opened_{false};
  std::thread thread_;
};

TEST_F(RegistryTest, KeyFilesThatAreNotRegularFilesAreRefusedWithAReason) {
  const std::filesystem::path file = corvideFile();
  // A key file kept outside root_, which the symbolic-link case points at. It must come through
  // the test unchanged.
  const std::filesystem::path elsewhere = temp_.path() + "elsewhere.reg";
  writeText(elsewhere.string(), "\"workpath\"=\"/etc/\"\n");
  // reason is a word that must appear in the problem text; make builds the odd entry at the key
  // file's path.
  const struct {
    const char* what;
    std::function<void()> make;
    const char* reason;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "a FIFO"},
      {"a symbolic link to a key file", [&] { std::filesystem::create_symlink(elsewhere, file); },
       "a symbolic link"},
      {"a dangling symbolic link",
       [&] { std::filesystem::create_symlink(temp_.path() + "nowhere", file); }, "a symbolic link"},
      {"a folder", [&] { std::filesystem::create_directory(file); }, "a folder"},
      {"a socket",
       [&] {
         // Binding a Unix socket to the path leaves a socket entry in the file system where the
         // key file belongs.
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // Copying at most size - 1 bytes into the zeroed address keeps sun_path terminated.
         std::strncpy(address.sun_path, file.c_str(), sizeof address.sun_path - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       "a socket"},
      {"a file too large to be settings",
       [&] {
         // One valid line plus kMaxRegistryKeyFileSize ';' bytes puts the file over the limit,
         // although everything in it would parse.
         writeText(file.string(), "\"workpath\"=\"/srv/\"\n" +
                                      std::string(platform::kMaxRegistryKeyFileSize, ';'));
       },
       "larger than"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty root, so entries from the previous case cannot interfere.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(file.parent_path());
    c.make();
    std::optional<FifoWriter> writer;
    // symlink_status does not follow links, so only the FIFO case itself gets a writer.
    if (std::filesystem::is_fifo(std::filesystem::symlink_status(file))) {
      writer.emplace(file.string());
    }
    // Asking to create must not replace the odd entry with a fresh key file.
    for (const bool create : {false, true}) {
      std::string problem;
      EXPECT_FALSE(registry_.openKey(kCorvide, create, &problem).has_value()) << c.what;
      EXPECT_NE(problem.find(file.string()), std::string::npos) << c.what << ": " << problem;
      EXPECT_NE(problem.find(c.reason), std::string::npos) << c.what << ": " << problem;
    }
    // Without a place for the reason it goes to stderr.
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(registry_.openKey(kCorvide, false).has_value()) << c.what;
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(c.reason), std::string::npos) << c.what;
    if (writer) {
      // Any open for reading, blocking or not, would have released the writer. False therefore
      // means the FIFO was never opened for reading.
      EXPECT_FALSE(writer->opened()) << c.what << " was opened";
    }
  }
  EXPECT_EQ(readText(elsewhere.string()), "\"workpath\"=\"/etc/\"\n");

  // A missing key is no problem, just absent.
  std::filesystem::remove_all(root_);
  // Preset to "stale" to check that openKey clears the reason when the key is simply missing.
  std::string problem = "stale";
  EXPECT_FALSE(registry_.openKey(kCorvide, false, &problem).has_value());
  EXPECT_EQ(problem, "");
}

TEST_F(RegistryTest, AKeyTooLargeToBeReadIsNeverWritten) {
  auto key = registry_.openKey(kCorvide, true);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->writeString("Small", "1").ok());
  // The value alone is as long as the limit, so with the header and name added the file would
  // exceed it.
  const auto status = key->writeString("Huge", std::string(platform::kMaxRegistryKeyFileSize, 'x'));
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("larger than"), std::string::npos) << status.message();
  const auto reread = registry_.openKey(kCorvide, false);
  ASSERT_TRUE(reread.has_value());
  // The refused write leaves the saved file as it was, holding only "Small".
  EXPECT_EQ(reread->valueNames(), std::vector<std::string>{"Small"});
}

TEST_F(RegistryTest, LineBreaksAndNulBytesAreRefused) {
  auto key = registry_.openKey(kCorvide, true);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->writeString("Kept", "value").ok());
  const std::string before = readText(corvideFile().string());

  // The NUL case is built with an explicit length of 3 so the byte after NUL is kept.
  const std::string bad[] = {"a\nb", "a\rb", std::string("a\0b", 3), "\r\n"};
  for (const auto& text : bad) {
    const auto asValue = key->writeString("Name", text);
    EXPECT_FALSE(asValue.ok());
    EXPECT_FALSE(asValue.message().empty());
    // The same bytes are refused as names as well, for both value types.
    EXPECT_FALSE(key->writeString(text, "value").ok());
    EXPECT_FALSE(key->writeInteger(text, 1).ok());
  }
  EXPECT_EQ(key->valueNames(), std::vector<std::string>{"Kept"});
  // Refused writes never reach the file: its bytes are identical to before.
  EXPECT_EQ(readText(corvideFile().string()), before);
}

TEST_F(RegistryTest, DeletedValuesAreGoneFromTheFile) {
  auto key = registry_.openKey(kCorvide, true);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->writeString("A", "1").ok());
  ASSERT_TRUE(key->writeInteger("B", 2).ok());
  // deleteValue matches names without case, and deleting a name never written still succeeds.
  ASSERT_TRUE(key->deleteValue("a").ok());
  EXPECT_TRUE(key->deleteValue("NeverWritten").ok());

  const auto reread = registry_.openKey(kCorvide, false);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->valueNames(), std::vector<std::string>{"B"});
  EXPECT_FALSE(reread->valueExists("A"));
}

TEST_F(RegistryTest, AFailedSaveIsReported) {
  auto key = registry_.openKey(kCorvide, true);
  ASSERT_TRUE(key.has_value());
  // The key's folder vanishes under it, so no temporary file can be made there.
  std::filesystem::remove_all(root_);

  const auto status = key->writeString("workpath", "/srv/fax/work/");
  EXPECT_FALSE(status.ok());
  // The failure message names the key file so the reader can tell which save failed.
  EXPECT_NE(status.message().find(corvideFile().string()), std::string::npos) << status.message();
}

TEST_F(RegistryTest, DeleteKeyRemovesTheKeyAndItsSubkeysOnly) {
  ASSERT_TRUE(registry_.openKey("SOFTWARE\\Vantrel\\Corvide", true).has_value());
  ASSERT_TRUE(registry_.openKey("SOFTWARE\\Vantrel\\Corvide\\Lines\\1", true).has_value());
  ASSERT_TRUE(registry_.openKey("SOFTWARE\\Vantrel\\Ostrel", true).has_value());

  ASSERT_TRUE(registry_.deleteKey("SOFTWARE/Vantrel/Corvide").ok());
  EXPECT_FALSE(registry_.openKey("SOFTWARE\\Vantrel\\Corvide", false).has_value());
  EXPECT_FALSE(registry_.openKey("SOFTWARE\\Vantrel\\Corvide\\Lines\\1", false).has_value());
  EXPECT_TRUE(registry_.openKey("SOFTWARE\\Vantrel\\Ostrel", false).has_value());
  // The Corvide folder holding its subkeys is gone as well; only the sibling's file remains.
  EXPECT_EQ(entriesOf(root_ / "HKEY_LOCAL_MACHINE" / "SOFTWARE" / "Vantrel"),
            std::vector<std::string>{"Ostrel.reg"});

  // Deleting a key that is already gone, or never existed, succeeds.
  EXPECT_TRUE(registry_.deleteKey("SOFTWARE\\Vantrel\\Corvide").ok());
  EXPECT_TRUE(registry_.deleteKey("SOFTWARE\\Nowhere\\At\\All").ok());
}

TEST(RegistryMachineTest, TheEnvironmentChoosesTheRoot) {
  // The value is copied because setenv may invalidate the pointer getenv returned.
  const char* saved = std::getenv("VANTREL_REGISTRY_DIR");
  const std::optional<std::string> previous =
      saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
  TempDir temp;
  ::setenv("VANTREL_REGISTRY_DIR", temp.path().c_str(), 1);
  // machine() is called while the variable points at temp. The variable is restored before the
  // check, so a failure cannot leave it changed.
  const Registry machine = Registry::machine();
  if (previous) {
    ::setenv("VANTREL_REGISTRY_DIR", previous->c_str(), 1);
  } else {
    ::unsetenv("VANTREL_REGISTRY_DIR");
  }
  EXPECT_EQ(machine.root(), std::filesystem::path(temp.path()));
}

}  // namespace

namespace {

TEST(RegistryReplaceTest, ReplacesAllValuesInOneSave) {
  testsupport::TempDir dir;
  platform::Registry registry(dir.path());
  auto key = registry.openKey("SOFTWARE\\Vantrel\\Corvide\\FileType", true);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->writeString("doc", "/a"));
  ASSERT_TRUE(key->writeInteger("stale", 7));
  // One call replaces every value, including the integer "stale", with the table. Names keep the
  // spelling given.
  ASSERT_TRUE(key->replaceStrings({{"PDF", "/b"}, {"txt", "/c"}}));
  const auto reread = registry.openKey("SOFTWARE\\Vantrel\\Corvide\\FileType", false);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->valueNames(), (std::vector<std::string>{"PDF", "txt"}));
  EXPECT_EQ(reread->readString("pdf"), "/b");
  // A table with a line break is refused as a whole, and the saved "txt" shows the earlier table
  // still stands.
  EXPECT_FALSE(key->replaceStrings({{"bad", "a\nb"}}));
  EXPECT_EQ(registry.openKey("SOFTWARE\\Vantrel\\Corvide\\FileType", false)->readString("txt"),
            "/c");
}

TEST(RegistryReplaceTest, KeepsTheLinesThatHoldNoValueWhereTheyStood) {
  testsupport::TempDir dir;
  platform::Registry registry(dir.path());
  const std::string file = registry.keyFile("SOFTWARE\\Vantrel\\Corvide\\FileType").string();
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  // "odt" and "pdf" lines are unterminated, so each is known only as a malformed line.
  writeText(file,
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide\\FileType]\n"
            "; printers\n"
            "\"doc\"=\"/a\"\n"
            "\"odt\"=\"/half\n"
            "\"pdf\"=\"/b\n"
            "\"txt\"=\"/c\"\n"
            "; end\n");
  ::testing::internal::CaptureStderr();
  auto key = registry.openKey("SOFTWARE\\Vantrel\\Corvide\\FileType", false);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(key);
  // The table now names pdf: its unreadable line goes; odt's stays for its owner.
  ASSERT_TRUE(key->replaceStrings({{"PDF", "/p"}, {"txt", "/t"}}));
  // Both comments keep their places. "doc" is gone because the table omits it. The new values come
  // in table order, ahead of odt's kept line.
  EXPECT_EQ(readText(file),
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide\\FileType]\n"
            "; printers\n"
            "\"PDF\"=\"/p\"\n"
            "\"txt\"=\"/t\"\n"
            "\"odt\"=\"/half\n"
            "; end\n");
}

}  // namespace
