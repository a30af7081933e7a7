/*
 * Builds the outgoing form of a mail in a stream. MakeHeader fills Header from a TPostMessage, and
 * Write cleans and writes those lines and then the body. For a mail with attachments, Write wraps
 * the body and each file in multipart/mixed parts, and WriteAttachment emits each file's part.
 * AttachmentNameParameters turns file names into quoted or 7-bit MIME parameters. Stopped is asked
 * between body lines and between parts, and cuts the mail short where it stands.
 */
#include "ostrel/mail/MimeWriter.h"

#include <memory>
#include <optional>

#include "common/utf8.h"
#include "ostrel/mail/HeaderWords.h"
#include "ostrel/mail/MailAddress.h"
#include "ostrel/mail/MailHeader.h"
#include "ostrel/mail/NetTool.h"
#include "ostrel/mail/SmtpWire.h"

namespace {

// The default also covers values outside the enum, so any unknown subtype is written as
// text/plain.
const char* contentTypeLine(TSubType type) {
  switch (type) {
    case TSubType::mtEnriched:
      return "Content-Type: text/enriched;";
    case TSubType::mtSgml:
      return "Content-Type: text/sgml;";
    case TSubType::mtTabSeperated:
      return "Content-Type: text/tab-separated-values;";
    case TSubType::mtHtml:
      return "Content-Type: text/html;";
    case TSubType::mtPlain:
    default:
      return "Content-Type: text/plain;";
  }
}

// Any byte up to 0x20 counts, so tabs, CR, LF and spaces are trimmed; bytes from 0x7F up, DEL and
// UTF-8 alike, are kept.
bool isBlankOrControl(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

// A file name as a quoted MIME parameter.
std::string quotedName(std::string_view name) {
  std::string quoted = "\"";
  // Cleaned first so that no line break reaches the parameter; then each quote or backslash is
  // escaped, so a"b becomes "a\"b".
  for (const char c : CleanHeaderValue(name)) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
    }
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// RFC 2231's extended value: UTF-8, every byte that is no attribute character
// percent-encoded.
std::string extendedValue(std::string_view utf8) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string value = "utf-8''";
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    // Space and every byte from 0x80 up fail this test, so "a b" gives "utf-8''a%20b" and é (C3 A9
    // in UTF-8) gives %C3%A9.
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
    if (plain) {
      value += c;
    } else {
      value += {'%', kHex[byte >> 4], kHex[byte & 15]};
    }
  }
  return value;
}

void writeText(mail::TStream& output, const std::string& text) {
  output.Write(text.data(), text.size());
}

}  // namespace

std::string AttachmentNameParameters(std::string_view name,
                                     const std::function<std::string(std::string_view)>& toUtf8,
                                     bool disposition) {
  // toUtf8 is optional; without it the name is taken as UTF-8 already. Cleaning after the
  // conversion keeps a line break in any encoding out of the header.
  const std::string text =
      CleanHeaderValue(utf8::makeValid(toUtf8 ? toUtf8(name) : std::string(name)));
  const char* parameter = disposition ? "filename" : "name";
  if (!NeedsEncodedWords(text)) {
    return std::string(parameter) + "=" + quotedName(text) + "\r\n";
  }
  // Header bytes stay 7-bit, so that no server needs 8BITMIME: RFC 2231 for the readers
  // of today, an encoded word in name= for older ones.
  if (disposition) {
    return "filename*=" + extendedValue(text) + "\r\n";
  }
  return "name=\"" + EncodeWords(text) + "\"\r\n";
}

void TrimAttachmentList(std::vector<std::string>& list) {
  // Walks from the end so that erasing an entry leaves the ones still to visit in place; erase
  // returns the next entry, and the decrement at the top moves on to the previous one.
  for (auto it = list.end(); it != list.begin();) {
    --it;
    std::string& entry = *it;
    std::size_t first = 0;
    while (first < entry.size() && isBlankOrControl(entry[first])) {
      ++first;
    }
    std::size_t last = entry.size();
    while (last > first && isBlankOrControl(entry[last - 1])) {
      --last;
    }
    // An entry of only blanks or controls, such as "\t \r", leaves first == last and is removed; "
    // /a/b.pdf\r" is cut to "/a/b.pdf".
    if (first == last) {
      it = list.erase(it);
      continue;
    }
    if (first > 0 || last < entry.size()) {
      entry = entry.substr(first, last - first);
    }
  }
}

void TMimeWriter::MakeHeader(const TPostMessage& message, bool multipart) {
  // Header is rebuilt for each mail; blind copies never enter it, and To and CC are left out when
  // their lists are empty.
  Header.Clear();
  Header.Add(FromHeaderLine(message.FromName, message.FromAddress));
  if (!message.ToAddress.empty()) {
    Header.Add("To: " + AddressListValue(message.ToAddress));
  }
  if (!message.ToCarbonCopy.empty()) {
    Header.Add("CC: " + AddressListValue(message.ToCarbonCopy));
  }
  Header.SetHeader("Subject", message.Subject);
  if (!message.LocalProgram.empty()) {
    Header.SetHeader("X-Mailer", message.LocalProgram);
  }
  if (!message.ReplyTo.empty()) {
    Header.SetHeader("Reply-To", message.ReplyTo);
  }
  if (!message.Date.empty()) {
    Header.SetHeader("Date", message.Date);
  }
  Header.Add("Mime-Version: 1.0");
  if (multipart) {
    // Thirteen "=" signs, the 16 hex digits of the clock's time stamp, then four "=" signs.
    Boundary = "=============" + TimeStampHex(*Clock) + "====";
    Header.Add("Content-Type: multipart/mixed; boundary=\"" + Boundary + "\"");
  } else {
    // For example "Content-Type: text/html; charset=BIG5" for mtHtml with the default charset.
    Header.Add(std::string(contentTypeLine(SubType)) + " charset=" + message.Charset);
  }
}

void TMimeWriter::Write(const TPostMessage& message, mail::TStream& output) {
  const bool multipart = !message.Attachments.empty();
  MakeHeader(message, multipart);
  if (OnHeaderReady) {
    OnHeaderReady();
  }
  // This empty last line becomes the lone CR LF that ends the header.
  Header.Add("");
  // Values come from job files and handlers: a line break inside one must not start a
  // header line of its own.
  std::string header;
  for (const std::string& line : Header.Lines()) {
    header += EncodeHeaderLine(CleanHeaderValue(line));
    header += "\r\n";
  }
  writeText(output, header);

  // Body lines go out as they are; doubling leading dots is the dialogue's part.
  const auto writeBody = [&] {
    for (const std::string& line : message.Body) {
      if (IsStopped()) {
        return false;
      }
      writeText(output, line + "\r\n");
    }
    return true;
  };
  if (!multipart) {
    writeBody();
    return;
  }
  // This is the body's own part header; the charset is cleaned here because it does not pass
  // through Header.
  writeText(output, "--" + Boundary + "\r\nContent-Type: text/plain; Charset=" +
                        CleanHeaderValue(message.Charset) + "\r\n\r\n");
  if (!writeBody()) {
    return;
  }
  for (std::size_t i = 0; i < message.Attachments.size(); ++i) {
    if (IsStopped()) {
      return;
    }
    WriteAttachment(message, static_cast<int>(i) + 1, output);
  }
  if (IsStopped()) {
    return;
  }
  writeText(output, "--" + Boundary + "--\r\n");
  mail::Pump(PumpEvents);
}

void TMimeWriter::WriteAttachment(const TPostMessage& message, int number, mail::TStream& output) {
  // number counts from 1; at() throws std::out_of_range for 0 or for a number past the list.
  const std::string entry = message.Attachments.at(static_cast<std::size_t>(number - 1));
  const std::size_t slash = entry.find_last_of('/');
  const std::string name = slash == std::string::npos ? entry : entry.substr(slash + 1);
  const bool uuCode = EncodeType == UUMethods::uuCode;
  // Readers open a PDF by its type; everything else goes as bytes, as it always has.
  const bool pdf = name.size() > 4 && (name.compare(name.size() - 4, 4, ".pdf") == 0 ||
                                       name.compare(name.size() - 4, 4, ".PDF") == 0);
  const std::string type = pdf ? "application/pdf" : "application/octet-stream";
  // The part header goes out before the file is opened, so a missing file that the hook handles
  // leaves a part with a header and no content.
  writeText(output, "--" + Boundary + "\r\n" + "Content-Type: " + type + "; " +
                        AttachmentNameParameters(name, message.NameCodePage) +
                        "Content-Transfer-Encoding: " + (uuCode ? "x-uuencode" : "base64") +
                        "\r\n" + "Content-Disposition: attachment; " +
                        AttachmentNameParameters(name, message.NameCodePage, true) + "\r\n");

  auto encoder = std::make_unique<TKwUUProcessor>();
  Encoder = encoder.get();
  // The destructor runs on every way out, including the not-found return and any exception, so a
  // cancel never finds a stale Encoder.
  struct Release {
    TMimeWriter& self;
    ~Release() { self.Encoder = nullptr; }
  } release{*this};

  std::optional<mail::TFileStream> file;
  try {
    file.emplace(mail::TFileStream::OpenRead(entry));
  } catch (const mail::EFileError&) {
    if (!OnAttachmentNotFound || !OnAttachmentNotFound(entry)) {
      throw;
    }
    return;
  }
  encoder->Method = EncodeType;
  encoder->Input = &*file;
  encoder->Output = &output;
  encoder->PumpEvents = PumpEvents;
  if (OnEncodeStart) {
    OnEncodeStart(entry);
  }
  // uuencode text is framed the way decoders expect it.
  if (uuCode) {
    writeText(output, "begin 644 " + StripLineBreaks(name) + "\r\n");
  }
  encoder->Encode();
  // "end" only closes a complete uuencode run; an aborted one gets no trailer.
  if (uuCode && !encoder->Aborted) {
    output.Write("end\r\n", 5);
  }
  if (OnEncodeEnd) {
    OnEncodeEnd(entry);
  }
}
