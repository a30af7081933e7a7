#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/mail/KwExtstr.h"
#include "ostrel/mail/KwSock.h"
#include "ostrel/mail/KwUUE.h"
#include "ostrel/mail/MimeWriter.h"
#include "ostrel/mail/NetTool.h"
#include "ostrel/mail/SmtpWire.h"
#include "ostrel/mail/event_pump.h"
#include "platform/clock.h"

// How the connection to the server is secured: not at all (HELO, the classic dialogue),
// STARTTLS after EHLO, or TLS from the first byte.
enum class TSmtpSecurity { None, StartTls, Tls };

// A mail that grew past TKwSMTP::MaxDataBytes while it went out; the mail is not sent.
class EMailTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The SMTP client: greets with HELO (or, when secured or logging in, with EHLO, STARTTLS
// and AUTH), then sends one PostMessage per SendMail (RSET, MAIL,
// RCPT per recipient, DATA, the mail, ".") and says goodbye with QUIT. Used in a
// blocking style; the thread's messages are handled while it waits.
class TKwSMTP : public TKwSock {
 public:
  using TSmtpEvent = std::function<void(TKwSMTP& Sender)>;
  using TRecipientNotFound = std::function<void(TKwSMTP& Sender, const std::string& Recipient)>;
  using THeaderInComplete = std::function<void(TKwSMTP& Sender, bool& handled, int hiType)>;
  using TFileItem = std::function<void(TKwSMTP& Sender, const std::string& Filename)>;

  // How the last reply ended: whole, not at all (closed, timed out, cancelled), or in a
  // form that is no SMTP reply.
  enum class TReplyState { Complete, None, Garbled };

  TKwSMTP();
  ~TKwSMTP() override;

  // OnConnect (inherited) fires when the greeting was read and HELO accepted.
  TRecipientNotFound OnRecipientNotFound;
  THeaderInComplete OnHeaderIncomplete;
  TSmtpEvent OnSendStart;
  TSmtpEvent OnSuccess;
  TSmtpEvent OnFailure;
  TFileItem OnEncodeStart;
  TFileItem OnEncodeEnd;
  TFileItem OnAttachmentNotFound;
  THandlerEvent OnAuthenticationFailed;

  TPostMessage PostMessage;
  TBufferStream OutBuffer;
  // Writes the mail's text after DATA; its parts are reachable under their names below.
  TMimeWriter Mime;
  TExStringList& FinalHeader = Mime.Header;
  std::string& Boundary = Mime.Boundary;
  TSubType& SubType = Mime.SubType;
  UUMethods& EncodeType = Mime.EncodeType;
  TKwUUProcessor*& Encoder = Mime.Encoder;
  // The clock of the boundary's time stamp.
  const platform::Clock*& Clock = Mime.Clock;
  // Lets the program's other work run while a mail is written; empty: nothing runs.
  mail::EventPump PumpEvents;
  bool Busy = false;
  bool Aborted = false;
  std::string UserID;
  bool ClearParams = true;
  // The last reply line the dialogue read, line break included.
  std::string ServerReply;
  TReplyState LastReplyState = TReplyState::None;
  // The most bytes one mail's data may take (0: no limit). Files that grow while they are
  // attached cannot push a mail past it: the mail is cut off unsent (EMailTooLarge).
  std::uint64_t MaxDataBytes = 0;
  // Security and login. With None and no AuthUser the dialogue is the classic one.
  TSmtpSecurity Security = TSmtpSecurity::None;
  std::string AuthUser;
  std::string AuthPassword;
  // Every line of the last reply, line breaks included.
  std::vector<std::string> ReplyLines;
  // What the last accepted EHLO offered; the login mechanism used ("" for none).
  TEhloOffer Offer;
  std::string AuthMechanism;

  // Connects, reads the greeting and sends HELO; raises on refusal.
  void Connect() override;
  // True when the server accepted the mail.
  bool SendMail();
  // QUIT (unless cancelled or out of step), then closes.
  void Disconnect() override;
  void Cancel() override;
  // Ends whatever is under way at once, the connecting included: the connection is closed,
  // every wait ends, nothing more is sent and no QUIT follows. For a limit of the caller's.
  void Cut();
  // Sends the line and reads its whole reply: ServerReply (the last line), LastCode (the
  // code), LastReplyState.
  std::string SendCommand(std::string_view line) override;

  // The steps of writing the mail, called by SendMail after DATA was accepted; the text
  // itself is Mime's, the buffer's blocks go to the socket with their dots doubled.
  void TrimAttachments();
  void SendMessageData();
  void SendAttachment(int number);
  void FlushToSocket(TBufferStream& buffer);
  void ClearRecipients();

 protected:
  // The SMTP connection is ready only after HELO; the bare TCP connection says nothing.
  void SocketConnected() override {}

 private:
  void ReadReply();
  // The dialogue after the greeting, as the classic HELO or as EHLO, STARTTLS and AUTH.
  void Helo();
  void Greet();
  bool Ehlo();
  void Authenticate();
  // Sends a line of the login and reads its reply; the text never shows in ServerReply.
  void SendSecret(const std::string& line);
  bool Transact();
  int SendRecipients(const std::vector<std::string>& list);
  void SendData(const char* data, std::size_t count);
  // Ends a mail transaction cut short in its data: the connection is closed, so that
  // nothing sent later becomes part of the message.
  void AbortData();
  [[noreturn]] void RaiseReply();
  // A 530 reply that asks for STARTTLS is raised as such.
  void RaiseIfStartTlsRequired();

  bool inData_ = false;
  std::uint64_t dataBytes_ = 0;
  bool outOfStep_ = false;
  TDotStuffer stuffer_;
  std::string stuffed_;
};
