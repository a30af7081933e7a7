// Tests of the SMTP dialogue against a scripted peer: the exact command transcript,
// refusals at every step, broken and hostile servers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTimer>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/mail/Kwsmtp.h"
#include "tests/mail/mail_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using mailtest::PeerScript;
using mailtest::processEventsUntil;
using mailtest::ScriptedSmtpPeer;
using mailtest::steadyMs;
using Transcript = std::vector<std::string>;

// What the peer sees from a Connect alone: one HELO with UserID.
const Transcript kGreeted = {"HELO gateway"};
// One whole mail to makeClient's single recipient: the transaction opens with RSET, and the data
// and the ending dot follow DATA.
const Transcript kWholeMail = {"HELO gateway",
                               "RSET",
                               "MAIL FROM:<sender@example.test>",
                               "RCPT TO:<rcpt@example.test>",
                               "DATA",
                               "<data>",
                               "."};

// a is taken by value, so the constants it is built from stay untouched.
Transcript join(Transcript a, const Transcript& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A client for the loopback peer whose UserID is the HELO argument. The display name in ToAddress
// must not reach RCPT TO, and the body's "." and "..two" lines exercise dot-stuffing. Going by the
// timing checks below, TimeOut is in milliseconds.
std::unique_ptr<TKwSMTP> makeClient(int port) {
  auto smtp = std::make_unique<TKwSMTP>();
  smtp->Host = "127.0.0.1";
  smtp->Port = port;
  smtp->UserID = "gateway";
  smtp->TimeOut = 20000;
  TPostMessage& m = smtp->PostMessage;
  m.FromName = "Sender";
  m.FromAddress = "sender@example.test";
  m.ToAddress = {"\"Receiver\" <rcpt@example.test>"};
  m.Subject = "Test";
  m.Body = {"Hello", ".", "..two"};
  return smtp;
}

// The peer records asynchronously: wait until it has seen the client go.
Transcript finalTranscript(const ScriptedSmtpPeer& peer, int connections = 1) {
  // Twenty seconds is a ceiling; the wait ends as soon as the peer counts enough closed
  // connections.
  processEventsUntil([&] { return peer.closedConnections() >= connections; },
                     std::chrono::seconds(20));
  return peer.transcript();
}

// Returns the message of any std::exception the action throws, so error texts can be compared with
// EXPECT_EQ. Other exception types still propagate.
std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(nothing raised)";
}

// The BCC address gets a RCPT TO of its own but appears nowhere in the data. The events show the
// order: bytes out, OnConnect after HELO is accepted, OnSendStart, the data, OnSuccess, then the
// QUIT of Disconnect.
TEST(Dialogue, AMailGoesOutInTheOrderOfTheSteps) {
  ScriptedSmtpPeer peer({});
  auto smtp = makeClient(peer.port());
  std::vector<std::string> events;
  smtp->OnConnect = [&](TKwSock&) { events.push_back("connect"); };
  smtp->OnSendStart = [&](TKwSMTP&) { events.push_back("send start"); };
  // Consecutive packets collapse into one entry, so the list shows only where sending fell between
  // the other events.
  smtp->OnPacketSent = [&](TKwSock&) {
    if (events.empty() || events.back() != "packet")
      events.push_back("packet");
  };
  smtp->OnSuccess = [&](TKwSMTP& s) {
    events.push_back("success");
    // Busy is already false when OnSuccess runs.
    EXPECT_FALSE(s.Busy);
  };
  smtp->PostMessage.ToBlindCarbonCopy = {"hidden@example.test"};
  smtp->PostMessage.Attachments = {};
  smtp->Connect();
  EXPECT_TRUE(smtp->SendMail());
  // After SendMail, ServerReply holds the reply to the final dot.
  EXPECT_EQ(smtp->ServerReply, "250 queued\r\n");  // the end of the data's
  smtp->Disconnect();
  EXPECT_EQ(finalTranscript(peer),
            (Transcript{"HELO gateway", "RSET", "MAIL FROM:<sender@example.test>",
                        "RCPT TO:<rcpt@example.test>", "RCPT TO:<hidden@example.test>", "DATA",
                        "<data>", ".", "QUIT"}));
  EXPECT_EQ(events, (std::vector<std::string>{"packet", "connect", "packet", "send start", "packet",
                                              "success", "packet"}));
  const std::string data = peer.mails().at(0);
  // Body lines that begin with a dot get one more, the first dot line too.
  EXPECT_NE(data.find("\r\n\r\nHello\r\n..\r\n...two\r\n"), std::string::npos) << data;
  EXPECT_EQ(data.find("hidden"), std::string::npos);
  // Sent lists are emptied; the text stays.
  EXPECT_TRUE(smtp->PostMessage.ToAddress.empty());
  EXPECT_TRUE(smtp->PostMessage.ToBlindCarbonCopy.empty());
  EXPECT_EQ(smtp->PostMessage.Subject, "Test");
  EXPECT_EQ(smtp->PostMessage.Body.size(), 3u);
}

// Every reply comes as continuation lines. Each must be read to its last line before the next
// command, or the next reply read would be the rest of the previous one.
TEST(Dialogue, MultiLineRepliesAreReadWholeAtEveryStep) {
  PeerScript script;
  script.greeting = "220-first\r\n220 second\r\n";
  script.replies["HELO"] = {"250-peer\r\n250-SIZE 1000\r\n250 HELP\r\n"};
  script.replies["RSET"] = {"250-reset\r\n250 done\r\n"};
  script.replies["MAIL"] = {"250-sender\r\n250 ok\r\n"};
  script.replies["RCPT"] = {"250-recipient\r\n250 ok\r\n"};
  script.replies["DATA"] = {"354-go\r\n354 ahead\r\n"};
  script.replies["."] = {"250-queued\r\n250 as 12\r\n"};
  ScriptedSmtpPeer peer(script);
  auto smtp = makeClient(peer.port());
  std::string greeting;
  smtp->OnConnect = [&](TKwSock&) { greeting = smtp->ServerReply; };
  smtp->Connect();
  // ServerReply after Connect holds only the last line of the HELO reply.
  EXPECT_EQ(greeting, "250 HELP\r\n");
  EXPECT_TRUE(smtp->SendMail());
  smtp->Disconnect();
  EXPECT_EQ(finalTranscript(peer), join(kWholeMail, {"QUIT"}));
}

// The HELO goes out only after both greeting lines are read. The silent HELO reply then times out,
// and no QUIT follows, since no answer came.
TEST(Dialogue, TheGreetingIsReadWholeAndKeptInServerReply) {
  PeerScript script;
  script.greeting = "220-first\r\n220 second\r\n";
  script.replies["HELO"] = {"<silent>"};
  ScriptedSmtpPeer peer(script);
  auto smtp = makeClient(peer.port());
  smtp->TimeOut = 300;
  EXPECT_EQ(errorOf([&] { smtp->Connect(); }), "Server no reply!");
  EXPECT_FALSE(smtp->Connected);
  // No QUIT into a dialogue that is out of step.
  EXPECT_EQ(finalTranscript(peer), kGreeted);
}

// A refusing greeting is still answered with QUIT, since the dialogue is in step. The error is the
// reply line without its CRLF, and OnConnect never runs.
TEST(Dialogue, ARefusingGreetingEndsConnectAfterQuit) {
  PeerScript script;
  script.greeting = "554 go away\r\n";
  ScriptedSmtpPeer peer(script);
  auto smtp = makeClient(peer.port());
  bool connected = false;
  smtp->OnConnect = [&](TKwSock&) { connected = true; };
  // The reason is one line: it goes into the ticket and the journal.
  EXPECT_EQ(errorOf([&] { smtp->Connect(); }), "554 go away");
  EXPECT_FALSE(connected);
  EXPECT_FALSE(smtp->Connected);
  EXPECT_FALSE(smtp->Busy);
  EXPECT_EQ(finalTranscript(peer), Transcript{"QUIT"});
}

// A closed connection counts as no reply and an unreadable line as a bad one; either way nothing
// is sent, not even QUIT.
TEST(Dialogue, NoOrABrokenGreetingIsNoAcceptance) {
  struct Case {
    const char* greeting;
    const char* error;
  };
  for (const Case& c :
       {Case{"<close>", "Server no reply!"}, Case{"hello there\r\n", "Bad server reply"},
        Case{"2200 x\r\n", "Bad server reply"}}) {
    PeerScript script;
    script.greeting = c.greeting;
    ScriptedSmtpPeer peer(script);
    auto smtp = makeClient(peer.port());
    EXPECT_EQ(errorOf([&] { smtp->Connect(); }), c.error) << c.greeting;
    EXPECT_FALSE(smtp->Connected);
    EXPECT_EQ(finalTranscript(peer), Transcript{}) << c.greeting;
  }
}

// Only a 2xx answer to HELO connects. OnAuthenticationFailed may change UserID and set handled to
// get one more HELO. When that one is refused too, the handler is not asked again, and Connect
// fails after sending QUIT.
TEST(Dialogue, HeloRefusalsByTable) {
  struct Case {
    const char* what;
    std::vector<std::string> heloReplies;
    int handler;  // 0: none, 1: changes UserID and asks again, 2: declines
    bool connects;
    Transcript transcript;
    int handlerCalls;
  };
  const Case cases[] = {
      {"refused, no handler", {"550 who are you\r\n"}, 0, false, {"HELO gateway", "QUIT"}, 0},
      {"refused once, handler retries",
       {"550 who are you\r\n", "250 hi\r\n"},
       1,
       true,
       {"HELO gateway", "HELO second", "QUIT"},
       1},
      {"refused twice, handler retries",
       {"550 who are you\r\n"},
       1,
       false,
       {"HELO gateway", "HELO second", "QUIT"},
       1},
      {"refused, handler declines", {"550 who are you\r\n"}, 2, false, {"HELO gateway", "QUIT"}, 1},
      {"a 3xx is no acceptance", {"354 what\r\n"}, 0, false, {"HELO gateway", "QUIT"}, 0},
  };
  for (const Case& c : cases) {
    PeerScript script;
    script.replies["HELO"] = c.heloReplies;
    ScriptedSmtpPeer peer(script);
    auto smtp = makeClient(peer.port());
    int calls = 0;
    if (c.handler != 0) {
      // handler 2 leaves handled false, which ends the attempt after one call.
      smtp->OnAuthenticationFailed = [&](TKwSock& s, bool& handled) {
        ++calls;
        if (c.handler == 1) {
          static_cast<TKwSMTP&>(s).UserID = "second";
          handled = true;
        }
      };
    }
    if (c.connects) {
      EXPECT_NO_THROW(smtp->Connect()) << c.what;
      EXPECT_TRUE(smtp->Connected) << c.what;
      smtp->Disconnect();
    } else {
      EXPECT_EQ(errorOf([&] { smtp->Connect(); }), "Authentication failed") << c.what;
    }
    EXPECT_EQ(calls, c.handlerCalls) << c.what;
    EXPECT_EQ(finalTranscript(peer), c.transcript) << c.what;
  }
}

// The mail goes out when at least one RCPT TO is accepted. Every refused entry, temporary 4xx ones
// included, reaches OnRecipientNotFound as written, display name and all. When all are refused,
// SendMail answers false without raising and without DATA, and OnFailure never fires.
TEST(Dialogue, RecipientRefusalsByTable) {
  struct Case {
    const char* what;
    std::vector<std::string> to;
    std::vector<std::string> rcptReplies;
    bool sent;
    std::vector<std::string> notFound;
    int rcptCommands;
  };
  const Case cases[] = {
      {"one of two refused",
       {"a@example.test", "B <b@example.test>"},
       {"250 ok\r\n", "550 no such user\r\n"},
       true,
       {"B <b@example.test>"},
       2},
      {"the only one refused",
       {"a@example.test"},
       {"550 no such user\r\n"},
       false,
       {"a@example.test"},
       1},
      {"all refused, also temporarily",
       {"a@example.test", "b@example.test"},
       {"450 later\r\n", "551 elsewhere\r\n"},
       false,
       {"a@example.test", "b@example.test"},
       2},
      {"an address with a line break is never sent",
       {"x@example.test\r\nRSET", "a@example.test"},
       {"250 ok\r\n"},
       true,
       {"x@example.test\r\nRSET"},
       1},
  };
  for (const Case& c : cases) {
    PeerScript script;
    script.replies["RCPT"] = c.rcptReplies;
    ScriptedSmtpPeer peer(script);
    auto smtp = makeClient(peer.port());
    smtp->PostMessage.ToAddress = c.to;
    std::vector<std::string> notFound;
    int failures = 0;
    smtp->OnRecipientNotFound = [&](TKwSMTP&, const std::string& r) { notFound.push_back(r); };
    smtp->OnFailure = [&](TKwSMTP&) { ++failures; };
    smtp->Connect();
    EXPECT_EQ(smtp->SendMail(), c.sent) << c.what;
    smtp->Disconnect();
    EXPECT_EQ(notFound, c.notFound) << c.what;
    EXPECT_EQ(failures, 0) << c.what;
    const Transcript transcript = finalTranscript(peer);
    // An entry with a line break is reported but gets no RCPT TO, and no command line holds a CR.
    int rcpts = 0;
    for (const auto& line : transcript) {
      rcpts += line.rfind("RCPT", 0) == 0 ? 1 : 0;
      EXPECT_EQ(line.find('\r'), std::string::npos);
    }
    EXPECT_EQ(rcpts, c.rcptCommands) << c.what;
    EXPECT_EQ(std::count(transcript.begin(), transcript.end(), "DATA"), c.sent ? 1 : 0) << c.what;
    EXPECT_EQ(transcript.back(), "QUIT") << c.what;
  }
}

// A refusal of RSET, MAIL or DATA, a non-354 answer to DATA, or a refusal of the final dot each
// raises the server's line without line breaks; only the last fires OnFailure. The recipient lists
// stay filled, and QUIT still closes the session.
TEST(Dialogue, RefusalsOfTheTransactionRaiseTheServersLine) {
  struct Case {
    const char* verb;
    const char* reply;
    Transcript transcript;  // after HELO, before QUIT
    bool failureEvent;
  };
  const Case cases[] = {
      {"RSET", "421 closing\r\n", {"RSET"}, false},
      {"MAIL", "553 bad sender\r\n", {"RSET", "MAIL FROM:<sender@example.test>"}, false},
      {"DATA",
       "554 no data\r\n",
       {"RSET", "MAIL FROM:<sender@example.test>", "RCPT TO:<rcpt@example.test>", "DATA"},
       false},
      {"DATA",
       "250 that is no go-ahead\r\n",
       {"RSET", "MAIL FROM:<sender@example.test>", "RCPT TO:<rcpt@example.test>", "DATA"},
       false},
      {".",
       "552 too big\r\n",
       {"RSET", "MAIL FROM:<sender@example.test>", "RCPT TO:<rcpt@example.test>", "DATA", "<data>",
        "."},
       true},
  };
  for (const Case& c : cases) {
    PeerScript script;
    script.replies[c.verb] = {c.reply};
    ScriptedSmtpPeer peer(script);
    auto smtp = makeClient(peer.port());
    std::vector<std::string> events;
    smtp->OnFailure = [&](TKwSMTP&) { events.push_back("failure"); };
    smtp->OnSuccess = [&](TKwSMTP&) { events.push_back("success"); };
    smtp->Connect();
    EXPECT_EQ(errorOf([&] { smtp->SendMail(); }), StripLineBreaks(c.reply)) << c.verb;
    EXPECT_EQ(events,
              c.failureEvent ? std::vector<std::string>{"failure"} : std::vector<std::string>{})
        << c.verb;
    EXPECT_FALSE(smtp->Busy);
    EXPECT_EQ(smtp->PostMessage.ToAddress.size(), 1u);  // nothing cleared
    smtp->Disconnect();
    EXPECT_EQ(finalTranscript(peer), join(join(kGreeted, c.transcript), {"QUIT"})) << c.verb;
  }
}

// 2 MiB of data keeps the client writing while the peer breaks off. Each case must end in failure
// within 15 s despite the 500 ms TimeOut, with no OnSuccess, the connection closed and no QUIT
// sent.
TEST(Dialogue, ALostConnectionOrSilenceDuringTheDataIsNeverSuccess) {
  testsupport::TempDir dir;
  testsupport::writeText(dir.file("big.bin"), mailtest::randomBytes(2 * 1024 * 1024, 4));
  struct Case {
    const char* what;
    long closeAfter;
    const char* dotReply;
    const char* dataReply = nullptr;
  };
  for (const Case& c :
       {Case{"closed mid-data", 100000, nullptr},
        // An acceptance that came before the data cannot be the answer to its end.
        Case{"accepted with the go-ahead, then closed", 1, nullptr, "354 go\r\n250 ok\r\n"},
        Case{"closed instead of answering the end", -1, "<close>"},
        Case{"silent at the end", -1, "<silent>"}}) {
    PeerScript script;
    script.closeAfterDataBytes = c.closeAfter;
    script.orderlyDataClose = c.dataReply != nullptr;
    if (c.dotReply != nullptr) {
      script.replies["."] = {c.dotReply};
    }
    if (c.dataReply != nullptr) {
      script.replies["DATA"] = {c.dataReply};
    }
    ScriptedSmtpPeer peer(script);
    auto smtp = makeClient(peer.port());
    smtp->TimeOut = 500;
    smtp->PostMessage.Attachments = {dir.file("big.bin")};
    int successes = 0;
    smtp->OnSuccess = [&](TKwSMTP&) { ++successes; };
    smtp->Connect();
    const long long start = steadyMs();
    bool result = true;
    try {
      // A raised error and a false return both count as failure here.
      result = smtp->SendMail();
    } catch (const std::exception&) {
      result = false;
    }
    EXPECT_FALSE(result) << c.what;
    EXPECT_LT(steadyMs() - start, 15000) << c.what;
    EXPECT_EQ(successes, 0) << c.what;
    EXPECT_FALSE(smtp->Connected) << c.what;
    smtp->Disconnect();
    const Transcript transcript = finalTranscript(peer);
    EXPECT_EQ(std::count(transcript.begin(), transcript.end(), "QUIT"), 0) << c.what;
  }
}

// With a 300 ms TimeOut, the error must come after at least 250 ms and well before 5 s, and the
// peer sees nothing at all.
TEST(Dialogue, ASilentServerTimesOut) {
  PeerScript script;
  script.greeting = "<silent>";
  ScriptedSmtpPeer peer(script);
  auto smtp = makeClient(peer.port());
  smtp->TimeOut = 300;
  const long long start = steadyMs();
  EXPECT_EQ(errorOf([&] { smtp->Connect(); }), "Server no reply!");
  const long long took = steadyMs() - start;
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 5000);
  EXPECT_EQ(finalTranscript(peer), Transcript{});
}

// At 40 ms a byte, the first greeting of some 60 bytes takes over two seconds; 20 lines of 7 bytes
// plus one of 11 take about six. Each line alone (280 or 440 ms) beats the 600 ms TimeOut, so the
// TimeOut must bound the whole reply, cutting it under 1800 ms.
TEST(Dialogue, AServerThatTricklesItsReplyIsCutAtTheTimeOut) {
  std::string manyLines;
  for (int i = 0; i < 20; ++i) {
    manyLines += "220-x\r\n";
  }
  manyLines += "220 ready\r\n";
  // Each line would come well within the time-out; the whole reply would not.
  for (const std::string& greeting :
       {std::string("220 a greeting that takes a few seconds to come, byte by byte\r\n"),
        manyLines}) {
    PeerScript script;
    script.greeting = greeting;
    script.byteDelay = std::chrono::milliseconds(40);
    ScriptedSmtpPeer peer(script);
    auto smtp = makeClient(peer.port());
    smtp->TimeOut = 600;
    const long long start = steadyMs();
    EXPECT_EQ(errorOf([&] { smtp->Connect(); }), "Server no reply!") << greeting;
    const long long took = steadyMs() - start;
    EXPECT_GE(took, 550);
    EXPECT_LT(took, 1800) << "the time-out began again with a byte";
    EXPECT_FALSE(smtp->Connected);
    EXPECT_EQ(finalTranscript(peer), Transcript{}) << "no QUIT into a half reply";
  }
}

// Cut from a timer 200 ms in ends a waiting Connect with "Server no reply!" and a waiting SendMail
// with false, each well under 5 s, with no QUIT. The timer fires only if the client's waits let Qt
// events run.
TEST(Dialogue, CutEndsConnectAndSendMailAtOnceWithoutQuit) {
  {
    PeerScript script;
    script.greeting = "<silent>";
    ScriptedSmtpPeer peer(script);
    auto smtp = makeClient(peer.port());
    QTimer::singleShot(200, [&] { smtp->Cut(); });
    const long long start = steadyMs();
    EXPECT_EQ(errorOf([&] { smtp->Connect(); }), "Server no reply!");
    EXPECT_LT(steadyMs() - start, 5000);
    EXPECT_FALSE(smtp->Connected);
    EXPECT_EQ(finalTranscript(peer), Transcript{});
  }
  {
    PeerScript script;
    script.replies["."] = {"<silent>"};
    ScriptedSmtpPeer peer(script);
    auto smtp = makeClient(peer.port());
    int successes = 0;
    smtp->OnSuccess = [&](TKwSMTP&) { ++successes; };
    smtp->Connect();
    QTimer::singleShot(200, [&] { smtp->Cut(); });
    const long long start = steadyMs();
    EXPECT_FALSE(smtp->SendMail());
    EXPECT_LT(steadyMs() - start, 5000);
    EXPECT_EQ(successes, 0);
    EXPECT_FALSE(smtp->Connected);
    smtp->Disconnect();
    const Transcript transcript = finalTranscript(peer);
    EXPECT_EQ(std::count(transcript.begin(), transcript.end(), "QUIT"), 0);
  }
}

// A 200000-byte line without a break ends as no reply, and 500 continuation lines as a bad reply;
// both must fail rather than keep reading.
TEST(Dialogue, AHostileServerCannotGrowMemoryOrHangTheClient) {
  struct Case {
    const char* what;
    std::string greeting;
    const char* error;
  };
  std::string manyLines;
  for (int i = 0; i < 500; ++i) {
    manyLines += "220-again\r\n";
  }
  for (const Case& c : {Case{"an endless line", std::string(200000, 'x'), "Server no reply!"},
                        Case{"endless continuation lines", manyLines, "Bad server reply"}}) {
    PeerScript script;
    script.greeting = c.greeting;
    ScriptedSmtpPeer peer(script);
    auto smtp = makeClient(peer.port());
    EXPECT_EQ(errorOf([&] { smtp->Connect(); }), c.error) << c.what;
    EXPECT_FALSE(smtp->Connected);
  }
}

// An unreadable reply to MAIL leaves the dialogue out of step, so Disconnect sends no QUIT.
TEST(Dialogue, AGarbledReplyStopsTheMailAndQuitIsNotSent) {
  PeerScript script;
  script.replies["MAIL"] = {"ok fine\r\n"};
  ScriptedSmtpPeer peer(script);
  auto smtp = makeClient(peer.port());
  smtp->Connect();
  EXPECT_EQ(errorOf([&] { smtp->SendMail(); }), "Bad server reply");
  smtp->Disconnect();
  EXPECT_EQ(finalTranscript(peer),
            (Transcript{"HELO gateway", "RSET", "MAIL FROM:<sender@example.test>"}));
}

// The port of a peer already destroyed refuses connections. After the failure and a Disconnect,
// the same client must send a clean whole mail to the live peer, with no stray bytes ahead of its
// HELO.
TEST(Dialogue, AFailedConnectionLeavesNothingForTheNextOne) {
  ScriptedSmtpPeer peer({});
  auto smtp = makeClient(peer.port());
  {
    ScriptedSmtpPeer gone({});
    smtp->Port = gone.port();
  }
  int failed = 0;
  smtp->OnConnectionFailed = [&](TKwSock&) { ++failed; };
  EXPECT_EQ(errorOf([&] { smtp->Connect(); }), "Server no reply!");
  EXPECT_EQ(failed, 1);
  smtp->Disconnect();  // would queue QUIT on a socket layer that keeps bytes
  smtp->OnConnectionFailed = nullptr;
  smtp->Port = peer.port();
  smtp->Connect();
  EXPECT_TRUE(smtp->SendMail());
  smtp->Disconnect();
  EXPECT_EQ(finalTranscript(peer), join(kWholeMail, {"QUIT"}));
}

// Without a sender, OnHeaderIncomplete is called with type 1 and may fill it in. Without
// recipients it is not called, and SendMail raises "Incomplete Header". A mail that is not sent
// shows no RSET, only the QUIT of Disconnect.
TEST(Dialogue, IncompleteHeadersByTable) {
  struct Case {
    const char* what;
    bool noSender;
    bool noRecipients;
    bool handler;
    bool sent;
    int handlerCalls;
  };
  const Case cases[] = {
      {"no sender, handler fills it in", true, false, true, true, 1},
      {"no sender, no handler", true, false, false, false, 0},
      {"no recipients, handler", false, true, true, false, 0},
      {"no recipients, no handler", false, true, false, false, 0},
  };
  for (const Case& c : cases) {
    ScriptedSmtpPeer peer({});
    auto smtp = makeClient(peer.port());
    if (c.noSender)
      smtp->PostMessage.FromAddress.clear();
    if (c.noRecipients)
      smtp->PostMessage.ToAddress.clear();
    int calls = 0;
    if (c.handler) {
      smtp->OnHeaderIncomplete = [&](TKwSMTP& s, bool&, int type) {
        ++calls;
        EXPECT_EQ(type, 1);
        s.PostMessage.FromAddress = "sender@example.test";
      };
    }
    smtp->Connect();
    if (c.sent) {
      EXPECT_TRUE(smtp->SendMail()) << c.what;
    } else {
      EXPECT_EQ(errorOf([&] { smtp->SendMail(); }), "Incomplete Header") << c.what;
    }
    EXPECT_EQ(calls, c.handlerCalls) << c.what;
    smtp->Disconnect();
    const Transcript expected =
        c.sent ? join(kWholeMail, {"QUIT"}) : Transcript{"HELO gateway", "QUIT"};
    EXPECT_EQ(finalTranscript(peer), expected) << c.what;
  }
}

// The sender is checked before RSET, so no command of the transaction goes out.
TEST(Dialogue, ASenderWithALineBreakIsRefusedBeforeAnythingIsSent) {
  ScriptedSmtpPeer peer({});
  auto smtp = makeClient(peer.port());
  smtp->PostMessage.FromAddress = "a@example.test>\r\nRCPT TO:<victim@example.test";
  smtp->Connect();
  EXPECT_EQ(errorOf([&] { smtp->SendMail(); }), "Invalid mail address");
  smtp->Disconnect();
  EXPECT_EQ(finalTranscript(peer), (Transcript{"HELO gateway", "QUIT"}));
}

// SendMail called again from inside OnSendStart answers false, and the outer mail is sent once.
TEST(Dialogue, SendMailWhileBusyAnswersFalseAndSendsNothing) {
  ScriptedSmtpPeer peer({});
  auto smtp = makeClient(peer.port());
  int nested = -1;
  smtp->OnSendStart = [&](TKwSMTP& s) { nested = s.SendMail() ? 1 : 0; };
  smtp->Connect();
  EXPECT_TRUE(smtp->SendMail());
  EXPECT_EQ(nested, 0);
  smtp->Disconnect();
  EXPECT_EQ(finalTranscript(peer), join(kWholeMail, {"QUIT"}));
}

// Cancel on a connected, idle client closes the socket without QUIT.
TEST(Dialogue, CancelWhileIdleClosesWithoutQuit) {
  ScriptedSmtpPeer peer({});
  auto smtp = makeClient(peer.port());
  smtp->Connect();
  smtp->Cancel();
  EXPECT_FALSE(smtp->Connected);
  smtp->Disconnect();
  EXPECT_EQ(finalTranscript(peer), kGreeted);
}

// A listener whose queue is full and that never accepts: a connection attempt hangs.
class FullListener {
 public:
  // Port 0 in the zeroed address lets bind pick a free port, read back with getsockname. The
  // backlog of 0 is filled by the first filler connection, for which poll waits until it is
  // writable; later connections are left pending.
  FullListener() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listenFd_, 0) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 3; ++i) {
      fillers_.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      (void)::connect(fillers_.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
      if (i == 0) {
        pollfd first{fillers_.front(), POLLOUT, 0};  // the one the queue takes
        ::poll(&first, 1, 5000);
      }
    }
  }
  ~FullListener() {
    for (const int fd : fillers_) {
      ::close(fd);
    }
    ::close(listenFd_);
  }
  int port() const { return port_; }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// Cancel from a timer 100 ms into a connect that cannot finish raises ESockError "Connection
// Canceled" long before the connect time-out, and leaves Busy false.
TEST(Dialogue, CancelStopsAConnectionStillBeingMade) {
  FullListener listener;
  auto smtp = makeClient(listener.port());
  int failures = 0;
  QTimer::singleShot(100, [&] { smtp->Cancel(); });
  const long long start = steadyMs();
  try {
    smtp->Connect();
  } catch (const ESockError& error) {
    ++failures;
    EXPECT_STREQ(error.what(), "Connection Canceled");
  }
  EXPECT_EQ(failures, 1);
  EXPECT_LT(steadyMs() - start, 10000);  // not the 30 seconds of the connect time-out
  EXPECT_FALSE(smtp->Busy);
}

// Cancel at the twentieth sent packet of a 1 MiB attachment: SendMail answers false, the data is
// never ended with a dot, and no QUIT follows.
TEST(Dialogue, CancelDuringTheDataStopsTheMailWithoutEndingIt) {
  testsupport::TempDir dir;
  testsupport::writeText(dir.file("big.bin"), mailtest::randomBytes(1024 * 1024, 8));
  ScriptedSmtpPeer peer({});
  auto smtp = makeClient(peer.port());
  smtp->PostMessage.Attachments = {dir.file("big.bin")};
  int packets = 0;
  smtp->OnPacketSent = [&](TKwSock& s) {
    if (++packets == 20) {
      s.Cancel();
    }
  };
  smtp->Connect();
  EXPECT_FALSE(smtp->SendMail());
  EXPECT_FALSE(smtp->Connected);
  smtp->Disconnect();
  const Transcript transcript = finalTranscript(peer);
  EXPECT_EQ(std::count(transcript.begin(), transcript.end(), "."), 0);
  EXPECT_EQ(std::count(transcript.begin(), transcript.end(), "QUIT"), 0);
}

// Cancel from the first refusal: RCPT TO still goes out for b and c, then the mail stops before
// DATA with Aborted set. Disconnect still sends QUIT, since the dialogue is in step.
TEST(Dialogue, CancelDuringTheRecipientsFinishesTheListThenStops) {
  PeerScript script;
  script.replies["RCPT"] = {"550 no\r\n", "250 ok\r\n"};
  ScriptedSmtpPeer peer(script);
  auto smtp = makeClient(peer.port());
  smtp->PostMessage.ToAddress = {"a@example.test", "b@example.test", "c@example.test"};
  smtp->OnRecipientNotFound = [](TKwSMTP& s, const std::string&) { s.Cancel(); };
  smtp->Connect();
  EXPECT_FALSE(smtp->SendMail());
  EXPECT_TRUE(smtp->Aborted);
  smtp->Disconnect();
  EXPECT_EQ(finalTranscript(peer),
            (Transcript{"HELO gateway", "RSET", "MAIL FROM:<sender@example.test>",
                        "RCPT TO:<a@example.test>", "RCPT TO:<b@example.test>",
                        "RCPT TO:<c@example.test>", "QUIT"}));
}

// Body lines with their own CRLF or bare LF, single dots, and uuencode lines starting with a dot
// must all be stuffed. The peer then sees exactly one ending dot and takes the QUIT inside the
// body as data.
TEST(Dialogue, NoByteSequenceOfTheMailEndsTheDataEarly) {
  testsupport::TempDir dir;
  // uuencode lines of 14 bytes begin with "."; a body line may hold line breaks of its own.
  testsupport::writeText(dir.file("dots.bin"), std::string(14, 'x'));
  ScriptedSmtpPeer peer({});
  auto smtp = makeClient(peer.port());
  smtp->EncodeType = UUMethods::uuCode;
  smtp->PostMessage.Body = {".first", "text\r\n.\r\nQUIT", ".", "bare\n.\nlf"};
  smtp->PostMessage.Attachments = {dir.file("dots.bin")};
  smtp->Connect();
  EXPECT_TRUE(smtp->SendMail());
  smtp->Disconnect();
  EXPECT_EQ(finalTranscript(peer), join(kWholeMail, {"QUIT"}));
  const std::string data = peer.mails().at(0);
  // The first line of the text too.
  EXPECT_NE(
      data.find("Charset=BIG5\r\n\r\n..first\r\ntext\r\n..\r\nQUIT\r\n..\r\nbare\r\n..\r\nlf\r\n"),
      std::string::npos)
      << data;
  EXPECT_NE(data.find("\r\n..>'AX"), std::string::npos) << data;  // a stuffed uuencode line
}

// The CRLF is removed, not replaced, so the injected text becomes part of the HELO argument and no
// second command starts.
TEST(Dialogue, ALineBreakInTheUserIdStartsNoCommand) {
  ScriptedSmtpPeer peer({});
  auto smtp = makeClient(peer.port());
  smtp->UserID = "gateway\r\nMAIL FROM:<x@example.test>";
  smtp->Connect();
  smtp->Disconnect();
  EXPECT_EQ(finalTranscript(peer), (Transcript{"HELO gatewayMAIL FROM:<x@example.test>", "QUIT"}));
}

// 600000 bytes in one write pass the 524288-byte limit, so the client's buffer leaves memory. The
// peer must still receive exactly the bytes of the same mail composed separately and dot-stuffed.
TEST(Dialogue, ASpilledBlockArrivesExactly) {
  ScriptedSmtpPeer peer({});
  auto smtp = makeClient(peer.port());
  platform::ManualClock clock;
  clock.setNow(45000.5);
  smtp->Clock = &clock;
  const std::string longLine(600000, 'a');  // one write past the in-memory limit
  smtp->PostMessage.Body = {longLine, "after the long line"};
  smtp->Connect();
  EXPECT_TRUE(smtp->SendMail());
  EXPECT_FALSE(smtp->OutBuffer.InMemory);
  smtp->Disconnect();
  finalTranscript(peer);
  // The same mail composed into memory, with dots and line ends as the wire has them.
  TKwSMTP composer;
  // The same clock gives the same boundary.
  composer.Clock = &clock;
  // makeClient(0) is used only for its PostMessage.
  composer.PostMessage = makeClient(0)->PostMessage;
  composer.PostMessage.Body = {longLine, "after the long line"};
  std::string expected;
  // With a threshold of 2^40, going by that threshold the bytes reach OnFlush as one block at the
  // final Flush, so a single TDotStuffer sees the line starts of the whole mail.
  composer.OutBuffer.Threshold = 1LL << 40;
  composer.OutBuffer.OnFlush = [&](TBufferStream& buffer) {
    buffer.Stream->Seek(0, mail::TSeekOrigin::Beginning);
    std::string block(static_cast<std::size_t>(buffer.Pending), '\0');
    buffer.Stream->Read(block.data(), block.size());
    TDotStuffer stuffer;
    stuffer.Process(block.data(), block.size(), expected);
    buffer.Stream->Seek(0, mail::TSeekOrigin::Beginning);
    buffer.Pending = 0;
  };
  composer.SendMessageData();
  composer.OutBuffer.Flush();
  EXPECT_EQ(peer.mails().at(0), expected);
}

}  // namespace
