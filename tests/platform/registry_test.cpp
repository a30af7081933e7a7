// Tests of platform/registry.
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using platform::Registry;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

constexpr const char* kCorvide = "SOFTWARE\\Vantrel\\Corvide";

unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::vector<std::string> entriesOf(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class RegistryTest : public ::testing::Test {
 protected:
  TempDir temp_;
  std::filesystem::path root_ = std::filesystem::path(temp_.path()) / "registry";
  Registry registry_{root_};

  std::filesystem::path corvideFile() const {
    return root_ / "HKEY_LOCAL_MACHINE" / "SOFTWARE" / "Vantrel" / "Corvide.reg";
  }

  // Writes a hand-made key file and opens it.
  std::optional<platform::RegistryKey> openWritten(const std::string& content) {
    std::filesystem::create_directories(corvideFile().parent_path());
    writeText(corvideFile().string(), content);
    return registry_.openKey(kCorvide, false);
  }
};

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
  for (const auto& c : cases) {
    EXPECT_EQ(registry_.keyFile(c.keyPath), root_ / c.file) << c.keyPath;
  }
}

TEST_F(RegistryTest, KeyPathsThatCouldLeaveTheRootAreRefused) {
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
  EXPECT_TRUE(entriesOf(temp_.path()).empty());
}

TEST_F(RegistryTest, OpeningAMissingKeyCreatesItOnlyWhenAsked) {
  EXPECT_FALSE(registry_.openKey(kCorvide, false).has_value());
  EXPECT_FALSE(std::filesystem::exists(root_));

  const auto key = registry_.openKey(kCorvide, true);
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key->valueNames().empty());
  EXPECT_TRUE(std::filesystem::is_regular_file(corvideFile()));
  EXPECT_EQ(modeOf(corvideFile()), 0600u);
  EXPECT_EQ(modeOf(root_ / "HKEY_LOCAL_MACHINE" / "SOFTWARE" / "Vantrel"), 0700u);
  EXPECT_EQ(modeOf(root_), 0700u);

  EXPECT_TRUE(registry_.openKey(kCorvide, false).has_value());
}

TEST_F(RegistryTest, AnUnreadableKeyFileGivesNoKey) {
  // A folder where the file should be cannot be read, even by root.
  std::filesystem::create_directories(corvideFile());
  EXPECT_FALSE(registry_.openKey(kCorvide, false).has_value());
  EXPECT_FALSE(registry_.openKey(kCorvide, true).has_value());
}

TEST_F(RegistryTest, WritesProduceTheExportFormAndReadBack) {
  auto key = registry_.openKey("SOFTWARE/Vantrel/Corvide", true);
  ASSERT_TRUE(key.has_value());
  const std::string awkward = "C:\\fax \"main\" \t=\xC3\xA9\xFF ;#[x] ";
  ASSERT_TRUE(key->writeString("workpath", "/srv/fax/work/").ok());
  ASSERT_TRUE(key->writeInteger("RetryInterval", 10).ok());
  ASSERT_TRUE(key->writeInteger("Max", 0xFFFFFFFFu).ok());
  ASSERT_TRUE(key->writeString("na\\me \"=\"", awkward).ok());
  ASSERT_TRUE(key->writeString("Empty", "").ok());

  EXPECT_EQ(readText(corvideFile().string()),
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide]\n"
            "\"workpath\"=\"/srv/fax/work/\"\n"
            "\"RetryInterval\"=dword:0000000a\n"
            "\"Max\"=dword:ffffffff\n"
            "\"na\\\\me \\\"=\\\"\"=\"C:\\\\fax \\\"main\\\" \t=\xC3\xA9\xFF ;#[x] \"\n"
            "\"Empty\"=\"\"\n");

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
  const mode_t previous = ::umask(0);
  auto key = registry_.openKey(kCorvide, true);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->writeString("Password", "secret").ok());
  ::umask(previous);

  EXPECT_EQ(modeOf(corvideFile()), 0600u);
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
  EXPECT_EQ(reread->valueNames(), (std::vector<std::string>{"First", "RetryInterval", "Last"}));
  EXPECT_TRUE(reread->valueExists("retryinterval"));
  EXPECT_EQ(reread->readString("retryInterval"), "twenty");
  EXPECT_EQ(reread->readInteger("RetryInterval"), std::nullopt);
}

TEST_F(RegistryTest, ReadsGiveNothingForMissingValuesOrTheOtherType) {
  auto key = registry_.openKey(kCorvide, true);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->writeString("Text", "12").ok());
  ASSERT_TRUE(key->writeInteger("Number", 12).ok());

  EXPECT_EQ(key->readString("Number"), std::nullopt);
  EXPECT_EQ(key->readInteger("Text"), std::nullopt);
  EXPECT_EQ(key->readString("Missing"), std::nullopt);
  EXPECT_EQ(key->readInteger("Missing"), std::nullopt);
  EXPECT_FALSE(key->valueExists("Missing"));
}

TEST_F(RegistryTest, HandWrittenFilesAreRead) {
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
  EXPECT_EQ(key->valueNames(), (std::vector<std::string>{"workpath", "One", "Upper", "Mixed",
                                                         "Twice", "NoNewlineAtEnd"}));
  EXPECT_EQ(key->readString("workpath"), "/srv/fax/work/");
  EXPECT_EQ(key->readInteger("One"), 1u);
  EXPECT_EQ(key->readInteger("Upper"), 0xDEADBEEFu);
  EXPECT_EQ(key->readInteger("Mixed"), 0xABCDu);
  EXPECT_EQ(key->readString("twice"), "new");
  EXPECT_EQ(key->readString("NoNewlineAtEnd"), "yes");
}

TEST_F(RegistryTest, MalformedLinesAreSkippedWithAWarningNamingFileAndLine) {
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
    EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;
  }
}

TEST_F(RegistryTest, LineBreaksAndNulBytesAreRefused) {
  auto key = registry_.openKey(kCorvide, true);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->writeString("Kept", "value").ok());
  const std::string before = readText(corvideFile().string());

  const std::string bad[] = {"a\nb", "a\rb", std::string("a\0b", 3), "\r\n"};
  for (const auto& text : bad) {
    const auto asValue = key->writeString("Name", text);
    EXPECT_FALSE(asValue.ok());
    EXPECT_FALSE(asValue.message().empty());
    EXPECT_FALSE(key->writeString(text, "value").ok());
    EXPECT_FALSE(key->writeInteger(text, 1).ok());
  }
  EXPECT_EQ(key->valueNames(), std::vector<std::string>{"Kept"});
  EXPECT_EQ(readText(corvideFile().string()), before);
}

TEST_F(RegistryTest, DeletedValuesAreGoneFromTheFile) {
  auto key = registry_.openKey(kCorvide, true);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->writeString("A", "1").ok());
  ASSERT_TRUE(key->writeInteger("B", 2).ok());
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
  EXPECT_EQ(entriesOf(root_ / "HKEY_LOCAL_MACHINE" / "SOFTWARE" / "Vantrel"),
            std::vector<std::string>{"Ostrel.reg"});

  EXPECT_TRUE(registry_.deleteKey("SOFTWARE\\Vantrel\\Corvide").ok());
  EXPECT_TRUE(registry_.deleteKey("SOFTWARE\\Nowhere\\At\\All").ok());
}

TEST(RegistryMachineTest, TheEnvironmentChoosesTheRoot) {
  const char* saved = std::getenv("VANTREL_REGISTRY_DIR");
  const std::optional<std::string> previous =
      saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
  TempDir temp;
  ::setenv("VANTREL_REGISTRY_DIR", temp.path().c_str(), 1);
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
  ASSERT_TRUE(key->replaceStrings({{"PDF", "/b"}, {"txt", "/c"}}));
  const auto reread = registry.openKey("SOFTWARE\\Vantrel\\Corvide\\FileType", false);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->valueNames(), (std::vector<std::string>{"PDF", "txt"}));
  EXPECT_EQ(reread->readString("pdf"), "/b");
  EXPECT_FALSE(key->replaceStrings({{"bad", "a\nb"}}));
  EXPECT_EQ(registry.openKey("SOFTWARE\\Vantrel\\Corvide\\FileType", false)->readString("txt"),
            "/c");
}

}  // namespace
