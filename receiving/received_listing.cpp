/*
 * Builds one listing row for each received fax still in the receive folder. A fax with a record
 * NAME.ini is shown as held, with its title, its reason and, when the record's fax data reads, the
 * called number and pages. Any other fax is shown as waiting, or as being taken once its job name
 * NAME.job exists.
 */
#include "receiving/received_listing.h"

#include "jobs/received_fax.h"
#include "jobs/ticket_keys.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "receiving/fax_intake.h"

std::vector<JobRow> listReceivedFolder(const std::string& receivePath) {
  std::vector<JobRow> rows;
  for (const std::string& name : receivedNames(receivePath)) {
    JobRow row;
    row.name = name;
    row.kind = "fax";
    row.direction = "in";
    row.ticket = receivePath + name + ".ini";
    row.hasFaxFile = platform::files::fileExists(receivePath + name + ".tif");
    // A record that exists but cannot be read counts as no record, so the fax is listed as
    // waiting.
    const auto record = platform::files::fileExists(row.ticket)
                            ? platform::profile::readDocument(row.ticket)
                            : std::nullopt;
    if (record) {
      using namespace ticket_keys;
      row.state = "held";
      row.title = cleanReceivedText(record->value(kInformation, kFaxTitle).value_or(""));
      row.reason = record->value(kStatus, kReason).value_or("");
      ReceivedFax fax;
      if (readReceivedFax(*record, fax)) {
        row.destination = fax.called;
        row.pages = fax.pages;
      }
    } else {
      row.state = platform::files::fileExists(receivePath + name + ".job")
                      ? "received, being taken"
                      : "received, waiting to be taken";
      row.waiting = true;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}
