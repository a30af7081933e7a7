// The mail server's delivery program: one message on standard input becomes one fax job in
// Corvide's work folder, its number taken from the recipient's address. The exit status
// tells the mail server what to do (sysexits: deliver, bounce, or try again later), and one
// line on stdout and stderr says why; the mail server puts it into its bounce and its log.
#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "common/code_page.h"
#include "common/journal_text.h"
#include "common/version.h"
#include "corvide/abandoned_temporaries.h"
#include "corvide/clerk_settings.h"
#include "corvide/job_drop.h"
#include "jobs/ticket_keys.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tools/installed/mail2fax/allowed_senders.h"
#include "tools/installed/mail2fax/fax_address.h"
#include "tools/installed/mail2fax/mail2fax_settings.h"
#include "tools/installed/mail2fax/mail_job.h"
#include "tools/installed/mail2fax/message_facts.h"
#include "tools/installed/mail2fax/message_spool.h"

namespace {

constexpr const char* kUsage =
    "usage: mail2fax --sender ADDRESS --recipient ADDRESS [--workdir DIR]";

struct Request {
  std::string sender, recipient, workdir;
  bool senderGiven = false;
};

// The one line, with anything a message or an address could smuggle in escaped.
int finish(int status, const std::string& reason) {
  const std::string line = "mail2fax: " + journalText(reason) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
  return status;
}

// The registry warns on stderr of lines it cannot read; the reason line names what matters,
// and the mail server's bounce and log get that one line only.
class QuietStderr {
 public:
  QuietStderr() : saved_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDERR_FILENO);
      ::close(null);
    }
  }
  ~QuietStderr() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

int failed(const platform::Status& status) {
  return finish(isTemporary(status.error()) ? EX_TEMPFAIL : EX_CANTCREAT, status.message());
}

std::string tooLarge(std::uint64_t bytes, bool whole, std::uint32_t limit) {
  return "message too large (" + std::string(whole ? "" : "more than ") + std::to_string(bytes) +
         " bytes; at most " + std::to_string(limit) + ")";
}

// The end of the program when the arguments ask for it (help, version, bad usage).
std::optional<int> readArguments(int argc, char* argv[], Request& request) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--version") {
      std::printf("mail2fax %s\n", kGatewayVersion);
      return EX_OK;
    }
    if (arg == "--help" || arg == "-h") {
      std::printf("%s\n", kUsage);
      return EX_OK;
    }
    std::string* target = arg == "--sender"      ? &request.sender
                          : arg == "--recipient" ? &request.recipient
                          : arg == "--workdir"   ? &request.workdir
                                                 : nullptr;
    if (target == nullptr) {
      return finish(EX_USAGE, "unknown argument " + arg + "; " + kUsage);
    }
    if (i + 1 >= argc) {
      return finish(EX_USAGE, arg + " needs a value; " + kUsage);
    }
    *target = argv[++i];
    request.senderGiven = request.senderGiven || target == &request.sender;
  }
  // The sender may be empty (a bounce), the recipient never.
  if (!request.senderGiven || request.recipient.empty()) {
    return finish(EX_USAGE, kUsage);
  }
  return std::nullopt;
}

// The ticket without FaxFile; its texts in the code page the server reads them in.
NewJob ticketFor(const Request& request, const MessageFacts& facts, const std::string& number,
                 const Mail2FaxSettings& settings, const std::string& codePage) {
  NewJob job;
  job.title = codepage::fromUtf8(facts.subject, codePage);
  job.sender = codepage::fromUtf8(request.sender, codePage);
  job.receiver = codepage::fromUtf8(facts.receiverName, codePage);
  job.number = number;
  job.moreInformation.emplace_back(ticket_keys::kOrigin, ticket_keys::kOriginMail);
  if (settings.maxFaxPages > 0) {
    job.moreInformation.emplace_back(ticket_keys::kMaxPages, std::to_string(settings.maxFaxPages));
  }
  return job;
}

}  // namespace

int main(int argc, char* argv[]) {
  Request request;
  if (const std::optional<int> ended = readArguments(argc, argv, request)) {
    return *ended;
  }

  Mail2FaxSettings settings;
  platform::Status loaded = platform::Status::success();
  ServerSettings server;
  std::vector<std::string> problems;
  {
    QuietStderr quiet;
    loaded = loadMail2FaxSettings(settings);
    problems = clerk_settings::loadForTools(server);
  }
  if (!loaded) {
    return finish(EX_TEMPFAIL, loaded.message());
  }
  std::string why;
  const std::optional<std::string> number =
      faxNumberFromRecipient(request.recipient, settings.dial, why);
  if (!number) {
    return finish(EX_NOUSER, "no fax number in " + request.recipient + ": " + why);
  }
  if (!senderAllowed(request.sender, settings.allowedSenders)) {
    return finish(EX_NOPERM,
                  "sender not allowed: " + (request.sender.empty() ? "<>" : request.sender) +
                      " (AllowedSenders)");
  }

  std::string workdir = request.workdir.empty() ? server.workPath : request.workdir;
  if (workdir.empty() || (request.workdir.empty() && server.unreadable.contains("workpath"))) {
    return finish(EX_TEMPFAIL, "no work folder is known" +
                                   (problems.empty() ? std::string() : ": " + problems.front()));
  }
  workdir = platform::paths::includeTrailingDelimiter(workdir);
  if (!platform::files::directoryExists(workdir)) {
    return finish(EX_TEMPFAIL, "the work folder " + workdir + " does not exist");
  }

  // Corvide removes only its own user's leftovers: what a killed delivery of ours left behind
  // is ours to remove.
  removeAbandonedTemporaries(workdir, std::time(nullptr));

  // A file handed over whole tells its size at once: nothing of it is read.
  struct stat input {};
  if (::fstat(STDIN_FILENO, &input) == 0 && S_ISREG(input.st_mode) &&
      static_cast<std::uint64_t>(input.st_size) > settings.maxMessageBytes) {
    return finish(EX_DATAERR, tooLarge(static_cast<std::uint64_t>(input.st_size), true,
                                       settings.maxMessageBytes));
  }
  SpooledMessage message;
  MailShape shape;
  switch (message.store(STDIN_FILENO, workdir, settings.maxMessageBytes, shape)) {
    case SpooledMessage::Outcome::TooLarge:
      return finish(EX_DATAERR,
                    tooLarge(settings.maxMessageBytes, false, settings.maxMessageBytes));
    case SpooledMessage::Outcome::Misshapen:
      return finish(EX_DATAERR, message.failure().message());
    case SpooledMessage::Outcome::Failed:
      return failed(message.failure());
    case SpooledMessage::Outcome::Stored:
      break;
  }

  MessageFacts facts;
  if (const platform::Status read = readMessageFile(message.fd(), request.recipient, facts);
      !read) {
    return read.error() != 0 ? failed(read) : finish(EX_DATAERR, read.message());
  }
  if (!facts.faxable) {
    return finish(EX_DATAERR,
                  "nothing to fax: no text and no attachment of a kind that is faxed" +
                      (facts.contents.empty() ? std::string() : " (" + facts.contents + ")"));
  }

  const NewJob job = ticketFor(request, facts, *number, settings, server.codePage);
  std::string name;
  if (const platform::Status placed = placeMailJob(workdir, message, job, name); !placed) {
    return failed(placed);
  }
  return finish(EX_OK, "queued as " + name + " for " + *number);
}
