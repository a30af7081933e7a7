#include "tools/installed/faxprint/mail_pages.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>

#include "common/code_page.h"
#include "platform/files.h"
#include "tools/installed/faxprint/cid_links.h"
#include "tools/installed/faxprint/mail_message.h"
#include "tools/installed/faxprint/picture_pages.h"
#include "tools/installed/faxprint/run_program.h"

namespace faxprint {

using platform::Status;

namespace {

// Every attachment is copied out of the mail before it is rendered; the mail's own size
// bounds them all.
constexpr std::uint64_t kMaxPartBytes = kMaxMailBytes;
// An HTML text is read whole to link its pictures, which make it larger.
constexpr std::uint64_t kMaxHtmlBytes = 16ull << 20;
constexpr std::uint64_t kMaxPageBytes = 64ull << 20;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}

// A mail's lines end in CR LF; paps would draw the CR.
std::string unixLines(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' || i + 1 >= text.size() || text[i + 1] != '\n') {
      result += text[i];
    }
  }
  return result;
}

// The charset a text part is read in: its own when the system knows it, else UTF-8, which
// shows the bytes that are no text as replacement marks. US-ASCII is read as UTF-8 too:
// mail programs name it for text that is not.
std::string charsetOf(const MailPart& part) {
  const std::string charset = lower(part.charset);
  if (charset.empty() || charset == "us-ascii" || !codepage::known(charset)) {
    return codepage::kDefault;
  }
  return charset;
}

// A charset name as it may stand in a meta element.
bool plainCharsetName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':';
  });
}

// The type a data: link names: a picture's own, anything else as bytes LibreOffice looks at.
std::string dataType(const std::string& contentType) {
  const bool plain = std::all_of(contentType.begin(), contentType.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '/' || c == '.' || c == '+' || c == '-';
  });
  return plain && contentType.starts_with("image/") ? contentType : "application/octet-stream";
}

std::string officeExtension(const MailPart& part) {
  const std::string name = lower(part.fileName);
  const std::size_t dot = name.rfind('.');
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  for (const char* known : {"odt", "docx", "doc", "rtf"}) {
    if (extension == known) {
      return extension;
    }
  }
  if (part.contentType.find("opendocument") != std::string::npos) {
    return "odt";
  }
  if (part.contentType.find("openxmlformats") != std::string::npos) {
    return "docx";
  }
  return part.contentType.find("rtf") != std::string::npos ? "rtf" : "doc";
}

class MailPrinter {
 public:
  MailPrinter(const MailMessage& message, bool fine,
              const std::function<void(const std::string&)>& note)
      : message_(message), fine_(fine), note_(note) {}

  // Renders one part into piece; pbmPath stays empty when it is left out.
  Status render(const MailPart& part, std::size_t position, const WorkFolder& piece,
                std::string& pbmPath) {
    const auto save = [&](const std::string& name, std::uint64_t limit, std::string& path) {
      path = piece.path() + name;
      return message_.save(part.handle, path, limit);
    };
    std::string file;
    switch (part.kind) {
      case MailPartKind::PlainText: {
        if (Status saved = save("text.part", kMaxTextBytes, file); !saved) {
          return saved;
        }
        std::string bytes;
        if (Status read = platform::files::readFile(file, bytes, kMaxTextBytes); !read) {
          return read;
        }
        std::string text = unixLines(codepage::toUtf8(bytes, charsetOf(part)));
        if (blank(text)) {
          note_(describe(part, position) + " is left out: it is empty");
          return Status::success();
        }
        if (part.body) {
          text = headerBlock(message_.header()) + text;
        }
        return renderText(part.fileName.empty() ? "the text" : part.fileName, std::move(text),
                          fine_, piece, pbmPath);
      }
      case MailPartKind::Html:
        return renderHtmlPart(part, piece, pbmPath);
      case MailPartKind::Pdf:
        if (Status saved = save("attachment.pdf", kMaxPartBytes, file); !saved) {
          return saved;
        }
        return renderPages(file, DocumentKind::Pdf, fine_, piece, pbmPath);
      case MailPartKind::PostScript:
        if (Status saved = save("attachment.ps", kMaxPartBytes, file); !saved) {
          return saved;
        }
        return renderPages(file, DocumentKind::PostScript, fine_, piece, pbmPath);
      case MailPartKind::Office:
        if (Status saved = save("attachment." + officeExtension(part), kMaxPartBytes, file);
            !saved) {
          return saved;
        }
        return renderPages(file, DocumentKind::Office, fine_, piece, pbmPath);
      case MailPartKind::Image:
        if (Status saved = save("picture", kMaxPartBytes, file); !saved) {
          return saved;
        }
        return renderPicture("the picture", file, fine_, piece, pbmPath);
      case MailPartKind::Skipped:
      case MailPartKind::Unknown:
        break;
    }
    return Status::failure("it cannot be faxed");
  }

 private:
  // The pictures the page links to by cid: go into the page itself as data: links: LibreOffice
  // loads nothing a page links to (see converters.cpp), not even a file beside it.
  Status renderHtmlPart(const MailPart& part, const WorkFolder& piece, std::string& pbmPath) {
    const std::string source = piece.path() + "source.html";
    if (Status saved = message_.save(part.handle, source, kMaxHtmlBytes); !saved) {
      return saved;
    }
    std::string html;
    if (Status read = platform::files::readFile(source, html, kMaxHtmlBytes); !read) {
      return read;
    }
    const auto linked = linkedContentIds(html);
    std::map<std::string, std::string> links;
    std::uint64_t size = html.size();
    for (const InlinePart& picture : part.inlineParts) {
      const auto uses = linked.find(picture.contentId);
      if (uses == linked.end() || links.contains(picture.contentId)) {
        continue;
      }
      std::string encoded;
      if (Status read = message_.base64(picture.handle, kMaxPageBytes / 4 * 3, encoded); !read) {
        return Status::failure("its picture <" + picture.contentId + ">: " + read.message());
      }
      const std::string link = "data:" + dataType(picture.contentType) + ";base64," + encoded;
      // A picture linked a thousand times would be a thousand copies.
      size += static_cast<std::uint64_t>(uses->second) * link.size();
      if (size > kMaxPageBytes) {
        return Status::failure("with its pictures the page would be larger than " +
                               std::to_string(kMaxPageBytes >> 20) + " MiB");
      }
      links[picture.contentId] = link;
    }
    html = linkInlinePictures(html, links);
    // The charset the mail names, unless the page names its own.
    const std::string charset = lower(part.charset);
    if (plainCharsetName(charset) &&
        lower(html.substr(0, 8192)).find("charset") == std::string::npos) {
      html.insert(
          0, "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=" + charset + "\">\n");
    }
    const std::string page = piece.path() + "mail.html";
    if (Status written = platform::files::writeFileAtomically(page, html, 0600); !written) {
      return written;
    }
    return renderHtml(page, fine_, piece, pbmPath);
  }

  const MailMessage& message_;
  bool fine_;
  const std::function<void(const std::string&)>& note_;
};

}  // namespace

std::string headerBlock(const MailHeader& header) {
  const struct {
    const char* label;
    const std::string& value;
  } fields[] = {{"From:    ", header.from},
                {"To:      ", header.to},
                {"Cc:      ", header.cc},
                {"Date:    ", header.date},
                {"Subject: ", header.subject}};
  std::string block;
  for (const auto& field : fields) {
    if (!field.value.empty()) {
      block += field.label + field.value + "\n";
    }
  }
  return block.empty() ? block : block + "\n";
}

Status printMail(const std::string& mail, bool fine, const WorkFolder& work,
                 const std::string& apfPath, int& pages,
                 const std::function<void(const std::string&)>& note) {
  pages = 0;
  MailMessage message;
  if (Status opened = message.open(mail); !opened) {
    return Status::failure("cannot read the mail: " + opened.message());
  }
  const auto& parts = message.parts();
  // Nothing is rendered before every part is known to be faxable: a job that fails should
  // fail at once, not after minutes of LibreOffice.
  std::size_t position = 0;
  bool anything = false;
  for (const MailPart& part : parts) {
    position += part.body ? 0 : 1;
    if (part.kind == MailPartKind::Unknown) {
      return Status::failure(describe(part, position) + " cannot be faxed");
    }
    anything = anything || part.kind != MailPartKind::Skipped;
  }
  position = 0;
  for (const MailPart& part : parts) {
    position += part.body ? 0 : 1;
    if (part.kind == MailPartKind::Skipped) {
      note(describe(part, position) +
           " is left out: signatures, TNEF (winmail.dat), calendar and key parts are not faxed");
    }
  }
  const std::string nothing = "the mail has nothing to fax: no text and no attachment";
  if (!anything) {
    return Status::failure(nothing);
  }
  FaxFileWriter writer(fine);
  if (Status created = writer.create(apfPath); !created) {
    return created;
  }
  MailPrinter printer(message, fine, note);
  position = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const MailPart& part = parts[i];
    position += part.body ? 0 : 1;
    if (part.kind == MailPartKind::Skipped) {
      continue;
    }
    if (stopRequested) {
      return Status::failure("stopped while rendering the mail");
    }
    // Each part's intermediates go as soon as its pages are in the fax file.
    WorkFolder piece;
    if (Status created = piece.createIn(work, "part-" + std::to_string(i + 1)); !created) {
      return created;
    }
    std::string pbm;
    Status rendered = printer.render(part, position, piece, pbm);
    if (rendered && !pbm.empty()) {
      rendered = writer.addPages(pbm);
    }
    if (!rendered) {
      return Status::failure(describe(part, position) + " cannot be faxed: " + rendered.message());
    }
  }
  if (writer.pageCount() == 0) {
    return Status::failure(nothing);
  }
  if (Status finished = writer.finish(); !finished) {
    return finished;
  }
  pages = writer.pageCount();
  return Status::success();
}

}  // namespace faxprint
