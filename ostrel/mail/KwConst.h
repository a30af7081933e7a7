#pragma once

// The mail library's message texts. Receivers and logs match on them: keep them as they are.
namespace KwConst {

inline constexpr const char* SAuthenticationFailed = "Authentication failed";
inline constexpr const char* SConnectionTimedOut = "Connection Timed out";
inline constexpr const char* SIncompleteHeader = "Incomplete Header";
inline constexpr const char* SAlreadyConnected = "Already connected";
inline constexpr const char* SInvalidAddress = "Invalid or Null Remote Address";
inline constexpr const char* SConnectionCanceled = "Connection Canceled";
inline constexpr const char* SConnectionFailed = "Connection Failed";
inline constexpr const char* SNotConnected = "Not Connected";
inline constexpr const char* SInitFailed = "Initializaton of windows sockets failed";
inline constexpr const char* SDataConnectionError = "Error creating Data Connection";
inline constexpr const char* SAcceptCanceled = "Accepting Canceled";
inline constexpr const char* SCannotListen = "Cannot listen to port ";
inline constexpr const char* SUnknownError = "Unknown Error No. ";

// Texts of the SMTP client.
inline constexpr const char* SServerNoReply = "Server no reply!";
inline constexpr const char* SNewSocketError = "New Socket error";
// A reply that is not "ddd text" lines with one code: the dialogue is out of step.
inline constexpr const char* SBadServerReply = "Bad server reply";
// A sender or recipient address that would break the command line it goes into.
inline constexpr const char* SInvalidMailAddress = "Invalid mail address";

// Texts of the secured dialogue.
inline constexpr const char* SRequiresStartTls = "Server requires STARTTLS";
inline constexpr const char* SNoStartTls = "Server does not offer STARTTLS";
inline constexpr const char* SNoPlainPassword =
    "the password is never sent over an unencrypted connection";

}  // namespace KwConst
