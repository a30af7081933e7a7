// faxprint: the fax printer driver's part, as a converter program runs it. It turns a
// document into a fax file beside it and reports the file to the conversion server's IPC
// window; further verbs speak single messages of that link for tests.
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/version.h"
#include "jobs/FileInfo.h"
#include "jobs/ticket_snapshot.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/winmsg.h"
#include "platform/write_all.h"
#include "tools/common/command_line.h"
#include "tools/installed/faxprint/converters.h"
#include "tools/installed/faxprint/driver_link.h"
#include "tools/installed/faxprint/mail_pages.h"
#include "tools/installed/faxprint/run_program.h"

namespace {

using namespace std::chrono_literals;
using platform::Status;

// Exit statuses as the usage text lists them; success is returned as a literal 0.
constexpr int kFailed = 1;
constexpr int kBadUsage = 2;

// The server answers at once; the document-end report runs the server's whole hand-over
// (rename, cover page), so it may take a little longer.
constexpr std::chrono::milliseconds kSendTimeout = 30s;
constexpr std::chrono::milliseconds kDocumentEndTimeout = 120s;

constexpr const char* kUsage =
    "usage: faxprint [--fine|--standard] DOCUMENT\n"
    "       faxprint VERB ARGUMENTS\n"
    "\n"
    "Turns DOCUMENT (doc, docx, eml, odt, pdf, ps, txt or pbm) into 1-bit fax pages, 1728\n"
    "pixels wide, fine (204 x 196 dpi, the default) or standard (204 x 98 dpi), writes them\n"
    "as a fax file in the document's folder and reports it to the running Corvide as the fax\n"
    "printer driver does: link request, job request, document finished. The document must\n"
    "be a regular file (not a symbolic link) in Corvide's work directory (\"workpath\").\n"
    "\n"
    "A mail (eml) becomes one fax file: its text first (plain text, chosen over HTML, under\n"
    "a header block; HTML with its inline pictures), then each attachment in order: PDF,\n"
    "PostScript, ODT/DOCX/DOC/RTF, text, and JPEG/PNG/GIF/TIFF/PNM pictures fitted to the\n"
    "page. Any other attachment fails the mail, naming it; signatures, winmail.dat and\n"
    "calendar parts are left out with a note on standard error.\n"
    "\n"
    "The job's ticket beside the document (BASE.ini for BASE.eml) may limit its pages:\n"
    "with MaxPages=N (N > 0) a fax of more pages fails and no fax file is left.\n"
    "\n"
    "Verbs that send single messages to Corvide's IPC window:\n"
    "  send-raw [--dwdata N] TEXT          WM_COPYDATA with TEXT (dwData 1 by default);\n"
    "                                      prints the answer\n"
    "  send-multipart [--order forward|reverse|shuffle|repeat] [--announce N] TEXT\n"
    "                                      TEXT as a multi-part transfer (message 1026):\n"
    "                                      the start, then four bytes a chunk; repeat sends\n"
    "                                      every chunk twice; --announce starts with another\n"
    "                                      length than TEXT's; prints each message\n"
    "  link [--pid N]                      link request (message 1923) for this process or\n"
    "                                      N; prints the answer\n"
    "  register [--timeout S] VALUE        publishes a window of its own, registers it with\n"
    "                                      VALUE (message 1024), prints its handle and every\n"
    "                                      message it receives; ends on message 1025 or after\n"
    "                                      S seconds (60)\n"
    "  unregister HANDLE                   message 1025 for the window HANDLE\n"
    "  --help                              this text\n"
    "  --version                           the program's name and version\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 bad usage.\n";

// Bad usage ends with status 2 and points to --help; a failure of the work itself goes through
// failed and ends with status 1.
int usageError(const std::string& problem) {
  std::fprintf(stderr, "faxprint: %s (see faxprint --help)\n", problem.c_str());
  return kBadUsage;
}

int failed(const std::string& message) {
  std::fprintf(stderr, "faxprint: %s\n", message.c_str());
  return kFailed;
}

// Base 0 lets strtoll read decimal, 0x hex and leading-0 octal, so "0x10" gives 16 and "010" gives
// 8. Leftover characters, overflow (errno set to ERANGE) or a value outside [low, high] give
// nullopt. Empty text is refused first, since strtoll would read it as 0 with end already at the
// terminator.
std::optional<long long> parseInteger(const std::string& text, long long low, long long high) {
  if (text.empty()) {
    return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 0);
  if (*end != '\0' || errno != 0 || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// A leading '-' is refused because strtoull accepts a minus sign and negates, so "-1" would become
// the largest unsigned long long. The other rules are parseInteger's, but there is no upper bound:
// each caller checks its own.
std::optional<unsigned long long> parseUnsigned(const std::string& text) {
  if (text.empty() || text[0] == '-') {
    return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (*end != '\0' || errno != 0) {
    return std::nullopt;
  }
  return value;
}

// Corvide's IPC window, or why there is none.
platform::WindowHandle findServer(std::string& problem) {
  const platform::WindowHandle server =
      platform::findWindow(faxprint::kServerClass, faxprint::kServerTitle);
  if (server == 0) {
    problem = std::string("Corvide is not running: no window \"") + faxprint::kServerTitle +
              "\" of class " + faxprint::kServerClass;
  }
  return server;
}

platform::SendOutcome sendText(platform::WindowHandle server, std::uintptr_t dwData,
                               const std::string& text, std::chrono::milliseconds timeout) {
  // The size counts only the text's bytes, with no terminating NUL. lParam carries the block's
  // address, so the block and the text must outlive the send.
  platform::COPYDATASTRUCT block;
  block.dwData = dwData;
  block.cbData = static_cast<std::uint32_t>(text.size());
  block.lpData = text.data();
  return platform::sendMessageTimeout(server, platform::WM_COPYDATA, 0,
                                      reinterpret_cast<std::intptr_t>(&block), timeout);
}

// Turns an unanswered send into a message naming what was sent. Answered and Failed both fall
// through to the generic text, which adds the platform's problem when it gave one.
std::string unanswered(const std::string& what, const platform::SendOutcome& outcome) {
  switch (outcome.status) {
    case platform::SendStatus::Answered:
      break;
    case platform::SendStatus::NoWindow:
      return "Corvide's IPC window went away before the " + what;
    case platform::SendStatus::TimedOut:
      return "Corvide did not answer the " + what + " in time";
    case platform::SendStatus::Failed:
      break;
  }
  return "cannot send the " + what + (outcome.problem.empty() ? "" : ": " + outcome.problem);
}

// The fax file's name until the server takes it: hidden, so the job scan passes it by,
// and beside the document, so the server's rename to the job's fax file stays on one file
// system. Created empty here so that no other printer can choose it too.
class ReservedFaxFile {
 public:
  // Unless released, the reserved file, empty or partly written, is unlinked on every way out of
  // printDocument, including each early failed return after the reservation.
  ~ReservedFaxFile() {
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }
  Status reserve(const std::string& folder) {
    // Up to 16 names are tried. O_EXCL makes the open fail with EEXIST when the name is taken, and
    // only that error leads to another try; any other error ends at once. For pid 4321 and random
    // 0x1a2b the name is ".faxprint-4321-00001a2b.apf". When getrandom fails or returns fewer than
    // four bytes, rand() supplies the number instead.
    for (int tries = 0; tries < 16; ++tries) {
      std::uint32_t random = 0;
      if (::getrandom(&random, sizeof random, 0) != sizeof random) {
        random = static_cast<std::uint32_t>(std::rand());
      }
      char name[64];
      std::snprintf(name, sizeof name, ".faxprint-%ld-%08" PRIx32 ".apf",
                    static_cast<long>(::getpid()), random);
      const std::string candidate = folder + name;
      const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::close(fd);
        path_ = candidate;
        return Status::success();
      }
      if (errno != EEXIST) {
        return Status::failure(platform::errnoText("cannot write a fax file in " + folder));
      }
    }
    return Status::failure("cannot choose a free fax file name in " + folder);
  }
  const std::string& path() const { return path_; }
  // The server has taken the file; it is no longer ours to remove.
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// The conversion server's work directory as its settings name it, resolved; empty with a
// problem when there is none.
std::string workDirectory(std::string& problem) {
  // A missing key and a missing value both count as an empty setting. realpath resolves links and
  // ".." so that printDocument's string comparison compares canonical folders, and the trailing
  // delimiter matches the form of the folder there.
  const auto key = platform::Registry::machine().openKey("SOFTWARE\\Vantrel\\Corvide", false);
  const std::string configured = key ? key->readString("workpath").value_or("") : "";
  if (configured.empty()) {
    problem = "no work directory is set (\"workpath\" of the key SOFTWARE\\Vantrel\\Corvide)";
    return {};
  }
  char resolved[PATH_MAX];
  if (::realpath(configured.c_str(), resolved) == nullptr) {
    problem = platform::errnoText("the work directory " + configured + " cannot be reached");
    return {};
  }
  return platform::paths::includeTrailingDelimiter(resolved);
}

// The document itself, opened once: never through a symbolic link, never a pipe or device.
// The converters read a private copy made from this descriptor, so a file swapped for a
// link after the look is not what they read.
class Document {
 public:
  ~Document() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Status open(const std::string& path) {
    // O_NOFOLLOW makes the open fail with ELOOP when the last path component is a link. O_NONBLOCK
    // keeps the open of a FIFO from waiting for a writer; it is cleared again once fstat shows a
    // regular file.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd_ < 0) {
      if (errno == ELOOP) {
        return Status::failure("the document " + path +
                               " is a symbolic link, which is never followed; put the document "
                               "itself there");
      }
      return Status::failure(platform::errnoText("cannot open the document " + path));
    }
    struct stat info {};
    // fstat on the descriptor rather than stat on the path, so the check applies to the very file
    // that was opened.
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
      return Status::failure("the document " + path + " is not a regular file");
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    return Status::success();
  }
  // Copies the document into folder under name; copy names the copy.
  Status copyInto(const std::string& folder, const std::string& name, std::string& copy) const {
    // mkdir fails when the folder already exists, so each copy gets a fresh folder only this user
    // can enter. The copy inside it is created with O_EXCL and mode 0600.
    if (::mkdir(folder.c_str(), 0700) != 0) {
      return Status::failure(platform::errnoText("cannot make " + folder));
    }
    copy = folder + "/" + name;
    const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
      return Status::failure(platform::errnoText("cannot write " + copy));
    }
    Status status = Status::success();
    char buffer[64 * 1024];
    for (off_t offset = 0;;) {
      // pread from an explicit offset leaves the descriptor's own position alone. After EINTR the
      // loop retries the same offset, since offset only advances after a successful write.
      const ssize_t got = ::pread(fd_, buffer, sizeof buffer, offset);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        status = Status::failure(platform::errnoText("cannot read the document " + name));
        break;
      }
      if (got == 0) {
        break;
      }
      if (platform::writeAll(out, buffer, static_cast<std::size_t>(got)) != 0) {
        status = Status::failure(platform::errnoText("cannot write " + copy));
        break;
      }
      offset += got;
    }
    // close can report a write error that was delayed. It replaces the status only when nothing
    // failed before, so the first error is the one reported.
    if (::close(out) != 0 && status) {
      status = Status::failure(platform::errnoText("cannot write " + copy));
    }
    return status;
  }

 private:
  int fd_ = -1;
};

// Checks run before anything is written: existence, kind, converters, folder, work directory, the
// document's own descriptor, ticket, server and link. Only then is a fax file name reserved and
// the job request sent. The document is converted inside a work folder, the page limit is checked,
// and the document-end report hands the file over. Every return after the reservation removes the
// reserved file, except the one after a successful final report.
int printDocument(const std::string& document, bool fine) {
  faxprint::installStopHandlers();
  if (!platform::files::fileExists(document)) {
    return failed("no such document: " + document);
  }
  const auto kind = faxprint::documentKind(document);
  if (!kind) {
    return failed("cannot print " + document +
                  ": faxprint takes doc, docx, eml, odt, pdf, ps, txt and pbm documents");
  }
  if (Status ready = faxprint::checkConverters(*kind); !ready) {
    return failed(ready.message());
  }
  const std::string title = platform::paths::extractFileName(document);
  std::string folder = platform::paths::extractFilePath(document);
  char resolved[PATH_MAX];
  // realpath of "." when the document has no folder part, so a bare "fax.pdf" given from inside
  // the work directory still resolves to it.
  if (::realpath(folder.empty() ? "." : folder.c_str(), resolved) == nullptr) {
    return failed(platform::errnoText("cannot find the folder of " + document));
  }
  folder = platform::paths::includeTrailingDelimiter(resolved);
  // The report cuts the file name at its first ';'.
  if (folder.find(';') != std::string::npos) {
    return failed("the folder " + folder + " has a ';' in its name, which the report of the fax " +
                  "file cannot carry");
  }
  // The fax file is written beside the document, and only the work directory is ours to
  // write into: a document named elsewhere would have us write into somebody's folder.
  std::string problem;
  const std::string workPath = workDirectory(problem);
  if (workPath.empty()) {
    return failed("cannot print " + document + ": " + problem);
  }
  // Both sides are realpath-resolved and end in one delimiter, so the same folder compares equal
  // as a string. A document in a subfolder of the work directory is refused too.
  if (folder != workPath) {
    return failed("cannot print " + document + ": it is not in the work directory " + workPath +
                  ", the only folder faxprint writes a fax file into");
  }
  Document source;
  if (Status opened = source.open(document); !opened) {
    return failed("cannot print " + document + ": " + opened.message());
  }
  // The document's job is the ticket of its name beside it (BASE.ini for BASE.eml); the
  // administrator's page limit for the job travels there. No ticket, no limit: a document
  // printed by hand belongs to no job. One that is there but cannot be read is refused,
  // since the limit it may hold cannot be known.
  const std::string ticketPath = findTicket(platform::paths::changeFileExt(folder + title, ""));
  struct stat ticketInfo {};
  // lstat counts the ticket's entry as present even when it is a link, so its presence does not
  // depend on where the link points.
  const bool hasTicket = ::lstat(ticketPath.c_str(), &ticketInfo) == 0;
  const TicketSnapshot ticket = hasTicket ? readTicket(ticketPath) : TicketSnapshot{};
  if (hasTicket && !ticket.readable()) {
    return failed("cannot print " + document + ": its ticket " + ticket.path + " " +
                  ticket.problem + ", so the pages the job may have are not known");
  }
  // 0 means no limit: either there is no ticket, or its maxPages is not positive, which the later
  // check also treats as no limit.
  const int maxPages = hasTicket && ticket.readable() ? ticket.maxPages : 0;

  const platform::WindowHandle server = findServer(problem);
  if (server == 0) {
    return failed(problem);
  }
  // A refused link changes nothing for the document: the server answers 0 and we go on.
  const auto link = platform::sendMessageTimeout(
      server, faxprint::kLinkRequest, static_cast<std::uintptr_t>(::getpid()), 0, kSendTimeout);
  if (link.status != platform::SendStatus::Answered) {
    return failed(unanswered("link request", link));
  }

  // Declared outside the work folder's block, so the reservation outlives the conversion and is
  // unlinked by its destructor on the failures below.
  ReservedFaxFile faxFile;
  if (Status reserved = faxFile.reserve(folder); !reserved) {
    return failed(reserved.message());
  }
  const auto request = sendText(server, faxprint::kTextData,
                                faxprint::jobRequestText(faxFile.path(), title), kSendTimeout);
  if (request.status != platform::SendStatus::Answered) {
    return failed(unanswered("job request", request));
  }
  // Only an answer of 1 accepts the job; any other value, 0 included, counts as a refusal.
  if (request.result != 1) {
    return failed("Corvide refused the job request for " + title);
  }

  int pages = 0;
  {
    // Scoped to this block, so the work folder and every intermediate file in it are removed
    // before the page check and the report.
    faxprint::WorkFolder work;
    if (Status created = work.create(); !created) {
      return failed(created.message());
    }
    std::string copy;
    // The copy is read through the descriptor opened above, never through the path again, into a
    // fresh "document" folder inside the work folder under the document's own name.
    if (Status copied = source.copyInto(work.path() + "document", title, copy); !copied) {
      return failed(copied.message());
    }
    if (*kind == faxprint::DocumentKind::Mail) {
      // Corvide journals what the converter writes: a part left out is said there.
      const auto note = [](const std::string& text) {
        std::fprintf(stderr, "faxprint: %s\n", text.c_str());
      };
      if (Status printed = faxprint::printMail(copy, fine, work, faxFile.path(), pages, note);
          !printed) {
        return failed(printed.message());
      }
    } else {
      std::string pbm;
      if (Status rendered = faxprint::renderPages(copy, *kind, fine, work, pbm); !rendered) {
        return failed(rendered.message());
      }
      if (Status written = faxprint::writeFaxFile(pbm, fine, faxFile.path(), pages); !written) {
        return failed("cannot write the fax file of " + title + ": " + written.message());
      }
    }
  }
  // Checked after conversion, so a stop during rendering fails here and the reserved file is
  // unlinked instead of being reported.
  if (faxprint::stopRequested) {
    return failed("stopped before the fax file was reported");
  }
  // Checked on the fax as made, whatever the kind of document; the reserved file goes.
  if (maxPages > 0 && pages > maxPages) {
    return failed("the fax has " + std::to_string(pages) + " pages, more than the " +
                  std::to_string(maxPages) + " this job may have (MaxFaxPages)");
  }

  // Uses the longer timeout, since the server's whole hand-over runs before it answers.
  const auto end = sendText(server, faxprint::kTextData,
                            faxprint::documentEndText(faxFile.path(), title), kDocumentEndTimeout);
  if (end.status != platform::SendStatus::Answered) {
    return failed(unanswered("report of the finished fax file", end));
  }
  // As with the job request, only 1 counts as success; any other value is printed in the failure.
  if (end.result != 1) {
    return failed("Corvide answered the report of the finished fax file with " +
                  std::to_string(end.result));
  }
  std::printf("%s: %d page%s, reported as %s\n", title.c_str(), pages, pages == 1 ? "" : "s",
              faxFile.path().c_str());
  // Released only after an answer of 1: from here on the file belongs to the server and must not
  // be unlinked.
  faxFile.release();
  return 0;
}

int sendRaw(const Arguments& arguments) {
  if (arguments.operands.size() != 1) {
    return usageError("send-raw takes one text");
  }
  // dwData defaults to the text marker the driver's own reports use; --dwdata can send any other
  // value.
  std::uintptr_t dwData = faxprint::kTextData;
  if (const auto given = arguments.option("--dwdata")) {
    const auto value = parseUnsigned(*given);
    if (!value) {
      return usageError("--dwdata must be a number, not \"" + *given + "\"");
    }
    dwData = static_cast<std::uintptr_t>(*value);
  }
  std::string problem;
  const platform::WindowHandle server = findServer(problem);
  if (server == 0) {
    return failed(problem);
  }
  const auto outcome = sendText(server, dwData, arguments.operands[0], kSendTimeout);
  if (outcome.status != platform::SendStatus::Answered) {
    return failed(unanswered("message", outcome));
  }
  std::printf("%" PRIdPTR "\n", outcome.result);
  return 0;
}

int sendMultiPart(const Arguments& arguments) {
  if (arguments.operands.size() != 1) {
    return usageError("send-multipart takes one text");
  }
  const std::string& text = arguments.operands[0];
  faxprint::ChunkOrder order = faxprint::ChunkOrder::Forward;
  if (const auto given = arguments.option("--order")) {
    // Names are compared in full; the loop runs to the end, but since the names differ at most one
    // entry can match.
    const struct {
      const char* name;
      faxprint::ChunkOrder order;
    } orders[] = {{"forward", faxprint::ChunkOrder::Forward},
                  {"reverse", faxprint::ChunkOrder::Reverse},
                  {"shuffle", faxprint::ChunkOrder::Shuffle},
                  {"repeat", faxprint::ChunkOrder::Repeat}};
    bool known = false;
    for (const auto& entry : orders) {
      if (*given == entry.name) {
        order = entry.order;
        known = true;
      }
    }
    if (!known) {
      return usageError("--order is forward, reverse, shuffle or repeat, not \"" + *given + "\"");
    }
  }
  // --announce lets the start message claim another length than the text's, for example 10 for a
  // 4-byte text; the chunks still carry only the text.
  std::uint32_t announced = static_cast<std::uint32_t>(text.size());
  if (const auto given = arguments.option("--announce")) {
    const auto value = parseUnsigned(*given);
    if (!value || *value > 0xFFFFFFFFull) {
      return usageError("--announce must be a 32-bit length, not \"" + *given + "\"");
    }
    announced = static_cast<std::uint32_t>(*value);
  }
  // Chunk indexes sit in wParam's high 16 bits starting at 1, so 0xFFFF chunks of four bytes,
  // 262140 bytes, is the most one transfer can number.
  if (text.size() > 4ull * 0xFFFF) {
    return usageError("a multi-part text holds at most " + std::to_string(4 * 0xFFFF) + " bytes");
  }
  std::string problem;
  const platform::WindowHandle server = findServer(problem);
  if (server == 0) {
    return failed(problem);
  }
  // Each message is printed as soon as it is answered, as "1026 wParam lParam = answer" with
  // lParam shown as its unsigned bit pattern. A failure partway leaves the earlier chunks already
  // sent.
  for (const faxprint::PartMessage& part : faxprint::multiPartMessages(text, announced, order)) {
    const auto outcome = platform::sendMessageTimeout(server, faxprint::kMultiPart, part.wParam,
                                                      part.lParam, kSendTimeout);
    if (outcome.status != platform::SendStatus::Answered) {
      return failed(unanswered("multi-part message", outcome));
    }
    std::printf("1026 0x%08" PRIxPTR " 0x%08" PRIxPTR " = %" PRIdPTR "\n", part.wParam,
                static_cast<std::uintptr_t>(part.lParam), outcome.result);
  }
  return 0;
}

int link(const Arguments& arguments) {
  if (!arguments.operands.empty()) {
    return usageError("link takes no operands");
  }
  long long pid = ::getpid();
  if (const auto given = arguments.option("--pid")) {
    // Any value from 0 to 0xFFFFFFFF is accepted, so an ID that names no running process can be
    // sent as well.
    const auto value = parseInteger(*given, 0, 0xFFFFFFFFll);
    if (!value) {
      return usageError("--pid must be a process ID, not \"" + *given + "\"");
    }
    pid = *value;
  }
  std::string problem;
  const platform::WindowHandle server = findServer(problem);
  if (server == 0) {
    return failed(problem);
  }
  const auto outcome = platform::sendMessageTimeout(
      server, faxprint::kLinkRequest, static_cast<std::uintptr_t>(pid), 0, kSendTimeout);
  if (outcome.status != platform::SendStatus::Answered) {
    return failed(unanswered("link request", outcome));
  }
  std::printf("%" PRIdPTR "\n", outcome.result);
  return 0;
}

// Control bytes, bytes from 0x7F up and the backslash itself become \xNN, so each message prints
// on one line and an escape cannot be confused with a literal backslash. For example, "a\b"
// followed by a newline prints as a\x5Cb\x0A.
std::string printableBytes(const void* data, std::size_t size) {
  std::string text;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] < 0x20 || bytes[i] >= 0x7F || bytes[i] == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", bytes[i]);
      text += escaped;
    } else {
      text += static_cast<char>(bytes[i]);
    }
  }
  return text;
}

int registerClient(int argc, char** argv, const Arguments& arguments) {
  if (arguments.operands.size() != 1) {
    return usageError("register takes one value");
  }
  // The value may be read as signed or as unsigned 32-bit, so anything from INT32_MIN to
  // UINT32_MAX is allowed; it travels in lParam either way.
  const auto value = parseInteger(arguments.operands[0], INT32_MIN, UINT32_MAX);
  if (!value) {
    return usageError("the value must be a 32-bit number, not \"" + arguments.operands[0] + "\"");
  }
  int seconds = 60;
  if (const auto given = arguments.option("--timeout")) {
    const auto parsed = parseInteger(*given, 1, 24 * 3600);
    if (!parsed) {
      return usageError("--timeout must be a number of seconds, not \"" + *given + "\"");
    }
    seconds = static_cast<int>(*parsed);
  }
  QCoreApplication application(argc, argv);
  std::string problem;
  const platform::WindowHandle server = findServer(problem);
  if (server == 0) {
    return failed(problem);
  }
  platform::MessageWindow client(
      "FaxprintClient", "faxprint " + std::to_string(::getpid()),
      [&](const platform::WindowMessage& message) -> std::intptr_t {
        // A WM_COPYDATA whose lParam is 0 carries no block and is printed like any other message
        // instead of being read.
        if (message.message == platform::WM_COPYDATA && message.lParam != 0) {
          const auto* block = reinterpret_cast<const platform::COPYDATASTRUCT*>(message.lParam);
          std::printf("copydata %" PRIuPTR " %s\n", block->dwData,
                      printableBytes(block->lpData, block->cbData).c_str());
        } else {
          std::printf("message %u %" PRIuPTR " %" PRIdPTR "\n", message.message, message.wParam,
                      message.lParam);
        }
        // Flushed after every message, so a process reading this output through a pipe sees each
        // line as it arrives.
        std::fflush(stdout);
        // The callback still answers 0; exit only makes exec return 0 once this handler is done.
        if (message.message == faxprint::kUnregisterClient) {
          QCoreApplication::exit(0);
        }
        return 0;
      });
  if (Status published = client.publish(); !published) {
    return failed(published.message());
  }
  // The window's handle goes in wParam and the value in lParam.
  const auto outcome =
      platform::sendMessageTimeout(server, faxprint::kRegisterClient, client.handle(),
                                   static_cast<std::intptr_t>(*value), kSendTimeout);
  if (outcome.status != platform::SendStatus::Answered) {
    return failed(unanswered("registration", outcome));
  }
  std::printf("registered %" PRIuPTR " = %" PRIdPTR "\n", client.handle(), outcome.result);
  std::fflush(stdout);
  // The timer ends the event loop with status 1 when 1025 has not arrived in time; whichever of
  // the two comes first decides the exit status.
  QTimer::singleShot(std::chrono::seconds(seconds), &application, [seconds] {
    std::fprintf(stderr, "faxprint: no message 1025 within %d seconds\n", seconds);
    QCoreApplication::exit(kFailed);
  });
  return application.exec();
}

int unregisterClient(const Arguments& arguments) {
  if (arguments.operands.size() != 1) {
    return usageError("unregister takes the handle of a registered window");
  }
  // The handle is passed as given; nothing checks that it names a registered window.
  const auto handle = parseUnsigned(arguments.operands[0]);
  if (!handle) {
    return usageError("the handle must be a number, not \"" + arguments.operands[0] + "\"");
  }
  std::string problem;
  const platform::WindowHandle server = findServer(problem);
  if (server == 0) {
    return failed(problem);
  }
  const auto outcome = platform::sendMessageTimeout(
      server, faxprint::kUnregisterClient, static_cast<std::uintptr_t>(*handle), 0, kSendTimeout);
  if (outcome.status != platform::SendStatus::Answered) {
    return failed(unanswered("unregistration", outcome));
  }
  std::printf("%" PRIdPTR "\n", outcome.result);
  return 0;
}

}  // namespace

// Help and version are looked at first, then the verbs; only when runVerb gives no status is the
// command line read as a print of one document.
int main(int argc, char** argv) {
  if (argc < 2) {
    return usageError("a document is missing");
  }
  const std::string first = argv[1];
  if (first == "--help" || first == "-h" || first == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("faxprint %s\n", kGatewayVersion);
    return 0;
  }
  const std::vector<Verb> verbs = {
      {"send-raw", {}, {"--dwdata"}, sendRaw},
      {"send-multipart", {}, {"--order", "--announce"}, sendMultiPart},
      {"link", {}, {"--pid"}, [](const Arguments& arguments) { return link(arguments); }},
      {"register",
       {},
       {"--timeout"},
       [&](const Arguments& arguments) { return registerClient(argc, argv, arguments); }},
      {"unregister", {}, {}, unregisterClient},
  };
  // A status from runVerb is the exit status; otherwise no verb matched and the arguments are
  // parsed as print options.
  if (const auto status = runVerb(verbs, argc, argv, usageError, false)) {
    return *status;
  }

  Arguments arguments;
  std::string problem;
  if (!parseArguments(1, argc, argv, {"--fine", "--standard"}, {}, arguments, problem)) {
    return usageError(problem);
  }
  if (arguments.operands.size() != 1) {
    return usageError(arguments.operands.empty() ? "a document is missing"
                                                 : "faxprint prints one document at a time");
  }
  // Fine is the default. Each option seen sets fine by whether it is --fine, so when both options
  // are given, the one visited last decides.
  bool fine = true;
  for (const auto& [option, value] : arguments.options) {
    fine = option == "--fine";
  }
  return printDocument(arguments.operands[0], fine);
}
