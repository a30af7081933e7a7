#pragma once

#include <string>
#include <string_view>

#include "jobs/received_fax.h"

// The record a receiver files beside a received fax (NAME.json): a JSON object whose
// fields are all optional; unknown ones are ignored. Untrusted: bounded in size, every text
// cleaned.
inline constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// The fax the record describes; false, with problem saying why, when it is no JSON object.
bool parseReceivedRecord(std::string_view json, ReceivedFax& fax, std::string& problem);
