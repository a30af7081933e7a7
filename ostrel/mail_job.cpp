#include "ostrel/mail_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <variant>

#include "common/code_page.h"
#include "common/host_port.h"
#include "common/journal_text.h"
#include "common/plain_address.h"
#include "common/transfer_log.h"
#include "common/windowsutil.h"
#include "faxpages/decoder/KwFaxUnpacker.h"
#include "faxpages/decoder/message_pump.h"
#include "faxpages/pdf/fax_pdf.h"
#include "faxpages/pictures/ApfImgInterface.h"
#include "faxpages/pictures/gif_file.h"
#include "jobs/job_files.h"
#include "jobs/job_hold.h"
#include "jobs/received_fax.h"
#include "jobs/ticket_keys.h"
#include "ostrel/mail/HeaderWords.h"
#include "ostrel/mail/KwConst.h"
#include "ostrel/mail_size.h"
#include "ostrel/picture_folder.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/profile.h"

using platform::paths::changeFileExt;
using platform::paths::equalsIgnoreCase;
using platform::paths::extractFileExt;

namespace {

bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

std::string machineName() {
  char buffer[256] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) {
    return std::string();
  }
  return buffer;
}

// A host name fit for a Message-ID and a HELO line: letters, digits, dots and hyphens.
bool isPlainHostName(const std::string& name) {
  if (name.empty()) {
    return false;
  }
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-';
    if (!plain) {
      return false;
    }
  }
  return true;
}

std::string plainHostName() {
  const std::string name = machineName();
  return isPlainHostName(name) ? name : std::string("localhost");
}

std::uint32_t clampToBytesTotal(std::uint64_t value) {
  return value > std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(value);
}

void addToBytesTotal(TKwSMTP& smtp, std::uint64_t bytes) {
  smtp.BytesTotal = clampToBytesTotal(static_cast<std::uint64_t>(smtp.BytesTotal) + bytes);
}

// The size of a regular file that can be read, or nullopt. A symbolic link is never
// followed: a job names a file of its own folder, not whatever a link there points to; a
// file with a second name is refused alike. A pipe or device is no document either:
// opening one could block the post-man for ever.
std::optional<std::uint64_t> readableSize(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return std::nullopt;
  }
  struct stat info {};
  const bool regular =
      ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && !platform::files::hasSeveralNames(info);
  ::close(fd);
  if (!regular) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace

std::string limitText(std::uint32_t ms) {
  const auto plural = [](std::uint32_t count, const char* unit) {
    return std::to_string(count) + " " + unit + (count == 1 ? "" : "s");
  };
  if (ms % 60'000 == 0) {
    return plural(ms / 60'000, "minute");
  }
  if (ms % 1000 == 0) {
    return plural(ms / 1000, "second");
  }
  return plural(ms, "millisecond");
}

std::string attachmentProblem(const std::string& source, bool document) {
  if (document && (source.empty() || source.back() == '/')) {
    return "the job names no document (FaxFile is empty); name it in FaxFile, then the job is "
           "tried again";
  }
  const std::string what = (document ? "the document " : "the fax file ") + source;
  const std::string fix =
      document ? "put it there or correct FaxFile" : "put it there or convert the document again";
  struct stat info {};
  if (::lstat(source.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return what + " is missing; " + fix + ", then the job is tried again";
    }
    return what + " cannot be reached (" + std::strerror(errno) +
           "); let the post-man reach it, then the job is tried again";
  }
  if (S_ISLNK(info.st_mode)) {
    // What a link points to may be anybody's file: only the job's own files are mailed.
    return what + " is a symbolic link, which is never followed; put the file itself there, " +
           "then the job is tried again";
  }
  if (!S_ISREG(info.st_mode)) {
    return what + " is not a regular file; " + fix + ", then the job is tried again";
  }
  if (platform::files::hasSeveralNames(info)) {
    return what + " " + std::string(platform::files::kSeveralNamesText) +
           ", which is never mailed; put a copy of the file itself there, then the job is "
           "tried again";
  }
  if (!readableSize(source)) {
    return what + " cannot be read; let the post-man read it, then the job is tried again";
  }
  return std::string();
}

std::string unsafeNameProblem(const std::string& ticket, const std::string& attachment) {
  const auto unsafe = [](const std::string& name) {
    return std::any_of(name.begin(), name.end(), isControl);
  };
  const std::pair<const char*, std::string> names[] = {
      {"the job's name ", platform::paths::extractFileName(ticket)},
      {"the name of the attachment ", platform::paths::extractFileName(attachment)},
  };
  for (const auto& [what, name] : names) {
    if (unsafe(name)) {
      return what + journalText(name) +
             " has a line break or another control character, which no mail carries safely; "
             "rename the job's files, then the job is tried again";
    }
  }
  return std::string();
}

int packetProgress(std::uint64_t sent, std::uint64_t total) {
  if (total == 0) {
    return 0;
  }
  const std::uint64_t scaled = sent * 100;  // sent is at most 32 bits wide in practice
  std::uint64_t quotient = scaled / total;
  const std::uint64_t remainder = scaled % total;
  if (remainder * 2 > total || (remainder * 2 == total && quotient % 2 == 1)) {
    ++quotient;
  }
  // 100 belongs to the server's acceptance, not to the last packet.
  return quotient > 99 ? 99 : static_cast<int>(quotient);
}

std::optional<TSmtpSecurity> parseSmtpSecurity(const std::string& text) {
  std::string word;
  for (const char c : text) {
    if (c != ' ') {
      word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
  }
  if (word.empty() || word == "none") {
    return TSmtpSecurity::None;
  }
  if (word == "starttls") {
    return TSmtpSecurity::StartTls;
  }
  if (word == "tls" || word == "ssl") {
    return TSmtpSecurity::Tls;
  }
  return std::nullopt;
}

int defaultSmtpPort(TSmtpSecurity security) {
  switch (security) {
    case TSmtpSecurity::StartTls:
      return 587;
    case TSmtpSecurity::Tls:
      return 465;
    case TSmtpSecurity::None:
    default:
      return 25;
  }
}

bool setMailServer(TKwSMTP& smtp, const std::string& server, std::string* problem) {
  const HostPortParse parsed = parseHostPort(server, defaultSmtpPort(smtp.Security));
  if (!parsed.ok()) {
    if (problem != nullptr) {
      *problem = parsed.problem;
    }
    return false;
  }
  smtp.Host = parsed.address.host;
  smtp.Port = parsed.address.port;
  return true;
}

std::string mailFromAddress(const std::string& mailFrom, const std::string& loginId) {
  if (!mailFrom.empty()) {
    return mailFrom;
  }
  // A login that is an address names its domain after the "@"; a host name is one.
  return "postmaster@" + addressDomain(heloName(loginId));
}

std::string heloName(const std::string& loginId) {
  bool blank = true;
  for (const char c : loginId) {
    blank = blank && (c == ' ' || isControl(c));
  }
  return blank ? plainHostName() : loginId;
}

std::string makeMessageId(const std::string& host) {
  static std::atomic<unsigned> counter{0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char text[128];
  std::snprintf(text, sizeof text, "<%lld.%09ld.%d.%u@", static_cast<long long>(now.tv_sec),
                now.tv_nsec, static_cast<int>(getpid()), counter.fetch_add(1) + 1);
  return text + (isPlainHostName(host) ? host : std::string("localhost")) + ">";
}

// What one attempt leaves to clean up, whatever way it ends.
struct TMailJob::Attempt {
  std::string source;  // the document or the job's fax file
  std::string folder;
  int pages = -1;  // pages mailed as pictures or PDF; -1 for the document itself or none yet
  std::string direction = "out";  // "in" for the mail of a received fax
};

TMailJob::TMailJob(TKwSMTP& smtp, MailJobHost& host, const platform::Clock& clock)
    : KwSMTP(smtp),
      host_(host),
      clock_(clock),
      outcomes_([this](const std::string&, const std::string& text) {
        // Kept back is a warning; written later, or found gone, is news.
        if (retrying_) {
          ShowStatus(text);
        } else {
          ShowProblem(text);
        }
      }) {
  KwSMTP.Port = 25;
  KwSMTP.PostMessage.Charset = "us-ascii";
  KwSMTP.EncodeType = UUMethods::uuMime;
  KwSMTP.ClearParams = true;
  KwSMTP.SubType = TSubType::mtPlain;
  KwSMTP.OnConnect = [this](TKwSock&) { KwSMTPConnect(); };
  KwSMTP.OnConnectionFailed = [this](TKwSock&) { KwSMTPConnectionFailed(); };
  KwSMTP.OnPacketSent = [this](TKwSock&) { KwSMTPPacketSent(); };
  KwSMTP.OnSendStart = [this](TKwSMTP&) { KwSMTPSendStart(); };
  KwSMTP.OnSuccess = [this](TKwSMTP&) { KwSMTPSuccess(); };
  KwSMTP.OnFailure = [this](TKwSMTP&) { KwSMTPFailure(); };
  // The window stays alive while a mail is written: the library pumps the Qt events.
  KwSMTP.PumpEvents = [] {
    if (QCoreApplication::instance() != nullptr) {
      QCoreApplication::processEvents();
    }
  };
  sessionLimit_.setSingleShot(true);
  QObject::connect(&sessionLimit_, &QTimer::timeout, [this] { cutSession(); });
  // Paced as the search, and running whether the search does or not: an idle post-man
  // with an outcome kept back still writes it and keeps its ticket fresh.
  outcomeRetry_.setInterval(static_cast<int>(kOutcomeRetryMs));
  QObject::connect(&outcomeRetry_, &QTimer::timeout, [this] { retryOutcomes(); });
}

TMailJob::~TMailJob() {
  KwSMTP.OnConnect = nullptr;
  KwSMTP.OnConnectionFailed = nullptr;
  KwSMTP.OnPacketSent = nullptr;
  KwSMTP.OnSendStart = nullptr;
  KwSMTP.OnSuccess = nullptr;
  KwSMTP.OnFailure = nullptr;
}

MailJobResult TMailJob::MailJob(const std::string& path, const MailJobSettings& settings) {
  MailJobResult result;
  if (path.empty()) {
    result.gate = MailGate::NoJobFile;
    return result;
  }
  if (outcomePending(path)) {
    result.gate = MailGate::Transmitting;
    return result;
  }
  std::string attachment;
  result.gate = mailGate(path, clock_.now(), &attachment);
  if (result.gate != MailGate::Open) {
    if (result.gate == MailGate::NoAttachment) {
      // Trying again changes nothing until somebody puts the file there.
      TFileRecObj job(changeFileExt(path, ""));
      return hold(path, job, attachmentProblem(attachment, job.MailOriginal));
    }
    // A job that cannot go out for a reason only a person can fix says so.
    if (result.gate == MailGate::BadFaxTime || result.gate == MailGate::NoJobFile) {
      ShowStatus("Not mailing " + path + ": " + mailGateText(result.gate));
    }
    return result;
  }
  if (const std::string problem = unsafeNameProblem(path, attachment); !problem.empty()) {
    // Renaming is what helps, not trying again.
    TFileRecObj job(changeFileExt(path, ""));
    return hold(path, job, problem);
  }

  FJobRec = std::make_unique<TFileRecObj>(changeFileExt(path, ""));
  std::string claimProblem;
  if (!FJobRec->ClaimTransmission(&claimProblem)) {
    // Taken, finished or ended by the other program since the gate was passed; or a ticket
    // that cannot be written, which must not be passed over without a word.
    if (!claimProblem.empty()) {
      ShowProblem("Cannot mail " + path + ": " + claimProblem);
    }
    FJobRec.reset();
    const MailGate now = mailGate(path, clock_.now());
    result.gate = now == MailGate::Open ? MailGate::Transmitting : now;
    return result;
  }
  const auto started = std::chrono::steady_clock::now();
  heartbeat_.start(FJobRec->IniFileName());
  writtenProgress_ = FJobRec->GetFaxProgress();
  progressWrittenAt_ = clock_.tickCount();
  ShowStatus("prepare fax file " + path);
  host_.showProgress(0);

  Attempt attempt;
  cut_ = false;
  connectFailed_ = false;
  sessionLimit_.setInterval(static_cast<int>(std::min<std::uint32_t>(
      settings.maxSessionMs != 0 ? settings.maxSessionMs : MailJobSettings{}.maxSessionMs,
      std::numeric_limits<int>::max())));
  try {
    result = send(path, settings, attempt);
  } catch (const EMailTooLarge& error) {
    // A document that grew after it was measured: sending it again changes nothing.
    result.outcome = MailOutcome::Held;
    result.problem = MailSizeLimit(settings.maxMailBytes).grewReason(error.what());
  } catch (const std::exception& error) {
    result.outcome = MailOutcome::Failed;
    result.problem = error.what();
    if (result.problem == KwConst::SServerNoReply && connectFailed_) {
      // The connection was never made: no greeting could come.
      result.problem = "cannot connect to the mail server " + KwSMTP.Host + ":" +
                       std::to_string(KwSMTP.Port) +
                       " (it refused the connection, cannot be reached or did not answer "
                       "within " +
                       limitText(KwSMTP.ConnectTimeOut) + ")";
    } else if (result.problem == KwConst::SServerNoReply) {
      result.problem = "no reply from the mail server within " + limitText(KwSMTP.TimeOut) +
                       ", or it closed the connection (" + result.problem + ")";
    }
  } catch (...) {
    result.outcome = MailOutcome::Failed;
    result.problem = "unknown error";
  }
  result.gate = MailGate::Open;
  if (cut_ && result.outcome != MailOutcome::Sent) {
    // Whatever the cut left behind (a closed connection, no reply) is not the reason.
    result.outcome = MailOutcome::Failed;
    result.cut = true;
    result.problem = "no outcome from the mail server within " +
                     limitText(static_cast<std::uint32_t>(sessionLimit_.interval()));
  }
  if (result.outcome == MailOutcome::Failed && result.problem.empty()) {
    result.problem = "unknown error";
  }

  sending_ = false;
  heartbeat_.stop();
  const std::string ticket = FJobRec->IniFileName();
  JobOutcome outcome{ticket, outcomeEdit(result), settings.transferLog, TransferRecord{}};
  TransferRecord& record = *outcome.line;
  record.time = static_cast<std::int64_t>(std::time(nullptr));
  record.job = platform::paths::extractFileName(changeFileExt(path, ""));
  record.kind = "mail";
  record.direction = attempt.direction;
  record.destination = FJobRec->FaxNumber;
  record.pages = attempt.pages;
  record.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  record.result = result.outcome == MailOutcome::Sent ? "sent" : result.cut ? "cut" : "failed";
  record.reason = result.outcome == MailOutcome::Sent ? std::string() : oneLine(result.problem);
  // The ticket first, then the log's line; what the disk does not take now is kept and
  // written later (the journal has been told).
  const bool recorded = outcomes_.record(std::move(outcome));
  if (result.outcome == MailOutcome::Held &&
      (!recorded || !holdAfterOutcome(ticket, result.problem, true))) {
    holdsAfter_.emplace_back(ticket, result.problem);
  }
  if (!outcomes_.empty() || !holdsAfter_.empty()) {
    outcomeRetry_.start();
  }
  try {
    KwSMTP.Disconnect();
  } catch (...) {
    // The outcome is recorded or kept; a goodbye that fails changes nothing of it.
  }
  sessionLimit_.stop();
  FJobRec.reset();
  if (!attempt.folder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(attempt.folder, ignored);
  }
  pictureFolder_.clear();

  if (result.outcome == MailOutcome::Held) {
    ShowProblem("Held " + path + ": " + result.problem);
  } else if (result.outcome != MailOutcome::Sent) {
    ShowProblem("Mail Fail: " + path + ": " + result.problem);
  }
  return result;
}

MailJobResult TMailJob::hold(const std::string& path, TFileRecObj& job, const std::string& reason) {
  MailJobResult result;
  result.gate = MailGate::NoAttachment;
  result.outcome = MailOutcome::Held;
  result.problem = reason;
  if (const auto held = job_hold::hold(job, reason); !held) {
    ShowProblem("Not mailing " + path + ": " + reason + " (" + held.message() + ")");
    return result;
  }
  ShowProblem("Held " + path + ": " + reason);
  return result;
}

platform::profile::Editor TMailJob::outcomeEdit(const MailJobResult& result) const {
  const AttemptEnd end = result.outcome == MailOutcome::Sent     ? AttemptEnd::Sent
                         : result.outcome == MailOutcome::Failed ? AttemptEnd::Failed
                                                                 : AttemptEnd::Uncounted;
  return attemptOutcomeEdit(end, result.problem, platform::formatDateTime(clock_.now()));
}

bool TMailJob::holdAfterOutcome(const std::string& ticket, const std::string& reason, bool first) {
  if (!platform::files::fileExists(ticket)) {
    return true;  // gone with its outcome: nothing is left to hold
  }
  TFileRecObj job(changeFileExt(ticket, ""));
  if (const auto held = job_hold::hold(job, reason); !held) {
    if (first) {
      ShowProblem("Not holding " + ticket + " yet (" + held.message() +
                  "); it is held as soon as the disk allows");
    }
    return false;
  }
  return true;
}

void TMailJob::closeOutcomes() {
  retryOutcomes();
  outcomeRetry_.stop();
  for (const std::string& ticket : outcomes_.waitingTickets()) {
    ShowProblem("Closing with the outcome of " + ticket +
                " unwritten: the job stays marked as in transmission and goes out again once "
                "that mark is an hour old, unless it is cancelled");
  }
}

bool TMailJob::outcomePending(const std::string& path) const {
  if (outcomes_.empty()) {
    return false;
  }
  return outcomes_.holds(path) ||
         outcomes_.holds(TFileRecObj(changeFileExt(path, "")).IniFileName());
}

void TMailJob::retryOutcomes() {
  retrying_ = true;
  outcomes_.retry();
  retrying_ = false;
  std::erase_if(holdsAfter_, [this](const auto& waiting) {
    const auto& [ticket, reason] = waiting;
    return !outcomes_.holds(ticket) && holdAfterOutcome(ticket, reason, false);
  });
  if (outcomes_.empty() && holdsAfter_.empty()) {
    outcomeRetry_.stop();
  }
}

void TMailJob::cutSession() {
  cut_ = true;
  KwSMTP.Cut();
}

MailJobResult TMailJob::send(const std::string& path, const MailJobSettings& settings,
                             Attempt& attempt) {
  MailJobResult result;
  result.outcome = MailOutcome::Failed;
  result.problem = setUpConnection(settings);
  if (!result.problem.empty()) {
    return result;
  }
  auto composed = compose(path, settings, attempt);
  if (auto* problem = std::get_if<ComposeProblem>(&composed)) {
    result.outcome = problem->outcome;
    result.problem = std::move(problem->problem);
    return result;
  }
  return deliver(std::get<ComposedMail>(std::move(composed)), settings);
}

std::string TMailJob::setUpConnection(const MailJobSettings& settings) {
  if (!isPlainMailAddress(mailFromAddress(settings.mailFrom, settings.loginId))) {
    return "MailFrom \"" + settings.mailFrom +
           "\" is no plain mail address (such as fax@example.com); correct it in the settings";
  }
  KwSMTP.BytesSent = 0;
  KwSMTP.BytesTotal = 0;
  KwSMTP.TimeOut = settings.timeOutMs != 0 ? settings.timeOutMs : MailJobSettings{}.timeOutMs;
  KwSMTP.UserID = heloName(settings.loginId);
  const auto security = parseSmtpSecurity(settings.security);
  if (!security) {
    return "SmtpSecurity \"" + settings.security +
           "\" is none of starttls, tls or empty (no TLS); correct it in the settings";
  }
  KwSMTP.Security = *security;
  KwSMTP.AuthUser = settings.smtpUser;
  KwSMTP.AuthPassword = settings.smtpPassword;
  KwSMTP.TlsCAFile = settings.smtpCAFile;
  if (!codepage::known(settings.codePage)) {
    return "the code page \"" + settings.codePage +
           "\" (CodePage) is unknown; name one such as UTF-8 or windows-1252";
  }
  if (std::string problem; !setMailServer(KwSMTP, settings.smtpServer, &problem)) {
    return "the mail server " + problem;
  }
  if (KwSMTP.Host.empty()) {
    return "no mail server is set";
  }
  return std::string();
}

std::variant<TMailJob::ComposedMail, TMailJob::ComposeProblem> TMailJob::compose(
    const std::string& path, const MailJobSettings& settings, Attempt& attempt) {
  ComposeProblem result;
  result.outcome = MailOutcome::Failed;
  ComposedMail composed;
  TPostMessage& mail = composed.message;
  const TFileRecObj& job = *FJobRec;
  const MailSizeLimit limit(settings.maxMailBytes);

  // A received fax's ticket says what came in; the gateway wrote it, in UTF-8.
  ReceivedFax received;
  std::string mailFormat;
  if (const auto ticket = platform::profile::readDocument(job.IniFileName())) {
    if (readReceivedFax(*ticket, received)) {
      attempt.direction = "in";
      mail.Body = receivedFaxBody(received);
    }
    mailFormat =
        ticket->value(ticket_keys::kInformation, ticket_keys::kMailFormat).value_or(std::string());
  }
  const std::string textCodePage = attempt.direction == "in" ? "UTF-8" : settings.codePage;
  // Names and the title are read in the ticket's code page (headers carry them encoded);
  // the addresses go out as the ticket has them.
  const auto text = [&](const std::string& bytes) { return codepage::toUtf8(bytes, textCodePage); };
  // A Sender that is no address (a name, or nothing) would be refused as the envelope's
  // sender: its words become the name shown, and the mail comes from MailFrom.
  if (isPlainMailAddress(job.Sender)) {
    mail.FromAddress = job.Sender;
  } else {
    mail.FromName = text(job.Sender);
    mail.FromAddress = mailFromAddress(settings.mailFrom, settings.loginId);
  }
  mail.Charset = "us-ascii";
  for (const std::string& line : mail.Body) {
    if (!IsAsciiText(line)) {
      mail.Charset = textCodePage;
      break;
    }
  }
  const std::string codePage = settings.codePage;
  mail.NameCodePage = [codePage](std::string_view name) {
    return codepage::toUtf8(name, codePage);
  };
  // Several plain addresses, comma-separated, are one mail to each of them.
  if (auto list = plainAddressList(job.FaxNumber); list && list->size() > 1) {
    mail.ToAddress = std::move(*list);
  } else {
    mail.ToAddress = {recipientEntry(text(job.Receiver), job.FaxNumber)};
  }
  mail.Subject = text(job.FaxTitle);
  mail.Date = mailDate(static_cast<std::int64_t>(std::time(nullptr)));

  const std::string attachment = job_files::mailAttachment(path, job.FaxFile, job.MailOriginal);
  if (job.MailOriginal) {
    const std::string& source = attachment;
    attempt.source = source;
    const auto size = readableSize(source);
    if (!size) {
      result.problem = attachmentProblem(source, true);
      // Readable again by now: a passing trouble, tried again after the gate.
      result.outcome = result.problem.empty() ? MailOutcome::Failed : MailOutcome::Held;
      if (result.problem.empty()) {
        result.problem = source + " could not be read";
      }
      return result;
    }
    mail.Attachments.push_back(source);
    composed.estimate = clampToBytesTotal(attachmentSizeEstimate(*size));
    if (limit.exceeds(composed.estimate)) {
      result.outcome = MailOutcome::Held;
      result.problem = limit.reason(composed.estimate, false);
      return result;
    }
  } else {
    const std::string& apf = attachment;
    attempt.source = apf;
    if (!readableSize(apf)) {
      result.problem = attachmentProblem(apf, false);
      // Readable again by now: a passing trouble, tried again after the gate.
      result.outcome = result.problem.empty() ? MailOutcome::Failed : MailOutcome::Held;
      if (result.problem.empty()) {
        result.problem = apf + " could not be read";
      }
      return result;
    }
    // A folder of our own, so that nobody can put a link where a picture is about to go.
    // (Folders of killed post-men are cleared by the post-man that starts next.)
    const std::string tempDir = GetTempDir(settings.exeDir);
    const std::string folder = ostrel::makePictureFolder(tempDir);
    if (folder.empty()) {
      result.problem = "no folder for the pictures in " + tempDir;
      return result;
    }
    if (equalsIgnoreCase(mailFormat, ticket_keys::kMailFormatPdf)) {
      attempt.folder = folder;
      pictureFolder_ = folder;
      return composePdf(composed, path, apf, folder, limit, attempt);
    }
    // Every page is at least a picture of a few hundred bytes: a file of very many pages
    // is too large a mail before a single picture is made.
    int pageCount = -1;
    try {
      pageCount = TKwFaxUnpacker().ReadPageCount(apf);
    } catch (const EApfFileError&) {
      // Said below, where the pictures are made.
    }
    const std::uint64_t leastBytes = pageCount > 0
                                         ? static_cast<std::uint64_t>(pageCount) *
                                               attachmentSizeEstimate(ostrel::kLeastGreyGifBytes)
                                         : 0;
    if (limit.exceeds(leastBytes)) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
      result.outcome = MailOutcome::Held;
      result.problem =
          limit.reason(leastBytes, true) + " (" + std::to_string(pageCount) + " pages)";
      return result;
    }
    attempt.folder = folder;
    pictureFolder_ = folder;
    const std::string prefix = folder + "/" + kPicturePrefix + std::to_string(clock_.tickCount());
    ostrel::GifPagesReport report;
    ostrel::MessagePump pump;
    std::function<bool()> pumpMessages;
    if (ostrel::MessagePump::available()) {
      pumpMessages = [&pump] { return pump(); };
    }
    // Pictures stop being made as soon as they are too many bytes for one mail.
    std::uint64_t picturesBytes = 0;
    const auto withinLimit = [&](const std::string& picture) {
      picturesBytes += attachmentSizeEstimate(readableSize(picture).value_or(0));
      return !limit.exceeds(picturesBytes);
    };
    const int pages =
        ostrel::ApfToGifPages(apf, prefix, kPictureScale, &report, pumpMessages, withinLimit);
    if (report.stopped) {
      attempt.pages = pages;
      result.outcome = MailOutcome::Held;
      result.problem = limit.reason(picturesBytes, true) + " (" +
                       std::to_string(report.written.size()) + " of " + std::to_string(pages) +
                       " pages made)";
      return result;
    }
    if (pages < 0) {
      result.outcome = MailOutcome::Held;
      result.problem = "the fax file " + apf +
                       " is not a fax file; convert the document again or put the right fax "
                       "file there, then the job is tried again";
      return result;
    }
    attempt.pages = pages;
    if (!report.failed.empty()) {
      const auto& first = report.failed.front();
      result.problem = "page " + std::to_string(first.page) + " of " + apf +
                       " cannot be decoded: " + first.problem;
      return result;
    }
    // Saved by a reader, page 10 must not sort before page 2: the page numbers are
    // zero-padded as wide as the page count.
    const std::size_t width = std::to_string(pages).size();
    for (int page = 1; page <= pages; ++page) {
      const std::string made = prefix + std::to_string(page) + ".gif";
      std::string number = std::to_string(page);
      number.insert(0, width - number.size(), '0');
      const std::string picture = prefix + number + ".gif";
      if (picture != made && std::rename(made.c_str(), picture.c_str()) != 0) {
        result.problem = "the picture of page " + std::to_string(page) + " could not be named " +
                         picture + ": " + std::strerror(errno);
        return result;
      }
      const auto size = readableSize(picture);
      if (!size) {
        result.problem = "the picture of page " + std::to_string(page) + " was not made";
        return result;
      }
      mail.Attachments.push_back(picture);
      composed.estimate += attachmentSizeEstimate(*size);
    }
    // The pictures' bytes were held to the limit while they were made (withinLimit): all
    // of them made means the mail is within it.
  }
  return composed;
}

std::variant<TMailJob::ComposedMail, TMailJob::ComposeProblem> TMailJob::composePdf(
    ComposedMail& composed, const std::string& path, const std::string& apf,
    const std::string& folder, const MailSizeLimit& limit, Attempt& attempt) {
  ComposeProblem result;
  // Named as the job's document is, so the reader sees when and from whom.
  std::string name = platform::paths::extractFileName(FJobRec->FaxFile);
  if (name.empty()) {
    name = platform::paths::extractFileName(path);
  }
  const std::string pdf = folder + "/" + changeFileExt(name, ".pdf");
  int pages = 0;
  // Coded two-dimensionally from the rows the fax file holds: about half the bytes of
  // its one-dimensional codes, so a fax fits a mail box twice as often.
  if (const platform::Status made = apfToPdf(apf, pdf, pages, true); !made) {
    result.outcome = MailOutcome::Held;
    result.problem = "the fax file " + apf + " cannot be made a PDF (" + made.message() +
                     "); convert the document again or put the right fax file there, then the "
                     "job is tried again";
    return result;
  }
  attempt.pages = pages;
  const auto size = readableSize(pdf);
  if (!size) {
    result.problem = "the PDF of " + apf + " was not made";
    return result;
  }
  composed.estimate = clampToBytesTotal(attachmentSizeEstimate(*size));
  if (limit.exceeds(composed.estimate)) {
    result.outcome = MailOutcome::Held;
    result.problem =
        limit.reason(composed.estimate, false) + " (a PDF of " + std::to_string(pages) + " pages)";
    return result;
  }
  composed.message.Attachments.push_back(pdf);
  return std::move(composed);
}

MailJobResult TMailJob::deliver(ComposedMail composed, const MailJobSettings& settings) {
  MailJobResult result;
  result.outcome = MailOutcome::Failed;
  messageIdDomain_ = addressDomain(composed.message.FromAddress);
  KwSMTP.PostMessage = std::move(composed.message);
  KwSMTP.BytesTotal = clampToBytesTotal(composed.estimate);
  KwSMTP.MaxDataBytes = MailSizeLimit(settings.maxMailBytes).dataCap();

  // From the connection on, the server decides how long this takes: the limit bounds it.
  sessionLimit_.start();
  if (!KwSMTP.Connected) {
    KwSMTP.Connect();
  }
  if (KwSMTP.SendMail()) {
    result.outcome = MailOutcome::Sent;
    return result;
  }
  if (KwSMTP.LastReplyState == TKwSMTP::TReplyState::None) {
    result.problem = "no reply from the mail server within " + limitText(KwSMTP.TimeOut) +
                     ", or it closed the connection";
  } else if (!KwSMTP.Connected && KwSMTP.LastCode < 400) {
    // The last reply was a yes: the connection broke while the mail went out.
    result.problem =
        "the connection to the mail server ended in the middle of the mail (a part of it "
        "could not be sent within " +
        limitText(KwSMTP.TimeOut) + ", or the server closed the connection)";
  } else {
    result.problem = KwSMTP.ServerReply.empty() ? std::string("the server did not take the mail")
                                                : "the server did not take the mail: " +
                                                      StripLineBreaks(KwSMTP.ServerReply);
  }
  return result;
}

void TMailJob::KwSMTPConnect() {
  ShowStatus("Connect...");
}

void TMailJob::KwSMTPConnectionFailed() {
  connectFailed_ = true;
  ShowStatus("Connect Mail Server Fail");
}

void TMailJob::KwSMTPSendStart() {
  const auto& attachments = KwSMTP.PostMessage.Attachments;
  if (!attachments.empty() && equalsIgnoreCase(extractFileExt(attachments.back()), ".apf")) {
    KwSMTP.FinalHeader.Add("X-Ombrit-Type: Fax_apf");
  }
  KwSMTP.FinalHeader.Add("Message-ID: " + makeMessageId(messageIdDomain_));
  std::uint64_t header = 0;
  for (const std::string& line : KwSMTP.FinalHeader.Lines()) {
    header += line.size() + 2;
  }
  std::uint64_t body = 0;
  for (const std::string& line : KwSMTP.PostMessage.Body) {
    body += line.size() + 2;
  }
  addToBytesTotal(KwSMTP, header + body + 100);
  sending_ = true;
  ShowStatus("Send Start");
}

void TMailJob::KwSMTPPacketSent() {
  // The goodbye after the mail is no part of it.
  if (!sending_) {
    return;
  }
  SetProgress(packetProgress(KwSMTP.BytesSent, KwSMTP.BytesTotal));
}

void TMailJob::KwSMTPSuccess() {
  sending_ = false;
  SetProgress(100);
  ShowStatus("Mail OK");
}

void TMailJob::KwSMTPFailure() {
  sending_ = false;
  ShowStatus("Mail Fail");
}

void TMailJob::SetProgress(int percent) {
  host_.showProgress(percent);
  if (percent >= 100 || FJobRec == nullptr) {
    return;
  }
  // A slow mail still shows its progress now and then, in steps too small to count
  // otherwise. (That the send is alive at all the heartbeat tells, moving or not.)
  const bool heartbeatDue =
      clock_.tickCount() - progressWrittenAt_ >= TFileRecObj::kTransmissionHeartbeatMs;
  if (percent - writtenProgress_ > 15 || heartbeatDue) {
    writtenProgress_ = std::max(percent, writtenProgress_);
    FJobRec->SetFaxProgress(writtenProgress_);
    progressWrittenAt_ = clock_.tickCount();
  }
}
