#pragma once

#include <string>

// A call that comes in on the line: a software fax machine sends a document. The numbers
// stand in for what the telephone network tells, which the audio does not carry.
struct CallIn {
  std::string tiff;     // the document, TIFF Class F
  std::string caller;   // the calling number
  std::string called;   // the number dialled
  std::string station;  // the calling machine's station ID, at most 20 characters
};

// How an answered call ended.
struct CallInOutcome {
  std::string filed;  // the received fax's TIFF; empty when nothing was filed
  int pages = 0;      // pages received
  std::string completionText;
  std::string problem;  // why received pages could not be filed
};
