// Tests of platform/profile.
#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace platform::profile {
namespace {

using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

// Builds names such as "W2Key007" from the writer number and a three-digit index, so every
// writer's keys are distinct.
std::string keyName(int writer, int index) {
  char name[32];
  std::snprintf(name, sizeof name, "W%dKey%03d", writer, index);
  return name;
}

// Writer 2 and index 7 give "value 2007". Values stay distinct while the index is below 1000.
std::string valueFor(int writer, int index) {
  return "value " + std::to_string(writer * 1000 + index);
}

// One lookup: the text to parse, the section and key to ask for, and the value expected, or
// nullopt when the entry must not be found.
struct ValueCase {
  const char* text;
  const char* section;
  const char* key;
  std::optional<std::string> expected;
};

// Names match without regard to case, and blanks around names and values are trimmed. Lines
// starting with ';' are comments, a line without '=' is no entry, and a key before any section
// belongs to none. The value is everything after the first '='. One matching pair of quotes,
// double or single, is removed; a lone or mismatched quote stays.
TEST(IniValue, FindsTheFirstMatchRegardlessOfCase) {
  const ValueCase cases[] = {
      {"[Job]\r\nFax=123\r\n", "JOB", "fax", "123"},
      {"[Job]\r\nFax=123\r\n", "job", "FAX", "123"},
      {"[s]\nk=first\nK=second\n", "s", "k", "first"},
      // Only the first section of a name counts, even for keys it lacks.
      {"[s]\na=1\n[S]\nb=2\n", "s", "b", std::nullopt},
      {"[s]\na=1\n[S]\nb=2\n", "s", "a", "1"},
      {"[ s ]  ; note\n  k  =  v w  \n", "s", "k", "v w"},
      {"[s]\nk=a=b\n", "s", "k", "a=b"},
      {"[s]\nk=\n", "s", "k", ""},
      {"[s]\n;k=commented\nk=real\n", "s", "k", "real"},
      {"[s]\n  ;k=commented\n", "s", "k", std::nullopt},
      {"k=outside\n[s]\n", "s", "k", std::nullopt},
      {"[s]\nk=v\n", "t", "k", std::nullopt},
      {"[s]\nk=v\n", "s", "x", std::nullopt},
      {"[s]\nkv\n", "s", "kv", std::nullopt},
      {"[s]\nk=v\n[t]\nk=w", "t", "k", "w"},
      {"[unclosed\nk=v\n", "unclosed", "k", "v"},
      // A CR before the LF is no part of the value, whatever the file's style.
      {"[s]\nk=v\r\n", "s", "k", "v"},
      {"[s]\r\nk=v\r\r\n", "s", "k", "v"},
      {"[s]\nk=\"quoted value\"\n", "s", "k", "quoted value"},
      {"[s]\nk= 'single' \n", "s", "k", "single"},
      {"[s]\nk=\"\"\n", "s", "k", ""},
      {"[s]\nk=\"mismatched'\n", "s", "k", "\"mismatched'"},
      {"[s]\nk=\"\n", "s", "k", "\""},
      {"[s]\nk=\"\"inner\"\"\n", "s", "k", "\"inner\""},
      {"", "s", "k", std::nullopt},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.text);
    // An unclosed header such as "[unclosed" still opens a section.
    EXPECT_EQ(IniDocument::parse(c.text).value(c.section, c.key), c.expected);
  }
}

TEST(IniValue, CutsLongValues) {
  const std::string longValue(3000, 'x');
  const IniDocument document =
      IniDocument::parse("[s]\nplain=" + longValue + "\nquoted=\"" + longValue + "\"\n");
  // A value of 3000 characters is cut to kMaxValueLength. For the quoted value the closing quote
  // lies beyond the cut, yet the result holds only x characters.
  EXPECT_EQ(document.value("s", "plain"), std::string(kMaxValueLength, 'x'));
  EXPECT_EQ(document.value("s", "quoted"), std::string(kMaxValueLength, 'x'));
}

TEST(IniValue, KnowsItsSections) {
  // The header "[ Other ]" is trimmed, and the entry "k" outside any section is no section.
  const IniDocument document = IniDocument::parse("k=v\n[Job]\n[ Other ]\n");
  EXPECT_TRUE(document.hasSection("job"));
  EXPECT_TRUE(document.hasSection("OTHER"));
  EXPECT_FALSE(document.hasSection("k"));
  EXPECT_FALSE(document.hasSection("missing"));
}

// Parsing and then calling text() gives back the input exactly, including a missing final line
// break, lone CRs, blank lines and lines that are neither entries nor headers. set() relies on
// this to change one line and keep the rest.
TEST(IniText, GivesBackWhatItParsedByteForByte) {
  const char* texts[] = {
      "[s]\r\nk=v\r\n",
      "[s]\nk=v\n",
      "[s]\nk=v",
      "[s]\r\nk=v",
      "\n\n",
      "; comment only",
      "[s]\nstray cr\r\n  odd  line \n\n",
      "[s]\r\nk=v\r\r\n\r\n",
      "[s]\r\nk=v\r",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(IniDocument::parse(text).text(), text);
  }
}

struct SetCase {
  const char* before;
  const char* section;
  const char* key;
  const char* value;
  const char* after;
};

// The rewritten line is plain "Key=value", so "  FAX = 1 " becomes "FAX=9". A file without a final
// line break gets none after the new line. An empty text is started with CRLF. Values are written
// unquoted even when they contain quotes or '='. A rewritten line follows the style of the first
// line break: in "[a]\r\nx=1\n" the new x line ends in CR LF.
TEST(IniSet, EditsOnlyTheLineItMustChange) {
  const SetCase cases[] = {
      // Replaces the first match, keeping the key's spelling, the other lines and CRLF.
      {"; job\r\n[Job]\r\n  FAX = 1 \r\nOther=2\r\nfax=3\r\n", "job", "fax", "9",
       "; job\r\n[Job]\r\nFAX=9\r\nOther=2\r\nfax=3\r\n"},
      // Appends after the last entry of the section, before its separating blank lines.
      {"[a]\nx=1\n; last\n\n\n[b]\ny=2\n", "A", "z", "3", "[a]\nx=1\n; last\nz=3\n\n\n[b]\ny=2\n"},
      {"[a]\n[b]\n", "a", "k", "v", "[a]\nk=v\n[b]\n"},
      {"[a]\n\n[b]\n", "a", "k", "v", "[a]\nk=v\n\n[b]\n"},
      // Only the first section of a name is extended.
      {"[s]\na=1\n[t]\n[s]\nb=2\n", "s", "b", "new", "[s]\na=1\nb=new\n[t]\n[s]\nb=2\n"},
      // A missing section goes at the end, in the file's own line style.
      {"[a]\nx=1\n", "b", "k", "v", "[a]\nx=1\n[b]\nk=v\n"},
      {"[a]\r\nx=1\r\n", "b", "k", "v", "[a]\r\nx=1\r\n[b]\r\nk=v\r\n"},
      {"[a]\nx=1", "a", "y", "2", "[a]\nx=1\ny=2"},
      {"", "Job", "Fax", "123", "[Job]\r\nFax=123\r\n"},
      // Stray CRs of an LF file stay where they were.
      {"[a]\r\nx=1\nz=\r\n", "a", "x", "2", "[a]\r\nx=2\r\nz=\r\n"},
      {"[a]\nx=1\r\nkeep\r\n", "a", "x", "2", "[a]\nx=2\nkeep\r\n"},
      // Blanks around the names are no part of them.
      {"[a]\nkey=1\n", " a ", " key ", "2", "[a]\nkey=2\n"},
      {"[s]\n", "s", "k", "\"quoted\" and = more", "[s]\nk=\"quoted\" and = more\n"},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.before);
    IniDocument document = IniDocument::parse(c.before);
    const Status set = document.set(c.section, c.key, c.value);
    ASSERT_TRUE(set.ok()) << set.message();
    EXPECT_EQ(document.text(), c.after);
  }
}

// Rejected: section names containing ']', a CR or a LF, or only blanks; keys that are empty,
// blank, contain '=', a CR or a LF, or start with '[' or ';' after trimming (" ;k" is one such
// key); values with a CR or a LF. Each refusal carries a message and leaves the text unchanged.
TEST(IniSet, RefusesEntriesThatWouldBreakTheLineStructure) {
  const SetCase cases[] = {
      {"", "s]", "k", "v", ""},         {"", "s\n[t", "k", "v", ""},
      {"", "s\r", "k", "v", ""},        {"", "  ", "k", "v", ""},
      {"", "s", "", "v", ""},           {"", "s", "  ", "v", ""},
      {"", "s", "a=b", "v", ""},        {"", "s", "k\nx", "v", ""},
      {"", "s", "k\r", "v", ""},        {"", "s", "[t]", "v", ""},
      {"", "s", " ;k", "v", ""},        {"", "s", "k", "v\r\nInjected=1", ""},
      {"", "s", "k", "v\n[Other]", ""}, {"", "s", "k", "v\r", ""},
  };
  const std::string before = "[s]\r\nk=old\r\n";
  for (const SetCase& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "|" + c.key + "|" + c.value);
    IniDocument document = IniDocument::parse(before);
    const Status set = document.set(c.section, c.key, c.value);
    EXPECT_FALSE(set.ok());
    EXPECT_FALSE(set.message().empty());
    EXPECT_EQ(document.text(), before);
  }
}

TEST(ProfileRead, ReadsValuesFromFiles) {
  TempDir dir;
  writeText(dir.file("job.ini"), "[Job]\r\nFax=\"+1 555 0100\"\r\n");
  // The surrounding quotes are removed on reading.
  EXPECT_EQ(readString(dir.file("job.ini"), "job", "fax"), "+1 555 0100");
  EXPECT_EQ(readString(dir.file("job.ini"), "job", "missing"), std::nullopt);
  EXPECT_EQ(readString(dir.file("missing.ini"), "job", "fax"), std::nullopt);
  // A missing key, a missing file and a folder all give nullopt rather than an error.
  EXPECT_EQ(readString(dir.path(), "job", "fax"), std::nullopt);
}

TEST(ProfileRead, IgnoresFilesTooLargeToBeTickets) {
  TempDir dir;
  std::string text = "[Job]\r\nFax=1\r\n";
  // The ';' padding follows the last line break, so it forms a comment line and leaves the entry
  // intact.
  text.resize(kMaxFileSize + 1, ';');
  writeText(dir.file("big.ini"), text);
  EXPECT_EQ(readString(dir.file("big.ini"), "Job", "Fax"), std::nullopt);

  // Shrinking back gives a file of exactly kMaxFileSize bytes, which is still read.
  text.resize(kMaxFileSize);
  writeText(dir.file("limit.ini"), text);
  EXPECT_EQ(readString(dir.file("limit.ini"), "Job", "Fax"), "1");
}

TEST(ProfileRead, SurvivesBinaryFiles) {
  TempDir dir;
  std::string bytes;
  // 131 is odd, so every 256 consecutive indexes give all 256 byte values, NUL and line breaks
  // included.
  for (int i = 0; i < 64 * 1024; ++i) {
    bytes += static_cast<char>((i * 131 + 7) & 0xff);
  }
  // The explicit length 18 keeps the NUL and "tail" in the string. The value ends at the line
  // break before them.
  bytes += std::string("\n[Job]\nFax=1\n\0tail", 18);
  writeText(dir.file("binary.ini"), bytes);
  EXPECT_EQ(readString(dir.file("binary.ini"), "Job", "Fax"), "1");
  EXPECT_EQ(readString(dir.file("binary.ini"), "Job", "Other"), std::nullopt);
}

TEST(ProfileWrite, CreatesAMissingFile) {
  TempDir dir;
  // A missing file is created; the second write adds to the same section.
  ASSERT_TRUE(writeString(dir.file("job.ini"), "Job", "Fax", "123").ok());
  ASSERT_TRUE(writeString(dir.file("job.ini"), "Job", "Pages", "2").ok());
  // A new file uses CR LF line breaks.
  EXPECT_EQ(readText(dir.file("job.ini")), "[Job]\r\nFax=123\r\nPages=2\r\n");
  EXPECT_EQ(readString(dir.file("job.ini"), "JOB", "PAGES"), "2");
}

TEST(ProfileWrite, KeepsLineStyleModeAndUntouchedLines) {
  TempDir dir;
  struct Case {
    const char* before;
    const char* after;
  };
  // The existing mode 0600 and line style are kept. In the third case no line break is added at
  // the end, and the new section is spelled "job", as the caller gave it.
  const Case cases[] = {
      {"; ticket\r\n[Job]\r\nFax=1\r\nUnknown = kept \r\n",
       "; ticket\r\n[Job]\r\nFax=2\r\nUnknown = kept \r\n"},
      {"; ticket\n[Job]\nFax=1\nUnknown = kept \n", "; ticket\n[Job]\nFax=2\nUnknown = kept \n"},
      {"[Other]\nx=1", "[Other]\nx=1\n[job]\nfax=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    const std::string path = dir.file("job.ini");
    writeText(path, c.before);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

    const Status written = writeString(path, "job", "fax", "2");

    ASSERT_TRUE(written.ok()) << written.message();
    EXPECT_EQ(readText(path), c.after);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }
  // No temporary file is left behind.
  const auto entries = std::filesystem::directory_iterator(dir.path());
  // Exactly one entry, job.ini, means the writes left no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::begin(entries), std::filesystem::end(entries)), 1);
}

TEST(ProfileWrite, RefusesInjectionAndLeavesTheFileAlone) {
  TempDir dir;
  const std::string path = dir.file("job.ini");
  const std::string before = "[Job]\r\nFax=1\r\n";
  writeText(path, before);
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  // Written as raw text, each case would add a line of its own, such as a new section or key.
  const Case cases[] = {
      {"Job", "Fax", "2\r\nCommand=rm -rf /"},
      {"Job", "Fax", "2\n[Admin]"},
      {"Job]\r\n[Admin", "Fax", "2"},
      {"Job", "Fax=2\r\nCommand", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_FALSE(writeString(path, c.section, c.key, c.value).ok());
    EXPECT_EQ(readText(path), before);
    // The same refusal applies when the file does not exist yet, and nothing may be created.
    EXPECT_FALSE(writeString(dir.file("new.ini"), c.section, c.key, c.value).ok());
    EXPECT_FALSE(files::fileExists(dir.file("new.ini")));
  }
  // No [Admin] section came into being by any route.
  EXPECT_EQ(readString(path, "Admin", "Command"), std::nullopt);
}

TEST(ProfileWrite, RefusesFilesTooLargeToBeTickets) {
  TempDir dir;
  const std::string path = dir.file("big.ini");
  std::string text = "[Job]\r\nFax=1\r\n";
  text.resize(kMaxFileSize + 10, ';');
  writeText(path, text);

  // The file is 10 bytes over the limit; the write is refused and the file is left whole rather
  // than cut.
  const Status written = writeString(path, "Job", "Fax", "2");

  EXPECT_FALSE(written.ok());
  EXPECT_NE(written.message().find("too large"), std::string::npos) << written.message();
  EXPECT_EQ(readText(path), text);
}

TEST(ProfileWrite, ReportsFilesItCannotWrite) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("folder.ini").c_str(), 0755), 0);
  EXPECT_FALSE(writeString(dir.file("folder.ini"), "s", "k", "v").ok());
  EXPECT_FALSE(writeString(dir.file("no/such/job.ini"), "s", "k", "v").ok());
  // Root can write a file whatever its mode, so the read-only case runs only for other users.
  if (::geteuid() != 0) {
    writeText(dir.file("locked.ini"), "[s]\nk=1\n");
    ASSERT_EQ(::chmod(dir.file("locked.ini").c_str(), 0444), 0);
    EXPECT_FALSE(writeString(dir.file("locked.ini"), "s", "k", "2").ok());
    EXPECT_EQ(readText(dir.file("locked.ini")), "[s]\nk=1\n");
  }
}

// Four threads each set 100 keys into one file that starts missing. Even indexes go to section
// Even and odd ones to Odd. Afterwards all 400 keys must hold their values, and [Odd] must appear
// once, so threads that both found the section missing did not both add it.
TEST(ProfileWrite, ConcurrentThreadsLoseNoUpdate) {
  TempDir dir;
  const std::string path = dir.file("job.ini");
  constexpr int kWriters = 4;
  constexpr int kKeys = 100;
  std::vector<std::thread> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    writers.emplace_back([&, writer] {
      // Two sections shared by all writers, so that they also race to create them.
      for (int index = 0; index < kKeys; ++index) {
        const Status written = writeString(path, index % 2 ? "Odd" : "Even", keyName(writer, index),
                                           valueFor(writer, index));
        EXPECT_TRUE(written.ok()) << written.message();
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  const IniDocument document = IniDocument::parse(readText(path));
  for (int writer = 0; writer < kWriters; ++writer) {
    for (int index = 0; index < kKeys; ++index) {
      EXPECT_EQ(document.value(index % 2 ? "Odd" : "Even", keyName(writer, index)),
                valueFor(writer, index));
    }
  }
  // find and rfind agree only when [Odd] occurs at most once; the value checks above ensure it
  // occurs.
  EXPECT_EQ(readText(path).find("[Odd]"), readText(path).rfind("[Odd]"));
}

// The same race, among three forked processes writing one section, so writes must stay orderly
// across processes and not only among threads of one process.
TEST(ProfileWrite, ConcurrentProcessesLoseNoUpdate) {
  TempDir dir;
  const std::string path = dir.file("job.ini");
  constexpr int kWriters = 3;
  constexpr int kKeys = 100;
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int failures = 0;
      for (int index = 0; index < kKeys; ++index) {
        // Status converts to bool for success here, as it does in the readFile check below.
        failures +=
            writeString(path, "Job", keyName(writer, index), valueFor(writer, index)) ? 0 : 1;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that crashed or had any failed write fails this check.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const IniDocument document = IniDocument::parse(readText(path));
  for (int writer = 0; writer < kWriters; ++writer) {
    for (int index = 0; index < kKeys; ++index) {
      EXPECT_EQ(document.value("Job", keyName(writer, index)), valueFor(writer, index));
    }
  }
}

// versions[n] is the exact file text after n writes. Each read is searched from the last version
// seen onwards, so a read passes only if it is complete and no older than the previous one.
TEST(ProfileWrite, ReadersNeverSeeAHalfWrittenFile) {
  TempDir dir;
  const std::string path = dir.file("job.ini");
  constexpr int kKeys = 200;
  // The file after the first n writes, for every n.
  std::vector<std::string> versions = {""};
  for (int index = 0; index < kKeys; ++index) {
    // The first write adds the header, as set() does on an empty text; versions[1] is
    // "[Job]\r\nW0Key000=value 0\r\n" in CR LF style.
    std::string next = index == 0 ? "[Job]\r\n" : versions.back();
    versions.push_back(next + keyName(0, index) + "=" + valueFor(0, index) + "\r\n");
  }
  // The file exists before the writer starts, so a failed read means it was missing for a moment.
  writeText(path, "");

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int index = 0; index < kKeys; ++index) {
      EXPECT_TRUE(writeString(path, "Job", keyName(0, index), valueFor(0, index)).ok());
    }
    done = true;
  });
  std::size_t seen = 0;
  int reads = 0;
  int unexpected = 0;
  while (!done || reads == 0) {
    std::string text;
    if (!files::readFile(path, text, kMaxFileSize)) {
      ++unexpected;
      break;
    }
    ++reads;
    std::size_t version = seen;
    // A version older than seen can never match.
    while (version < versions.size() && versions[version] != text) {
      ++version;
    }
    // Every read is a whole version, and never an older one than before.
    if (version == versions.size()) {
      ++unexpected;
    } else {
      seen = version;
    }
  }
  writer.join();
  EXPECT_EQ(unexpected, 0) << "of " << reads << " reads";
  // After all writes the file holds the last version.
  EXPECT_EQ(readText(path), versions.back());
}

}  // namespace
}  // namespace platform::profile
