// Putting a cover page in front of a fax: the one step of the fax file code that draws.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/code_page.h"
#include "faxpages/combine/combinefiles.h"
#include "faxpages/cover/cover_page.h"
#include "faxpages/format/apf_reader.h"
#include "platform/datetime.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace {

using platform::Status;

// Bounds how many fresh names are tried before the temporary cover file counts as impossible to
// create.
constexpr int kTempNameTries = 100;

// Removes the temporary cover file on every way out.
class TempFileGuard {
 public:
  TempFileGuard() = default;
  // An empty path means nothing was created. The file is also removed after a successful join,
  // because by then CombineApf has already copied its page into the fax.
  ~TempFileGuard() {
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;

  // Reserves a fresh name made from stem in dir.
  Status create(const std::string& dir, const std::string& stem) {
    for (int tries = 0; tries < kTempNameTries; ++tries) {
      const std::string candidate = platform::files::hiddenTempName(dir, stem);
      // O_EXCL makes the open fail when the name already exists, so an existing file is never
      // taken over.
      const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::close(fd);
        path_ = candidate;
        return Status::success();
      }
      // Only a name clash leads to another try; any other error ends the attempts.
      if (errno != EEXIST) {
        break;
      }
    }
    return Status::failure(platform::errnoText("cannot create a temporary cover file in " +
                                               (dir.empty() ? std::string(".") : dir)));
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

bool AddCoverPage(const std::string& faxFile, const std::string& coverSource,
                  const std::string& subject, const std::string& sender,
                  const std::string& receiver, const platform::Clock& clock, std::string* error,
                  const std::string& codePage) {
  // fail stores the message when the caller asked for one, and returns false so that each check
  // can end in a single return.
  const auto fail = [error](const std::string& message) {
    if (error != nullptr) {
      *error = message;
    }
    return false;
  };
  const std::string what = "cannot add a cover page to " + faxFile + ": ";
  if (!platform::files::fileExists(faxFile)) {
    return fail(what + "the fax file does not exist");
  }
  if (!platform::files::fileExists(coverSource)) {
    return fail(what + "the cover source " + coverSource + " does not exist");
  }
  // The extension is compared without regard to case, so ".APF" is accepted too.
  if (!platform::paths::equalsIgnoreCase(platform::paths::extractFileExt(faxFile), ".apf")) {
    return fail(what + "the fax file's extension is not .apf");
  }

  // The fax decides the cover's page number, width and resolution; a fax that cannot be
  // read is refused before anything is drawn or written.
  apf::FileSource fax;
  if (Status opened = fax.open(faxFile); !opened) {
    return fail(what + opened.message());
  }
  apf::ApfReader reader(fax);
  if (Status read = reader.readHeader(); !read) {
    return fail(what + read.message());
  }
  bool fine = false;
  bool wide = false;
  // A fax with no pages keeps the defaults, so its cover is drawn at standard resolution and
  // width.
  if (reader.pageCount() > 0) {
    apf::PageInfo firstPage;
    if (Status located = reader.locatePage(1, firstPage); !located) {
      return fail(what + located.message());
    }
    fine = firstPage.header.fine();
    wide = firstPage.header.wide();
  }
  // The cover becomes page 1, so a 3-page fax gives a $N of 4.
  const int pages = reader.pageCount() + 1;
  // The page limit is checked here, before anything is drawn or written.
  if (static_cast<std::uint32_t>(pages) > apf::kMaxPages) {
    return fail(what + "the fax already holds the most pages a fax file can hold (" +
                std::to_string(apf::kMaxPages) + ")");
  }

  TempFileGuard temporary;
  // A ready-made .apf source is joined directly, and the guard stays empty, so it is never
  // removed.
  std::string source = coverSource;
  if (!platform::paths::equalsIgnoreCase(platform::paths::extractFileExt(coverSource), ".apf")) {
    std::string text;
    if (Status read = cover::ReadCoverTemplate(coverSource, text); !read) {
      return fail(what + read.message());
    }
    const std::string stem = cover::TempCoverFileName(platform::decodeDateTime(clock.now()));
    // The temporary file goes in the fax's own folder.
    if (Status created = temporary.create(platform::paths::extractFilePath(faxFile), stem);
        !created) {
      return fail(what + created.message());
    }
    // Drawn as the producer meant it: every byte read in the ticket's code page.
    text = cover::FillCoverTemplate(
        codepage::toUtf8(text, codePage), pages, codepage::toUtf8(subject, codePage),
        codepage::toUtf8(sender, codePage), codepage::toUtf8(receiver, codePage), clock);
    if (Status rendered = RenderCoverPage(temporary.path(), text, fine, wide, clock); !rendered) {
      return fail(what + rendered.message());
    }
    source = temporary.path();
  }
  // Position 1 puts the cover's page in front of page 1, and the fax file serves as both input and
  // output. CombineApf's message already names the files, so no prefix is added.
  if (Status joined = CombineApf(faxFile, source, faxFile, 1); !joined) {
    return fail(joined.message());
  }
  return true;
}
