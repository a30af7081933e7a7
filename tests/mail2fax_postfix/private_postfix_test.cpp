// A real Postfix pipes the fax domain's mail into a program and turns the program's exit
// status into a delivery, a bounce to the sender or a deferral, as the mail2fax set-up
// relies on. The program here is a stand-in that keeps what it is given and exits with the
// status the test chose.
#include "tests/support/private_postfix.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using testsupport::PrivatePostfix;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::waitUntil;
using testsupport::writeText;

const std::string kSender = "sender@example.test";

class PrivatePostfixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = PrivatePostfix::unavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    // The program runs as nobody: it must reach its folder, read the status and write there.
    ::chmod(dir_.path().c_str(), 0755);
    std::filesystem::create_directories(runs_);
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown(runs_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    setStatus(0);
    writeText(program_,
              "#!/bin/sh\n"
              "# Keeps the message and its arguments, then exits as the test chose.\n"
              "status=$(cat '" +
                  status_ +
                  "')\n"
                  "run=$(mktemp '" +
                  runs_ +
                  "run-XXXXXX') || exit 75\n"
                  "cat > \"$run.eml\"\n"
                  "printf '%s\\n' \"$status\" \"$@\" > \"$run.args\"\n"
                  "rm -f \"$run\"\n"
                  "exit \"$status\"\n");
    ::chmod(program_.c_str(), 0755);
    PrivatePostfix::Options options;
    options.faxProgram = program_;
    postfix_ = std::make_unique<PrivatePostfix>(options);
  }

  void setStatus(int status) {
    writeText(status_, std::to_string(status) + "\n");
    ::chmod(status_.c_str(), 0644);
  }
  // What the program was started with, one entry per run: its exit status, then its arguments.
  std::vector<std::string> runs() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(runs_)) {
      if (entry.path().extension() == ".args") {
        found.push_back(readText(entry.path()));
      }
    }
    return found;
  }
  int runsFor(const std::string& recipient, int status) const {
    const std::string expected =
        std::to_string(status) + "\n--sender\n" + kSender + "\n--recipient\n" + recipient + "\n";
    int count = 0;
    for (const std::string& run : runs()) {
      count += run == expected ? 1 : 0;
    }
    return count;
  }
  std::string message(const std::string& recipient) const {
    return "From: " + kSender + "\nTo: " + recipient + "\nSubject: fax for " + recipient +
           "\n\nPlease fax this.\n.line with a dot\n";
  }
  // The bounce the sink got for the recipient; empty when there is none.
  std::string bounceFor(const std::string& recipient) const {
    for (const auto& mail : postfix_->sinkMails()) {
      if (mail.data.find("Final-Recipient: rfc822; " + recipient) != std::string::npos) {
        return mail.data;
      }
    }
    return {};
  }
  std::string diagnosis() const { return postfix_->log() + "\n" + postfix_->queue(); }

  TempDir dir_;
  std::string program_ = dir_.file("fax-program");
  std::string status_ = dir_.file("status");
  std::string runs_ = dir_.file("runs/");
  std::unique_ptr<PrivatePostfix> postfix_;
};

TEST_F(PrivatePostfixTest, TheProgramsExitStatusDecidesDeliveryOrBounce) {
  const struct {
    int status;
    const char* logged;
    const char* dsn;  // the bounce's Status, as a prefix; empty: delivered, no bounce
  } cases[] = {
      {0, "status=sent", ""},          {77, "status=bounced", "5.7.0"},  // sender not allowed
      {67, "status=bounced", "5.1.1"},                                   // no number
      {65, "status=bounced", "5.6.0"},  // malformed, nothing faxable
      {64, "status=bounced", "5.3.0"},  // usage: a wrong transport line
      {73, "status=bounced", "5.2.0"},  // the job's files cannot be created
  };
  std::size_t bounces = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string recipient = std::to_string(c.status) + "@fax.test";
    setStatus(c.status);
    const std::string queued = postfix_->send(kSender, {recipient}, message(recipient));
    EXPECT_NE(queued.find("queued as"), std::string::npos) << queued;
    ASSERT_TRUE(postfix_->waitForLog({"to=<" + recipient + ">", "relay=fax", c.logged}))
        << diagnosis();
    EXPECT_EQ(runsFor(recipient, c.status), 1) << diagnosis();
    if (*c.dsn == '\0') {
      continue;
    }
    ++bounces;
    ASSERT_TRUE(waitUntil([&] { return !bounceFor(recipient).empty(); })) << diagnosis();
    const std::string bounce = bounceFor(recipient);
    EXPECT_NE(bounce.find(std::string("Status: ") + c.dsn), std::string::npos) << bounce;
    EXPECT_NE(bounce.find("Subject: fax for " + recipient), std::string::npos)
        << "the bounce returns the message\n"
        << bounce;
  }
  // Each bounce went to the envelope sender from the null sender, and only the refused
  // messages bounced.
  const auto mails = postfix_->sinkMails();
  EXPECT_EQ(mails.size(), bounces);
  for (const auto& mail : mails) {
    EXPECT_EQ(mail.envelope, "<>\n" + kSender + "\n");
  }
  EXPECT_TRUE(bounceFor("0@fax.test").empty());
  // The delivered message reached the program whole, its lone dot undone.
  bool delivered = false;
  for (const auto& entry : std::filesystem::directory_iterator(runs_)) {
    if (entry.path().extension() == ".eml" &&
        readText(entry.path()).find("Subject: fax for 0@fax.test\n") != std::string::npos) {
      delivered = true;
      EXPECT_NE(readText(entry.path()).find("\n.line with a dot\n"), std::string::npos);
    }
  }
  EXPECT_TRUE(delivered);
  EXPECT_TRUE(postfix_->queueEmpty()) << diagnosis();
}

TEST_F(PrivatePostfixTest, ATemporaryFailureWaitsInTheQueueAndIsDeliveredOnceAfterAFlush) {
  const std::string recipient = "0301234@fax.test";
  setStatus(75);
  postfix_->send(kSender, {recipient}, message(recipient));
  ASSERT_TRUE(postfix_->waitForLog({"to=<" + recipient + ">", "status=deferred"})) << diagnosis();
  const std::string queue = postfix_->queue();
  EXPECT_NE(queue.find(recipient), std::string::npos) << queue;
  EXPECT_FALSE(postfix_->queueEmpty());
  EXPECT_EQ(runsFor(recipient, 75), 1);

  setStatus(0);
  postfix_->flush();
  ASSERT_TRUE(postfix_->waitForLog({"to=<" + recipient + ">", "status=sent"})) << diagnosis();
  ASSERT_TRUE(waitUntil([&] { return postfix_->queueEmpty(); })) << diagnosis();
  EXPECT_EQ(runsFor(recipient, 0), 1);
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_EQ(postfix_->logLinesWith({"to=<" + recipient + ">", "status=sent"}), 1);
  EXPECT_TRUE(postfix_->sinkMails().empty()) << "a deferred mail does not bounce";
}

}  // namespace

namespace {

// The fax domain is for logged-in senders only: a client that is not logged in is refused at
// RCPT, before any mail is taken, whatever address it sends from.
TEST(PrivatePostfixSenders, AClientThatIsNotLoggedInCannotMailTheFaxDomain) {
  if (const std::string why = PrivatePostfix::unavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  writeText(dir.file("fax_access"), "fax.test fax_senders\n");
  writeText(dir.file("sender_logins"), "ann@example.test ann\n");
  writeText(dir.file("fax-program"), "#!/bin/sh\ntouch '" + dir.file("ran") + "'\n");
  ::chmod(dir.file("fax-program").c_str(), 0755);
  PrivatePostfix::Options options;
  options.faxProgram = dir.file("fax-program");
  options.settings = {
      {"smtpd_sender_login_maps", "texthash:" + dir.file("sender_logins")},
      {"smtpd_restriction_classes", "fax_senders"},
      {"fax_senders", "reject_sender_login_mismatch, permit_sasl_authenticated, reject"},
      {"smtpd_recipient_restrictions", "check_recipient_access texthash:" + dir.file("fax_access") +
                                           ", permit_mynetworks, reject_unauth_destination"},
  };
  PrivatePostfix postfix(options);
  for (const std::string sender : {"ann@example.test", "eve@example.test"}) {
    SCOPED_TRACE(sender);
    try {
      postfix.send(sender, {"0301234@fax.test"}, "Subject: fax\n\nhello\n");
      ADD_FAILURE() << "the mail was taken\n" << postfix.log();
    } catch (const std::runtime_error& refused) {
      const std::string dialogue = refused.what();
      EXPECT_NE(dialogue.find("S: 5"), std::string::npos) << dialogue;
      EXPECT_NE(dialogue.find("5.7.1"), std::string::npos) << dialogue;
      EXPECT_EQ(dialogue.find("DATA"), std::string::npos) << dialogue;
    }
  }
  EXPECT_TRUE(postfix.queueEmpty()) << postfix.queue();
  EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));
}

}  // namespace
