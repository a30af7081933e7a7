// faxprint as a real process against a stand-in of the conversion server's IPC window,
// published by this test: the driver's conversation, the fax files it writes (decoded
// with netpbm), its failures, and the single-message verbs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "faxpages/format/apf_format.h"
#include "platform/registry.h"
#include "platform/winmsg.h"
#include "tests/faxpages/files/apf_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/qt_application.h"
#include "tests/support/temp_dir.h"
#include "tools/installed/faxprint/converters.h"
#include "tools/installed/faxprint/driver_link.h"
#include "tools/installed/faxprint/run_program.h"

namespace {

using namespace std::chrono_literals;
using platform::COPYDATASTRUCT;
using platform::MessageWindow;
using platform::WindowHandle;
using platform::WindowMessage;
using platform::WM_COPYDATA;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

// The faxprint binary in the build's bin directory, which GATEWAY_BIN_DIR names at compile time.
const std::string kFaxprint = std::string(GATEWAY_BIN_DIR) + "/faxprint";

// Registers a gtest environment that sets up the QCoreApplication; the variable exists only for
// that side effect of its initializer.
[[maybe_unused]] ::testing::Environment* const qtApplication =
    testsupport::addQtApplication<QCoreApplication>();

// Polls condition, letting Qt handle events for up to 20 ms between polls, so the server window
// keeps answering while the test waits. Returns false once timeout passes, 120 seconds by default.
bool processEventsUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// Finds name the way a shell would: the first executable in a PATH folder, with /usr/bin:/bin when
// PATH is unset. Empty entries such as the middle of "/a::/b" are skipped, and the result is empty
// when nothing matches.
std::string programPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // <= so the folder after the last colon is tried as well; end + 1 then passes the size and stops
  // the loop.
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    end = end == std::string::npos ? folders.size() : end;
    const std::string candidate = folders.substr(start, end - start) + "/" + name;
    if (!folders.substr(start, end - start).empty() && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return {};
}

// What the stand-in server window was told.
struct Received {
  // One entry per message the window handled, in arrival order, with its arguments as received.
  std::uint32_t message = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
  // For WM_COPYDATA the block's dwData and text are kept, because the block's pointer means
  // nothing after the call returns.
  std::uintptr_t dwData = 0;
  std::string text;
  // For a document-end report: the named file as it was when the report arrived.
  std::optional<std::string> reportedFile;
};

// The file named by a report such as "PF:IPCFaxMsgFile=/d/.x.apf;IPCFaxMsgTitle=t", which yields
// "/d/.x.apf". Text that does not have the key right after a three-character prefix yields an
// empty string.
std::string fileOfReport(const std::string& text) {
  const std::string key = "IPCFaxMsgFile=";
  if (text.size() < 3 + key.size() || text.compare(3, key.size(), key) != 0) {
    return {};
  }
  const std::size_t end = text.find(';');
  // Up to the first ';', or to the end when there is none.
  return text.substr(3 + key.size(),
                     end == std::string::npos ? std::string::npos : end - 3 - key.size());
}

// The conversion server's IPC window as the driver finds it, answering as told.
class StandInServer {
 public:
  // A window with the class and title faxprint looks for. Every message it gets goes to answer().
  StandInServer()
      : window_(faxprint::kServerClass, faxprint::kServerTitle,
                [this](const WindowMessage& message) { return answer(message); }) {}

  platform::Status publish() { return window_.publish(); }
  WindowHandle handle() const { return window_.handle(); }

  // Every message the window handled, in order. Tests clear it before each run of faxprint.
  std::vector<Received> received;
  // nullopt: accept the link (answer the process ID), as a server that binds drivers does.
  std::optional<std::intptr_t> linkAnswer = 0;
  // The answers to a job request (RA:) and to a report (PF:). A test sets either to 0 to see
  // faxprint fail at that step.
  std::intptr_t jobAnswer = 1;
  std::intptr_t endAnswer = 1;

  // The received messages with one message number, in arrival order.
  std::vector<Received> of(std::uint32_t message) const {
    std::vector<Received> found;
    std::copy_if(received.begin(), received.end(), std::back_inserter(found),
                 [&](const Received& entry) { return entry.message == message; });
    return found;
  }

 private:
  // Records the message and chooses its answer. WM_COPYDATA gets its dwData back unless it is a
  // job request or a report with dwData 1.
  std::intptr_t answer(const WindowMessage& message) {
    Received entry;
    entry.message = message.message;
    entry.wParam = message.wParam;
    entry.lParam = message.lParam;
    std::intptr_t result = 0;
    if (message.message == WM_COPYDATA) {
      // lParam points at the sender's block only during this call, so its text is copied now and
      // the raw pointer is recorded as 0.
      const auto* block = reinterpret_cast<const COPYDATASTRUCT*>(message.lParam);
      entry.lParam = 0;
      entry.dwData = block->dwData;
      entry.text.assign(static_cast<const char*>(block->lpData), block->cbData);
      result = static_cast<std::intptr_t>(block->dwData);
      if (block->dwData == 1 && entry.text.rfind("RA:", 0) == 0) {
        result = jobAnswer;
      } else if (block->dwData == 1 && entry.text.rfind("PF:", 0) == 0) {
        const std::string path = fileOfReport(entry.text);
        std::error_code error;
        if (std::filesystem::is_regular_file(path, error)) {
          entry.reportedFile = readText(path);
        }
        result = endAnswer;
      }
    } else if (message.message == faxprint::kLinkRequest) {
      // A link request gets linkAnswer, or its own wParam (faxprint's process ID) back when
      // linkAnswer is empty.
      result = linkAnswer.value_or(static_cast<std::intptr_t>(message.wParam));
    }
    received.push_back(std::move(entry));
    return result;
  }

  // Declared last, so it is built after the fields answer() uses and destroyed before them.
  MessageWindow window_;
};

struct Outcome {
  // Stays -1 when faxprint did not end in time.
  int status = -1;
  std::string output;
  pid_t pid = 0;
};

// A decoded fax page.
struct FaxPage {
  // The page header's flags word, read as little-endian bytes 4 and 5 of the page. Tests expect 5
  // for fine pages and 4 for standard ones.
  std::uint16_t flags = 0;
  apftest::Bitmap bitmap;
};

// Counts set bits, that is black pixels. A byte 0xF0 adds 4.
std::size_t inkOf(const apftest::Bitmap& bitmap) {
  std::size_t ink = 0;
  for (const std::uint8_t byte : bitmap.bits) {
    ink += static_cast<std::size_t>(__builtin_popcount(byte));
  }
  return ink;
}

class FaxprintTest : public ::testing::Test {
 protected:
  // Each test gets its own run, temp, document and registry folders under its TempDir, and the
  // registry's workpath names the document folder with a trailing slash.
  FaxprintTest() {
    std::filesystem::create_directories(run);
    std::filesystem::create_directories(tmp);
    std::filesystem::create_directories(docs);
    // The documents' folder is the conversion server's work directory.
    platform::Registry(registryDir)
        .openKey("SOFTWARE\\Vantrel\\Corvide", true)
        ->writeString("workpath", docs + "/");
    // The test's own XDG_RUNTIME_DIR is set to the same folder faxprint is given. The earlier
    // value is kept, or its absence, for the destructor to restore.
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    savedRuntime_ = saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  }
  // Puts XDG_RUNTIME_DIR back as it was before the test, so later tests see the old value.
  ~FaxprintTest() override {
    if (savedRuntime_) {
      setenv("XDG_RUNTIME_DIR", savedRuntime_->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }

  // Runs faxprint to its end while this thread serves the stand-in window.
  Outcome faxprint(const std::vector<std::string>& arguments,
                   std::map<std::string, std::string> environment = {}) {
    // emplace keeps any value the caller passed, so a test can override PATH or these folders for
    // one run.
    environment.emplace("XDG_RUNTIME_DIR", run);
    environment.emplace("TMPDIR", tmp);
    environment.emplace("VANTREL_REGISTRY_DIR", registryDir);
    const std::string output = dir.file("faxprint.out");
    testsupport::ChildProcess child(kFaxprint, arguments, environment, output);
    Outcome outcome;
    outcome.pid = child.pid();
    std::optional<int> status;
    // faxprint's messages are answered only while this thread handles events, so the child is
    // polled with a zero wait instead of blocked on.
    EXPECT_TRUE(processEventsUntil([&] {
      status = child.waitForExit(0ms);
      return status.has_value();
    })) << "faxprint did not end";
    outcome.status = status.value_or(-1);
    outcome.output = readText(output);
    return outcome;
  }

  // The document folder with symbolic links resolved, in the form the reports are checked against.
  std::string docFolder() const { return std::filesystem::canonical(docs).string() + "/"; }

  // The fax file's pages, each decoded by g3topbm after its chunk words are taken out.
  std::vector<FaxPage> decode(const std::string& file) {
    std::vector<FaxPage> pages;
    EXPECT_GE(file.size(), apf::kFileHeaderSize);
    // The six signature bytes the file must start with.
    EXPECT_EQ(file.compare(0, 6, std::string("APF10\x1A", 6)), 0) << "signature";
    const auto blobs = apftest::pageBlobs(file);
    // The header's page count is a little-endian 16-bit word at bytes 32 and 33, so bytes 02 00
    // mean two pages. It must match the pages found.
    EXPECT_EQ(static_cast<std::size_t>(static_cast<unsigned char>(file[32]) |
                                       static_cast<unsigned char>(file[33]) << 8),
              blobs.size())
        << "the page count in the header";
    for (const std::string& blob : blobs) {
      FaxPage page;
      page.flags = static_cast<std::uint16_t>(static_cast<unsigned char>(blob[4]) |
                                              static_cast<unsigned char>(blob[5]) << 8);
      std::string coded;
      std::size_t at = apf::kPageHeaderSize;
      // Each chunk is a little-endian 16-bit length followed by that many coded bytes. Bytes 10 01
      // announce 272 bytes.
      while (at + 2 <= blob.size()) {
        const std::size_t length =
            static_cast<unsigned char>(blob[at]) |
            static_cast<std::size_t>(static_cast<unsigned char>(blob[at + 1])) << 8;
        coded += blob.substr(at + 2, length);
        at += 2 + length;
      }
      // The chunks must end exactly at the page's end, with no length word that promises more than
      // is left.
      EXPECT_EQ(at, blob.size()) << "the chunks fill the page exactly";
      page.bitmap = apftest::decodeWithG3topbm(coded, dir.path());
      pages.push_back(std::move(page));
    }
    return pages;
  }

  // The conversation of one printed document: link, job request, report; the report
  // names a complete fax file beside the document, under a hidden name.
  std::string expectConversation(const Outcome& outcome, const std::string& title) {
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    const auto& messages = server.received;
    EXPECT_EQ(messages.size(), 3u);
    if (messages.size() != 3) {
      return {};
    }
    EXPECT_EQ(messages[0].message, faxprint::kLinkRequest);
    EXPECT_EQ(messages[0].wParam, static_cast<std::uintptr_t>(outcome.pid));
    EXPECT_EQ(messages[1].message, WM_COPYDATA);
    EXPECT_EQ(messages[1].dwData, 1u);
    EXPECT_EQ(messages[2].message, WM_COPYDATA);
    EXPECT_EQ(messages[2].dwData, 1u);
    const std::string path = fileOfReport(messages[2].text);
    EXPECT_EQ(messages[1].text, "RA:IPCFaxMsgFile=" + path + ";IPCFaxMsgTitle=" + title);
    EXPECT_EQ(messages[2].text, "PF:IPCFaxMsgFile=" + path + ";IPCFaxMsgTitle=" + title);
    const std::string name = std::filesystem::path(path).filename().string();
    // The fax file sits in the document folder itself.
    EXPECT_EQ(std::filesystem::path(path).parent_path().string() + "/", docFolder());
    EXPECT_EQ(name.front(), '.') << "hidden from the job scan";
    EXPECT_TRUE(name.ends_with(".apf")) << name;
    // The window read the file while handling the report, and its content then must equal the file
    // now, so the file was complete before it was reported.
    EXPECT_TRUE(messages[2].reportedFile.has_value()) << "the file exists when reported";
    const std::string file = readText(path);
    EXPECT_EQ(messages[2].reportedFile.value_or(""), file) << "complete when reported";
    // Every temporary file faxprint made under TMPDIR is gone by the time it ends.
    EXPECT_TRUE(apftest::listDirectory(tmp).empty()) << "the intermediates are removed";
    return file;
  }

  TempDir dir;
  // The folders under the TempDir that faxprint gets through its environment and the registry.
  std::string run = dir.path() + "run";
  std::string tmp = dir.path() + "tmp";
  std::string docs = dir.path() + "docs";
  std::string registryDir = dir.path() + "registry";
  // Built after the folder paths; each test publishes it only when the server should be reachable.
  StandInServer server;

 private:
  std::optional<std::string> savedRuntime_;
};

// ---------------------------------------------------------------------------------------
// Documents become fax files

// A PostScript program of pages with a large black bar at the same place on each.
std::string barPages(int pages) {
  // Each page shows "Page N" near the top and a filled rectangle 200 by 50 points at 72, 600, the
  // same place on every page.
  std::string program = "%!PS-Adobe-3.0\n/Helvetica findfont 30 scalefont setfont\n";
  for (int page = 1; page <= pages; ++page) {
    program += "72 720 moveto (Page " + std::to_string(page) +
               ") show\n72 600 200 50 rectfill\nshowpage\n";
  }
  return program;
}

TEST_F(FaxprintTest, DocumentsOfEveryKindBecomeFaxPagesWithInk) {
  ASSERT_TRUE(server.publish());
  writeText(dir.file("bars.ps"), barPages(2));
  // A PDF version of the two-page program is made with Ghostscript's pdfwrite device, so one case
  // prints a PDF with known content.
  const std::string gs = programPath("gs");
  ASSERT_FALSE(gs.empty()) << "Ghostscript is needed";
  ASSERT_EQ(
      testsupport::runProgram(gs, {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                                   "-sOutputFile=" + docs + "/bars.pdf", dir.file("bars.ps")}),
      0);
  writeText(docs + "/bars.ps", barPages(3));
  // Form feeds start new pages, so the letter must come out as three pages.
  writeText(docs + "/letter.txt",
            "Dear reader,\n\nthis letter travels as a fax.\n\fSecond page.\n\fThird page.\n");

  const struct {
    const char* document;
    const char* option;
    int pages;
    bool fine;
    bool bar;  // the bar of barPages at its place
  } cases[] = {
      {"bars.pdf", nullptr, 2, true, true},          {"bars.pdf", "--standard", 2, false, true},
      {"bars.ps", "--fine", 3, true, true},          {"letter.txt", nullptr, 3, true, false},
      {"letter.txt", "--standard", 3, false, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.document) + " " + (test.option ? test.option : ""));
    // Cleared per case, so expectConversation sees only this run's three messages.
    server.received.clear();
    std::vector<std::string> arguments;
    if (test.option) {
      arguments.push_back(test.option);
    }
    arguments.push_back(docs + "/" + test.document);
    const Outcome outcome = faxprint(arguments);
    const std::string file = expectConversation(outcome, test.document);
    const auto pages = decode(file);
    ASSERT_EQ(pages.size(), static_cast<std::size_t>(test.pages));
    for (const FaxPage& page : pages) {
      // Without an option a document prints fine.
      EXPECT_EQ(page.flags, test.fine ? 5 : 4);
      EXPECT_EQ(page.bitmap.width, 1728);
      // An A4 page is 2292 fine rows or 1146 standard rows, always 1728 pixels wide.
      EXPECT_EQ(page.bitmap.height, test.fine ? 2292 : 1146) << "an A4 page";
      const std::size_t ink = inkOf(page.bitmap);
      EXPECT_GT(ink, 200u) << "a page with ink";
      // Some ink, but less than a fifth of the page: a fine page's ceiling is 1728 * 2292 / 5 =
      // 792115 black pixels.
      EXPECT_LT(ink, static_cast<std::size_t>(page.bitmap.width) * page.bitmap.height / 5);
      if (test.bar) {
        // The bar's middle: 179 pt from the left of the centred A4 page, 217 pt from the
        // top; a corner far from anything stays white.
        EXPECT_TRUE(page.bitmap.black(508, test.fine ? 591 : 295));
        EXPECT_FALSE(page.bitmap.black(1600, test.fine ? 2200 : 1100));
      }
    }
    // The fax file is removed so the document folder holds only documents for the next case.
    std::filesystem::remove(fileOfReport(server.received.back().text));
  }
}

// Plain text is Unicode: read in the configured code page (UTF-8 unless set) and drawn with
// a font that has Latin, Greek and Cyrillic letters and the euro sign.
TEST_F(FaxprintTest, TextDocumentsAreReadInTheirCodePageAndDrawnWithTheirOwnLetters) {
  ASSERT_TRUE(server.publish());
  // Opens, creating if needed, the registry key that holds workpath.
  const auto corvideKey = [&] {
    return platform::Registry(registryDir).openKey("SOFTWARE\\Vantrel\\Corvide", true);
  };
  // The first page of the document as printed, with the code page set (empty: none).
  const auto print = [&](const std::string& name, const std::string& bytes,
                         const std::string& codePage) {
    // An empty code page deletes the value, so faxprint falls back to its default.
    if (codePage.empty()) {
      corvideKey()->deleteValue("CodePage");
    } else {
      corvideKey()->writeString("CodePage", codePage);
    }
    writeText(docs + "/" + name, bytes);
    server.received.clear();
    // Every print here is standard, so pages printed from different files can be compared bitmap
    // to bitmap.
    const Outcome outcome = faxprint({"--standard", docs + "/" + name});
    const std::string file = expectConversation(outcome, name);
    std::filesystem::remove(fileOfReport(server.received.back().text));
    auto pages = decode(file);
    EXPECT_EQ(pages.size(), 1u);
    // An empty page when nothing decoded, so the comparisons below fail instead of reading past an
    // empty vector.
    return pages.empty() ? FaxPage{} : pages.front();
  };
  // The same line is given as UTF-8 here and as windows-1252 bytes below; both must print
  // identical bitmaps.
  const std::string text =
      "Gr\xC3\xBC\xC3\x9F"
      "e, Zo\xC3\xAB, 5 \xE2\x82\xAC\n";
  const FaxPage utf8 = print("utf8.txt", text, "");
  const FaxPage cp1252 = print("cp1252.txt",
                               "Gr\xFC\xDF"
                               "e, Zo\xEB, 5 \x80\n",
                               "windows-1252");
  EXPECT_GT(inkOf(utf8.bitmap), 200u);
  EXPECT_TRUE(utf8.bitmap.bits == cp1252.bitmap.bits) << "the same letters either way";
  // What a reader of Latin-1 would have printed: other letters, more of them.
  const FaxPage latin1 = print("mojibake.txt",
                               "Gr\xC3\x83\xC2\xBC\xC3\x83\xC2\x9F"
                               "e, Zo\xC3\x83\xC2\xAB, 5 \xC3\xA2\xC2\x82\xC2\xAC\n",
                               "");
  // The UTF-8 bytes read as single-byte letters must print differently and with more ink than the
  // UTF-8 reading.
  EXPECT_FALSE(utf8.bitmap.bits == latin1.bitmap.bits);
  EXPECT_GT(inkOf(latin1.bitmap), inkOf(utf8.bitmap));

  // Greek and Cyrillic letters are drawn, each its own: no two lines print alike, and
  // none prints like the replacement marks of bytes that are no text.
  const FaxPage greek = print("greek.txt", "\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1\n", "");
  const FaxPage cyrillic = print("cyrillic.txt", "\xD0\x96\xD0\xB8\xD0\xB7\xD0\xBD\xD1\x8C\n", "");
  const FaxPage invalid = print("invalid.txt", "\xFF\xFF\xFF\xFF\xFF\n", "");
  // Every one of the three lines must print visible marks.
  for (const FaxPage* page : {&greek, &cyrillic, &invalid}) {
    EXPECT_GT(inkOf(page->bitmap), 100u);
  }
  // Pairwise different bitmaps, so neither script fell back to the marks that the bytes of
  // invalid.txt print.
  EXPECT_FALSE(greek.bitmap.bits == cyrillic.bitmap.bits);
  EXPECT_FALSE(greek.bitmap.bits == invalid.bitmap.bits);
  EXPECT_FALSE(cyrillic.bitmap.bits == invalid.bitmap.bits);
}

TEST_F(FaxprintTest, PbmImagesArePaddedOrReducedTo1728PixelsAndNothingIsLost) {
  ASSERT_TRUE(server.publish());
  // Three pages of known content: narrower than a fax line, B4 width, and exactly twice the fax
  // width.
  const apftest::Bitmap narrow = apftest::textLikePage(1000, 300, 7);
  // A B4-wide page with ink up to its right edge and a one-pixel line in the last column.
  apftest::Bitmap b4 = apftest::textLikePage(2048, 240, 8);
  b4.fill(1900, 10, 2048, 40);
  b4.fill(2047, 50, 2048, 230);
  const apftest::Bitmap odd = apftest::textLikePage(3456, 101, 9);
  // Three images in one PBM file become three pages.
  writeText(docs + "/scan.pbm",
            apftest::pbmBytes(narrow) + apftest::pbmBytes(b4) + apftest::pbmBytes(odd));
  const Outcome outcome = faxprint({"--standard", docs + "/scan.pbm"});
  const auto pages = decode(expectConversation(outcome, "scan.pbm"));
  ASSERT_EQ(pages.size(), 3u);
  const apftest::Bitmap* sources[] = {&narrow, &b4, &odd};
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const apftest::Bitmap& page = pages[i].bitmap;
    const apftest::Bitmap& source = *sources[i];
    // Printed with --standard, so every page must carry the standard flags.
    EXPECT_EQ(pages[i].flags, 4);
    ASSERT_EQ(page.width, 1728);
    // Narrow pages as they are, wide ones reduced in both directions alike: source pixel
    // (x, y) lands on (x * 1728 / width, y * 1728 / width).
    const auto to = [&](int at) {
      return source.width <= 1728 ? at : static_cast<int>(at * 1728LL / source.width);
    };
    // The page is as tall as its last source row lands, plus one. For the B4 page, 239 * 1728 /
    // 2048 = 201, so 202 rows; for the 3456 page, 100 / 2 + 1 = 51.
    ASSERT_EQ(page.height, to(source.height - 1) + 1) << "page " << i + 1;
    // Every black source pixel sets the pixel it maps to, so the page must match exactly: no black
    // pixel dropped, none added.
    apftest::Bitmap expected(1728, page.height);
    for (int y = 0; y < source.height; ++y) {
      for (int x = 0; x < source.width; ++x) {
        if (source.black(x, y)) {
          expected.set(to(x), to(y));
        }
      }
    }
    EXPECT_TRUE(page == expected) << "page " << i + 1 << ": pixels lost or made up";
  }
  // The right-hand block and the last column arrived at the right-hand edge.
  EXPECT_TRUE(pages[1].bitmap.black(1727, 20));
  EXPECT_TRUE(pages[1].bitmap.black(1727, 150));
  // Folding several source pixels into one still keeps more than half of the ink.
  EXPECT_GT(inkOf(pages[1].bitmap), inkOf(b4) / 2);
}

// A two-page text document in the open document format, zipped by Python's zipfile.
const char* const kMakeOdt = R"(import sys, zipfile
content = ('<?xml version="1.0" encoding="UTF-8"?>'
 '<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"'
 ' xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"'
 ' xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"'
 ' xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2">'
 '<office:automatic-styles><style:style style:name="P1" style:family="paragraph">'
 '<style:paragraph-properties fo:break-before="page"/></style:style></office:automatic-styles>'
 '<office:body><office:text><text:p>Memo: the office suite lays this out.</text:p>'
 '<text:p text:style-name="P1">Second page.</text:p></office:text></office:body>'
 '</office:document-content>')
manifest = ('<?xml version="1.0" encoding="UTF-8"?>'
 '<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0"'
 ' manifest:version="1.2">'
 '<manifest:file-entry manifest:full-path="/"'
 ' manifest:media-type="application/vnd.oasis.opendocument.text"/>'
 '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>'
 '</manifest:manifest>')
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('mimetype', 'application/vnd.oasis.opendocument.text',
               compress_type=zipfile.ZIP_STORED)
    z.writestr('META-INF/manifest.xml', manifest, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('content.xml', content, compress_type=zipfile.ZIP_DEFLATED)
)";

TEST_F(FaxprintTest, OfficeDocumentsGoThroughLibreOffice) {
  // Skipped, not failed, where LibreOffice is not installed.
  if (programPath("soffice").empty()) {
    GTEST_SKIP() << "LibreOffice is not installed (libreoffice-writer-nogui)";
  }
  ASSERT_TRUE(server.publish());
  // Python's zipfile writes the two-page document straight into the document folder.
  ASSERT_EQ(testsupport::runProgram("/usr/bin/python3", {"-c", kMakeOdt, docs + "/memo.odt"}), 0);
  const Outcome outcome = faxprint({docs + "/memo.odt"});
  const auto pages = decode(expectConversation(outcome, "memo.odt"));
  ASSERT_EQ(pages.size(), 2u);
  for (const FaxPage& page : pages) {
    // No option, so both pages are fine.
    EXPECT_EQ(page.flags, 5);
    EXPECT_GT(inkOf(page.bitmap), 200u);
  }
}

// ---------------------------------------------------------------------------------------
// Mails

// Writes a mail to argv[1] as Python's email package builds it, lines ending in CR LF:
// --text FILE, --html FILE, --inline CID TYPE FILE (a picture of the HTML text),
// --attach TYPE NAME FILE.
const char* const kMakeMail = R"(import sys, email.policy
from email.message import EmailMessage
m = EmailMessage(policy=email.policy.SMTP)
m['From'] = 'Ann Example <ann@example.com>'
m['To'] = 'bob@example.com'
m['Date'] = 'Sun, 13 Dec 2026 10:00:00 +0000'
m['Subject'] = 'Offer Gr\u00fc\u00dfe'
args, text, html, inline, attach = sys.argv[2:], None, None, [], []
while args:
    if args[0] == '--text': text = open(args[1], encoding='utf-8').read(); args = args[2:]
    elif args[0] == '--html': html = open(args[1], encoding='utf-8').read(); args = args[2:]
    elif args[0] == '--inline': inline.append(args[1:4]); args = args[4:]
    elif args[0] == '--attach': attach.append(args[1:4]); args = args[4:]
    else: sys.exit('unknown argument ' + args[0])
if text is not None: m.set_content(text)
if html is not None:
    if text is None: m.set_content(html, subtype='html')
    else: m.add_alternative(html, subtype='html')
    page = m if text is None else m.get_payload()[-1]
    for cid, ctype, path in inline:
        page.add_related(open(path, 'rb').read(), *ctype.split('/'), cid='<' + cid + '>')
for ctype, name, path in attach:
    maintype, subtype = ctype.split('/')
    m.add_attachment(open(path, 'rb').read(), maintype=maintype, subtype=subtype, filename=name)
open(sys.argv[1], 'wb').write(bytes(m))
)";

// What faxprint prints above the text of the mails kMakeMail writes.
const std::string kMailHeaderBlock =
    "From:    Ann Example <ann@example.com>\n"
    "To:      bob@example.com\n"
    "Date:    Sun, 13 Dec 2026 10:00:00 +0000\n"
    "Subject: Offer Gr\xC3\xBC\xC3\x9F"
    "e\n"
    "\n";

// Every image of a raw PBM stream.
std::vector<apftest::Bitmap> pbmImages(const std::string& bytes) {
  // Reads raw PBM images one after another until the stream ends. A header that is not P4 fails
  // the test and stops the reading.
  std::vector<apftest::Bitmap> images;
  std::istringstream in(bytes);
  for (;;) {
    std::string magic;
    int width = 0;
    int height = 0;
    if (!(in >> magic)) {
      return images;
    }
    in >> width >> height;
    EXPECT_EQ(magic, "P4");
    if (magic != "P4" || !in) {
      return images;
    }
    // Takes the single whitespace byte after the height, where the bits begin.
    in.get();
    apftest::Bitmap image(width, height);
    in.read(reinterpret_cast<char*>(image.bits.data()),
            static_cast<std::streamsize>(image.bits.size()));
    images.push_back(std::move(image));
  }
}

// Adds helpers that build mails with Python, print them, and read the pages back through apftool.
class FaxprintMailTest : public FaxprintTest {
 protected:
  // Builds docs/name from kMakeMail's arguments.
  void writeMail(const std::string& name, const std::vector<std::string>& arguments) {
    // python3 -c runs kMakeMail with the mail's path as its first argument, followed by the
    // caller's options.
    std::vector<std::string> all{"-c", kMakeMail, docs + "/" + name};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::string said;
    ASSERT_EQ(testsupport::runProgram("/usr/bin/python3", all, {}, &said), 0) << said;
  }

  // Prints docs/name and gives its pages as apftool topbm decodes them; the fax file goes.
  std::vector<apftest::Bitmap> printedPages(const std::string& name, Outcome* outcome = nullptr) {
    server.received.clear();
    // Prints with faxprint's default options, which give fine pages.
    const Outcome printed = faxprint({docs + "/" + name});
    if (outcome != nullptr) {
      *outcome = printed;
    }
    const std::string file = expectConversation(printed, name);
    // Nothing to decode when the conversation did not match.
    if (file.empty()) {
      return {};
    }
    std::filesystem::remove(fileOfReport(server.received.back().text));
    // apftool topbm turns the fax file into a PBM file, whose images are the printed pages.
    writeText(dir.file("printed.apf"), file);
    EXPECT_EQ(testsupport::runProgram(std::string(GATEWAY_BIN_DIR) + "/apftool",
                                      {"topbm", dir.file("printed.apf"), dir.file("printed.pbm")}),
              0);
    return pbmImages(readText(dir.file("printed.pbm")));
  }

  // A picture file made by netpbm from a grey image of width x height whose left half is
  // black.
  std::string halfBlackPicture(const std::string& name, int width, int height,
                               const std::string& converter) {
    // A grey PGM of width by height, maxval 255. Columns left of width / 2 are black, so for width
    // 300 columns 0 to 149 are black.
    std::string pgm = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        pgm += static_cast<char>(x < width / 2 ? 0 : 255);
      }
    }
    writeText(dir.file(name + ".pgm"), pgm);
    // The netpbm converter's messages are discarded; only its exit status is checked.
    EXPECT_EQ(apftest::shell(converter + " " + dir.file(name + ".pgm") + " > " + dir.file(name) +
                             " 2> /dev/null"),
              0);
    return dir.file(name);
  }
};

TEST_F(FaxprintMailTest, AMailIsItsTextAsATextDocumentFollowedByItsPdfAsThePdfAlone) {
  ASSERT_TRUE(server.publish());
  // The form feed makes the body two pages.
  const std::string body =
      "Dear Bob,\n\nGr\xC3\xBC\xC3\x9F"
      "e from the office: the offer is attached.\n"
      "\fThe second page of the letter.\n";
  writeText(dir.file("body.txt"), body);
  writeText(dir.file("bars.ps"), barPages(2));
  ASSERT_EQ(testsupport::runProgram(programPath("gs"),
                                    {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                                     "-sOutputFile=" + docs + "/bars.pdf", dir.file("bars.ps")}),
            0);
  writeMail("offer.eml", {"--text", dir.file("body.txt"), "--attach", "application/pdf",
                          "offer.pdf", docs + "/bars.pdf"});
  // The mail's lines end in CR LF, and the pages must still equal those of the plain letter.
  ASSERT_NE(readText(docs + "/offer.eml").find("\r\n"), std::string::npos) << "a mail's lines";

  // The same text with the header block above it, printed on its own for comparison.
  writeText(docs + "/letter.txt", kMailHeaderBlock + body);
  const auto letter = printedPages("letter.txt");
  const auto pdf = printedPages("bars.pdf");
  Outcome outcome;
  const auto mail = printedPages("offer.eml", &outcome);
  // A mail with only text and a PDF prints without any note.
  EXPECT_EQ(outcome.output.find("faxprint:"), std::string::npos) << outcome.output;
  ASSERT_EQ(letter.size(), 2u);
  ASSERT_EQ(pdf.size(), 2u);
  ASSERT_EQ(mail.size(), 4u);
  for (std::size_t i = 0; i < mail.size(); ++i) {
    // Pages 1 and 2 must equal the letter printed alone, and pages 3 and 4 the PDF printed alone.
    const apftest::Bitmap& alone = i < 2 ? letter[i] : pdf[i - 2];
    EXPECT_TRUE(mail[i] == alone) << "page " << i + 1 << " as the document alone makes it";
    EXPECT_GT(inkOf(mail[i]), 200u) << "page " << i + 1;
  }
}

// A picture fills the page's width or its height, whichever it reaches first, at the
// page's resolution; the left half of each stays black, the right half white.
TEST_F(FaxprintMailTest, APictureAttachmentIsScaledToFitThePage) {
  ASSERT_TRUE(server.publish());
  writeText(dir.file("body.txt"), "The pictures.\n");
  // 300 by 100 fills the 1728-pixel width, so it is 576 pixels tall at 204 per inch: about 553
  // rows at 196 lines per inch and 277 at 98. A 100 by 300 picture fills 2292 fine rows and so is
  // about 795 pixels wide.
  const struct {
    const char* name;
    std::string picture;
    const char* type;
    const char* option;
    int width, height;  // of the fitted picture
  } cases[] = {
      {"wide PNG, fine", halfBlackPicture("wide.png", 300, 100, "pnmtopng"), "image/png", "--fine",
       1728, 553},
      {"wide PNG, standard", halfBlackPicture("wide.png", 300, 100, "pnmtopng"), "image/png",
       "--standard", 1728, 277},
      {"tall JPEG, fine", halfBlackPicture("tall.jpg", 100, 300, "pnmtojpeg"), "image/jpeg",
       "--fine", 795, 2292},
      {"GIF named as something else", halfBlackPicture("wide.gif", 300, 100, "ppmtogif"),
       "image/png", "--fine", 1728, 553},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The attachment is always called photo.png, so the last case shows a GIF is read by its
    // content, not by its name or type.
    writeMail("pictures.eml",
              {"--text", dir.file("body.txt"), "--attach", test.type, "photo.png", test.picture});
    server.received.clear();
    const Outcome outcome = faxprint({test.option, docs + "/pictures.eml"});
    const auto pages = decode(expectConversation(outcome, "pictures.eml"));
    std::filesystem::remove(fileOfReport(server.received.back().text));
    ASSERT_EQ(pages.size(), 2u) << "the text, then the picture";
    const apftest::Bitmap& page = pages[1].bitmap;
    EXPECT_EQ(page.width, 1728) << "padded to the fax width";
    EXPECT_EQ(page.height, test.height);
    // Inside each half, away from the edge the scaling blurs.
    for (int y = test.height / 10; y < test.height * 9 / 10; y += test.height / 10) {
      EXPECT_TRUE(page.black(test.width / 10, y)) << y;
      EXPECT_TRUE(page.black(test.width * 4 / 10, y)) << y;
      EXPECT_FALSE(page.black(test.width * 6 / 10, y)) << y;
      EXPECT_FALSE(page.black(test.width * 9 / 10, y)) << y;
    }
    // Column 1727 lies in the white half of the wide pictures and in the padding beside the tall
    // one, so it must be white in every case.
    EXPECT_FALSE(page.black(1727, test.height / 2)) << "the padding is white";
  }
}

TEST_F(FaxprintMailTest, SignaturesAreLeftOutWithANote) {
  ASSERT_TRUE(server.publish());
  writeText(dir.file("body.txt"), "Signed.\n");
  // A few bytes of content for the attachment.
  writeText(dir.file("smime.p7s"), std::string("0\x82\x05\x01\x06\x09", 6));
  writeText(docs + "/letter.txt", kMailHeaderBlock + "Signed.\n");
  const auto letter = printedPages("letter.txt");
  writeMail("signed.eml", {"--text", dir.file("body.txt"), "--attach",
                           "application/pkcs7-signature", "smime.p7s", dir.file("smime.p7s")});
  Outcome outcome;
  const auto mail = printedPages("signed.eml", &outcome);
  // The exact output: one note that names the dropped attachment, then the usual line naming the
  // reported fax file.
  EXPECT_EQ(outcome.output,
            "faxprint: the attachment \"smime.p7s\" (application/pkcs7-signature) is left out: "
            "signatures, TNEF (winmail.dat), calendar and key parts are not faxed\n"
            "signed.eml: 1 page, reported as " +
                fileOfReport(server.received.back().text) + "\n");
  ASSERT_EQ(mail.size(), 1u);
  // Only the text page is printed, equal to the letter printed alone.
  EXPECT_TRUE(mail[0] == letter.at(0)) << "the text alone";
}

// An attachment that cannot be faxed fails the whole mail with one line naming it, before
// anything is rendered; nothing is left behind.
TEST_F(FaxprintMailTest, AMailWithAnAttachmentThatCannotBeFaxedFailsNamingIt) {
  ASSERT_TRUE(server.publish());
  writeText(dir.file("body.txt"), "See the attachment.\n");
  writeText(dir.file("data.xlsx"), "PK\x03\x04 not much of a workbook");
  writeText(dir.file("broken.pdf"), "%PDF-1.4\nthis is no PDF at all\n");
  writeText(dir.file("sig.asc"), "-----BEGIN PGP SIGNATURE-----\n");
  writeText(dir.file("text.txt"), "x");
  const std::string body = dir.file("body.txt");
  // Twenty-five multipart levels, each wrapping the one before, which is deeper than the 20 levels
  // the expected message allows.
  std::string deep = "Content-Type: text/plain\n\nHello\n";
  for (int level = 0; level < 25; ++level) {
    const std::string boundary = "level" + std::to_string(level);
    deep = "Content-Type: multipart/mixed; boundary=" + boundary + "\n\n--" + boundary + "\n" +
           deep + "\n--" + boundary + "--\n";
  }
  const struct {
    const char* name;
    std::vector<std::string> mail;  // kMakeMail's arguments, or the mail itself
    const char* says;               // the whole last line
  } cases[] = {
      {"an unknown kind",
       {"--text", body, "--attach", "application/pdf", "offer.pdf", dir.file("text.txt"),
        "--attach", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
        "data.xlsx", dir.file("data.xlsx")},
       "faxprint: the attachment \"data.xlsx\" "
       "(application/vnd.openxmlformats-officedocument.spreadsheetml.sheet) cannot be faxed\n"},
      {"a name with control characters and a path",
       {"--text", body, "--attach", "application/octet-stream", "../../x\x1b[2J\t.bin",
        dir.file("data.xlsx")},
       "faxprint: the attachment \"../../x [2J .bin\" (application/octet-stream) cannot be "
       "faxed\n"},
      {"a broken PDF",
       {"--text", body, "--attach", "application/pdf", "broken.pdf", dir.file("broken.pdf")},
       nullptr},
      {"no picture after all",
       {"--text", body, "--attach", "image/png", "photo.png", dir.file("text.txt")},
       "faxprint: the attachment \"photo.png\" (image/png) cannot be faxed: cannot render the "
       "picture: it is no JPEG, PNG, GIF, TIFF or PNM picture\n"},
      {"nested too deep",
       {"From: a@example.com\nMIME-Version: 1.0\n" + deep},
       "faxprint: cannot read the mail: the mail nests its parts deeper than 20 levels\n"},
      {"nothing to fax",
       {"--attach", "application/pgp-signature", "sig.asc", dir.file("sig.asc")},
       "faxprint: the mail has nothing to fax: no text and no attachment\n"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A case with one string is the mail itself; any other case is kMakeMail's arguments.
    if (test.mail.size() == 1) {
      writeText(docs + "/refused.eml", test.mail[0]);
    } else {
      writeMail("refused.eml", test.mail);
    }
    server.received.clear();
    const Outcome outcome = faxprint({docs + "/refused.eml"});
    EXPECT_EQ(outcome.status, 1);
    // Searching back from the second-to-last character skips the final newline and finds the start
    // of the last line, or the whole output when it is one line.
    const std::size_t lastLine = outcome.output.rfind('\n', outcome.output.size() - 2);
    const std::string said =
        outcome.output.substr(lastLine == std::string::npos ? 0 : lastLine + 1);
    if (test.says != nullptr) {
      EXPECT_EQ(said, test.says) << outcome.output;
    } else {
      EXPECT_TRUE(
          said.starts_with("faxprint: the attachment \"broken.pdf\" (application/pdf) "
                           "cannot be faxed: cannot render"))
          << said;
    }
    // The document folder holds only the mail, with no fax file.
    EXPECT_EQ(apftest::listDirectory(docs), std::vector<std::string>{"refused.eml"})
        << "no fax file, whole or partial";
    EXPECT_TRUE(apftest::listDirectory(tmp).empty()) << "the intermediates are removed";
    // Two messages means link and job request reached the server, but no report.
    EXPECT_EQ(server.received.size(), 2u) << "link and job request, no report";
  }
}

TEST_F(FaxprintMailTest, AnOfficeAttachmentGivesThePagesOfTheDocumentAlone) {
  if (programPath("soffice").empty()) {
    GTEST_SKIP() << "LibreOffice is not installed (libreoffice-writer-nogui)";
  }
  ASSERT_TRUE(server.publish());
  ASSERT_EQ(testsupport::runProgram("/usr/bin/python3", {"-c", kMakeOdt, docs + "/memo.odt"}), 0);
  writeText(dir.file("body.txt"), "The memo.\n");
  // The type mail programs put on anything: the name says what it is.
  writeMail("memo.eml", {"--text", dir.file("body.txt"), "--attach", "application/octet-stream",
                         "memo.odt", docs + "/memo.odt"});
  const auto memo = printedPages("memo.odt");
  const auto mail = printedPages("memo.eml");
  ASSERT_EQ(memo.size(), 2u);
  ASSERT_EQ(mail.size(), 3u);
  // The text page comes first, then the memo's two pages, each as the memo printed alone makes it.
  EXPECT_TRUE(mail[1] == memo[0]);
  EXPECT_TRUE(mail[2] == memo[1]);
}

// The page shows the picture the mail carries for it; nothing else it links to is loaded,
// neither from the web nor from the gateway's own files.
TEST_F(FaxprintMailTest, AnHtmlTextShowsItsInlinePictureAndNothingItLinksTo) {
  if (programPath("soffice").empty()) {
    GTEST_SKIP() << "LibreOffice is not installed (libreoffice-writer-nogui)";
  }
  ASSERT_TRUE(server.publish());
  // A web server the page names: it must never hear from the gateway.
  const int web = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(web, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(web, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(web, 8), 0);
  // getsockname gives the port the kernel chose.
  ASSERT_EQ(::getsockname(web, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string remote =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/track.png";
  const std::string logo = halfBlackPicture("logo.png", 200, 200, "pnmtopng");
  // A black picture outside the mail: faxprint's pages lie in $TMPDIR/faxprint-*/part-1/.
  const std::string secret = halfBlackPicture("secret.png", 2, 2, "pnmtopng");
  ASSERT_EQ(std::filesystem::path(secret).parent_path(), std::filesystem::path(tmp).parent_path());
  std::string page =
      "<html><body><p>Hello from the mail.</p>"
      "<img src=\"cid:logo@example\" width=\"300\" height=\"300\">";
  // After the picture the mail carries, the page links to the web server, to the outside file by
  // URL and by absolute path, and by a relative path.
  for (const std::string& link :
       {remote, "file://" + secret, secret, std::string("../../../secret.png")}) {
    page += "<img src=\"" + link + "\" width=\"300\" height=\"300\">";
  }
  page += "</body></html>";
  writeText(dir.file("page.html"), page);
  writeMail("with.eml",
            {"--html", dir.file("page.html"), "--inline", "logo@example", "image/png", logo});
  // The same page whose link finds no picture.
  writeText(dir.file("unlinked.html"),
            page.substr(0, page.find("cid:") + 4) + "other" + page.substr(page.find("@example")));
  writeMail("without.eml",
            {"--html", dir.file("unlinked.html"), "--inline", "logo@example", "image/png", logo});
  const auto with = printedPages("with.eml");
  const auto without = printedPages("without.eml");
  // One page each time: the inline picture is drawn in the text and not faxed again.
  ASSERT_EQ(with.size(), 1u) << "the picture is not faxed again as an attachment";
  ASSERT_EQ(without.size(), 1u);
  EXPECT_GT(inkOf(without[0]), 200u) << "the text";
  // Half a picture 300 pixels (3.1 inches) square is some 195 000 fine pixels.
  EXPECT_LT(inkOf(without[0]), 50000u) << "a picture outside the mail was shown";
  // With the picture found, the page holds at least 150000 more black pixels than without it.
  EXPECT_GT(inkOf(with[0]), inkOf(without[0]) + 150000u);
  pollfd asked{web, POLLIN, 0};
  // A zero-timeout poll with nothing to read means no connection ever reached the socket.
  EXPECT_EQ(::poll(&asked, 1, 0), 0) << "LibreOffice fetched " << remote;
  ::close(web);
}

// ---------------------------------------------------------------------------------------
// Failures

TEST_F(FaxprintTest, AMissingServerWindowIsAClearFailure) {
  // The server window is never published in this test.
  writeText(docs + "/letter.txt", "hello\n");
  const Outcome outcome = faxprint({docs + "/letter.txt"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.output.find("Corvide is not running"), std::string::npos) << outcome.output;
  EXPECT_EQ(std::count(outcome.output.begin(), outcome.output.end(), '\n'), 1) << "one line";
  EXPECT_EQ(apftest::listDirectory(docs), std::vector<std::string>{"letter.txt"});
  // Every verb that talks to the server fails the same way.
  for (const char* verb : {"link", "send-raw", "send-multipart", "unregister"}) {
    std::vector<std::string> arguments{verb};
    if (std::string(verb) != "link") {
      // unregister takes a number; send-raw and send-multipart take a text.
      arguments.push_back(std::string(verb) == "unregister" ? "5" : "text");
    }
    const Outcome verbOutcome = faxprint(arguments);
    EXPECT_EQ(verbOutcome.status, 1) << verb;
    EXPECT_NE(verbOutcome.output.find("Corvide is not running"), std::string::npos) << verb;
  }
}

TEST_F(FaxprintTest, AFailedJobLeavesNoFaxFileAndNoIntermediates) {
  ASSERT_TRUE(server.publish());
  writeText(docs + "/letter.txt", "hello\n");
  writeText(docs + "/broken.pdf", "%PDF-1.4\nthis is no PDF at all\n");
  writeText(docs + "/picture.gif", "GIF89a");
  writeText(docs + "/empty.pbm", "");
  writeText(docs + "/blank.txt", "");
  // The first page fits, the second is 3464 pixels wide, 8 more than the widest page that can
  // still be reduced.
  writeText(docs + "/wide.pbm", apftest::pbmBytes(apftest::textLikePage(1728, 50, 3)) +
                                    apftest::pbmBytes(apftest::textLikePage(3464, 50, 4)));
  const struct {
    const char* name;
    const char* document;
    std::intptr_t jobAnswer;
    std::intptr_t endAnswer;
    std::map<std::string, std::string> environment;
    const char* says;
    // The number of messages that reached the server before faxprint gave up: 0 when it failed
    // before linking.
    std::size_t messages;  // reached the server
  } cases[] = {
      {"refused job", "letter.txt", 0, 1, {}, "refused the job request for letter.txt", 2},
      {"refused report", "letter.txt", 1, 0, {}, "answered the report", 3},
      {"render failure", "broken.pdf", 1, 1, {}, "cannot render broken.pdf", 2},
      {"no pages", "empty.pbm", 1, 1, {}, "empty", 2},
      {"too wide to keep whole",
       "wide.pbm",
       1,
       1,
       {},
       "page 2 is 3464 pixels wide; a page up to 3456 is reduced to the fax width of 1728, a "
       "wider one cannot be kept whole",
       2},
      {"text without pages",
       "blank.txt",
       1,
       1,
       {},
       "cannot render blank.txt: Ghostscript made no pages",
       2},
      {"unknown kind", "picture.gif", 1, 1, {}, "doc, docx, eml, odt, pdf, ps, txt and pbm", 0},
      {"no Ghostscript",
       "letter.txt",
       1,
       1,
       {{"PATH", dir.path() + "nothing"}},
       "install the package",
       0},
      {"no document", "gone.txt", 1, 1, {}, "no such document", 0},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    server.received.clear();
    // The answers change per case, so each case can make the job request or the report fail.
    server.jobAnswer = test.jobAnswer;
    server.endAnswer = test.endAnswer;
    const Outcome outcome = faxprint({docs + "/" + test.document}, test.environment);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.output.find(test.says), std::string::npos) << outcome.output;
    EXPECT_EQ(std::count(outcome.output.begin(), outcome.output.end(), '\n'), 1)
        << "one line: " << outcome.output;
    EXPECT_EQ(server.received.size(), test.messages);
    // The document folder holds the same files after every case, sorted by name.
    EXPECT_EQ(apftest::listDirectory(docs),
              (std::vector<std::string>{"blank.txt", "broken.pdf", "empty.pbm", "letter.txt",
                                        "picture.gif", "wide.pbm"}))
        << "no fax file, whole or partial, stays behind";
    EXPECT_TRUE(apftest::listDirectory(tmp).empty()) << "the intermediates are removed";
  }
}

// The job's page limit (MaxPages, beside BASE.eml in BASE.ini) holds for every kind of
// document: a fax of more pages fails in one line, and no fax file stays.
TEST_F(FaxprintTest, AFaxOfMorePagesThanItsJobMayHaveFailsWithNoFaxFileLeft) {
  ASSERT_TRUE(server.publish());
  const std::string threePages = "One.\n\fTwo.\n\fThree.\n";
  writeText(docs + "/letter.txt", threePages);
  writeText(docs + "/bars.ps", barPages(3));
  writeText(docs + "/mail.eml", "From: ann@example.com\r\nSubject: pages\r\n\r\n" + threePages);
  // A ticket outside the document folder that a symbolic link will point to.
  writeText(dir.file("elsewhere.ini"), "[information]\r\nMaxPages=1\r\n");
  // A ticket with a fax number and the given MaxPages.
  const auto limit = [](const std::string& value) {
    return "[information]\r\nFaxNumber=123\r\nMaxPages=" + value + "\r\n";
  };
  const struct {
    const char* document;
    const char* ticket;
    std::string content;  // empty: a link to a ticket elsewhere
    // 0, or no MaxPages at all, sets no limit, so the three pages go through. A ticket named with
    // an upper-case extension is still found for mail.eml.
    const char* fails;    // nullptr: three pages are faxed
  } cases[] = {
      {"letter.txt", "letter.ini", limit("2"),
       "the fax has 3 pages, more than the 2 this job may have (MaxFaxPages)"},
      {"bars.ps", "bars.ini", limit("1"),
       "the fax has 3 pages, more than the 1 this job may have (MaxFaxPages)"},
      {"mail.eml", "mail.INI", limit("2"),
       "the fax has 3 pages, more than the 2 this job may have (MaxFaxPages)"},
      {"letter.txt", "letter.ini", limit("3"), nullptr},
      {"letter.txt", "letter.ini", limit("0"), nullptr},
      {"letter.txt", "letter.ini", "[information]\r\nFaxNumber=123\r\n", nullptr},
      {"letter.txt", "letter.ini", "",
       "is a symbolic link, so the pages the job may have are not known"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.document) + " with " + test.ticket + ": " + test.content);
    const std::string ticket = docs + "/" + test.ticket;
    if (test.content.empty()) {
      // For the last case the ticket is a symbolic link, which makes the job's page limit unknown
      // and the fax fail.
      std::filesystem::create_symlink(dir.file("elsewhere.ini"), ticket);
    } else {
      writeText(ticket, test.content);
    }
    server.received.clear();
    const Outcome outcome = faxprint({docs + "/" + test.document});
    if (test.fails == nullptr) {
      const auto pages = decode(expectConversation(outcome, test.document));
      EXPECT_EQ(pages.size(), 3u);
      std::filesystem::remove(fileOfReport(server.received.back().text));
    } else {
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(std::count(outcome.output.begin(), outcome.output.end(), '\n'), 1)
          << "one line: " << outcome.output;
      EXPECT_TRUE(outcome.output.starts_with("faxprint: ")) << outcome.output;
      EXPECT_TRUE(outcome.output.ends_with(std::string(test.fails) + "\n")) << outcome.output;
      for (const Received& message : server.received) {
        // No report may reach the server when the page limit fails the fax.
        EXPECT_NE(message.text.rfind("PF:", 0), 0u) << "no fax file is reported";
      }
    }
    // Removed so the next case starts without a ticket and the folder check below sees only
    // documents.
    std::filesystem::remove(ticket);
    EXPECT_EQ(apftest::listDirectory(docs),
              (std::vector<std::string>{"bars.ps", "letter.txt", "mail.eml"}))
        << "no fax file, whole or partial, stays behind";
    EXPECT_TRUE(apftest::listDirectory(tmp).empty()) << "the intermediates are removed";
  }
}

// A ticket names the document; a printer that followed it anywhere would read any file the
// service may read and write beside it. Each refusal is one line (the server shows the
// last line as the job's reason), before the server is even asked.
TEST_F(FaxprintTest, OnlyRegularFilesInTheWorkDirectoryArePrinted) {
  ASSERT_TRUE(server.publish());
  const std::string outside = dir.path() + "outside";
  std::filesystem::create_directories(outside);
  writeText(outside + "/secret.txt", "the fax server's password\n");
  writeText(outside + "/letter.txt", "hello\n");
  // An absolute link, a relative link and a linked folder, all leading out of the document folder,
  // and a FIFO that is no regular file.
  ASSERT_EQ(::symlink((outside + "/secret.txt").c_str(), (docs + "/secret.txt").c_str()), 0);
  ASSERT_EQ(::symlink("../outside/letter.txt", (docs + "/relative.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (docs + "/elsewhere").c_str()), 0);
  ASSERT_EQ(::mkfifo((docs + "/pipe.txt").c_str(), 0600), 0);
  // The folder as it was, to prove nothing is added while the cases run.
  const std::vector<std::string> docsBefore = apftest::listDirectory(docs);
  const struct {
    const char* name;
    std::string document;
    const char* says;
  } cases[] = {
      {"link to a file outside", docs + "/secret.txt", "is a symbolic link"},
      {"relative link", docs + "/relative.txt", "is a symbolic link"},
      {"document outside", outside + "/letter.txt", "is not in the work directory"},
      {"climbing out", docs + "/../outside/letter.txt", "is not in the work directory"},
      {"through a linked folder", docs + "/elsewhere/letter.txt", "is not in the work directory"},
      {"a pipe", docs + "/pipe.txt", "no such document"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    server.received.clear();
    const Outcome outcome = faxprint({test.document});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.output.find(test.says), std::string::npos) << outcome.output;
    EXPECT_EQ(std::count(outcome.output.begin(), outcome.output.end(), '\n'), 1)
        << "one line: " << outcome.output;
    // Every refusal comes before faxprint contacts the server.
    EXPECT_TRUE(server.received.empty()) << "the server was not asked";
    EXPECT_EQ(apftest::listDirectory(docs), docsBefore) << "nothing written in the work folder";
    EXPECT_EQ(apftest::listDirectory(outside),
              (std::vector<std::string>{"letter.txt", "secret.txt"}))
        << "nothing written outside";
    EXPECT_TRUE(apftest::listDirectory(tmp).empty()) << "nothing copied";
  }

  // Without a work directory nothing is printed at all.
  platform::Registry(registryDir)
      .openKey("SOFTWARE\\Vantrel\\Corvide", true)
      ->deleteValue("workpath");
  writeText(docs + "/letter.txt", "hello\n");
  // With workpath deleted, faxprint refuses at once without contacting the server.
  const Outcome unset = faxprint({docs + "/letter.txt"});
  EXPECT_EQ(unset.status, 1);
  EXPECT_NE(unset.output.find("no work directory is set"), std::string::npos) << unset.output;
  EXPECT_TRUE(server.received.empty());
}

TEST_F(FaxprintTest, AStoppedPrintEndsItsConverterAndLeavesNothingBehind) {
  ASSERT_TRUE(server.publish());
  // A Ghostscript that hangs, and tells where it runs.
  const std::string bin = dir.path() + "bin";
  std::filesystem::create_directories(bin);
  const std::string marker = dir.file("gs.pid");
  // exec keeps the process ID, so the PID file names the sleeping process that faxprint must end.
  writeText(bin + "/gs", "#!/bin/sh\necho $$ > '" + marker + "'\nexec /bin/sleep 60\n");
  std::filesystem::permissions(bin + "/gs", std::filesystem::perms::owner_all);
  writeText(docs + "/bars.ps", barPages(1));
  const std::string output = dir.file("stopped.out");
  // Only the hanging gs is on PATH.
  testsupport::ChildProcess child(kFaxprint, {docs + "/bars.ps"},
                                  {{"XDG_RUNTIME_DIR", run},
                                   {"TMPDIR", tmp},
                                   {"PATH", bin},
                                   {"VANTREL_REGISTRY_DIR", registryDir}},
                                  output);
  // Waits until the converter has started.
  ASSERT_TRUE(processEventsUntil([&] { return !readText(marker).empty(); }, 20s));
  EXPECT_FALSE(apftest::listDirectory(tmp).empty()) << "converting in its work folder";
  const pid_t converter = std::stoi(readText(marker));
  // SIGTERM while converting must still make faxprint end with status 1 and print that it was
  // stopped.
  child.signal(SIGTERM);
  std::optional<int> status;
  ASSERT_TRUE(processEventsUntil(
      [&] {
        status = child.waitForExit(0ms);
        return status.has_value();
      },
      20s));
  EXPECT_EQ(status, 1);
  EXPECT_NE(readText(output).find("stopped"), std::string::npos) << readText(output);
  // kill with signal 0 fails once the process is gone.
  EXPECT_NE(::kill(converter, 0), 0) << "the converter is ended too";
  EXPECT_EQ(apftest::listDirectory(docs), std::vector<std::string>{"bars.ps"});
  EXPECT_TRUE(apftest::listDirectory(tmp).empty());
  // Link and job request, but no report.
  ASSERT_EQ(server.received.size(), 2u) << "link and job request, no report";
}

// The child of parent named name, from /proc; 0 when there is none.
pid_t childNamed(pid_t parent, const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    // Only numeric entries are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string stat = readText("/proc/" + pid + "/stat");
    // The last ')' is used because a command name may itself contain ')'.
    const std::size_t close = stat.rfind(')');
    const std::size_t open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos ||
        stat.substr(open + 1, close - open - 1) != name) {
      continue;
    }
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parentPid = 0;
    rest >> state >> parentPid;
    if (parentPid == parent) {
      return std::stoi(pid);
    }
  }
  return 0;
}

// A looping or blocking document holds the gateway only as long as the converter's limits
// allow: its whole process group is ended and the one line Corvide shows names the program
// and the limit.
TEST_F(FaxprintTest, AConverterPastItsLimitsIsEndedWithEverythingItStarted) {
  ASSERT_TRUE(server.publish());
  writeText(docs + "/loop.ps", "%!PS\n{ 1 pop } loop\n");
  // A Ghostscript that blocks, with a helper in its group that ignores the polite signal. It
  // waits for its sleep rather than becoming it, so the test sees it by its name.
  const std::string bin = dir.path() + "bin";
  std::filesystem::create_directories(bin);
  const std::string helperPid = dir.file("helper.pid");
  // A background helper ignores SIGTERM, writes its PID, and becomes a sleep. The gs script itself
  // does not exec, so its command name stays gs and childNamed can find it.
  writeText(bin + "/gs", "#!/bin/sh\n/bin/sh -c 'trap \"\" TERM; echo $$ > " + helperPid +
                             "; exec /bin/sleep 120' &\n/bin/sleep 120\n");
  std::filesystem::permissions(bin + "/gs", std::filesystem::perms::owner_all);
  // The first case runs the real Ghostscript on an endless loop, so it hits its CPU limit.
  const char* path = std::getenv("PATH");
  const struct {
    const char* name;
    std::string path;
    std::string cpu;
    std::string wall;
    const char* says;
    bool helper;
  } cases[] = {
      {"endless PostScript", path != nullptr ? path : "/usr/bin:/bin", "2", "60",
       "cannot render loop.ps: gs was stopped at its CPU time limit of 2 seconds "
       "(FAXPRINT_CPU_SECONDS)\n",
       false},
      {"blocking converter", bin, "60", "2",
       "cannot render loop.ps: gs was stopped at its wall time limit of 2 seconds "
       "(FAXPRINT_WALL_SECONDS)\n",
       true},
      {"a limit that is no number", bin, "60", "2m",
       "FAXPRINT_WALL_SECONDS=\"2m\" is no whole number of seconds from 1 to 86400\n", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    server.received.clear();
    std::filesystem::remove(helperPid);
    const std::string output = dir.file("limited.out");
    testsupport::ChildProcess child(kFaxprint, {docs + "/loop.ps"},
                                    {{"XDG_RUNTIME_DIR", run},
                                     {"TMPDIR", tmp},
                                     {"PATH", test.path},
                                     {"VANTREL_REGISTRY_DIR", registryDir},
                                     {"FAXPRINT_CPU_SECONDS", test.cpu},
                                     {"FAXPRINT_WALL_SECONDS", test.wall}},
                                    output);
    pid_t converter = 0;
    std::optional<int> status;
    ASSERT_TRUE(processEventsUntil(
        [&] {
          // gs is looked for on every poll until found, so its process group can be checked after
          // faxprint ends.
          if (converter == 0) {
            converter = childNamed(child.pid(), "gs");
          }
          status = child.waitForExit(0ms);
          return status.has_value();
        },
        90s))
        << "faxprint did not end";
    EXPECT_EQ(status, 1);
    const std::string said = readText(output);
    EXPECT_TRUE(said.ends_with(test.says)) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << "one line: " << said;
    // The invalid limit is refused before any converter starts, so there is no group to check.
    if (std::string(test.name) != "a limit that is no number") {
      ASSERT_NE(converter, 0) << "Ghostscript was seen running";
      // kill with a negative ID and signal 0 probes the whole group; it fails once no member is
      // left.
      EXPECT_TRUE(processEventsUntil([&] { return ::kill(-converter, 0) != 0; }, 10s))
          << "the converter's process group is gone";
    }
    if (test.helper) {
      // Even the helper that ignores SIGTERM must be gone once faxprint ends.
      ASSERT_FALSE(readText(helperPid).empty());
      const pid_t helper = std::stoi(readText(helperPid));
      EXPECT_TRUE(processEventsUntil([&] { return ::kill(helper, 0) != 0; }, 10s))
          << "the helper outlived its converter";
    }
    EXPECT_EQ(apftest::listDirectory(docs), std::vector<std::string>{"loop.ps"});
    EXPECT_TRUE(apftest::listDirectory(tmp).empty());
    EXPECT_EQ(server.received.size(), 2u) << "link and job request, no report";
  }
}

TEST_F(FaxprintTest, ATextWithoutGhostscriptNamesBothPackagesInTurn) {
  // paps found, Ghostscript not: the message names the one that is missing.
  const std::string paps = programPath("paps");
  ASSERT_FALSE(paps.empty());
  const std::string bin = dir.path() + "bin";
  std::filesystem::create_directories(bin);
  // PATH holds paps and nothing else, so text printing finds paps and then misses Ghostscript.
  std::filesystem::create_symlink(paps, bin + "/paps");
  writeText(docs + "/letter.txt", "hello\n");
  const Outcome onlyPaps = faxprint({docs + "/letter.txt"}, {{"PATH", bin}});
  EXPECT_EQ(onlyPaps.status, 1);
  EXPECT_NE(onlyPaps.output.find("install the package ghostscript"), std::string::npos)
      << onlyPaps.output;
  const Outcome nothing = faxprint({docs + "/letter.txt"}, {{"PATH", dir.path() + "none"}});
  EXPECT_NE(nothing.output.find("install the package paps"), std::string::npos) << nothing.output;
  // A document that does not exist fails on that before any program is looked for.
  const Outcome office = faxprint({docs + "/letter.odt"}, {{"PATH", bin}});
  EXPECT_NE(office.output.find("no such document"), std::string::npos) << office.output;
  writeText(docs + "/letter.odt", "not really");
  // Once it exists, the office document fails on the missing LibreOffice package.
  const Outcome officeMissing = faxprint({docs + "/letter.odt"}, {{"PATH", bin}});
  EXPECT_NE(officeMissing.output.find("install the package libreoffice-writer-nogui"),
            std::string::npos)
      << officeMissing.output;
}

TEST_F(FaxprintTest, BadArgumentsAreUsageErrors) {
  // Every one must be refused with status 2 in one line.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {},
           {"--bogus", "a.txt"},
           {"a.txt", "b.txt"},
           {"send-raw"},
           {"send-raw", "--dwdata", "x", "text"},
           {"send-multipart", "--order", "sideways", "text"},
           {"register"},
           {"register", "not-a-number"},
           {"unregister"},
           {"link", "extra"},
       }) {
    std::string joined;
    for (const std::string& argument : arguments) {
      joined += argument + " ";
    }
    const Outcome outcome = faxprint(arguments);
    EXPECT_EQ(outcome.status, 2) << joined;
    EXPECT_EQ(std::count(outcome.output.begin(), outcome.output.end(), '\n'), 1) << joined;
  }
  // --help succeeds.
  EXPECT_EQ(faxprint({"--help"}).status, 0);
}

// ---------------------------------------------------------------------------------------
// Single messages

TEST_F(FaxprintTest, SendRawDeliversTheTextAndPrintsTheAnswer) {
  ASSERT_TRUE(server.publish());
  const struct {
    std::vector<std::string> arguments;
    std::uintptr_t dwData;
    std::string text;
    std::string printed;
  } cases[] = {
      {{"send-raw", "PF:IPCFaxMsgFile=/x/a.apf;IPCFaxMsgTitle=Report"},
       1,
       "PF:IPCFaxMsgFile=/x/a.apf;IPCFaxMsgTitle=Report",
       "1\n"},
      {{"send-raw", "--dwdata", "7", "anything"}, 7, "anything", "7\n"},
      {{"send-raw", "--dwdata", "0", ""}, 0, "", "0\n"},
  };
  for (const auto& test : cases) {
    server.received.clear();
    const Outcome outcome = faxprint(test.arguments);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(outcome.output, test.printed);
    ASSERT_EQ(server.received.size(), 1u);
    EXPECT_EQ(server.received[0].message, WM_COPYDATA);
    EXPECT_EQ(server.received[0].dwData, test.dwData);
    EXPECT_EQ(server.received[0].text, test.text);
  }
}

TEST_F(FaxprintTest, LinkSendsTheProcessIdAndPrintsTheAnswer) {
  ASSERT_TRUE(server.publish());
  // The window's default answer to a link request is 0, and faxprint prints it. The request's
  // wParam is faxprint's process ID.
  Outcome refused = faxprint({"link"});
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.output, "0\n");
  ASSERT_EQ(server.received.size(), 1u);
  EXPECT_EQ(server.received[0].wParam, static_cast<std::uintptr_t>(refused.pid));

  // With no fixed answer the window echoes wParam, so the printed 4242 is the ID given with --pid.
  server.linkAnswer.reset();
  const Outcome accepted = faxprint({"link", "--pid", "4242"});
  EXPECT_EQ(accepted.output, "4242\n");
  EXPECT_EQ(server.received.back().wParam, 4242u);
}

// The chunk index of a multi-part message and its four bytes.
std::pair<std::size_t, std::string> chunkOf(const Received& message) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<char>((static_cast<std::uint64_t>(message.lParam) >> (8 * i)) & 0xFF);
  }
  return {message.wParam >> 16, bytes};
}

TEST_F(FaxprintTest, SendMultiPartCutsTheTextIntoFourByteChunksInTheOrderAsked) {
  ASSERT_TRUE(server.publish());
  const std::string texts[] = {"", "abcde", "abcdefg", "abcdefgh",
                               "PF:IPCFaxMsgFile=/srv/fax/.a.apf;IPCFaxMsgTitle=\xC4\xFF"};
  for (const std::string& text : texts) {
    for (const char* order : {"forward", "reverse", "shuffle", "repeat"}) {
      SCOPED_TRACE(text + " " + order);
      server.received.clear();
      const Outcome outcome = faxprint({"send-multipart", "--order", order, text});
      ASSERT_EQ(outcome.status, 0) << outcome.output;
      // Four bytes to a chunk, rounded up: "abcde" makes 2, and "" makes 0, which sends only the
      // start message.
      const std::size_t chunks = (text.size() + 3) / 4;
      const std::size_t sent = std::string(order) == "repeat" ? 2 * chunks : chunks;
      // One start message plus each chunk sent, and one printed line per answer.
      ASSERT_EQ(server.received.size(), 1 + sent);
      EXPECT_EQ(std::count(outcome.output.begin(), outcome.output.end(), '\n'),
                static_cast<long>(1 + sent));
      for (const Received& message : server.received) {
        EXPECT_EQ(message.message, faxprint::kMultiPart);
      }
      EXPECT_EQ(server.received[0].wParam, 0u) << "the start";
      // The start message has wParam 0 and carries the text's length in lParam.
      EXPECT_EQ(server.received[0].lParam, static_cast<std::intptr_t>(text.size()));

      std::vector<std::size_t> indexes;
      std::string assembled((chunks * 4), '\0');
      for (std::size_t i = 1; i < server.received.size(); ++i) {
        const auto [index, bytes] = chunkOf(server.received[i]);
        EXPECT_EQ(server.received[i].wParam & 0xFFFF, 0u);
        EXPECT_EQ(server.received[i].lParam >> 32, 0) << "four bytes at most";
        ASSERT_GE(index, 1u);
        ASSERT_LE(index, chunks);
        indexes.push_back(index);
        // Each chunk is put in place by its index, so the order of arrival does not matter here.
        assembled.replace(4 * (index - 1), 4, bytes);
      }
      // The last chunk is padded with zero bytes: "abcde" comes back as "abcd", then "e" and three
      // zeros.
      EXPECT_EQ(assembled, text + std::string(chunks * 4 - text.size(), '\0'))
          << "the bytes of each chunk, little-endian, zero past the end";
      std::vector<std::size_t> expected;
      for (std::size_t index = 1; index <= chunks; ++index) {
        expected.push_back(index);
        if (std::string(order) == "repeat") {
          expected.push_back(index);
        }
      }
      if (std::string(order) == "reverse") {
        std::reverse(expected.begin(), expected.end());
      }
      if (std::string(order) == "shuffle") {
        // A shuffled order is only checked for being each index once.
        std::sort(indexes.begin(), indexes.end());
      }
      EXPECT_EQ(indexes, expected);
    }
  }
}

TEST_F(FaxprintTest, SendMultiPartCanAnnounceAnotherLength) {
  ASSERT_TRUE(server.publish());
  const Outcome outcome = faxprint({"send-multipart", "--announce", "300000", "abc"});
  ASSERT_EQ(outcome.status, 0) << outcome.output;
  ASSERT_EQ(server.received.size(), 2u);
  // The announced length is sent as given, even though only one chunk, "abc" and a zero, follows.
  EXPECT_EQ(server.received[0].lParam, 300000);
  EXPECT_EQ(chunkOf(server.received[1]).second, std::string("abc\0", 4));
}

TEST_F(FaxprintTest, RegisterPublishesAWindowAndPrintsWhatComesBackUntilUnregistered) {
  ASSERT_TRUE(server.publish());
  const std::string output = dir.file("register.out");
  testsupport::ChildProcess child(kFaxprint, {"register", "--timeout", "60", "77"},
                                  {{"XDG_RUNTIME_DIR", run}, {"TMPDIR", tmp}}, output);
  // Waits until the child prints its registration, which means its window exists.
  ASSERT_TRUE(processEventsUntil(
      [&] { return readText(output).find("registered ") != std::string::npos; }, 20s))
      << readText(output);
  ASSERT_EQ(server.received.size(), 1u);
  const Received registration = server.received[0];
  EXPECT_EQ(registration.message, faxprint::kRegisterClient);
  EXPECT_EQ(registration.lParam, 77);
  // The handle sent in wParam carries the child's process ID in its upper 32 bits.
  EXPECT_EQ(static_cast<pid_t>(registration.wParam >> 32), child.pid()) << "its own window";
  EXPECT_NE(readText(output).find("registered " + std::to_string(registration.wParam)),
            std::string::npos);

  const std::string text = "hello";
  // dwData 3, with the text's five bytes.
  COPYDATASTRUCT block{3, static_cast<std::uint32_t>(text.size()), text.data()};
  EXPECT_EQ(platform::sendMessageTimeout(registration.wParam, WM_COPYDATA, 0,
                                         reinterpret_cast<std::intptr_t>(&block), 20s)
                .status,
            platform::SendStatus::Answered);
  // What a server sends to each registered window when it goes away.
  EXPECT_EQ(platform::sendMessageTimeout(registration.wParam, faxprint::kUnregisterClient,
                                         server.handle(), 77, 20s)
                .status,
            platform::SendStatus::Answered);
  EXPECT_EQ(child.waitForExit(20s), 0);
  const std::string printed = readText(output);
  // Each message the child's window gets is printed on its own line, the unregister message by its
  // number.
  EXPECT_NE(printed.find("copydata 3 hello\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("message 1025 " + std::to_string(server.handle()) + " 77\n"),
            std::string::npos)
      << printed;
}

TEST_F(FaxprintTest, RegisterGivesUpAfterItsTimeoutAndUnregisterSendsTheHandle) {
  ASSERT_TRUE(server.publish());
  // With no server message in time, register ends with status 1. The negative value still goes out
  // as lParam.
  const Outcome waited = faxprint({"register", "--timeout", "1", "-5"});
  EXPECT_EQ(waited.status, 1);
  EXPECT_NE(waited.output.find("no message 1025 within 1 seconds"), std::string::npos)
      << waited.output;
  ASSERT_EQ(server.received.size(), 1u);
  EXPECT_EQ(server.received[0].lParam, -5);

  server.received.clear();
  // The handle is passed on whole in wParam, even one wider than 32 bits.
  const Outcome unregistered = faxprint({"unregister", "123456789012"});
  EXPECT_EQ(unregistered.status, 0) << unregistered.output;
  ASSERT_EQ(server.received.size(), 1u);
  EXPECT_EQ(server.received[0].message, faxprint::kUnregisterClient);
  EXPECT_EQ(server.received[0].wParam, 123456789012u);
}

// ---------------------------------------------------------------------------------------
// Pieces

// A converter writing more than it may is ended by the kernel, and the reason says so.
TEST(FaxprintPiecesTest, AProgramWritingPastItsFileSizeLimitIsStopped) {
  TempDir dir;
  faxprint::ProgramRun run;
  // head writes 3000000 bytes, nearly three times the 1 MiB limit.
  run.arguments = {"/bin/sh", "-c", "head -c 3000000 /dev/zero"};
  run.outputFile = dir.file("log");
  run.standardOutput = dir.file("out");
  run.fileSizeLimit = 1u << 20;
  const faxprint::RunResult limited = faxprint::runProgram(run);
  EXPECT_FALSE(limited.status);
  // The kernel ends the program at the limit; the result says so in a message that names the
  // program and the limit.
  EXPECT_TRUE(limited.limitReached);
  EXPECT_EQ(limited.status.message(), "sh was stopped at its output size limit of 1 MiB");
  // The output stops at exactly 1 MiB, the limit.
  EXPECT_EQ(std::filesystem::file_size(dir.file("out")), 1u << 20);
  // With 4 MiB allowed, the same 3000000 bytes fit and the run succeeds.
  run.fileSizeLimit = 4u << 20;
  EXPECT_TRUE(faxprint::runProgram(run).status);
}

TEST(FaxprintPiecesTest, DocumentKindsGoByTheExtensionWithoutRegardToCase) {
  using faxprint::DocumentKind;
  const struct {
    const char* path;
    std::optional<DocumentKind> kind;
  } cases[] = {
      {"/w/a.pdf", DocumentKind::Pdf},
      {"/w/a.PDF", DocumentKind::Pdf},
      {"a.ps", DocumentKind::PostScript},
      {"/w/x.y/a.doc", DocumentKind::Office},
      {"a.DocX", DocumentKind::Office},
      {"a.odt", DocumentKind::Office},
      {"a.txt", DocumentKind::Text},
      {"a.pbm", DocumentKind::Pbm},
      {"/w/mail.eml", DocumentKind::Mail},
      {"a.EML", DocumentKind::Mail},
      {"a.gif", std::nullopt},
      {"/w/x.pdf/a", std::nullopt},
      {".pdf", std::nullopt},
      {"a.pdf.bak", std::nullopt},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(faxprint::documentKind(test.path), test.kind) << test.path;
  }
}

}  // namespace
