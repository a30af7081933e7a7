#pragma once

#include <functional>
#include <string>

#include "ostrel/mail/KwStream.h"
#include "ostrel/mail/event_pump.h"

enum class UUMethods { uuMime, uuCode };

// Turns a byte stream into lines of base64 (uuMime) or of classic uuencode text (uuCode):
// 45 input bytes a line, each line followed by CR LF; uuCode lines start with a length
// character and the text ends with the line "`".
class TKwUUProcessor {
 public:
  using TNotifyEvent = std::function<void(TKwUUProcessor& Sender)>;

  UUMethods Method = UUMethods::uuMime;
  TNotifyEvent OnBeginEncode;
  TNotifyEvent OnEndEncode;
  // Not owned; set before Encode.
  mail::TStream* Input = nullptr;
  mail::TStream* Output = nullptr;
  // A request to stop, also from a handler that runs while Output waits for the network.
  bool Aborted = false;
  // Lets the caller's other work run once the input is encoded; empty: nothing runs.
  mail::EventPump PumpEvents;

  // Encodes Input from its position to its end into Output. Stream errors propagate;
  // OnEndEncode fires on every way out.
  void Encode();

  // The 64 characters of a method, value 0 first.
  static const char* Alphabet(UUMethods method);
};
