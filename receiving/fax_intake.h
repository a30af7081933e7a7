#pragma once

#include <ctime>
#include <map>
#include <set>
#include <string>

#include "jobs/received_fax.h"
#include "receiving/fax_routes.h"

// The largest received fax taken: its TIFF's bytes and its pages. Anything larger is held.
inline constexpr std::size_t kMaxReceivedTiffBytes = 256 * 1024 * 1024;
inline constexpr int kMaxReceivedPages = 1000;

struct IntakeSettings {
  std::string receivePath;    // where receivers file faxes; with a trailing delimiter
  std::string workPath;       // where the mail jobs go
  std::string backupPath;     // where ended jobs lie (a job there was made already)
  std::string defaultMailTo;  // ReceiveMailTo: the route when no rule matches
  std::string admin;          // ReceiveAdmin: sender of the mails, told of held faxes
  std::string transferLog;
  FaxRoutes routes;
};

// What the intake needs of the server it runs in.
class IntakeHost {
 public:
  virtual ~IntakeHost() = default;
  virtual void intakeNews(const std::string& text) = 0;
  virtual void intakeProblem(const std::string& text) = 0;
  // A received fax is held (heldRecord: its record in the receive folder, a ticket in
  // form): the notification program hears of it.
  virtual void receivedFaxHeld(const std::string& heldRecord) = 0;
};

// Takes each received fax of the receive folder exactly once: a complete pair NAME.tif and
// NAME.json becomes a mail job in the work folder (the TIFF as its document, the fax file
// made from it, the ticket last), then the pair is removed. The name of the job is written
// down first (NAME.job), so a crash at any point is finished by the next look instead of
// making a second job. A fax that cannot be read or routed is held where it lies, with a
// record NAME.ini saying why, until the settings change.
class FaxIntake {
 public:
  explicit FaxIntake(IntakeHost& host) : host_(host) {}

  // New settings or routes: held faxes are looked at again.
  void configure(IntakeSettings settings);
  const IntakeSettings& settings() const { return settings_; }

  // Takes the next fax waiting; false when none waits (or none can be taken now).
  bool takeNext(std::time_t now);

 private:
  enum class Result { Taken, Held, Later };
  Result take(const std::string& name, std::time_t now);
  Result hold(const std::string& name, const ReceivedFax& fax, const std::string& reason);
  // A passing trouble (the disk): said once per change, tried again on the next look.
  Result later(const std::string& name, const std::string& problem);
  std::string freshJobName(const ReceivedFax& fax, std::time_t now) const;
  bool jobExists(const std::string& job) const;
  void clearReceived(const std::string& name);
  void removeAbandonedJobNames() const;

  IntakeHost& host_;
  IntakeSettings settings_;
  std::set<std::string> held_;                // held under the present settings
  std::map<std::string, std::string> later_;  // last passing trouble said, by name
};

// The names of the folder's received faxes that wait (a record or a job name there),
// sorted; each entry's problem when it is no regular file is found when taken.
std::set<std::string> receivedNames(const std::string& receivePath);
