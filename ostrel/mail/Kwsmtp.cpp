/*
 * Runs the SMTP dialogue over the inherited socket. Connect reads the greeting and then either
 * sends HELO or goes through Greet (EHLO, optional STARTTLS, AUTH). SendMail wraps Transact, which
 * sends RSET, MAIL FROM, RCPT and DATA, then writes the mail through Mime into OutBuffer, whose
 * flushes pass through FlushToSocket and SendData for dot stuffing and the size limit, and ends
 * with ".". Each command's reply is read by ReadReply into LastCode, LastReplyState, ServerReply
 * and ReplyLines. outOfStep_ marks a connection whose replies can no longer be matched to
 * commands, and Disconnect then skips QUIT.
 */
#include "ostrel/mail/Kwsmtp.h"

#include <memory>
#include <optional>
#include <stdexcept>

#include "common/utf8.h"
#include "ostrel/mail/HeaderWords.h"
#include "ostrel/mail/KwConst.h"

namespace {

constexpr std::size_t kMaxReplyLine = 8192;
// The inactivity a dialogue step tolerates before it is given up, ms.
constexpr std::uint32_t kDefaultTimeOut = 300000;

// Only 2xx counts: 250 is true, while 354 after DATA is false and is checked separately.
bool isPositive(int code) {
  return code >= 200 && code < 300;
}

}  // namespace

// The lambdas capture this, which is why the destructor clears OnFlush. Mime's attachment callback
// reports whether a handler was there to take the missing file, and Mime.Stopped lets the writer
// see Aborted.
TKwSMTP::TKwSMTP() {
  Port = 25;
  TimeOut = kDefaultTimeOut;
  MaxLineLength = kMaxReplyLine;
  OutBuffer.Threshold = 1024;
  OutBuffer.OnFlush = [this](TBufferStream& buffer) { FlushToSocket(buffer); };
  Mime.OnHeaderReady = [this] {
    if (OnSendStart) {
      OnSendStart(*this);
    }
  };
  Mime.OnEncodeStart = [this](const std::string& file) {
    if (OnEncodeStart) {
      OnEncodeStart(*this, file);
    }
  };
  Mime.OnEncodeEnd = [this](const std::string& file) {
    if (OnEncodeEnd) {
      OnEncodeEnd(*this, file);
    }
  };
  Mime.OnAttachmentNotFound = [this](const std::string& file) {
    if (!OnAttachmentNotFound) {
      return false;
    }
    OnAttachmentNotFound(*this, file);
    return true;
  };
  Mime.Stopped = [this] { return Aborted; };
}

TKwSMTP::~TKwSMTP() {
  // The buffer outlives this part of the object; nothing may reach the socket through it.
  OutBuffer.OnFlush = nullptr;
}

// Fills LastCode, LastReplyState, ServerReply and ReplyLines for one reply, which may span several
// lines. LastCode stays 0 unless the reply completes.
void TKwSMTP::ReadReply() {
  TSmtpReplyReader reader;
  LastCode = 0;
  ReplyLines.clear();
  // One deadline for the whole reply: a server that sends a byte now and then, or one
  // continuation line after another, is still cut when the time-out is over.
  std::optional<std::uint32_t> deadline;
  if (TimeOut > 0) {
    MarkActivity();
    deadline = LastActivity + TimeOut;
  }
  while (true) {
    std::string line = ReadLineUntil(deadline);
    // A line without its line feed means the reply never came whole (closed, timed out or cut), so
    // later replies cannot be matched to their commands.
    if (line.empty() || line.back() != '\n') {
      LastReplyState = TReplyState::None;
      outOfStep_ = true;
      return;
    }
    ServerReply = std::move(line);
    ReplyLines.push_back(ServerReply);
    switch (reader.Feed(ServerReply)) {
      case TSmtpReplyReader::State::Complete:
        LastCode = static_cast<std::int16_t>(reader.Code());
        LastReplyState = TReplyState::Complete;
        return;
      case TSmtpReplyReader::State::Garbled:
        LastReplyState = TReplyState::Garbled;
        outOfStep_ = true;
        return;
      // Continuation lines of a multi-line reply keep the loop reading, with the deadline
      // unchanged.
      case TSmtpReplyReader::State::NeedMore:
        break;
    }
  }
}

// ServerReply is cleared first, so a reply that never comes leaves it empty instead of showing the
// previous command's reply.
std::string TKwSMTP::SendCommand(std::string_view line) {
  SendLine(line);
  ServerReply.clear();
  ReadReply();
  LastReply = ServerReply;
  return ServerReply;
}

// The checks run in order: a garbled reply, then no reply, then a 530 asking for STARTTLS, and
// otherwise the reply's own text.
void TKwSMTP::RaiseReply() {
  if (LastReplyState == TReplyState::Garbled) {
    throw std::runtime_error(KwConst::SBadServerReply);
  }
  if (LastReplyState == TReplyState::None) {
    throw std::runtime_error(KwConst::SServerNoReply);
  }
  RaiseIfStartTlsRequired();
  // The reason goes into tickets and the journal: one line, without the reply's break.
  throw std::runtime_error(StripLineBreaks(ServerReply));
}

// finish clears Busy only if Connect set it itself, and fires OnConnect only after the whole
// greeting dialogue has succeeded.
void TKwSMTP::Connect() {
  // Refused before anything goes out: a login needs an encrypted connection.
  if (Security == TSmtpSecurity::None && !AuthUser.empty()) {
    throw std::runtime_error(std::string(KwConst::SAuthenticationFailed) + ": " +
                             KwConst::SNoPlainPassword + "; set SmtpSecurity to starttls or tls");
  }
  TlsOnConnect = Security == TSmtpSecurity::Tls;
  AuthMechanism.clear();
  Offer = TEhloOffer();
  const bool wasBusy = Busy;
  Busy = true;
  bool ready = false;
  const auto finish = [&] {
    if (!wasBusy) {
      Busy = false;
    }
    if (ready && OnConnect) {
      OnConnect(*this);
    }
  };
  try {
    TKwSock::Connect();
  } catch (...) {
    finish();
    throw;
  }
  try {
    // Each new connection starts in step, so a failure below can still say QUIT.
    outOfStep_ = false;
    ServerReply.clear();
    ReadReply();
    if (LastReplyState != TReplyState::Complete || !isPositive(LastCode)) {
      RaiseReply();
    }
    // The plain HELO dialogue is used only with no security and no login; every other case needs
    // EHLO.
    if (Security == TSmtpSecurity::None && AuthUser.empty()) {
      Helo();
    } else {
      Greet();
    }
    ready = true;
  } catch (...) {
    Disconnect();
    finish();
    throw;
  }
  finish();
}

// The search ignores case: "530 5.7.0 Must issue a STARTTLS command first" raises
// SRequiresStartTls. A 530 reply on a TLS connection falls through to the caller's own error.
void TKwSMTP::RaiseIfStartTlsRequired() {
  // Most servers refuse the classic dialogue this way; the reply alone does not say what
  // to change.
  if (LastCode != 530 || TlsActive()) {
    return;
  }
  std::string upper = ServerReply;
  for (char& c : upper) {
    c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  if (upper.find("STARTTLS") != std::string::npos) {
    throw std::runtime_error(std::string(KwConst::SRequiresStartTls) +
                             " (set SmtpSecurity to starttls): " + StripLineBreaks(ServerReply));
  }
}

// At most two HELOs are sent. The second follows only if OnAuthenticationFailed sets handled after
// a refusal, and a second refusal always throws.
void TKwSMTP::Helo() {
  for (int attempt = 1;; ++attempt) {
    SendCommand("HELO " + StripLineBreaks(UserID));
    if (LastReplyState != TReplyState::Complete) {
      RaiseReply();
    }
    if (isPositive(LastCode)) {
      return;
    }
    if (attempt >= 2 || !OnAuthenticationFailed) {
      RaiseIfStartTlsRequired();
      throw std::runtime_error(KwConst::SAuthenticationFailed);
    }
    bool handled = false;
    OnAuthenticationFailed(*this, handled);
    if (!handled) {
      RaiseIfStartTlsRequired();
      throw std::runtime_error(KwConst::SAuthenticationFailed);
    }
  }
}

// Returns false on a complete non-2xx reply and leaves Offer untouched. On acceptance, Offer is
// parsed from every line of the reply.
bool TKwSMTP::Ehlo() {
  SendCommand("EHLO " + StripLineBreaks(UserID));
  if (LastReplyState != TReplyState::Complete) {
    RaiseReply();
  }
  if (!isPositive(LastCode)) {
    return false;
  }
  Offer = ParseEhloReply(ReplyLines);
  return true;
}

void TKwSMTP::Greet() {
  bool extended = Ehlo();
  if (Security == TSmtpSecurity::StartTls) {
    // Without STARTTLS nothing more is said in plain text: no downgrade.
    if (!extended || !Offer.startTls) {
      throw std::runtime_error(std::string(KwConst::SNoStartTls) + " (" + Host +
                               "); nothing was sent, as SmtpSecurity is starttls");
    }
    SendCommand("STARTTLS");
    if (LastReplyState != TReplyState::Complete) {
      RaiseReply();
    }
    if (LastCode != 220) {
      throw std::runtime_error("STARTTLS refused: " + StripLineBreaks(ServerReply));
    }
    // The EHLO is repeated because what the server offered before TLS no longer counts.
    StartTls();
    // What the server offered before TLS counts for nothing after it.
    Offer = TEhloOffer();
    extended = Ehlo();
    if (!extended) {
      throw std::runtime_error("EHLO refused after STARTTLS: " + StripLineBreaks(ServerReply));
    }
  }
  // Without EHLO there is no AUTH, so a login fails here, while a connection without a login falls
  // back to HELO.
  if (!extended) {
    if (!AuthUser.empty()) {
      throw std::runtime_error(
          std::string(KwConst::SAuthenticationFailed) +
          ": the server refused EHLO, so it offers no login: " + StripLineBreaks(ServerReply));
    }
    Helo();
  }
  if (!AuthUser.empty()) {
    Authenticate();
  }
}

// Takes the same steps as SendCommand but calls SendLine directly rather than the overridable
// SendCommand.
void TKwSMTP::SendSecret(const std::string& line) {
  SendLine(line);
  ServerReply.clear();
  ReadReply();
  LastReply = ServerReply;
}

// PLAIN is preferred over LOGIN. PLAIN sends base64 of NUL, user, NUL, password in one line, while
// LOGIN answers two 334 challenges with the base64 user name and password. "*" calls off a login
// the server wants to continue.
void TKwSMTP::Authenticate() {
  const std::string failed = std::string(KwConst::SAuthenticationFailed) + ": ";
  if (!TlsActive()) {
    throw std::runtime_error(failed + KwConst::SNoPlainPassword);
  }
  const auto checkFinal = [&] {
    if (LastReplyState != TReplyState::Complete) {
      RaiseReply();
    }
    if (LastCode != 235) {
      throw std::runtime_error(failed + StripLineBreaks(ServerReply));
    }
  };
  // A step that should have been a challenge: the login is called off.
  const auto expectChallenge = [&] {
    if (LastReplyState != TReplyState::Complete) {
      RaiseReply();
    }
    if (LastCode != 334) {
      throw std::runtime_error(failed + StripLineBreaks(ServerReply));
    }
    if (!DecodeAuthChallenge(ServerReply)) {
      SendSecret("*");
      throw std::runtime_error(KwConst::SBadServerReply);
    }
  };
  if (Offer.Offers("PLAIN")) {
    AuthMechanism = "PLAIN";
    SendSecret("AUTH PLAIN " +
               Base64Encode(std::string(1, '\0') + AuthUser + std::string(1, '\0') + AuthPassword));
    if (LastReplyState == TReplyState::Complete && LastCode == 334) {
      SendSecret("*");  // it wants more than PLAIN gives: called off
      throw std::runtime_error(failed + StripLineBreaks(ServerReply));
    }
    checkFinal();
    return;
  }
  if (Offer.Offers("LOGIN")) {
    AuthMechanism = "LOGIN";
    SendSecret("AUTH LOGIN");
    expectChallenge();
    SendSecret(Base64Encode(AuthUser));
    expectChallenge();
    SendSecret(Base64Encode(AuthPassword));
    checkFinal();
    return;
  }
  // The error names what the server does offer, for example "(only CRAM-MD5 XOAUTH2)", or says
  // AUTH was not offered at all.
  std::string offered;
  for (const std::string& mechanism : Offer.auth) {
    offered += (offered.empty() ? "" : " ") + mechanism;
  }
  throw std::runtime_error(
      failed + (offered.empty()
                    ? "the server offers no login (AUTH) to " + AuthUser
                    : "the server offers neither PLAIN nor LOGIN (only " + offered + ")"));
}

// A call made while busy returns false and touches nothing. finish runs on every way out: an
// unfinished DATA closes the connection through AbortData, and OnSuccess fires only for an
// accepted mail.
bool TKwSMTP::SendMail() {
  if (Busy) {
    return false;
  }
  Busy = true;
  bool accepted = false;
  const auto finish = [&] {
    if (inData_) {
      AbortData();
    }
    Busy = false;
    if (accepted && OnSuccess) {
      OnSuccess(*this);
    }
  };
  try {
    accepted = Transact();
  } catch (...) {
    accepted = false;
    finish();
    throw;
  }
  finish();
  return accepted;
}

bool TKwSMTP::Transact() {
  EnsureConnected();
  TPostMessage& mail = PostMessage;
  // OnHeaderIncomplete runs at most once and only when a sender is present but no recipient is.
  // For example, the handler may add a ToAddress, and the second check then passes; any other gap
  // throws.
  for (int check = 1;; ++check) {
    const bool noSender = mail.FromAddress.empty();
    const bool noRecipient =
        mail.ToAddress.empty() && mail.ToCarbonCopy.empty() && mail.ToBlindCarbonCopy.empty();
    if (!noSender && !noRecipient) {
      break;
    }
    if (check > 1 || !OnHeaderIncomplete || !noSender) {
      throw std::runtime_error(KwConst::SIncompleteHeader);
    }
    bool handled = false;
    OnHeaderIncomplete(*this, handled, 1);
  }
  if (!IsSafeMailAddress(mail.FromAddress)) {
    throw std::runtime_error(KwConst::SInvalidMailAddress);
  }
  Aborted = false;
  // Aborted covers Cancel and Cut, and CanContinue is the socket's own state. Either ends the
  // transaction quietly, without raising.
  const auto stopped = [this] { return Aborted || !CanContinue(); };
  // A command's outcome: go on (true), give up quietly (false), or raise the reply.
  const auto accepted = [&](bool positive) {
    if (LastReplyState == TReplyState::None || stopped()) {
      return false;
    }
    if (LastReplyState == TReplyState::Garbled || !positive) {
      RaiseReply();
    }
    return true;
  };

  // The session may still hold a MAIL from an earlier attempt, such as one that ended with no
  // recipients, so each mail starts with RSET.
  SendCommand("RSET");
  if (!accepted(isPositive(LastCode))) {
    return false;
  }
  SendCommand("MAIL FROM:<" + mail.FromAddress + ">");
  if (!accepted(isPositive(LastCode))) {
    return false;
  }
  int recipients = 0;
  // The lists go out in the order To, Cc, Bcc. A garbled reply raises at once, while a missing
  // reply is caught by stopped() or by the next command's reply state.
  for (const auto* list : {&mail.ToAddress, &mail.ToCarbonCopy, &mail.ToBlindCarbonCopy}) {
    recipients += SendRecipients(*list);
    if (LastReplyState == TReplyState::Garbled) {
      RaiseReply();
    }
    if (stopped()) {
      return false;
    }
  }
  if (recipients == 0) {
    return false;
  }
  // DATA must answer with 3xx (normally 354) before any mail text goes out.
  SendCommand("DATA");
  if (!accepted(LastCode >= 300 && LastCode < 400)) {
    return false;
  }
  // inData_ set here makes SendData stuff and count bytes. If anything below throws or returns
  // early, SendMail's finish closes the connection.
  inData_ = true;
  dataBytes_ = 0;
  stuffer_.Reset();
  TrimAttachments();
  SendMessageData();
  // Flush pushes the last buffered bytes through FlushToSocket. Finish then hands back whatever
  // the stuffer still holds, and it goes out directly.
  OutBuffer.Flush();
  std::string tail;
  stuffer_.Finish(tail);
  if (!tail.empty()) {
    SendBuffer(tail.data(), tail.size());
  }
  if (stopped()) {
    return false;
  }
  // A reply that was there before the end line went out (the server spoke in the middle
  // of the data, or closed) cannot accept a mail it has not seen whole.
  TakeUpReceived();
  const bool answeredEarly = !Connected || !RecvBuf().Empty();
  SendCommand(".");
  // inData_ stays true on this path, so finish closes the connection instead of sending another
  // command on it.
  if (LastReplyState == TReplyState::None) {
    return false;  // nobody knows whether the mail went through; the sender tries again
  }
  // Only a whole reply that came after the end line takes the connection out of the data state. In
  // every other case finish closes it.
  if (LastReplyState == TReplyState::Complete && !answeredEarly) {
    inData_ = false;
  }
  if (LastReplyState == TReplyState::Garbled || !isPositive(LastCode)) {
    if (OnFailure) {
      OnFailure(*this);
    }
    RaiseReply();
  }
  if (answeredEarly) {
    return false;
  }
  // The server has taken the mail: from here on it counts as sent whatever follows. The
  // next mail of the session starts with its own RSET; one here as well would say it twice.
  if (ClearParams) {
    ClearRecipients();
  }
  return true;
}

// Returns the count of accepted recipients. For example, entries "", "a@x" answered 250 and "b@y"
// answered 550 give 1. Unsafe or refused entries are reported with the caller's original text.
int TKwSMTP::SendRecipients(const std::vector<std::string>& list) {
  int accepted = 0;
  for (const std::string& entry : list) {
    const std::string address = ExtractAddress(entry);
    if (address.empty()) {
      continue;
    }
    if (!IsSafeMailAddress(address)) {
      if (OnRecipientNotFound) {
        OnRecipientNotFound(*this, entry);
      }
      continue;
    }
    SendCommand("RCPT TO:<" + address + ">");
    if (LastReplyState != TReplyState::Complete) {
      break;  // the connection is gone or out of step; the caller decides
    }
    if (isPositive(LastCode)) {
      ++accepted;
    } else if (OnRecipientNotFound) {
      OnRecipientNotFound(*this, entry);
    }
  }
  return accepted;
}

// Pending bytes are dropped, the buffer is rewound and the stuffer is reset, so a later mail
// starts clean. outOfStep_ keeps Disconnect from sending QUIT.
void TKwSMTP::AbortData() {
  inData_ = false;
  OutBuffer.Pending = 0;
  OutBuffer.Stream->Seek(0, mail::TSeekOrigin::Beginning);
  stuffer_.Reset();
  outOfStep_ = true;
  TKwSock::Disconnect();
}

// The guard closes the socket and resets Cancelled even if QUIT throws.
void TKwSMTP::Disconnect() {
  struct Closing {
    TKwSMTP& self;
    ~Closing() {
      self.TKwSock::Disconnect();
      self.Cancelled = false;
    }
  } closing{*this};
  if (!Cancelled && Connected && !outOfStep_) {
    SendCommand("QUIT");
  }
}

void TKwSMTP::Cancel() {
  if (Cancelled) {
    return;
  }
  // A Connect under way is stopped also while the connection is still being made.
  if (Busy) {
    MarkCancelled();
    Aborted = true;
    if (Encoder != nullptr) {
      Encoder->Aborted = true;
    }
    return;
  }
  if (!Connected) {
    return;
  }
  TKwSock::Disconnect();
  RecvBuf().Clear();
}

// Unlike Cancel, this closes the socket even while busy. outOfStep_ keeps a later Disconnect from
// sending QUIT.
void TKwSMTP::Cut() {
  MarkCancelled();
  Aborted = true;
  if (Encoder != nullptr) {
    Encoder->Aborted = true;
  }
  outOfStep_ = true;
  TKwSock::Disconnect();
}

// Attachments are cleared along with the recipients. The sender and the other fields stay for the
// next mail.
void TKwSMTP::ClearRecipients() {
  PostMessage.ToAddress.clear();
  PostMessage.ToCarbonCopy.clear();
  PostMessage.ToBlindCarbonCopy.clear();
  PostMessage.Attachments.clear();
}

void TKwSMTP::TrimAttachments() {
  TrimAttachmentList(PostMessage.Attachments);
}

void TKwSMTP::SendMessageData() {
  Mime.PumpEvents = PumpEvents;
  Mime.Write(PostMessage, OutBuffer);
}

void TKwSMTP::SendAttachment(int number) {
  Mime.PumpEvents = PumpEvents;
  Mime.WriteAttachment(PostMessage, number, OutBuffer);
}

// The limit counts bytes before stuffing. With MaxDataBytes 1000, blocks of 600 and 600 throw at
// 1200, before the second block is sent. inData_ is still set, so SendMail then closes the
// connection and the partial mail never ends with ".".
void TKwSMTP::SendData(const char* data, std::size_t count) {
  if (!inData_) {
    SendBuffer(data, count);
    return;
  }
  dataBytes_ += count;
  if (MaxDataBytes != 0 && dataBytes_ > MaxDataBytes) {
    throw EMailTooLarge("the mail grew beyond " + std::to_string(MaxDataBytes) +
                        " bytes while it was sent");
  }
  stuffed_.clear();
  stuffer_.Process(data, count, stuffed_);
  if (!stuffed_.empty()) {
    SendBuffer(stuffed_.data(), stuffed_.size());
  }
}

// Each pending block of the buffer reaches the socket through SendData.
void TKwSMTP::FlushToSocket(TBufferStream& buffer) {
  buffer.TakePending([this](const char* data, std::size_t count) { SendData(data, count); });
}
