/*
 * Connects the receiving intake to the server's settings, timer and journal. configure turns
 * ServerSettings into IntakeSettings, reports each problem as a journal warning, and starts or
 * stops a two-second timer. Each tick calls look, which asks FaxIntake for the next fax up to five
 * times, and only while mayTake allows it. FaxIntake reports back through the IntakeHost
 * callbacks: news and problems go to the journal, and a held fax starts the notification program.
 */
#include "corvide/received_fax_intake.h"

#include <ctime>

#include "jobs/job_archive.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace {

// A received fax is on its way by mail within this long of being filed.
constexpr int kLookIntervalMs = 2000;
constexpr int kFaxesPerLook = 5;

}  // namespace

// Problems are appended to the caller's vector, not reported here; configure sends each one to the
// journal.
IntakeSettings intakeSettings(const ServerSettings& settings, std::vector<std::string>& problems) {
  using platform::paths::includeTrailingDelimiter;
  IntakeSettings intake;
  if (!settings.receivePath.empty()) {
    intake.receivePath = includeTrailingDelimiter(settings.receivePath);
    // The intake clears what it took from the folder: it must never be one the jobs live in.
    for (const std::string& folder : {settings.workPath, settings.backupPath}) {
      if (!folder.empty() && platform::files::sameFolder(intake.receivePath, folder)) {
        problems.push_back("ReceivePath " + intake.receivePath +
                           " is the work or backup folder; received faxes are not taken until "
                           "it names a folder of its own");
        intake.receivePath.clear();
      }
    }
    // A missing folder is only reported, and the path is kept. The timer still runs, so faxes are
    // taken once the folder appears.
    if (!intake.receivePath.empty() && !platform::files::directoryExists(intake.receivePath)) {
      problems.push_back("the receive folder " + intake.receivePath +
                         " (ReceivePath) does not exist; received faxes are taken once it does");
    }
  }
  intake.workPath = includeTrailingDelimiter(settings.workPath);
  // An empty backup path stays empty instead of becoming a bare delimiter.
  intake.backupPath =
      settings.backupPath.empty() ? std::string() : includeTrailingDelimiter(settings.backupPath);
  intake.defaultMailTo = settings.receiveMailTo;
  intake.admin = settings.receiveAdmin;
  intake.transferLog = transferLogPath(settings);
  // Route lines that cannot be used add their own entries to problems.
  intake.routes = FaxRoutes(settings.routes, problems);
  return intake;
}

ReceivedFaxIntake::ReceivedFaxIntake(Journal& journal, platform::Shell& shell,
                                     std::function<bool()> mayTake)
    : journal_(journal), shell_(shell), mayTake_(std::move(mayTake)), intake_(*this) {
  timer_.setInterval(kLookIntervalMs);
  // Passing this as the context object ends the connection when this object is destroyed.
  connect(&timer_, &QTimer::timeout, this, [this] { look(); });
}

void ReceivedFaxIntake::configure(const ServerSettings& settings) {
  std::vector<std::string> problems;
  IntakeSettings intake = intakeSettings(settings, problems);
  for (const std::string& problem : problems) {
    journal_.status(problem, JournalPriority::Warning);
  }
  notifyAp_ = settings.notifyAp;
  const bool receiving = !intake.receivePath.empty();
  // The comparison must come before intake_.configure replaces the old settings. Otherwise the
  // announcement could never tell a new folder from the current one.
  if (receiving && intake.receivePath != intake_.settings().receivePath) {
    journal_.status("Received faxes are taken from " + intake.receivePath, JournalPriority::Info);
  }
  intake_.configure(std::move(intake));
  if (receiving) {
    timer_.start();
    // What waited while the server was down (or held until now) goes without delay.
    QTimer::singleShot(0, this, [this] { look(); });
  } else {
    timer_.stop();
  }
}

void ReceivedFaxIntake::stop() {
  timer_.stop();
}

void ReceivedFaxIntake::look() {
  // mayTake_ is asked before every fax, so a suspension takes effect between two faxes of the same
  // look. With five faxes per two-second tick, a backlog of twelve needs three ticks.
  for (int taken = 0; taken < kFaxesPerLook && mayTake_(); ++taken) {
    // A false return ends the look before the limit is reached.
    if (!intake_.takeNext(std::time(nullptr))) {
      return;
    }
  }
}

void ReceivedFaxIntake::intakeNews(const std::string& text) {
  journal_.status(text, JournalPriority::Info);
}

void ReceivedFaxIntake::intakeProblem(const std::string& text) {
  journal_.status(text, JournalPriority::Warning);
}

void ReceivedFaxIntake::receivedFaxHeld(const std::string& heldRecord) {
  // A failed start of the notification program is only logged; the held fax itself is not touched
  // again here.
  if (const auto told = notifyJobEnded(shell_, notifyAp_, heldRecord); !told) {
    journal_.status(told.message(), JournalPriority::Warning);
  }
}
