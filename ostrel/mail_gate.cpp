/*
 * Decides whether a job may be mailed now and puts the reasons into words. mailGate checks the
 * file's name, reads its ticket once into a snapshot and tests the gates in a fixed order. It
 * returns the first gate that holds, so a job that is both held and finished reports Finished.
 * jobFileProblem and mailGateText turn a path or a gate into text for people.
 */
#include "ostrel/mail_gate.h"

#include <cmath>
#include <ctime>

#include "jobs/job_files.h"
#include "jobs/job_hold.h"
#include "jobs/ticket_keys.h"
#include "jobs/ticket_snapshot.h"
#include "platform/paths.h"

using platform::paths::equalsIgnoreCase;
using platform::paths::extractFileExt;

namespace {

// A job file's name: a ticket's extension, in any case.
bool namedAsJobFile(const std::string& path) {
  // The extension is compared without regard to case, so JOB.INI counts; an empty path never does.
  return !path.empty() && equalsIgnoreCase(extractFileExt(path), ".ini");
}

}  // namespace

std::string jobFileProblem(const std::string& path) {
  if (path.empty()) {
    return "is empty";
  }
  if (!namedAsJobFile(path)) {
    return "is not a job file (.ini)";
  }
  return ticketProblem(path);
}

const char* mailGateText(MailGate gate) {
  switch (gate) {
    case MailGate::Open:
      return "ready to mail";
    case MailGate::NoJobFile:
      return "not a job file";
    case MailGate::Transmitting:
      return "being sent by another program";
    case MailGate::Finished:
      return "already sent";
    case MailGate::Ended:
      return "it has ended already";
    case MailGate::Held:
      return "it is held";
    case MailGate::NoAttachment:
      return "its document is missing";
    case MailGate::TooSoon:
      return "last tried less than 10 minutes ago";
    case MailGate::BadFaxTime:
      return "its FaxTime is not a date and time";
  }
  return "unknown";
}

long long millisecondsBetween(platform::DateTime from, platform::DateTime to) {
  // A DateTime difference is a count of days: 0.5 days gives 43,200,000 ms. Rounding to whole
  // milliseconds keeps floating-point noise out of the comparison.
  return std::llround((to - from) * 86'400'000.0);
}

MailGate mailGate(const std::string& path, platform::DateTime now, std::string* attachment) {
  if (!namedAsJobFile(path)) {
    return MailGate::NoJobFile;
  }
  // One reading of the ticket decides, however the server rewrites it meanwhile.
  const TicketSnapshot job = readTicket(path);
  if (!job.readable()) {
    return MailGate::NoJobFile;
  }
  const std::string source = job_files::mailAttachment(path, job.faxFile, job.mailOriginal);
  if (attachment != nullptr) {
    *attachment = source;
  }
  // Judged by the wall clock of this moment, not by the now argument.
  if (job.transmittingAt(std::time(nullptr))) {
    return MailGate::Transmitting;
  }
  if (job.progress() >= 100) {
    return MailGate::Finished;
  }
  if (!job.outcome.empty()) {
    return MailGate::Ended;
  }
  if (job_hold::isHeld(job)) {
    return MailGate::Held;
  }
  if (!job_files::isPlainFile(source)) {
    return MailGate::NoAttachment;
  }
  const auto lastAttempt = job.lastAttempt();
  if (!lastAttempt) {
    return MailGate::BadFaxTime;
  }
  // For ten minutes the bar is 600,000 ms, so an attempt exactly that long ago is Open.
  if (millisecondsBetween(*lastAttempt, now) < static_cast<long long>(kMailRetryMinutes * 60'000)) {
    return MailGate::TooSoon;
  }
  return MailGate::Open;
}
