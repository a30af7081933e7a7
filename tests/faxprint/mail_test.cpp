// The pieces of faxprint's mail rendering that need no converter: what a mail's parts are
// and in which order they are faxed, the cid: links of an HTML text, the header block and
// the size a picture is fitted to.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/installed/faxprint/cid_links.h"
#include "tools/installed/faxprint/mail_message.h"
#include "tools/installed/faxprint/mail_pages.h"
#include "tools/installed/faxprint/picture_pages.h"

namespace {

using faxprint::MailMessage;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

// Each content ID in the map is paired with the link that should replace it, and each case pairs
// an HTML text with its expected result. The cases show the cid: prefix matched in any case,
// inside quotes, bare attributes or url(). The ID is percent-decoded before lookup, so a%20b@x
// finds "a b@x". Unknown IDs stay as they are, and so does "acid:", where cid: follows a letter. A
// bare "cid:" and a dangling "%" that cannot be decoded are also left unchanged, while repeated
// links are each replaced.
TEST(MailLinksTest, CidLinksAreReplacedByThePicturesOwnLinks) {
  const std::map<std::string, std::string> files{{"logo@x", "inline-1"}, {"a b@x", "inline-2"}};
  const struct {
    const char* html;
    const char* linked;
  } cases[] = {
      {R"(<img src="cid:logo@x">)", R"(<img src="inline-1">)"},
      {R"(<IMG SRC='CID:logo@x' alt=x>)", R"(<IMG SRC='inline-1' alt=x>)"},
      {R"(<td background=cid:logo@x>)", R"(<td background=inline-1>)"},
      {R"x(<div style="background:url(cid:logo@x)">)x",
       R"x(<div style="background:url(inline-1)">)x"},
      {R"(<img src="cid:a%20b@x">)", R"(<img src="inline-2">)"},
      {R"(<img src="cid:other@x">)", R"(<img src="cid:other@x">)"},
      {R"(an acid:logo@x test)", R"(an acid:logo@x test)"},
      {R"(cid: alone, cid:logo@x and cid:logo@x)", R"(cid: alone, inline-1 and inline-1)"},
      {R"(<img src="cid:logo@x%">)", R"(<img src="cid:logo@x%">)"},
  };
  // The HTML is streamed after a failure so the failing case can be found among the others.
  for (const auto& test : cases) {
    EXPECT_EQ(faxprint::linkInlinePictures(test.html, files), test.linked) << test.html;
  }
  // Both the quoted src and the bare cid:q, one inside a tag and one in plain text, are read as
  // links, and the key is the decoded ID, not the raw text.
  EXPECT_EQ(faxprint::linkedContentIds(R"(<img src="cid:a%20b@x"><img src=cid:q>cid:q)"),
            (std::map<std::string, int>{{"a b@x", 1}, {"q", 2}}));
}

// Worked case: 300x100 fine fills 1728 dots, a scale of 5.76, giving 576 rows at 204 dpi; 576 *
// 196 / 204 is 553.4, so 553. At 98 dpi it is 276.7, so 277. Tall 100x300 fine takes the page's
// 2292 rows, which are 2385.5 rows at 204 dpi, so the width is 100 * 2385.5 / 300, or 795.
TEST(MailPicturesTest, APictureFillsTheWidthOrTheHeightKeepingItsProportions) {
  const struct {
    int width, height;
    bool fine;
    int faxWidth, faxHeight;
  } cases[] = {
      // Wide pictures fill the width; a fax pixel is 204 x 196 (fine) or 204 x 98 dpi.
      {300, 100, true, 1728, 553},
      {300, 100, false, 1728, 277},
      {3000, 1000, true, 1728, 553},
      // Tall ones fill the page's height.
      {100, 300, true, 795, 2292},
      {100, 300, false, 795, 1146},
      // A thin line keeps a pixel.
      {10000, 1, true, 1728, 1},
      {1, 10000, true, 1, 2292},
  };
  for (const auto& test : cases) {
    // Each fitted size is checked in both dimensions, and the source size is streamed on failure.
    const auto size = faxprint::fittedPictureSize(test.width, test.height, test.fine);
    // The 10000x1 case would round to 0 rows, and the expectation of 1 shows a dimension is never
    // fitted below one pixel.
    EXPECT_EQ(size.width, test.faxWidth) << test.width << "x" << test.height;
    EXPECT_EQ(size.height, test.faxHeight) << test.width << "x" << test.height;
  }
}

// A header with no fields gives an empty block, not a lone blank line. Each present field gets a
// label padded to nine characters, in the order From, To, Cc, Date, Subject, whatever order the
// fields were set in. A blank line ends the block.
TEST(MailHeaderTest, TheHeaderBlockHasTheFieldsTheMailHas) {
  faxprint::MailHeader header;
  EXPECT_EQ(faxprint::headerBlock(header), "");
  header.from = "Ann <ann@example.com>";
  header.subject = "Offer";
  EXPECT_EQ(faxprint::headerBlock(header), "From:    Ann <ann@example.com>\nSubject: Offer\n\n");
  header.to = "bob@example.com";
  header.cc = "cy@example.com";
  header.date = "Sun, 13 Dec 2026 10:00:00 +0000";
  EXPECT_EQ(faxprint::headerBlock(header),
            "From:    Ann <ann@example.com>\nTo:      bob@example.com\nCc:      "
            "cy@example.com\nDate:    Sun, 13 Dec 2026 10:00:00 +0000\nSubject: Offer\n\n");
}

// A part's summary: kind, body mark, file name, pictures.
std::string summary(const faxprint::MailPart& part) {
  // The summary is the kind's name, " body" for the part chosen as the mail's text, the file name
  // if any, then each inline picture's content ID in angle brackets, which is the form the message
  // tests compare.
  std::string text = std::string(mailPartKindName(part.kind)) + (part.body ? " body" : "") +
                     (part.fileName.empty() ? "" : " " + part.fileName);
  for (const auto& picture : part.inlineParts) {
    text += " <" + picture.contentId + ">";
  }
  return text;
}

// Each part is summarized in the order the message lists them, so the comparison also checks the
// order of faxing.
std::vector<std::string> summaries(const MailMessage& message) {
  std::vector<std::string> result;
  for (const auto& part : message.parts()) {
    result.push_back(summary(part));
  }
  return result;
}

// A multipart mail of the given parts, each "Content-Type: ...\n...\n\nbody".
std::string multipart(const std::string& subtype, const std::vector<std::string>& parts,
                      const std::string& boundary = "b") {
  // Each part follows its own "--boundary" line, and the closing "--boundary--" ends the list.
  // Callers nest with distinct boundaries such as "r" and "a", so an inner delimiter never closes
  // the outer part.
  std::string mail = "Content-Type: multipart/" + subtype + "; boundary=\"" + boundary + "\"\n\n";
  for (const std::string& part : parts) {
    mail += "--" + boundary + "\n" + part + "\n";
  }
  return mail + "--" + boundary + "--\n";
}

// The Subject is an RFC 2047 encoded word, which every message test expects decoded to UTF-8. The
// header has no blank line, so each mail appends its own body or Content-Type.
const std::string kHead =
    "From: Ann <ann@example.com>\nTo: bob@example.com\nSubject: "
    "=?utf-8?q?Gr=C3=BC=C3=9Fe?=\nMIME-Version: 1.0\n";

// The cases show the rules of choice. In an alternative the plain text wins and the HTML's
// pictures go with it. In a related part, only a part with a Content-ID is an inline picture, and
// the PDF becomes an attachment. A signature part is "left out", a zip is "unknown", and a text
// after an attachment is listed without the body mark.
TEST(MailMessageTest, PartsComeInOrderWithTheTextFirstAndItsAlternativesReducedToOne) {
  TempDir dir;
  const std::string plain = "Content-Type: text/plain; charset=utf-8\n\nHello";
  const std::string html = "Content-Type: text/html\n\n<p>Hello <img src=\"cid:logo@x\"></p>";
  const std::string logo =
      "Content-Type: image/png\nContent-ID: <logo@x>\nContent-Transfer-Encoding: base64\n\n"
      "iVBORw0K";
  const std::string pdf =
      "Content-Type: application/pdf\nContent-Disposition: attachment; filename=\"a.pdf\"\n\n%PDF";
  const std::string signature = "Content-Type: application/pkcs7-signature; name=smime.p7s\n\nsig";
  const struct {
    const char* name;
    std::string mail;
    std::vector<std::string> parts;
  } cases[] = {
      {"plain text only", kHead + "\nHello\n", {"text body"}},
      {"text and attachments",
       kHead + multipart("mixed", {plain, pdf, signature}),
       {"text body", "PDF a.pdf", "left out smime.p7s"}},
      {"plain text is chosen over HTML",
       kHead + multipart("mixed", {multipart("alternative",
                                             {plain, multipart("related", {html, logo}, "r")}, "a"),
                                   pdf}),
       {"text body", "PDF a.pdf"}},
      {"HTML alone keeps its pictures",
       kHead + multipart("mixed", {multipart("related", {html, logo}, "r"), pdf}),
       {"HTML body <logo@x>", "PDF a.pdf"}},
      {"a related part without an ID is an attachment",
       kHead + multipart("related", {html, logo, pdf}),
       {"HTML body <logo@x>", "PDF a.pdf"}},
      {"a text attachment is no body",
       kHead + multipart("mixed", {pdf, plain}),
       {"PDF a.pdf", "text"}},
      {"an unknown part is listed",
       kHead + multipart("mixed", {plain, "Content-Type: application/zip; name=x.zip\n\nPK"}),
       {"text body", "unknown x.zip"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case writes over the same file and opens it in a fresh MailMessage, so no parts carry
    // over from one case to the next.
    writeText(dir.file("mail.eml"), test.mail);
    MailMessage message;
    ASSERT_TRUE(message.open(dir.file("mail.eml")));
    EXPECT_EQ(summaries(message), test.parts);
    EXPECT_EQ(message.header().from, "Ann <ann@example.com>");
    EXPECT_EQ(message.header().to, "bob@example.com");
    // The literal is split because a hex escape runs on through hex digits, so "\x9Fe" would be
    // read as one escape and not as 0x9F followed by 'e'.
    EXPECT_EQ(message.header().subject,
              "Gr\xC3\xBC\xC3\x9F"
              "e");
  }
}

// Big content in the mail's bodies is no reason to refuse it, whatever its lines hold.
TEST(MailMessageTest, BigBodiesPassTheBoundsOfHeaders) {
  // With 200000 base64 lines of about 74 bytes, and as many text lines that look like "Note:"
  // header fields, the body lines far exceed the 5000-line and 131072-byte header bounds. They
  // must not be counted against them.
  TempDir dir;
  std::string base64;
  for (int line = 0; line < 200000; ++line) {
    base64 += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAx\r\n";
  }
  std::string text;
  for (int line = 0; line < 200000; ++line) {
    text += "Note: a line of the text that looks like a header\r\n";
  }
  writeText(dir.file("mail.eml"),
            kHead + multipart("mixed", {"Content-Type: text/plain\r\n\r\n" + text,
                                        "Content-Type: application/pdf; name=a.pdf\r\n"
                                        "Content-Transfer-Encoding: base64\r\n\r\n" +
                                            base64}));
  MailMessage message;
  // The result of open carries a message, which is streamed so a refusal shows its reason.
  const auto opened = message.open(dir.file("mail.eml"));
  ASSERT_TRUE(opened) << opened.message();
  EXPECT_EQ(message.parts().size(), 2u);
}

// The quoted-printable text "caf=C3=A9 =3D ok" decodes to "café = ok", and the base64 PDF decodes
// to "%PDF-1.4\n", which is 9 bytes.
TEST(MailMessageTest, PartsAreSavedDecodedAndBounded) {
  TempDir dir;
  writeText(dir.file("mail.eml"),
            kHead + multipart("mixed", {"Content-Type: text/plain\nContent-Transfer-Encoding: "
                                        "quoted-printable\n\ncaf=C3=A9 =3D ok",
                                        "Content-Type: application/pdf; name=\"../../etc/x.pdf\"\n"
                                        "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK"}));
  MailMessage message;
  ASSERT_TRUE(message.open(dir.file("mail.eml")));
  ASSERT_EQ(message.parts().size(), 2u);
  // The name is kept as text, dots and slashes included. save writes only to the path the caller
  // gives.
  EXPECT_EQ(message.parts()[1].fileName, "../../etc/x.pdf") << "a name, never a path";
  ASSERT_TRUE(message.save(message.parts()[0].handle, dir.file("text"), 100));
  EXPECT_EQ(readText(dir.file("text")), "caf\xC3\xA9 = ok");
  ASSERT_TRUE(message.save(message.parts()[1].handle, dir.file("pdf"), 100));
  EXPECT_EQ(readText(dir.file("pdf")), "%PDF-1.4\n");
  std::string encoded;
  // base64 encodes the decoded bytes, so the PDF gives back its source text, while the
  // quoted-printable part gives a new encoding of "café = ok".
  ASSERT_TRUE(message.base64(message.parts()[1].handle, 100, encoded));
  EXPECT_EQ(encoded, "JVBERi0xLjQK");
  ASSERT_TRUE(message.base64(message.parts()[0].handle, 100, encoded));
  EXPECT_EQ(encoded, "Y2Fmw6kgPSBvaw==");
  // The limit bounds the decoded size, and 9 bytes are over 4, so the save fails with a reason.
  const auto tooBig = message.save(message.parts()[1].handle, dir.file("small"), 4);
  EXPECT_FALSE(tooBig);
  EXPECT_NE(tooBig.message().find("unpacks to more than"), std::string::npos);
  // This path was written by the save of the PDF above, so the save must fail and not replace the
  // file.
  EXPECT_FALSE(message.save(message.parts()[1].handle, dir.file("pdf"), 100))
      << "an existing file is never written over";
}

// The refused cases show the default bounds: 20 levels of nesting, 1000 parts, 1000 boundary
// lines, 100 parts to fax, 131072 header bytes and 5000 header lines. The long-name case must
// open, with its name cut and cleaned.
TEST(MailMessageTest, AMailThatAsksTooMuchIsRefusedWithTheReason) {
  TempDir dir;
  std::string deep = "Hello\n";
  // The first level wraps "Hello" as a text/plain part, and later levels start with Content-Type,
  // so they nest as they are. That makes 30 levels, each with its own boundary.
  for (int level = 0; level < 30; ++level) {
    deep = multipart("mixed",
                     {deep.find("Content-Type") == 0 ? deep
                                                     : "Content-Type: "
                                                       "text/plain\n\n" +
                                                           deep},
                     "level" + std::to_string(level));
  }
  // Parts that are left out still count.
  std::vector<std::string> many(1200, "Content-Type: application/pgp-signature\n\nx");
  // The 5001 lines plus the lines of kHead pass 5000.
  std::string manyFields;
  for (int line = 0; line < 5001; ++line) {
    manyFields += "X-F: v\n";
  }
  std::vector<std::string> pdfs(101, "Content-Type: application/pdf; name=a.pdf\n\n%PDF");
  // 200 << 10 is 204800 bytes, above the 131072-byte bound.
  const std::string big(200 << 10, 'x');
  // Room for more boundaries than parts may be, so the count of parts is what refuses.
  MailShapeLimits roomy;
  // The 1200 parts bring 1201 delimiter lines, so with the default bound the boundary count
  // refuses first, and with this raised bound the part count does.
  roomy.boundaryLines = 5000;
  const struct {
    const char* name;
    std::string mail;
    const char* says;
    MailShapeLimits shape;
  } cases[] = {
      {"deep nesting", kHead + deep, "nests its parts deeper than 20 levels", {}},
      {"thousands of parts", kHead + multipart("mixed", many), "more than 1000 parts", roomy},
      {"thousands of boundaries",
       kHead + multipart("mixed", many),
       "the message has more than 1000 lines that may start a part",
       {}},
      {"too many attachments", kHead + multipart("mixed", pdfs), "more than 100 parts to fax", {}},
      {"a huge header",
       kHead + "X-Big: " + big + "\n\nHello\n",
       "a header block of the message is larger than 131072 bytes",
       {}},
      {"a huge header in a part",
       kHead + multipart("mixed", {"Content-Type: text/plain\nX-Big: " + big + "\n\nHello"}),
       "a header block of the message is larger than 131072 bytes",
       {}},
      {"a header line that never ends",
       kHead + "X-Big: " + big,
       "a header block of the message is larger than 131072 bytes",
       {}},
      {"thousands of header fields",
       kHead + manyFields + "\nHello\n",
       "the message has more than 5000 header lines",
       {}},
      {"a long name",
       kHead + "Content-Type: application/pdf; name=\"" + std::string(500, 'n') +
           "\x01\x1b[2J.pdf\"\n\n%PDF",
       nullptr,
       {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    writeText(dir.file("mail.eml"), test.mail);
    MailMessage message;
    const auto opened = message.open(dir.file("mail.eml"), test.shape);
    // A null reason marks the one case that must open.
    if (test.says == nullptr) {
      ASSERT_TRUE(opened) << opened.message();
      ASSERT_EQ(message.parts().size(), 1u);
      const std::string name = message.parts()[0].fileName;
      // The 500-byte name plus control bytes and ".pdf" must be cut to at most 83 bytes, with the
      // control and newline bytes removed.
      EXPECT_LE(name.size(), 83u);
      EXPECT_EQ(name.find_first_of(std::string("\x01\x1b\n", 3)), std::string::npos) << name;
      continue;
    }
    EXPECT_FALSE(opened);
    EXPECT_NE(opened.message().find(test.says), std::string::npos) << opened.message();
  }
}

}  // namespace
