#include "ostrel/postman.h"

#include <QString>
#include <algorithm>

#include "ostrel/mail_gate.h"
#include "platform/service_manager.h"

std::string securityChoice(const std::string& setting) {
  const std::string choice = QString::fromStdString(setting).trimmed().toLower().toStdString();
  if (choice.empty() || choice == "starttls" || choice == "tls") {
    return choice;
  }
  return setting;
}

PostMan::PostMan(platform::Registry registry, std::string exeDirectory, std::string firstArgument,
                 const platform::Clock& clock, PostManView& view)
    : registry_(std::move(registry)),
      FExeDir(std::move(exeDirectory)),
      firstArgument_(std::move(firstArgument)),
      clock_(clock),
      view_(view),
      intake_(*this, clock),
      mailJob_(KwSMTP, *this, clock) {
  journal_.addSink(stderr_);
  // The search runs off a timer paced to the step interval, so an idle post-man sleeps.
  searchTimer_.setSingleShot(true);
  searchTimer_.setTimerType(Qt::PreciseTimer);
  connect(&searchTimer_, &QTimer::timeout, this, [this] { search(); });
}

PostMan::~PostMan() = default;

void PostMan::start() {
  messageWindow_ = std::make_unique<platform::MessageWindow>(
      "TOstrelMailPostMan", "OstrelMailPostMan",
      [this](const platform::WindowMessage& message) { return WndProc(message); });
  if (const auto published = messageWindow_->publish(); !published) {
    reachProblem_ = published.message();
    showStatus("A second start cannot reach this window: " + reachProblem_);
  }
  takeStoredSettings();
  intake_.TakeJob(firstArgument_);
  scheduleSearch();
}

void PostMan::reloadSettings() {
  if (closed_) {
    return;
  }
  platform::service::notifyReloading();
  takeStoredSettings();
  scheduleSearch();
  showStatus("settings reloaded");
  platform::service::notifyReady();
}

void PostMan::takeStoredSettings() {
  const PostManSettings stored = loadPostManSettings(registry_);
  read_ = stored;
  settings_ = stored;
  settings_.smtpSecurity = securityChoice(stored.smtpSecurity);
  // Only a changed text is looked at, as an edit in the window would be; a folder that does
  // not exist leaves the search folder as it was.
  if (stored.searchPath != searchFolderText_) {
    setSearchFolder(stored.searchPath);
  }
  // A copy: the window's fields write back into settings_ while they are filled.
  const PostManSettings shown = settings_;
  view_.showSettings(shown);
  // Only a change of the setting is acted on, as a click on Auto Search would be.
  if (stored.autoSearch != autoSearch_) {
    setAutoSearch(stored.autoSearch);
  }
  view_.showAutoSearch(autoSearch_);
}

PostManSettings PostMan::settings() const {
  PostManSettings now = settings_;
  now.searchPath = intake_.searchPath();
  now.autoSearch = autoSearch_;
  return now;
}

void PostMan::setSearchFolder(const std::string& text) {
  searchFolderText_ = text;
  intake_.DirectoryEditChange(text);
}

void PostMan::setAutoSearch(bool on) {
  if (on && !intake_.searchPathExists()) {
    autoSearch_ = false;
    view_.showAutoSearch(false);
    scheduleSearch();
    return;
  }
  autoSearch_ = on;
  scheduleSearch();
}

void PostMan::openSearchFolder() {
  if (!intake_.searchPathExists()) {
    return;
  }
  if (const auto opened = shell_.openDocument(intake_.searchPath()); !opened) {
    showStatus(opened.message());
  }
}

void PostMan::scheduleSearch() {
  if (closed_ || !autoSearch_) {
    searchTimer_.stop();
    return;
  }
  searchTimer_.start(static_cast<int>(std::max<std::uint32_t>(intake_.msUntilNextStep(), 1)));
}

void PostMan::search() {
  if (autoSearch_) {
    intake_.searchStep();
  }
  scheduleSearch();
}

std::intptr_t PostMan::WndProc(const platform::WindowMessage& message) {
  switch (message.message) {
    case platform::WM_COPYDATA:
      if (message.lParam == 0) {
        return 0;
      }
      return WMCopyData(*reinterpret_cast<const platform::COPYDATASTRUCT*>(message.lParam));
    case WM_MAILJOB:
      intake_.WMMailJob();
      return 0;
    default:
      return 0;
  }
}

// Answers 1 when the job became the pending one.
std::intptr_t PostMan::WMCopyData(const platform::COPYDATASTRUCT& copyData) {
  view_.handOverArrived();
  return intake_.WMCopyData(copyData) == Intake::Taken ? 1 : 0;
}

MailJobSettings PostMan::mailJobSettings() const {
  MailJobSettings settings;
  settings.smtpServer = settings_.smtpServer;
  settings.loginId = settings_.loginId;
  settings.exeDir = FExeDir;
  const MailLimits limits = mailLimits(read_);
  settings.timeOutMs = limits.replyMs;
  settings.maxSessionMs = limits.sessionMs;
  settings.transferLog = read_.transferLog;
  settings.maxMailBytes = read_.maxMailBytes;
  settings.security = settings_.smtpSecurity;
  settings.smtpUser = settings_.smtpUser;
  settings.smtpPassword = settings_.smtpPassword;
  settings.smtpCAFile = settings_.smtpCAFile;
  settings.codePage = read_.codePage;
  settings.mailFrom = read_.mailFrom;
  return settings;
}

void PostMan::MailJob(const std::string& path) {
  if (path.empty()) {
    return;
  }
  if (const std::string problem = jobFileProblem(path); !problem.empty()) {
    showStatus("Refused " + path + ": it " + problem);
    return;
  }
  const MailJobSettings settings = mailJobSettings();
  if (mailJob_.outcomePending(path)) {
    note("Not mailing " + path + " now: its last outcome waits to be written");
    return;
  }
  const MailGate gate = mailGate(path, clock_.now());
  if (gate == MailGate::Held || gate == MailGate::NoAttachment) {
    // Said once, when it is held; a job offered again meanwhile is passed by quietly.
  } else if (gate != MailGate::Open) {
    note("Not mailing " + path + " now: " + mailGateText(gate));
  } else {
    note("Job taken: " + path);
  }
  const MailJobResult result = mailJob_.MailJob(path, settings);
  if (result.outcome == MailOutcome::Skipped) {
    return;
  }
  if (mailed_.add(result, path, clock_.now())) {
    view_.jobMailed(mailed_.jobs().back(), mailed_.jobs().size());
  }
  view_.mailJobEnded();
}

void PostMan::showProgress(int percent) {
  view_.showProgress(percent);
}

void PostMan::showStatus(const std::string& text) {
  journal_.status(text);
}

void PostMan::showProblem(const std::string& text) {
  journal_.status(text, JournalPriority::Warning);
}

void PostMan::note(const std::string& text) {
  journal_.note(text);
}

void PostMan::setCaption(const std::string& text) {
  view_.setCaption(text);
}

void PostMan::postMailJob() {
  if (messageWindow_ != nullptr) {
    platform::postMessage(messageWindow_->handle(), WM_MAILJOB);
  }
}

void PostMan::stop() {
  if (closed_) {
    return;
  }
  platform::service::notifyStopping();
  closed_ = true;
  searchTimer_.stop();
  mailJob_.closeOutcomes();
  // A start from now on must not hand its job to a post-man that no longer handles
  // messages; it waits for this process to end and runs on its own.
  messageWindow_.reset();
  if (!saveChangedPostManSettings(registry_, read_, settings())) {
    journal_.raw(std::string("settings not saved to the registry key ") + kOstrelKey,
                 JournalPriority::Error);
  }
}
