#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <string>

#include "common/journal.h"
#include "corvide/server_settings.h"
#include "platform/shell.h"
#include "receiving/fax_intake.h"

// The server's side of received faxes: looks at the receive folder on its own timer and
// takes each complete fax into the work folder as a mail job; held faxes go to the
// notification program.
class ReceivedFaxIntake final : public QObject, private IntakeHost {
 public:
  // mayTake: whether the server serves its work folder now (not suspended, the folder's
  // lock held).
  ReceivedFaxIntake(Journal& journal, platform::Shell& shell, std::function<bool()> mayTake);

  // Takes the settings and routes; held faxes are looked at again.
  void configure(const ServerSettings& settings);
  void stop();

  // One look: takes what waits, at most a few faxes so the scan is not held up.
  void look();

 private:
  void intakeNews(const std::string& text) override;
  void intakeProblem(const std::string& text) override;
  void receivedFaxHeld(const std::string& heldRecord) override;

  Journal& journal_;
  platform::Shell& shell_;
  std::function<bool()> mayTake_;
  std::string notifyAp_;
  FaxIntake intake_;
  QTimer timer_;
};

// The intake's settings from the server's.
IntakeSettings intakeSettings(const ServerSettings& settings, std::vector<std::string>& problems);
