#pragma once

// The sections and keys of a job ticket, and the time rules both programs read them by.
// Keys are looked up without regard to case.
namespace ticket_keys {

inline constexpr const char* kInformation = "information";
inline constexpr const char* kFaxTitle = "FaxTitle";
inline constexpr const char* kSender = "Sender";
inline constexpr const char* kReceiver = "Receiver";
inline constexpr const char* kFaxNumber = "FaxNumber";
inline constexpr const char* kPageHeader = "PageHeader";
inline constexpr const char* kCoverText = "CoverText";
inline constexpr const char* kFaxFile = "FaxFile";
inline constexpr const char* kMailOriginal = "MailOriginal";
// How a mail job carries a fax file: "pdf" as one PDF; anything else as pictures.
inline constexpr const char* kMailFormat = "MailFormat";
inline constexpr const char* kMailFormatPdf = "pdf";
// Who made the job, for tools that tell: "mail" for a message mail2fax took in.
inline constexpr const char* kOrigin = "Origin";
inline constexpr const char* kOriginMail = "mail";
// The most pages the converter may make of the document; absent or 0: no limit.
inline constexpr const char* kMaxPages = "MaxPages";

inline constexpr const char* kStatus = "Status";
// Written as producers have always written it; read as "InFax" just the same.
inline constexpr const char* kInFax = "Infax";
inline constexpr const char* kFailTimes = "FailTimes";
inline constexpr const char* kFaxProgress = "FaxProgress";
inline constexpr const char* kFaxTime = "FaxTime";
inline constexpr const char* kOutcome = "Outcome";
inline constexpr const char* kReason = "Reason";
inline constexpr const char* kHeld = "Held";
// What the last fax attempt told of its call (with kPages and kBitRate below): the pages the
// far end confirmed, the attempt's length in seconds and the far end's station ID. An empty
// BitRate or RemoteId after an attempt: the fax server did not report it.
inline constexpr const char* kPagesSent = "PagesSent";
inline constexpr const char* kSeconds = "Seconds";
inline constexpr const char* kRemoteId = "RemoteId";

// A received fax's mail job: what its receiver recorded of the call.
inline constexpr const char* kReceived = "Received";
inline constexpr const char* kCaller = "Caller";
inline constexpr const char* kCalled = "Called";
inline constexpr const char* kStation = "Station";
inline constexpr const char* kLine = "Line";
inline constexpr const char* kPages = "Pages";
inline constexpr const char* kBitRate = "BitRate";
inline constexpr const char* kEcm = "ECM";
inline constexpr const char* kBadRows = "BadRows";
inline constexpr const char* kReceivedAt = "Time";
inline constexpr const char* kCompletionText = "CompletionText";

}  // namespace ticket_keys

// A transmission that is alive writes into its ticket; "InFax" 1 on a ticket nobody wrote
// for this long was left by a program that died mid-send.
inline constexpr int kStaleTransmissionMinutes = 60;

// True when a transmission mark on a ticket last written at `modified` has gone stale by `now`
// (both seconds since the epoch).
constexpr bool transmissionMarkIsStale(long long modified, long long now) {
  return now - modified > kStaleTransmissionMinutes * 60LL;
}

// The post-man waits this long between two mail attempts of a job.
inline constexpr double kMailRetryMinutes = 10;
