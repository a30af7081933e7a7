#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

// A Postfix of the test's own: its configuration, queue and data directories in a temporary
// folder, smtpd on a free loopback port, the fax domain piped into a program of ours, and
// everything else (bounces and delay notices above all) relayed to an aiosmtpd sink on
// loopback whose mails the test reads. Runs as root only, as Postfix's master must; tests
// skip with unavailable() otherwise. Stopped and removed at the end.
class PrivatePostfix {
 public:
  struct Options {
    // The pipe transport's program, run as faxUser; the fax domain is not relayed without it.
    std::string faxProgram;
    // The arguments after the program, with Postfix's ${sender} and ${recipient}.
    std::string faxArguments = "--sender ${sender} --recipient ${recipient}";
    std::string faxUser = "nobody";  // never root: Postfix refuses to pipe as root
    std::string faxDomain = "fax.test";
    // More main.cf settings (smtpd restrictions, maps…), written after the harness's own.
    std::map<std::string, std::string> settings;
  };

  // Why a private Postfix cannot run here (not root, Postfix or its users missing, no
  // aiosmtpd); empty when it can.
  static std::string unavailable();

  // Starts the sink and Postfix and waits until smtpd greets; throws std::runtime_error with
  // Postfix's log when it does not within the time-out.
  explicit PrivatePostfix(Options options);
  ~PrivatePostfix();
  PrivatePostfix(const PrivatePostfix&) = delete;
  PrivatePostfix& operator=(const PrivatePostfix&) = delete;

  const std::string& configDirectory() const { return config_; }
  int smtpPort() const { return smtpPort_; }
  // A directory the fax user owns and may write to (for what faxProgram writes); made on
  // first use.
  std::string faxUserDirectory(const std::string& name);

  // Sends one message over SMTP to smtpd; the reply to the end of the data (e.g. "250 2.0.0
  // Ok: queued as …"). Throws std::runtime_error with the dialogue when a step is refused.
  std::string send(const std::string& sender, const std::vector<std::string>& recipients,
                   const std::string& message);

  // Postfix's log (maillog_file), and a bounded wait until it has `part` at least `count`
  // times (e.g. "to=<1@fax.test>" together with "status=sent", as one line).
  std::string log() const;
  bool waitForLog(const std::vector<std::string>& parts, int count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  int logLinesWith(const std::vector<std::string>& parts) const;

  // The mails the sink took, oldest first: the data as received, and the envelope (sender,
  // then one recipient a line).
  struct SinkMail {
    std::string data;
    std::string envelope;
  };
  std::vector<SinkMail> sinkMails() const;
  // Waits until the sink holds at least count mails.
  bool waitForSinkMails(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // postqueue -p; and whether the queue is empty.
  std::string queue() const;
  bool queueEmpty() const;
  // postqueue -f: deferred mail is tried again now.
  void flush() const;
  // postfix stop, waiting until the master is gone; the destructor does it too.
  void stop();

 private:
  void writeConfiguration(const Options& options, int sinkPort);
  std::string postfixCommand(const std::vector<std::string>& arguments) const;

  TempDir dir_;
  std::string config_;
  std::string queue_;
  std::string logFile_;
  std::string sinkDir_;
  std::string faxUser_;
  int smtpPort_ = 0;
  std::unique_ptr<ChildProcess> sink_;
  bool running_ = false;
};

}  // namespace testsupport
