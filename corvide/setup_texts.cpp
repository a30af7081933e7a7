/*
 * Builds the texts shown on the Setup page and in the About box from the shared setup types and
 * the gateway's version.
 */
#include "corvide/setup_texts.h"

#include "common/version.h"

// For example, 1 gives "1 minute", 60 gives "60 minutes (1 h)" and 90 gives "90 minutes (1 h 30
// min)".
std::string retryMinutesText(int minutes) {
  std::string text = std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
  if (minutes >= 60) {
    text += " (" + std::to_string(minutes / 60) + " h";
    if (minutes % 60 != 0) {
      text += " " + std::to_string(minutes % 60) + " min";
    }
    text += ")";
  }
  return text;
}

// Only the two refusals produce text. Taken, and any other value, gives an empty string.
std::string setupRefusal(SetupOutcome outcome, const SetupForm& form) {
  switch (outcome) {
    case SetupOutcome::Refused:
      return "The work folder \"" + form.workDirectory +
             "\" does not exist. Create it or choose another; nothing was taken.";
    case SetupOutcome::WorkPathOnly:
      return "The backup folder \"" + form.backupDirectory +
             "\" does not exist. Create it or choose another; only the work folder was taken.";
    case SetupOutcome::Taken:
      break;
  }
  return std::string();
}

std::string aboutText() {
  return std::string("Corvide ") + kGatewayVersion +
         "\nThe job conversion server of the Vantrel fax and mail gateway.";
}
