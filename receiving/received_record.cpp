/*
 * Turns a receiver's JSON record into a ReceivedFax. Text fields come out as cleaned strings.
 * Counts and ecm come out as -1 when they are missing or unusable. Only an oversized record, bad
 * JSON or a non-object fails with a problem; a missing or wrongly typed field never does.
 */
#include "receiving/received_record.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <cmath>

namespace {

std::string text(const QJsonObject& record, const char* name) {
  const QJsonValue value = record.value(QLatin1String(name));
  if (value.isString()) {
    return cleanReceivedText(value.toString().toStdString());
  }
  // Only whole numbers from 0 up to below 1e15 become decimal text, so 30123.0 gives "30123". A
  // value of 1.5, a negative number, a bool or an object gives empty text.
  if (value.isDouble()) {
    // A number written without quotes ("caller": 30123) is still the number.
    const double number = value.toDouble();
    if (std::isfinite(number) && number >= 0 && number < 1e15 && number == std::floor(number)) {
      return std::to_string(static_cast<long long>(number));
    }
  }
  return std::string();
}

int count(const QJsonObject& record, const char* name) {
  const QJsonValue value = record.value(QLatin1String(name));
  if (!value.isDouble()) {
    return -1;
  }
  const double number = value.toDouble();
  // The cast truncates, so 12.7 gives 12. Anything above 1e9, negative or not a number gives -1.
  return std::isfinite(number) && number >= 0 && number <= 1e9 ? static_cast<int>(number) : -1;
}

}  // namespace

bool parseReceivedRecord(std::string_view json, ReceivedFax& fax, std::string& problem) {
  // Checked before parsing, so an oversized record is never handed to the JSON parser.
  if (json.size() > kMaxRecordBytes) {
    problem = "it is larger than " + std::to_string(kMaxRecordBytes) + " bytes";
    return false;
  }
  QJsonParseError error{};
  const QJsonDocument document =
      QJsonDocument::fromJson(QByteArray(json.data(), static_cast<qsizetype>(json.size())), &error);
  if (error.error != QJsonParseError::NoError) {
    problem = "it is no JSON (" + error.errorString().toStdString() + " at byte " +
              std::to_string(error.offset) + ")";
    return false;
  }
  if (!document.isObject()) {
    problem = "it is no JSON object";
    return false;
  }
  const QJsonObject record = document.object();
  // Reset first, so fields the record lacks keep nothing from an earlier use of fax.
  fax = ReceivedFax{};
  fax.caller = text(record, "caller");
  fax.called = text(record, "called");
  fax.station = text(record, "station");
  fax.line = text(record, "line");
  fax.pages = count(record, "pages");
  fax.bitRate = count(record, "bitRate");
  const QJsonValue ecm = record.value(QLatin1String("ecm"));
  fax.ecm = ecm.isBool() ? (ecm.toBool() ? 1 : 0) : -1;
  fax.badRows = count(record, "badRows");
  fax.received = text(record, "received");
  fax.completionText = text(record, "completionText");
  return true;
}
