#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/status.h"
#include "tools/stand-ins/faxserverd/reference_header.h"

// What the server knows of one received fax.
struct FaxRecord {
  std::string outcome;  // sent, accepted, taken, kept
  std::string loginId;  // the login without its password
  std::string fileName;
  std::string faxNumber;
  std::uint32_t transferLength = 0;
  faxserverd::ReferenceHeader header;
  std::string line;  // what the line says of the call, a JSON object; empty for none
};

// The folder where received faxes land: fax-000001.apf with fax-000001.json beside it, a
// one-line record of the dialogue and the header fields. The record is written last, so
// a fax is complete once its record exists. Faxes being received wait under hidden names.
class Outbox {
 public:
  explicit Outbox(std::string directory);

  const std::string& directory() const { return directory_; }
  // Creates a hidden file for a fax being received; -1 (and path empty) on failure.
  int createIncoming(std::string& path);
  // Moves the received fax into place and writes its record; the fax's name ("fax-000001").
  platform::Status commit(const std::string& incoming, const FaxRecord& record, std::string& name);
  void discard(const std::string& incoming);

 private:
  int createHidden(const char* name, std::string& path);

  std::string directory_;
  std::mutex mutex_;
  unsigned next_ = 1;
};

std::string recordJson(const std::string& name, const FaxRecord& record);
