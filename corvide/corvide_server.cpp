/*
 * Runs the conversion server. The constructor wires the job loop, document-end handling and fax
 * sending to the shared settings and converter table, hooks the driver link and fax client
 * callbacks, and sets up three timers. start loads the stored settings, schedules the first scan
 * and opens the driver link. The single-shot scan timer rearms itself after every turn, stepping
 * the loop only while the server is not suspended, no other message handler runs and the work
 * folder's lock is held. SuspendTimer is the converter watchdog: SetBusy(true) arms it, and
 * SetBusy(false) stops it and tells the loop the conversion ended. The settings taken at load are
 * kept, so that stop writes back only what changed.
 */
#include "corvide/corvide_server.h"

#include <algorithm>
#include <cstdlib>

#include "common/windowsutil.h"
#include "corvide/clerk_settings.h"
#include "faxpages/combine/combinefiles.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/service_manager.h"

namespace {

// 360000 ms, six minutes.
constexpr int kWatchdogMs = 360000;

// The converter watchdog; an environment override lets the demo and the tests run without
// a fax driver reporting back.
int watchdogInterval() {
  if (const char* value = std::getenv("CORVIDE_WATCHDOG_MS")) {
    // atoi gives 0 for text that is no number, so such a value falls back to the default, as zero
    // or a negative value does.
    const int ms = std::atoi(value);
    if (ms > 0) {
      return ms;
    }
  }
  return kWatchdogMs;
}

constexpr int kFaxServerTimeoutMs = 10000;

bool makeCoverPage(const std::string& faxFile, const std::string& coverTextFile,
                   const std::string& subject, const std::string& sender,
                   const std::string& receiver, const std::string& codePage, std::string& error) {
  return AddCoverPage(faxFile, coverTextFile, subject, sender, receiver, platform::systemClock(),
                      &error, codePage);
}

}  // namespace

// Members are built in declaration order. loop_ therefore comes after settings_, converters_,
// shell_ and converter_, which it is handed, and faxSending_ comes after FaxMan.
CorvideServer::CorvideServer(platform::Registry registry, std::string programDirectory,
                             ServerView& view, WorkFolderLock workFolderLock)
    : registry_(std::move(registry)),
      programDirectory_(std::move(programDirectory)),
      view_(view),
      loop_(settings_, converters_, *this, shell_, converter_, platform::systemClock()),
      documentEnd_(
          loop_, *this,
          [this](const std::string& fax, const std::string& coverText, const std::string& subject,
                 const std::string& sender, const std::string& receiver, std::string& error) {
            // settings_.codePage is read when a cover page is made, so a code page changed by a
            // reload applies to later cover pages.
            return makeCoverPage(fax, coverText, subject, sender, receiver, settings_.codePage,
                                 error);
          },
          GetTempDir(programDirectory_)),
      faxSending_(loop_, *this, settings_, FaxMan, platform::systemClock()),
      workFolderLock_(std::move(workFolderLock)) {
  journal_.addSink(stderr_);
  FaxMan.timeout = kFaxServerTimeoutMs;
  FaxMan.DeleteFax = DFNever;  // the fax file stays for archiving
  // The fax client's progress and exceptions go to faxSending_, which follows the send in
  // progress.
  FaxMan.OnRemoteState = [this](TFaxMan&, const std::string& state, int progress) {
    faxSending_.FaxManRemoteState(state, progress);
  };
  FaxMan.OnRemoteFaxException = [this](TFaxMan&, TRFaxEResponse& response) {
    faxSending_.FaxManRemoteFaxException(response);
  };
  // Only programs of ours print to this server; nobody links in otherwise.
  Velnixinterface1.OnLinkRequest = [](int, bool& accept) { accept = false; };
  // A job request is checked against the converter's process. A document end is passed on with its
  // sender.
  Velnixinterface1.OnNextJobRequest = [this](const std::string& job, bool& accept) {
    Velnixinterface1NextJobRequest(job, accept);
  };
  Velnixinterface1.OnDocEnd = [this](const std::string& faxFile, const std::string& title) {
    Velnixinterface1DocEnd(faxFile, title);
  };

  // SetBusy(false) in the timeout handler stops this repeating timer, so the watchdog fires once
  // per armed conversion.
  SuspendTimer.setInterval(watchdogInterval());
  connect(&SuspendTimer, &QTimer::timeout, this, [this] { SuspendTimerTimer(); });
  // Outcomes the disk could not take are tried again whether or not the scan runs.
  outcomeTimer_.setInterval(static_cast<int>(JobLoop::kScanIntervalMs));
  connect(&outcomeTimer_, &QTimer::timeout, this, [this] { loop_.pendingOutcomes().retry(); });
  outcomeTimer_.start();
  // It is single-shot because each turn rearms it through scheduleScan with the loop's own delay.
  // The precise type keeps short delays from being coarsened.
  scanTimer_.setSingleShot(true);
  scanTimer_.setTimerType(Qt::PreciseTimer);
  connect(&scanTimer_, &QTimer::timeout, this, [this] { scan(); });

  // The condition is evaluated each time the intake asks, so suspension, closing or the loss of
  // the lock take effect without reconfiguring it.
  intake_ = std::make_unique<ReceivedFaxIntake>(
      journal_, shell_, [this] { return !closed_ && !settings_.suspended && workFolderServed(); });

  // The window receives the WM_FAXJOB messages that postFaxJob posts and hands them to WndProc.
  messageWindow_ = std::make_unique<platform::MessageWindow>(
      "TForm1", "Fax converter",
      [this](const platform::WindowMessage& message) { return WndProc(message); });
}

CorvideServer::~CorvideServer() = default;

void CorvideServer::start() {
  SetBusy(false);
  takeStoredSettings();
  SetBusy(false);
  scheduleScan();
  Velnixinterface1.StartServer();
  // A link that failed to load is only reported; the server goes on running.
  if (!Velnixinterface1.Server()->LoadProblem().empty()) {
    showStatus("The fax driver cannot reach this server: " +
               Velnixinterface1.Server()->LoadProblem());
  }
  // The retention timer is created after the settings are taken; its report lines go to the
  // journal.
  retention_ = std::make_unique<ArchiveRetentionTimer>(
      nullptr, settings_, [this](const std::string& text) { logLine(text); });
}

// Busy means the watchdog is armed, that is, a converter run is being timed.
bool CorvideServer::IsBusy() const {
  return SuspendTimer.isActive();
}

// Clearing busy always calls conversionEnded, even when no conversion ran, as in start.
void CorvideServer::SetBusy(bool busy) {
  if (busy) {
    SuspendTimer.start();
  } else {
    SuspendTimer.stop();
    loop_.conversionEnded();
  }
}

void CorvideServer::SuspendTimerTimer() {
  // The loop is given the interval that elapsed. Clearing busy afterwards stops the watchdog and
  // ends the conversion.
  loop_.converterTimedOut(static_cast<std::uint32_t>(SuspendTimer.interval()));
  SetBusy(false);
}

void CorvideServer::showStatus(const std::string& text) {
  showJobStatus(std::string(), text);
}

void CorvideServer::showJobStatus(const std::string& job, const std::string& text) {
  showJobProblem(job, text, JournalPriority::Info);
}

void CorvideServer::showJobProblem(const std::string& job, const std::string& text,
                                   JournalPriority priority) {
  // The journal gets the status bar's text, naming the job it is about when the text does not.
  journal_.status(text, priority, job);
}

void CorvideServer::logLine(const std::string& text) {
  journal_.note(text);
}

void CorvideServer::setCaption(const std::string& text) {
  view_.setCaption(text);
}

void CorvideServer::postFaxJob() {
  platform::postMessage(messageWindow_->handle(), WM_FAXJOB);
}

std::intptr_t CorvideServer::WndProc(const platform::WindowMessage& message) {
  // handlerDepth_ stays raised for the whole handler, including a send's nested event loop, so
  // scan and reloadSettings can see that a handler is still running.
  ++handlerDepth_;
  if (message.message == WM_FAXJOB) {
    WMFaxJob();
  }
  --handlerDepth_;
  return 0;
}

void CorvideServer::WMFaxJob() {
  faxSending_.WMFaxJob();
  // When a close waited for this send and the send is over, the close is queued, so the view
  // closes only after this handler has returned.
  if (closeAfterSend_ && !faxSending_.Sending()) {
    closeAfterSend_ = false;
    QMetaObject::invokeMethod(
        this, [this] { view_.closeNow(); }, Qt::QueuedConnection);
  }
}

void CorvideServer::Velnixinterface1NextJobRequest(const std::string& job, bool& accept) {
  // Only the converter of the current job (or a program it started) prints to us.
  const platform::MessageSender sender = Velnixinterface1.Sender();
  accept = fromConverter(sender, loop_.converterProcess());
  if (!accept) {
    showJobProblem(loop_.currentJob(),
                   "Job request refused: " + sender.describe() + " is not the converter: " + job,
                   JournalPriority::Warning);
  }
}

// The job title is not used.
void CorvideServer::Velnixinterface1DocEnd(const std::string& faxFile, const std::string&) {
  documentEnd_.handle(faxFile, Velnixinterface1.Sender());
}

void CorvideServer::scheduleScan() {
  // Closed or suspended, the scan stops; setSuspended and reloadSettings rearm it through this
  // method.
  if (closed_ || settings_.suspended) {
    scanTimer_.stop();
    return;
  }
  // The delay is at least 1 ms: a step due now runs after 1 ms.
  scanTimer_.start(static_cast<int>(std::max<std::uint32_t>(loop_.msUntilNextStep(), 1)));
}

// The scan runs off a timer paced to the step interval, so an idle server sleeps.
void CorvideServer::scan() {
  // The scan goes on while a fax is sent; only the handler of another message holds it.
  const int sendingDepth = faxSending_.Sending() ? 1 : 0;
  // During a send, WMFaxJob's handler accounts for depth 1, so the scan still steps. A deeper
  // nesting skips the step, but the view is told of the turn, and the next turn is scheduled
  // either way.
  if (!settings_.suspended && handlerDepth_ == sendingDepth && workFolderServed()) {
    loop_.scanStep();
  }
  view_.scanStepped();
  scheduleScan();
}

bool CorvideServer::workFolderServed() {
  const std::string folder = platform::paths::includeTrailingDelimiter(settings_.workPath);
  // The lock is tried on every call, but the text goes out only when the state changes.
  // workFolderState_ starts as Held, so a lock held from the start says nothing, and a lost lock
  // is reported once as an error and to the service manager.
  const WorkFolderLock::State state = workFolderLock_.acquire(folder);
  if (state != workFolderState_) {
    const std::string text = workFolderLock_.describe(state, folder);
    if (state == WorkFolderLock::State::Held) {
      showStatus(text);
    } else {
      showJobProblem(std::string(), text, JournalPriority::Error);
    }
    platform::service::notifyStatus(text);
    workFolderState_ = state;
  }
  return state == WorkFolderLock::State::Held;
}

void CorvideServer::publishForClerks() {
  // A failed publish only warns; the server keeps running with its own settings.
  if (const auto published = clerk_settings::publish(registry_, settings_); !published) {
    showJobProblem(std::string(), published.message(), JournalPriority::Warning);
  }
}

void CorvideServer::tellRunState() {
  publishForClerks();
  std::string text;
  // Unreadable folders come before the suspend flag, so they are named even when the server is
  // suspended anyway. A missing work folder is reported as well, but it does not suspend the
  // server.
  if (const std::string unreadable = unreadableFolders(settings_); !unreadable.empty()) {
    text = "Suspended: " + unreadable;
    showJobProblem(std::string(), text, JournalPriority::Error);
  } else if (settings_.suspended) {
    text =
        "Suspended: no job is taken until Server > Suspend is unticked or the setting "
        "\"suspend\" is 0";
    showJobProblem(std::string(), text, JournalPriority::Warning);
  } else {
    text = "Running";
    showStatus(text);
  }
  platform::service::notifyStatus(text);
  if (const std::string folder = settings_.workPath;
      !folder.empty() && !platform::files::directoryExists(folder)) {
    showJobProblem(std::string(), "The work folder " + folder + " does not exist",
                   JournalPriority::Error);
  }
}

void CorvideServer::takeStoredSettings() {
  ServerSettings stored;
  ConverterTable table;
  // Each load problem is reported as an error, and the load goes on. The values go to locals, so
  // settings_ and converters_ change only once the defaults and forced suspension are in.
  for (const std::string& problem : loadSettings(registry_, stored, table)) {
    showJobProblem(std::string(), problem, JournalPriority::Error);
  }
  applyDefaults(stored, programDirectory_);
  // Without its folders the server must not guess them: it waits for the Setup page or a
  // corrected registry.
  if (!unreadableFolders(stored).empty()) {
    stored.suspended = true;
  }
  settings_ = stored;
  converters_ = table;
  // At close only what the window changes from here on is written back.
  startSettings_ = settings_;
  startConverters_ = converters_;
  view_.showSuspended(settings_.suspended);
  view_.showConverters(converters_);
  tellRunState();
  // The intake is configured last, with the final settings.
  intake_->configure(settings_);
}

void CorvideServer::reloadSettings() {
  if (closed_) {
    return;
  }
  // A send runs in a nested event loop with the settings it started with; the reload waits.
  if (faxSending_.Sending() || handlerDepth_ > 0) {
    // The reload is tried again every 500 ms until no send and no handler runs. Once the server is
    // closed, the chain ends.
    QTimer::singleShot(500, this, [this] { reloadSettings(); });
    return;
  }
  platform::service::notifyReloading();
  showStatus("settings reloaded");
  takeStoredSettings();
  platform::service::notifyReady();
  scheduleScan();
}

void CorvideServer::setSuspended(bool suspended) {
  // Unticking Suspend while folders are unreadable resets the view's tick and leaves the state
  // alone; ticking it is always taken.
  if (const std::string unreadable = unreadableFolders(settings_);
      !unreadable.empty() && !suspended) {
    view_.showSuspended(true);
    showStatus("Still suspended: " + unreadable);
    return;
  }
  settings_.suspended = suspended;
  showStatus(settings_.suspended ? "Suspended" : "Running");
  platform::service::notifyStatus(settings_.suspended ? "Suspended" : "Running");
  // The clerks' copy includes the suspension, so it is published again.
  publishForClerks();
  scheduleScan();
}

SetupOutcome CorvideServer::takeSetup(const SetupForm& form) {
  // applySetup writes into settings_ directly, and the clerks' copy follows. No rescan is
  // scheduled here.
  const SetupOutcome outcome = applySetup(form, settings_);
  publishForClerks();
  return outcome;
}

void CorvideServer::addConverter(const std::string& fileType, const std::string& program) {
  // Table edits reach the registry only at stop, through saveChangedSettings.
  converters_.AddFileType(fileType, program);
  view_.showConverters(converters_);
}

void CorvideServer::removeConverter(std::size_t row) {
  converters_.removeRow(row);
  view_.showConverters(converters_);
}

void CorvideServer::openDocument(const std::string& target) {
  if (const auto opened = shell_.openDocument(target); !opened) {
    showStatus(opened.message());
  }
}

void CorvideServer::stop() {
  platform::service::notifyStopping();
  SetBusy(true);
  // closed_ is set before the timers and the intake stop, so scheduleScan and reloadSettings no
  // longer restart anything.
  closed_ = true;
  scanTimer_.stop();
  intake_->stop();
  // A last try; what still waits is lost with this program, and the administrator must know.
  loop_.pendingOutcomes().retry();
  for (const std::string& ticket : loop_.pendingOutcomes().waitingTickets()) {
    showJobProblem(ticket,
                   "Closing with the outcome of " + ticket +
                       " unwritten: the job stays marked as in transmission and goes out again "
                       "once that mark is an hour old, unless it is cancelled",
                   JournalPriority::Error);
  }
  // The settings are saved last. A failure goes to the journal's raw output.
  if (const auto saved =
          saveChangedSettings(registry_, startSettings_, startConverters_, settings_, converters_);
      !saved) {
    journal_.raw("settings not saved: " + saved.message());
  }
}

bool CorvideServer::closeRequested() {
  if (faxSending_.Sending()) {
    // The send runs in a nested event loop below us: the window closes once its outcome
    // is in the job file.
    closeAfterSend_ = true;
    platform::service::notifyStopping();
    showStatus("Closing once the fax being sent has its outcome");
    return false;
  }
  // closed_ keeps stop from running twice when a close follows a delayed one.
  if (!closed_) {
    stop();
  }
  return true;
}
