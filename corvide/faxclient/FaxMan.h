#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvide/faxclient/RefUtils.h"
#include "corvide/faxclient/TcpClient.h"
#include "jobs/fax_number.h"

// The job record the caller fills for one fax. A text holds its value from the first
// byte, ends with a zero byte when shorter than its field and has none when it fills it.
struct TFaxSendRec {
  char AuxText1[15];
  char FaxTitle[30];
  char Sender[30];
  char Receiver[30];
  std::uint8_t AuxByte1;
  char AuxShort[12];
  char ServerIp[15];
  char FaxNumber[kMaxDialledLength];
  char AuxText2[4];
  char AuxText3[34];
  char FileType[5];
  std::uint8_t AuxByte2;
  std::uint8_t AuxByte3;
  std::uint32_t AuxValue[2];
  std::uint8_t AuxByte4;
  char AuxText4[256];
  char PageHeader[256];
};

// Puts value into a record field, cut to the field's width; false when it was cut.
template <std::size_t N>
bool SetField(char (&field)[N], std::string_view value) {
  std::memset(field, 0, N);
  const std::size_t n = value.size() < N ? value.size() : N;
  std::memcpy(field, value.data(), n);
  return n == value.size();
}

// A record field's text: up to its first zero byte or its full width.
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
  const void* zero = std::memchr(field, 0, N);
  return std::string(field, zero ? static_cast<const char*>(zero) - field : N);
}

// When the fax client deletes the fax file.
enum TDelFax : std::uint8_t {
  DFNever = 0,
  DFStandard = 1,  // once the server took or sent the fax
  DFAlways = 2,    // also when the send ends in any other way
};

enum TRFaxEResponse : std::uint8_t {
  RRSave = 0,    // keep the fax on the server
  RRCancel = 2,  // cancel it
};

// The fax file cannot be opened, changed while it was sent, or is too large to announce.
class EFaxFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Hands one fax file to the fax server over TCP and follows its progress: SendFax is the
// whole dialogue, from connecting to closing. The connection exists only inside SendFax
// and is closed whichever way it ends, errors included.
class TFaxMan {
 public:
  // Progress: 0 to 100 is a percentage, above 100 a fax status code.
  using TStateEvent = std::function<void(TFaxMan& sender, const std::string& state, int Progress)>;
  // Asked when the fax failed or the server is busy; Response arrives as RRSave.
  using TRFaxExcpEvent = std::function<void(TFaxMan& sender, TRFaxEResponse& Response)>;
  // Shows a message to the user (a message box on a desktop).
  using TMessageEvent = std::function<void(TFaxMan& sender, const std::string& text)>;

  // SendFax's results.
  static constexpr std::uint8_t kFailed = 0;
  static constexpr std::uint8_t kToRemote = 1;
  static constexpr std::uint8_t kRemoteOut = 2;
  static constexpr std::uint8_t kCancelled = 3;

  TFaxMan();
  ~TFaxMan();
  TFaxMan(const TFaxMan&) = delete;
  TFaxMan& operator=(const TFaxMan&) = delete;

  // One transmission; 0 to 3 (kFailed … kCancelled). Throws ETcpError when the server
  // closes the connection while a line is awaited or a write fails, EFaxFileError when the
  // fax file cannot be sent whole; the connection is closed before the error leaves.
  std::uint8_t SendFax(const TFaxSendRec& Job, const std::string& FaxFile,
                       const std::string& ServerIp, const std::string& Login, bool ShowStatus);
  bool IsConnected() const { return client_.Connected(); }

  // The text of a fax status code 4801 to 4843 (by its low 16 bits); empty otherwise.
  static std::string StatusText(int Code);

  // Why the last SendFax ended with kFailed before the dialogue could decide it (no
  // address, a connection that failed, a refused value, a silent server); empty otherwise.
  const std::string& LastError() const { return lastError_; }
  // The line's cause of the failure as the server named it ("Fax Out Fail: CAUSE") in the
  // last SendFax: printable ASCII, one line, bounded; empty when it named none, as an older
  // server's plain "Fax Out Fail" does.
  const std::string& FailCause() const { return failCause_; }
  // What the server's status lines told of the call in the last SendFax, when it tells it
  // after the code: the far end's station ID ("4841 ID"; printable ASCII, bounded, empty when
  // not told), the bit rate of the last page ("4804 RATE"; 0 when not told) and the pages
  // the far end confirmed (4807).
  const std::string& RemoteId() const { return remoteId_; }
  int BitRate() const { return bitRate_; }
  int PagesConfirmed() const { return pagesConfirmed_; }

  // Replaces how the status watch waits; the default runs the calling thread's Qt events
  // while the socket is quiet. Not owned; nullptr restores the default.
  void SetSocketWait(TSocketWait* wait);

  int port = 109;
  // Milliseconds each line read, and each write that makes no progress, may take.
  int timeout = 10000;
  TDelFax DeleteFax = DFNever;
  // Milliseconds a connection attempt may take.
  int connectTimeout = 10000;
  // The status watch gives up with result 0 when the server has sent no line for this
  // many milliseconds, so a server that falls silent cannot hold the send forever.
  int silenceLimit = 60000;
  // A server that repeats the same status line is asked again only after this pause: it
  // tells nothing new, and asking at once would spin the client and flood its handlers.
  int repeatedStatusPause = 1000;
  // However its answers change, a server is asked for its status at most this many times a
  // second: a server that answers every request at once would otherwise be asked thousands of
  // times a second.
  int maxStatusRequestsPerSecond = 10;
  // Milliseconds one SendFax may take from connecting to its outcome; 0 sets no limit. A
  // send that reaches it ends with kFailed and WasCut().
  int maxDuration = 0;
  bool WasCut() const;

  TStateEvent OnRemoteState;
  TRFaxExcpEvent OnRemoteFaxException;
  TMessageEvent OnMessage;

 private:
  std::uint8_t converse(const TRefHeader& header, const std::string& FaxFile,
                        const std::string& Login, const std::string& faxNumber, bool ShowStatus);
  std::uint8_t keepOrCancel(const std::string& FaxFile);
  // The status watch; nullopt when the server fell silent.
  std::optional<std::string> watchStatus();
  void sendFile(const TRefHeader& header, const std::string& FaxFile);
  // Keeps what a status line tells of the call (station ID, bit rate, confirmed pages).
  void noteCallFacts(int code, std::string_view line);

  void Report(const std::string& state, int progress);
  void showMessage(const std::string& text);
  void deleteFaxFile(const std::string& FaxFile) const;
  void deleteUnlessNever(const std::string& FaxFile) const;
  void writeLine(std::string_view line);
  // A line read; one that did not come in time reads as empty.
  std::string readLine();
  // A line the dialogue cannot go on without; nullopt, with LastError() saying so, when the
  // server said nothing in time.
  std::optional<std::string> readAnswer();
  // The line time-out, shortened to what is left of maxDuration.
  std::chrono::milliseconds lineTimeout() const;
  bool pastDeadline();

  TTcpClient client_;
  std::unique_ptr<TSocketWait> defaultWait_;
  TSocketWait* wait_;
  std::string lastError_;
  std::string failCause_;
  std::string remoteId_;
  int bitRate_ = 0;
  int pagesConfirmed_ = 0;
  std::string lastFactLine_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool cut_ = false;
};

// Reads a status line as a signed decimal: leading blanks skipped, reading stops at the
// first character that is not a digit, no digits give 0; saturates at the int range.
int ParseStatusNumber(std::string_view line);
