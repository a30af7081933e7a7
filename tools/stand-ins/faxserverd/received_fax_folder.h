#pragma once

#include <ctime>
#include <mutex>
#include <string>

#include "platform/status.h"

// What a receiver knows of one received fax.
struct ReceivedFax {
  std::string caller;   // the calling number
  std::string called;   // the number dialled
  std::string station;  // the far end's station ID from T.30
  std::string line;
  int pages = 0;
  int bitRate = 0;
  bool ecm = false;
  int badRows = 0;
  std::time_t received = 0;
  std::string completionText;  // "OK" or why the call failed
  double cpuSeconds = -1;      // the line's CPU for the call; left out when negative
  double lineSeconds = -1;     // the call's length on the line; left out when negative
};

// The folder a receiver delivers faxes to: NAME.tif (TIFF Class F), then NAME.json, each
// written under a hidden temporary name in the folder, flushed to disk and renamed into
// place. The record comes last, so its presence means the pair is complete. Names are
// fax-YYYYMMDDTHHMMSSZ-NNNNNN, the numbers going on after the files already there and
// never coming back during the run.
class ReceivedFaxFolder {
 public:
  // Creates the folder when it is missing.
  explicit ReceivedFaxFolder(std::string directory);

  const std::string& directory() const { return directory_; }
  // A hidden name in the folder for a TIFF while it is received.
  std::string temporaryTiff() const;
  // Files the received TIFF (a file in this folder, taken away) under the next free name
  // with the record; name is set once the TIFF is in place.
  platform::Status file(const std::string& tiff, const ReceivedFax& fax, std::string& name);

 private:
  std::string nextName(std::time_t received);

  std::string directory_;
  std::mutex mutex_;
  unsigned next_ = 1;
};

// The record of a received fax, one line of JSON.
std::string receivedFaxRecord(const ReceivedFax& fax);

// An instant as ISO 8601 UTC, "2026-12-13T15:30:00Z".
std::string isoUtc(std::time_t when);
