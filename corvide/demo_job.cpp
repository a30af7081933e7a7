/*
 * Builds the demo job's base name from the time the dialog opened, and the numbered variants tried
 * after it. It also decides from the number and document whether the mail-pictures box and OK are
 * offered.
 */
#include "corvide/demo_job.h"

#include <cstdio>

std::string demoJobStem(platform::DateTime openedAt) {
  const platform::DateTimeParts parts = platform::decodeDateTime(openedAt);
  char text[64];
  std::snprintf(text, sizeof text, "%02d-%d-%d-%02d%02d%02d", parts.year % 100, parts.month,
                parts.day, parts.hour, parts.minute, parts.second);
  return text;
}

std::string demoJobStemAttempt(const std::string& stem, int attempt) {
  // Attempt 0 keeps the bare stem, attempt 1 gives stem-2 and attempt 2 gives stem-3, so the
  // numbering starts at 2.
  return attempt == 0 ? stem : stem + "-" + std::to_string(attempt + 1);
}

bool mailPicturesChoosable(const std::string& number) {
  return number.find('@') != std::string::npos;
}

bool demoJobComplete(const std::string& number, const std::string& document) {
  return !number.empty() && !document.empty();
}
