#include "common/json_text.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "common/transfer_log.h"
#include "tests/support/scoped_env.h"

namespace {

TEST(JsonString, TicketBytesAlwaysMakeAValidString) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string json;
  };
  const Case cases[] = {
      {"plain", "Offer 12", "\"Offer 12\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"controls", std::string("\0\x01\n\r\t\x1f", 6),
       "\"\\u0000\\u0001\\u000a\\u000d\\u0009\\u001f\""},
      {"DEL", "a\x7f", "\"a\\u007f\""},
      {"valid UTF-8 as it is", "J\xC3\xB6rg \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"J\xC3\xB6rg \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"Latin-1", "J\xF6rg", "\"J\\u00f6rg\""},
      {"cut sequence", "\xE2\x82", "\"\\u00e2\\u0082\""},
      {"overlong form", "\xE0\x80\xAF", "\"\\u00e0\\u0080\\u00af\""},
      {"surrogate", "\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonString(c.bytes), c.json) << c.what;
  }
}

TEST(JsonObject, MembersInTheOrderGivenWithoutBlanks) {
  EXPECT_EQ(JsonObject().text(), "{}");
  // json() takes its value as raw JSON text, so a number written as text and an array holding
  // another finished object appear without quotes.
  const std::string nested = JsonObject().number("Id", 7).string("Data", "0a").text();
  EXPECT_EQ(JsonObject()
                .string("name", "fax-000001")
                .number("count", std::size_t{3})
                .number("small", std::uint8_t{200})
                .number("negative", -1)
                .boolean("yes", true)
                .boolean("no", false)
                .null("none")
                .json("seconds", "12.3")
                .json("tags", "[" + nested + "]")
                .text(),
            "{\"name\":\"fax-000001\",\"count\":3,\"small\":200,\"negative\":-1,\"yes\":true,"
            "\"no\":false,\"none\":null,\"seconds\":12.3,\"tags\":[{\"Id\":7,\"Data\":\"0a\"}]}");
}

// Scripts read the log: its lines keep their bytes.
TEST(JsonObject, ATransferLogLineKeepsItsBytes) {
  TransferRecord record;
  record.time = 1797000000;
  record.job = "job \"7\"";
  record.kind = "fax";
  record.destination = "+49 (30) 123";
  record.pages = 3;
  record.seconds = 12.34;
  record.result = "failed";
  record.reason = "busy\r\n";
  std::string line;
  {
    // The time is written in local time, so TZ is set to UTC around the call and tzset makes the C
    // library reread it; the tzset after the scope rereads the restored environment.
    testsupport::ScopedEnv zone("TZ", "UTC");
    ::tzset();
    line = transferLogLine(record);
  }
  ::tzset();
  // 12.34 seconds is written as 12.3, the direction field "out" is added though the record has
  // none set, and the reason's carriage return and line feed are escaped.
  EXPECT_EQ(line,
            "{\"time\":\"2026-12-11T14:40:00+0000\",\"job\":\"job \\\"7\\\"\",\"kind\":\"fax\","
            "\"direction\":\"out\",\"destination\":\"+49 (30) "
            "123\",\"pages\":3,\"seconds\":12.3,\"result\":\"failed\","
            "\"reason\":\"busy\\u000d\\u000a\"}\n");
  // A page count of -1 is written as null rather than as a number.
  record.pages = -1;
  record.reason.clear();
  EXPECT_NE(transferLogLine(record).find(",\"pages\":null,\"seconds\":12.3,"), std::string::npos);
}

}  // namespace
