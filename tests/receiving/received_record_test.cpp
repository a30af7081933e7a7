// What a receiver's record says, and the texts the mail of a received fax is made of: the
// record and every text in it are untrusted.
#include "receiving/received_record.h"

#include <gtest/gtest.h>

#include "platform/profile.h"

namespace {

TEST(ReceivedRecord, ReadsTheKnownFieldsAndIgnoresTheRest) {
  ReceivedFax fax;
  std::string problem;
  // The called number is given as a JSON number and still reads as "100", ecm true reads as 1, and
  // unknown keys such as somethingNew are ignored.
  ASSERT_TRUE(parseReceivedRecord(
      R"({"caller":"0301234567","called":100,"station":"ACME Legal","line":"loopback",
          "pages":3,"bitRate":14400,"ecm":true,"badRows":0,"received":"2026-12-13T15:30:00Z",
          "completionText":"OK","somethingNew":{"x":[1,2]}})",
      fax, problem))
      << problem;
  EXPECT_EQ(fax.caller, "0301234567");
  EXPECT_EQ(fax.called, "100");
  EXPECT_EQ(fax.station, "ACME Legal");
  EXPECT_EQ(fax.line, "loopback");
  EXPECT_EQ(fax.pages, 3);
  EXPECT_EQ(fax.bitRate, 14400);
  EXPECT_EQ(fax.ecm, 1);
  EXPECT_EQ(fax.badRows, 0);
  EXPECT_EQ(fax.received, "2026-12-13T15:30:00Z");
  EXPECT_EQ(fax.completionText, "OK");
}

TEST(ReceivedRecord, MissingOrWrongFieldsAreUnknownNotErrors) {
  ReceivedFax fax;
  std::string problem;
  // Values of the wrong type or out of range read as -1, meaning not known, and a missing string
  // stays empty; parsing still succeeds, as the bitRate of -5 becoming -1 shows.
  ASSERT_TRUE(parseReceivedRecord(R"({"pages":"three","ecm":"yes","bitRate":-5})", fax, problem));
  EXPECT_EQ(fax.pages, -1);
  EXPECT_EQ(fax.ecm, -1);
  EXPECT_EQ(fax.bitRate, -1);
  EXPECT_EQ(fax.caller, "");
}

TEST(ReceivedRecord, RefusesWhatIsNoObjectOrTooLarge) {
  const std::pair<std::string, const char*> bad[] = {
      {"", "no JSON"},
      {"[1,2]", "no JSON object"},
      {"{\"caller\":", "no JSON"},
      {"{\"station\":\"" + std::string(kMaxRecordBytes, 'x') + "\"}", "larger than"},
  };
  for (const auto& [json, problem] : bad) {
    ReceivedFax fax;
    std::string why;
    EXPECT_FALSE(parseReceivedRecord(json, fax, why));
    EXPECT_NE(why.find(problem), std::string::npos) << why;
  }
}

TEST(ReceivedText, ControlCharactersAndSeparatorsBecomeOneBlank) {
  // The CR LF pair becomes a single blank, so the text stays on one line.
  EXPECT_EQ(cleanReceivedText("ACME\r\nBcc: x@evil.example"), "ACME Bcc: x@evil.example");
  // Blanks at both ends are trimmed, together with the control characters beside them, leaving
  // "[31mred".
  EXPECT_EQ(cleanReceivedText("  \x1b[31mred\x7f "), "[31mred");
  // Each of the multi-byte separators in this string also becomes one blank.
  EXPECT_EQ(cleanReceivedText("a\xc2\x85"
                              "b\xe2\x80\xa8"
                              "c"),
            "a b c");
  // Valid multi-byte letters pass unchanged.
  EXPECT_EQ(cleanReceivedText("Gr\xc3\xbc\xc3\x9f"
                              "e"),
            "Gr\xc3\xbc\xc3\x9f"
            "e");
  // An invalid byte is not dropped but replaced by the three-byte sequence shown.
  EXPECT_EQ(cleanReceivedText("bad \xff byte"), "bad \xef\xbf\xbd byte");
  // A 500-character text is cut to kMaxReceivedText.
  EXPECT_EQ(cleanReceivedText(std::string(500, 'x')).size(), kMaxReceivedText);
}

TEST(ReceivedText, SubjectLeavesOutWhatIsNotKnown) {
  ReceivedFax fax;
  fax.pages = 3;
  fax.station = "ACME Legal";
  fax.caller = "0301234567";
  // The subject lists the station, the caller in parentheses and the page count, and leaves out
  // what is not known.
  EXPECT_EQ(receivedFaxSubject(fax), "Fax from ACME Legal (0301234567), 3 pages");
  fax.station.clear();
  EXPECT_EQ(receivedFaxSubject(fax), "Fax from 0301234567, 3 pages");
  fax.caller.clear();
  fax.station = "ACME\nSubject: forged";
  fax.pages = 1;
  // The station's newline becomes a blank, and one page is written in the singular.
  EXPECT_EQ(receivedFaxSubject(fax), "Fax from ACME Subject: forged, 1 page");
  fax.station.clear();
  fax.pages = -1;
  EXPECT_EQ(receivedFaxSubject(fax), "Fax");
}

TEST(ReceivedText, BodyAndAttachmentName) {
  ReceivedFax fax;
  fax.caller = "+49 30 1234\n567";
  fax.called = "100";
  fax.pages = 2;
  fax.bitRate = 9600;
  fax.ecm = 0;
  fax.badRows = 4;
  fax.received = "2026-12-13T15:30:07Z";
  fax.completionText = "Disconnected after\r\nno response";
  // The body comes as separate lines, none with CR or LF.
  const std::vector<std::string> body = receivedFaxBody(fax);
  std::string text;
  for (const std::string& line : body) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
    text += line + "\n";
  }
  EXPECT_NE(text.find("Received:     2026-12-13T15:30:07Z"), std::string::npos) << text;
  EXPECT_NE(text.find("Caller:       +49 30 1234 567"), std::string::npos) << text;
  // A station that is not known is still given a line, while ecm 0 reads as error correction off.
  EXPECT_NE(text.find("Station:      not known"), std::string::npos) << text;
  EXPECT_NE(text.find("Speed:        9600 bit/s, error correction off"), std::string::npos);
  EXPECT_NE(text.find("Quality:      4 damaged rows; the call ended early: Disconnected after "
                      "no response"),
            std::string::npos)
      << text;
  // Worked: the received time gives the stamp, and the caller loses its blanks and line break, so
  // "+49 30 1234\n567" becomes "+49301234567".
  EXPECT_EQ(receivedFaxName(fax, "19991231-000000"), "fax-20261213-153007-+49301234567");
  fax.received = "yesterday";
  fax.caller = "../../etc";
  // A time that cannot be read and a caller with path characters are both dropped, and the given
  // fallback stamp is used alone.
  EXPECT_EQ(receivedFaxName(fax, "19991231-000000"), "fax-19991231-000000");
}

TEST(ReceivedText, TheTicketSectionGoesThereAndBack) {
  ReceivedFax fax;
  fax.caller = "030";
  fax.called = "100";
  fax.station = "Line\nBreak";
  fax.pages = 3;
  fax.ecm = 1;
  auto ticket = platform::profile::IniDocument::parse("");
  ASSERT_TRUE(writeReceivedFax(ticket, fax));
  ReceivedFax back;
  // The ticket is read back from its text: the station's newline returns as a blank, and the unset
  // bitRate stays -1.
  ASSERT_TRUE(readReceivedFax(platform::profile::IniDocument::parse(ticket.text()), back));
  EXPECT_EQ(back.caller, "030");
  EXPECT_EQ(back.station, "Line Break");
  EXPECT_EQ(back.pages, 3);
  EXPECT_EQ(back.ecm, 1);
  EXPECT_EQ(back.bitRate, -1);
  ReceivedFax none;
  // A ticket holding only an empty information section gives no fax, so the read returns false.
  EXPECT_FALSE(readReceivedFax(platform::profile::IniDocument::parse("[information]\n"), none));
}

}  // namespace
