// Drops a job into the work directory so that the scan never sees it half written: the
// document is copied complete under its final name first, then the ticket is written
// under a hidden name, flushed, and renamed into place without replacing anything.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "common/version.h"
#include "corvide/clerk_settings.h"
#include "corvide/job_drop.h"
#include "corvide/server_settings.h"
#include "jobs/fax_number.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace files = platform::files;
namespace paths = platform::paths;

namespace {

// Printed on --help to standard output; errors go to standard error instead.
constexpr const char* kUsage =
    "usage: faxsubmit --to NUMBER_OR_ADDRESS [--title T] [--sender S] [--receiver R]\n"
    "                 [--page-header H] [--cover-text TEXT] [--original] [--workdir DIR]\n"
    "                 DOCUMENT\n"
    "Copies DOCUMENT and its job ticket into the work directory (default: the server's\n"
    "configured one) and prints the job's base path.\n";

struct Request {
  std::string to, title, sender, receiver, pageHeader, coverText, workdir, document;
  bool original = false;
};

// Exit status 2 marks a wrong command line, 1 (from failure) a problem met while carrying it out,
// and 0 success.
int usageError(const std::string& message) {
  std::cerr << "faxsubmit: " << message << "\n";
  return 2;
}

int failure(const std::string& message) {
  std::cerr << "faxsubmit: " << message << "\n";
  return 1;
}

// A plain address: a local part and a domain, nothing a mail program could read as a list,
// a display name or a header.
bool isMailAddress(const std::string& to) {
  const std::size_t at = to.find('@');
  if (at == 0 || at == std::string::npos || at + 1 == to.size() ||
      to.find('@', at + 1) != std::string::npos) {
    return false;
  }
  return std::none_of(to.begin(), to.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' || byte == 0x7F || std::strchr("<>()[],;:\\\"", c) != nullptr;
  });
}

std::string uniqueStem(const std::string& documentStem) {
  // The generator is seeded once per process from the random device mixed with the process id, so
  // two runs in the same second still draw different suffixes.
  static std::mt19937_64 random(std::random_device{}() ^ static_cast<std::uint64_t>(getpid()));
  const platform::DateTimeParts now = platform::decodeDateTime(platform::systemClock().now());
  char stamp[64];
  // The stamp is "-YYYYMMDD-hhmmss-" plus eight hex digits. Masking to 32 bits keeps the random
  // part at exactly eight digits, so a stem "scan" becomes "scan-" followed by the date, the time
  // and the random part.
  std::snprintf(stamp, sizeof stamp, "-%04d%02d%02d-%02d%02d%02d-%08llx", now.year, now.month,
                now.day, now.hour, now.minute, now.second,
                static_cast<unsigned long long>(random() & 0xFFFFFFFFULL));
  return documentStem + stamp;
}

}  // namespace

int main(int argc, char* argv[]) {
  Request request;
  std::vector<std::string> positional;
  const std::pair<const char*, std::string*> valueOptions[] = {
      {"--to", &request.to},
      {"--title", &request.title},
      {"--sender", &request.sender},
      {"--receiver", &request.receiver},
      {"--page-header", &request.pageHeader},
      {"--cover-text", &request.coverText},
      {"--workdir", &request.workdir},
  };
  // Arguments are handled in order, so --help or --version returns 0 at once unless an earlier
  // argument has already failed. A repeated value option keeps its last value.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--version") {
      std::cout << "faxsubmit " << kGatewayVersion << "\n";
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--original") {
      request.original = true;
      continue;
    }
    bool matched = false;
    for (const auto& [name, target] : valueOptions) {
      if (arg == name) {
        // A value option always takes the next argument, even one that starts with '-'.
        if (i + 1 >= argc) {
          return usageError(arg + " needs a value");
        }
        *target = argv[++i];
        if (target->find_first_of("\r\n") != std::string::npos) {
          return usageError(arg + " must not contain a line break");
        }
        matched = true;
      }
    }
    if (matched) {
      continue;
    }
    // A lone "-" is taken as a document name, not as an option.
    if (arg.size() > 1 && arg[0] == '-') {
      return usageError("unknown option " + arg);
    }
    positional.push_back(arg);
  }
  if (positional.size() != 1) {
    return usageError("exactly one DOCUMENT is needed (see --help)");
  }
  if (request.to.empty()) {
    return usageError("--to is required");
  }
  const bool mail = isMailAddress(request.to);
  // A mail address is tried first; only text that is not one must be a dialable number. The job
  // later stores --to as given, not the cleaned number.
  if (!mail && !dialableNumber(request.to)) {
    return usageError("--to " + request.to + " is neither a mail address nor a fax number (" +
                      kDialableNumberText + ")");
  }
  if (request.original && !mail) {
    return usageError("--original mails the document itself and needs a mail address, not " +
                      request.to);
  }
  request.document = positional[0];

  // Settings are read only when --workdir is absent, and their load problems are printed only when
  // they leave no work path.
  if (request.workdir.empty()) {
    ServerSettings settings;
    const std::vector<std::string> problems = clerk_settings::loadForTools(settings);
    request.workdir = settings.workPath;
    if (request.workdir.empty()) {
      for (const std::string& problem : problems) {
        std::cerr << "faxsubmit: " << problem << "\n";
      }
      return failure("no work directory is configured; give --workdir");
    }
  }
  if (!files::directoryExists(request.workdir)) {
    return failure("work directory " + request.workdir + " does not exist");
  }
  if (!files::fileExists(request.document)) {
    return failure("document " + request.document + " is not a file");
  }
  if (access(request.document.c_str(), R_OK) != 0) {
    return failure("document " + request.document + " cannot be read: " + std::strerror(errno));
  }

  // The printed base path must name the job wherever the caller reads it from.
  char absolute[PATH_MAX];
  // If realpath fails, the directory is used as given, whether relative or not.
  const std::string workdir = paths::includeTrailingDelimiter(
      realpath(request.workdir.c_str(), absolute) ? absolute : request.workdir);
  // The document's file name without its extension becomes the stem; an empty stem falls back to
  // "job".
  const std::string documentStem =
      paths::changeFileExt(paths::extractFileName(request.document), "");
  NewJob job;
  job.title = request.title;
  job.sender = request.sender;
  job.receiver = request.receiver;
  job.number = request.to;
  job.coverText = request.coverText;
  job.pageHeader = request.pageHeader;
  job.mailOriginal = request.original;
  std::string base;
  // dropJob receives a callback for candidate stems and ignores nothing it returns; each call
  // draws a fresh stamp and random part. On success, base holds the job's base path.
  if (auto dropped = dropJob(
          workdir, [&](int) { return uniqueStem(documentStem.empty() ? "job" : documentStem); },
          request.document, job, base);
      !dropped) {
    return failure(dropped.message());
  }
  // The base path is the answer scripts read: it comes first, whatever is said after it.
  std::cout << base << std::endl;
  // Checked only after a successful drop: a mail job whose sender is no plain address, an empty
  // one included, is still queued and only warned about.
  if (mail && !isMailAddress(request.sender)) {
    // The post-man sends such a mail from an address of its own; the sender says whose.
    std::cerr << "faxsubmit: the sender \"" << request.sender
              << "\" is no mail address: the mail comes from Ostrel's MailFrom address "
                 "(postmaster@ the domain of its LOGINID unless MailFrom is set)"
              << (request.sender.empty() ? std::string()
                                         : ", showing \"" + request.sender + "\" as the name")
              << "\n";
  }
  return 0;
}
