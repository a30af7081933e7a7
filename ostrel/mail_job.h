#pragma once

#include <QTimer>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "jobs/FileInfo.h"
#include "jobs/pending_outcome.h"
#include "jobs/transmission_heartbeat.h"
#include "ostrel/mail/Kwsmtp.h"
#include "ostrel/mail/MailAddress.h"
#include "ostrel/mail/MailHeader.h"
#include "ostrel/mail_gate.h"
#include "ostrel/mail_size.h"
#include "ostrel/postman_settings.h"
#include "platform/clock.h"

// What the mail job needs of the window it runs in.
class MailJobHost {
 public:
  virtual ~MailJobHost() = default;
  // The status bar (and the log).
  virtual void showStatus(const std::string& text) = 0;
  // The same for something that went wrong; the journal marks it as a warning.
  virtual void showProblem(const std::string& text) { showStatus(text); }
  // The progress bar, 0 to 100.
  virtual void showProgress(int percent) = 0;
};

// Where and as whom the post-man mails: the window's fields, or its edits when those are empty.
struct MailJobSettings {
  std::string smtpServer;  // "host" or "host:port"
  std::string loginId;     // the HELO name; the machine's host name when empty
  std::string exeDir;      // fallback of the temporary directory
  // A reply that has not come whole this long after the wait for it began ends the
  // attempt; never 0.
  std::uint32_t timeOutMs = 120000;
  // The longest one mail session (connect to outcome) may last; never 0.
  std::uint32_t maxSessionMs = 30 * 60 * 1000;
  // One JSON line per attempt is appended here; empty: none.
  std::string transferLog;
  // A mail whose estimated size is larger is not sent: its job is held; 0: no limit.
  std::uint32_t maxMailBytes = kDefaultMaxMailBytes;
  // "", "starttls" or "tls"; the login (empty: none); an extra trusted CA file.
  std::string security;
  std::string smtpUser;
  std::string smtpPassword;
  std::string smtpCAFile;
  // The code page of the ticket's texts, decoded for the headers.
  std::string codePage = "UTF-8";
  // The envelope's sender when the ticket's Sender is no plain address; empty: postmaster
  // at the domain of the login name (see mailFromAddress).
  std::string mailFrom;
};

enum class MailOutcome {
  Skipped,  // the gate was closed (see gate); the ticket was not touched
  Sent,     // the server accepted the mail; "FaxProgress" 100, "Reason" empty
  Failed,   // tried and failed: "FailTimes" + 1, "Reason", "InFax" 0 and "FaxTime" written,
            // to be tried after the gate
  Held,     // its attachment needs a person first: held with the reason in "Reason"
};

struct MailJobResult {
  MailOutcome outcome = MailOutcome::Skipped;
  MailGate gate = MailGate::Open;
  std::string problem;  // why it failed or is held, as shown
  bool cut = false;     // the session limit ended it
};

// The mail job: builds one mail from a job ticket (the document itself, or one GIF picture
// per fax page at 40 %), sends it with the SMTP component and records the outcome in the
// ticket. The component's events are shown through the host.
class TMailJob {
 public:
  static constexpr std::uint8_t kPictureScale = 40;
  static constexpr const char* kPicturePrefix = "~tmpmail";
  static constexpr std::uint32_t kOutcomeRetryMs = 2000;

  TMailJob(TKwSMTP& smtp, MailJobHost& host, const platform::Clock& clock);
  ~TMailJob();
  TMailJob(const TMailJob&) = delete;
  TMailJob& operator=(const TMailJob&) = delete;

  MailJobResult MailJob(const std::string& path, const MailJobSettings& settings);

  // The SMTP component's events.
  void KwSMTPConnect();
  void KwSMTPConnectionFailed();
  void KwSMTPPacketSent();
  void KwSMTPSendStart();
  void KwSMTPSuccess();
  void KwSMTPFailure();
  void SetProgress(int percent);

  // The folder the pictures of the running job are made in; empty between jobs.
  const std::string& pictureFolder() const { return pictureFolder_; }

  // True while the job's outcome waits to be written: the job is not taken again meanwhile,
  // whatever its ticket says, or it would be mailed twice.
  bool outcomePending(const std::string& path) const;
  // Writes the outcomes kept back as far as the disk allows and holds the held jobs among
  // them once their outcome is written; runs on its own timer while any is kept.
  void retryOutcomes();
  // A last try when the post-man closes; what still waits is lost with it, and each such
  // job is named in the journal.
  void closeOutcomes();

 private:
  struct Attempt;
  // A job's mail as it goes out, and the bytes it is estimated to take.
  struct ComposedMail {
    TPostMessage message;
    std::uint64_t estimate = 0;
  };
  // Why a job's mail cannot be composed, and what becomes of the job.
  struct ComposeProblem {
    MailOutcome outcome = MailOutcome::Failed;
    std::string problem;
  };
  // Composes the mail, then delivers it.
  MailJobResult send(const std::string& path, const MailJobSettings& settings, Attempt& attempt);
  // The connection's settings into the component; why they cannot be used, or empty.
  std::string setUpConnection(const MailJobSettings& settings);
  // The mail of the job from its ticket's values and its files (the document, or a
  // picture per page made here), held to MaxMailBytes; nothing is sent.
  std::variant<ComposedMail, ComposeProblem> compose(const std::string& path,
                                                     const MailJobSettings& settings,
                                                     Attempt& attempt);
  // The fax file as one PDF in the job's own folder, held to MaxMailBytes.
  std::variant<ComposedMail, ComposeProblem> composePdf(
      ComposedMail& composed, const std::string& path, const std::string& apf,
      const std::string& folder, const MailSizeLimit& limit, Attempt& attempt);
  // Connects if need be and sends the composed mail.
  MailJobResult deliver(ComposedMail composed, const MailJobSettings& settings);
  // Holds a job that cannot go on as it stands and says so once.
  // It stays held until its ticket or the attachment source changes.
  MailJobResult hold(const std::string& path, TFileRecObj& job, const std::string& reason);
  // The attempt's outcome for the ticket, written in one locked step; a ticket removed
  // meanwhile is not made again.
  platform::profile::Editor outcomeEdit(const MailJobResult& result) const;
  // Holds a job whose held outcome is written; false when that must wait (said when first).
  bool holdAfterOutcome(const std::string& ticket, const std::string& reason, bool first);
  void cutSession();
  void ShowStatus(const std::string& text) { host_.showStatus(text); }
  void ShowProblem(const std::string& text) { host_.showProblem(text); }

  TKwSMTP& KwSMTP;
  MailJobHost& host_;
  const platform::Clock& clock_;
  std::unique_ptr<TFileRecObj> FJobRec;
  std::int32_t writtenProgress_ = 0;     // what the ticket holds, so packets need not read it
  std::uint32_t progressWrittenAt_ = 0;  // tick of the last progress write, for the heartbeat
  std::string pictureFolder_;
  bool sending_ = false;         // between the start of the mail's data and its outcome
  std::string messageIdDomain_;  // the domain of the mail's sender
  TransmissionHeartbeat heartbeat_;
  QTimer sessionLimit_;
  bool cut_ = false;            // the session limit has ended the session under way
  bool connectFailed_ = false;  // the attempt's connection could not be made
  PendingOutcomes outcomes_;
  bool retrying_ = false;  // the journal hears a retry's news as news, not as a warning
  // Held jobs whose outcome waits: each is held once its outcome is written (ticket, reason).
  std::vector<std::pair<std::string, std::string>> holdsAfter_;
  QTimer outcomeRetry_;
};

// "30 minutes", "1 minute", "45 seconds": a limit as the reasons name it.
std::string limitText(std::uint32_t ms);

// Why the attachment source cannot be mailed and what to do about it; empty when it is a
// regular file that can be read. document: the job's own document (MailOriginal), else the
// job's fax file.
std::string attachmentProblem(const std::string& source, bool document);

// Why a job whose ticket or attachment has such a name is not mailed: a control character
// in it (a line break, an escape) has no safe place in a mail or its headers. Empty when
// both names are plain.
std::string unsafeNameProblem(const std::string& ticket, const std::string& attachment);

// sent × 100 / total rounded half to even, held within 0..99 until the server accepted;
// 0 for a total of 0.
int packetProgress(std::uint64_t sent, std::uint64_t total);

// The server setting (see parseHostPort) into the component; false, and why in problem, for
// one that names no address. Without a port the one of the component's Security: 25, 587
// for STARTTLS, 465 for TLS.
bool setMailServer(TKwSMTP& smtp, const std::string& server, std::string* problem = nullptr);

// The setting's security ("" or "none", "starttls", "tls", any case); nullopt for another.
std::optional<TSmtpSecurity> parseSmtpSecurity(const std::string& text);
int defaultSmtpPort(TSmtpSecurity security);

// The name the HELO line announces: the setting, or the machine's host name.
std::string heloName(const std::string& loginId);

// The envelope sender for tickets whose Sender is no address: MailFrom, else postmaster at
// the domain of the login name (the part after "@" of a login that is an address, else
// the whole name), which is the machine's host name when no login name is set.
std::string mailFromAddress(const std::string& mailFrom, const std::string& loginId);

// A Message-ID unique to this machine and moment.
std::string makeMessageId(const std::string& host);
