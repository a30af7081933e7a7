/*
 * Parses a mail file with GMime into a few printable header fields and a flat list of parts to
 * fax, then decodes any one part on demand. open checks the file's size and line shape before
 * GMime reads anything, lets the parser keep part contents in the file, and walks the MIME tree
 * through Tree, which turns each leaf into a MailPart whose handle indexes Tree::leaves. save and
 * base64 both go through unpack, which streams a leaf's content through a transfer-decoding filter
 * to a sink under a byte limit.
 */
#include "tools/installed/faxprint/mail_message.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <mutex>
#include <utility>

#include "common/code_page.h"
#include "platform/files.h"
#include "platform/write_all.h"

namespace faxprint {

using platform::Status;

namespace {

constexpr std::size_t kMaxNameBytes = 80;
constexpr std::size_t kMaxHeaderBytes = 300;

// One pass over the mail's lines before GMime builds anything of it (common/mail_shape.h).
// Read through the descriptor GMime reads next, by offset, so both see the same file and
// GMime still starts at its beginning.
Status checkShape(int fd, const MailShapeLimits& limits) {
  MailShape shape(limits);
  char buffer[64 * 1024];
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
    // An interrupted read is retried at the same offset.
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return Status::failure(platform::errnoText("cannot read the mail"));
    }
    if (got == 0) {
      return shape.finish();
    }
    if (Status added = shape.add(buffer, static_cast<std::size_t>(got)); !added) {
      return added;
    }
    offset += got;
  }
}

// g_mime_init runs once per process, even when several threads open mails at once.
void initGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Deleters for unique_ptr: g_free for strings GMime hands over, g_object_unref for objects whose
// reference is held here.
template <typename T>
struct GFree {
  void operator()(T* pointer) const { g_free(pointer); }
};
using GString = std::unique_ptr<char, GFree<char>>;

struct Unref {
  void operator()(void* object) const { g_object_unref(object); }
};

// A name or header value from outside, fit for one line of a message or the printout:
// valid UTF-8, no control characters, runs of blanks as one, cut short.
std::string printable(const char* text, std::size_t limit) {
  // A missing value gives an empty string.
  if (text == nullptr) {
    return {};
  }
  const std::string utf8 = codepage::toUtf8(text, "UTF-8");
  std::string result;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes and DEL become one space, never a leading one; bytes from 0x80 up are kept as
    // parts of UTF-8 characters.
    const bool blank = byte < 0x20 || byte == 0x7F;
    if (blank) {
      if (!result.empty() && result.back() != ' ') {
        result += ' ';
      }
    } else {
      result += c;
    }
  }
  while (!result.empty() && result.back() == ' ') {
    result.pop_back();
  }
  if (result.size() > limit) {
    std::size_t cut = limit;
    // With limit 3, "abé" (a, b, 0xC3, 0xA9) has size 4; result[3] is the continuation byte 0xA9,
    // so cut backs off to 2 and the result is "ab...". The "..." may take the result past limit.
    while (cut > 0 && (static_cast<unsigned char>(result[cut]) & 0xC0) == 0x80) {
      --cut;  // never inside a character
    }
    result.resize(cut);
    result += "...";
  }
  return result;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A missing type or type string is taken as text/plain; the result is lower-cased for the exact
// compares made on it.
std::string mimeTypeOf(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (type == nullptr) {
    return "text/plain";
  }
  const GString text(g_mime_content_type_get_mime_type(type));
  return lower(text ? text.get() : "text/plain");
}

std::string addresses(InternetAddressList* list) {
  if (list == nullptr || internet_address_list_length(list) == 0) {
    return {};
  }
  // All addresses of the list become one string, which printable flattens and caps at
  // kMaxHeaderBytes.
  const GString text(internet_address_list_to_string(list, nullptr, FALSE));
  return printable(text.get(), kMaxHeaderBytes);
}

bool isAttachment(GMimeObject* object) {
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  return disposition != nullptr && g_mime_content_disposition_is_attachment(disposition);
}

}  // namespace

// position is shown only for an attachment without a name.
std::string describe(const MailPart& part, std::size_t position) {
  if (part.body) {
    return "the mail's text (" + part.contentType + ")";
  }
  if (part.fileName.empty()) {
    return "attachment " + std::to_string(position) + " (" + part.contentType + ")";
  }
  return "the attachment \"" + part.fileName + "\" (" + part.contentType + ")";
}

// Holds the parsed message's one reference, released with the MailMessage, and the walk's state:
// objects counted, the related pictures in scope and the list of parts being filled.
struct MailMessage::Tree {
  ~Tree() {
    if (message != nullptr) {
      g_object_unref(message);
    }
  }
  GMimeMessage* message = nullptr;
  std::vector<GMimeObject*> leaves;  // the parts behind the handles, owned by message

  int count = 0;
  std::vector<InlinePart> related;  // the pictures of the related part being walked
  std::vector<MailPart>* parts = nullptr;

  // Handles are indices into leaves in the order parts and pictures are met, the first being 0;
  // none is ever reused or removed.
  int handleOf(GMimeObject* leaf) {
    leaves.push_back(leaf);
    return static_cast<int>(leaves.size()) - 1;
  }

  Status visit(GMimeObject* object, int depth) {
    // count covers every object visited, multiparts included, plus each related picture, so a wide
    // tree fails here as well as a deep one; it is checked before depth.
    if (++count > kMaxParts) {
      return Status::failure("the mail has more than " + std::to_string(kMaxParts) + " parts");
    }
    if (depth > kMaxNesting) {
      return Status::failure("the mail nests its parts deeper than " + std::to_string(kMaxNesting) +
                             " levels");
    }
    if (!GMIME_IS_MULTIPART(object)) {
      return leaf(object);
    }
    auto* multipart = GMIME_MULTIPART(object);
    const int children = g_mime_multipart_get_count(multipart);
    const std::string type = mimeTypeOf(object);
    // Only the chosen alternative is visited, so the others add neither parts nor count. An empty
    // multipart of any type visits nothing and succeeds.
    if (type == "multipart/alternative" && children > 0) {
      return visit(chosenAlternative(multipart, children), depth + 1);
    }
    // Passes depth unchanged: visitRelated adds the level for its children.
    if (type == "multipart/related" && children > 0) {
      return visitRelated(multipart, children, depth);
    }
    // Any other multipart, such as mixed, keeps its children in order and stops at the first
    // failure.
    for (int i = 0; i < children; ++i) {
      if (Status visited = visit(g_mime_multipart_get_part(multipart, i), depth + 1); !visited) {
        return visited;
      }
    }
    return Status::success();
  }

  // Plain text when the mail has it: it prints as written, with no renderer between; else
  // the HTML text, else the last alternative, which the sender ranks highest.
  static GMimeObject* chosenAlternative(GMimeMultipart* multipart, int children) {
    GMimeObject* html = nullptr;
    for (int i = 0; i < children; ++i) {
      GMimeObject* child = g_mime_multipart_get_part(multipart, i);
      const std::string type = mimeTypeOf(child);
      if (type == "text/plain") {
        return child;
      }
      if (html == nullptr && (type == "text/html" || type == "multipart/related")) {
        html = child;
      }
    }
    // For [text/html, text/plain] the loop returns the text/plain; for [text/html, image/png] the
    // HTML; for [image/png, application/pdf] the PDF, as the last.
    return html != nullptr ? html : g_mime_multipart_get_part(multipart, children - 1);
  }

  // The part the start parameter names by its Content-ID, else the first.
  static GMimeObject* rootOf(GMimeMultipart* multipart, int children) {
    const char* start = g_mime_object_get_content_type_parameter(GMIME_OBJECT(multipart), "start");
    std::string wanted = start != nullptr ? start : "";
    // One pair of angle brackets is stripped: "<a@b>" is compared as "a@b".
    if (wanted.size() >= 2 && wanted.front() == '<' && wanted.back() == '>') {
      wanted = wanted.substr(1, wanted.size() - 2);
    }
    for (int i = 0; !wanted.empty() && i < children; ++i) {
      GMimeObject* child = g_mime_multipart_get_part(multipart, i);
      const char* id = g_mime_object_get_content_id(child);
      if (id != nullptr && wanted == id) {
        return child;
      }
    }
    // No start, or none matching, falls back to the first child.
    return g_mime_multipart_get_part(multipart, 0);
  }

  // The root is the text; the parts it may show by a Content-ID go with it, the others are
  // attachments of their own.
  Status visitRelated(GMimeMultipart* multipart, int children, int depth) {
    GMimeObject* root = rootOf(multipart, children);
    std::vector<GMimeObject*> others;
    std::vector<InlinePart> pictures;
    for (int i = 0; i < children; ++i) {
      GMimeObject* child = g_mime_multipart_get_part(multipart, i);
      if (child == root) {
        continue;
      }
      const char* id = g_mime_object_get_content_id(child);
      // Only a leaf with a non-empty Content-ID becomes a picture: it gets a handle and counts
      // toward kMaxParts but is no MailPart. Children without one, and nested multiparts, are
      // walked as parts of their own after the root.
      if (id != nullptr && *id != '\0' && GMIME_IS_PART(child)) {
        if (++count > kMaxParts) {
          return Status::failure("the mail has more than " + std::to_string(kMaxParts) + " parts");
        }
        pictures.push_back({id, mimeTypeOf(child), handleOf(child)});
      } else {
        others.push_back(child);
      }
    }
    // related holds this part's pictures only while the root is walked and gets its outer value
    // back afterwards, so an HTML text sees the pictures of its nearest related part and the other
    // children see the outer ones.
    const std::vector<InlinePart> outer = std::exchange(related, pictures);
    Status visited = visit(root, depth + 1);
    related = outer;
    // The others are visited only while every earlier visit succeeded; the first failure is
    // returned.
    for (GMimeObject* other : others) {
      if (!visited) {
        break;
      }
      visited = visit(other, depth + 1);
    }
    return visited;
  }

  Status leaf(GMimeObject* object) {
    MailPart part;
    part.contentType = mimeTypeOf(object);
    // Only a GMimePart has a file name; any other leaf gets none.
    const char* name =
        GMIME_IS_PART(object) ? g_mime_part_get_filename(GMIME_PART(object)) : nullptr;
    part.fileName = printable(name, kMaxNameBytes);
    part.kind = classifyMailPart(part.contentType, name != nullptr ? name : "");
    part.charset = printable(g_mime_object_get_content_type_parameter(object, "charset"), 40);
    const bool text = part.kind == MailPartKind::PlainText || part.kind == MailPartKind::Html;
    // True when every earlier part is Skipped, or there is none, so a Skipped part before the text
    // does not stop it from being the body.
    const bool first = std::none_of(parts->begin(), parts->end(), [](const MailPart& earlier) {
      return earlier.kind != MailPartKind::Skipped;
    });
    // The first part that is not Skipped is the body only if it is text, not marked as an
    // attachment and unnamed; otherwise the mail has no body and every part counts as an
    // attachment.
    part.body = first && text && !isAttachment(object) && part.fileName.empty();
    if (part.kind == MailPartKind::Html) {
      part.inlineParts = related;
    }
    // A faxable part fails when kMaxFaxedParts faxable parts are already listed, so the 101st
    // fails; Skipped and Unknown parts never count and are still listed.
    if (part.kind != MailPartKind::Skipped && part.kind != MailPartKind::Unknown &&
        std::count_if(parts->begin(), parts->end(), [](const MailPart& earlier) {
          return earlier.kind != MailPartKind::Skipped && earlier.kind != MailPartKind::Unknown;
        }) >= kMaxFaxedParts) {
      return Status::failure("the mail has more than " + std::to_string(kMaxFaxedParts) +
                             " parts to fax");
    }
    // The handle is taken only once the part is accepted.
    part.handle = handleOf(object);
    parts->push_back(std::move(part));
    return Status::success();
  }
};

MailMessage::MailMessage() = default;
MailMessage::~MailMessage() = default;

Status MailMessage::open(const std::string& path, const MailShapeLimits& shape) {
  initGMime();
  // O_CLOEXEC keeps the descriptor from programs this process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Status::failure(platform::errnoText("cannot open the mail"));
  }
  struct stat info {};
  // The size is checked before any byte is read; kMaxMailBytes >> 20 shows as 256.
  if (::fstat(fd, &info) != 0 || static_cast<std::uint64_t>(info.st_size) > kMaxMailBytes) {
    ::close(fd);
    return Status::failure("the mail is larger than " + std::to_string(kMaxMailBytes >> 20) +
                           " MiB");
  }
  // The shape check reads by offset, so GMime still starts at byte 0; on each early failure the
  // descriptor is closed here because no stream owns it yet.
  if (Status shaped = checkShape(fd, shape); !shaped) {
    ::close(fd);
    return shaped;
  }
  // The stream owns the descriptor; the parser keeps the parts' content in the file.
  std::unique_ptr<GMimeStream, Unref> stream(g_mime_stream_fs_new(fd));
  std::unique_ptr<GMimeParser, Unref> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_persist_stream(parser.get(), TRUE);
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  // tree_ is set before the message is built, so a failed parse leaves a tree with no message and
  // no leaves, and unpack then fails for any handle.
  tree_ = std::make_unique<Tree>();
  tree_->message = g_mime_parser_construct_message(parser.get(), nullptr);
  if (tree_->message == nullptr) {
    return Status::failure("it is no mail message");
  }
  GMimeMessage* message = tree_->message;
  header_.from = addresses(g_mime_message_get_from(message));
  header_.to = addresses(g_mime_message_get_to(message));
  header_.cc = addresses(g_mime_message_get_cc(message));
  header_.date =
      printable(g_mime_object_get_header(GMIME_OBJECT(message), "Date"), kMaxHeaderBytes);
  header_.subject = printable(g_mime_message_get_subject(message), kMaxHeaderBytes);
  GMimeObject* top = g_mime_message_get_mime_part(message);
  // A message without a MIME part succeeds with an empty list of parts.
  if (top == nullptr) {
    return Status::success();
  }
  // parts_ is filled in place; on a failure the parts found before it stay in it.
  tree_->parts = &parts_;
  return tree_->visit(top, 0);
}

Status MailMessage::unpack(int handle, std::uint64_t limit,
                           const std::function<Status(const char*, std::size_t)>& sink) const {
  // A handle never given out, or one whose leaf is not a GMimePart, has no content to decode.
  if (!tree_ || handle < 0 || handle >= static_cast<int>(tree_->leaves.size()) ||
      !GMIME_IS_PART(tree_->leaves[static_cast<std::size_t>(handle)])) {
    return Status::failure("the part has no content");
  }
  GMimePart* part = GMIME_PART(tree_->leaves[static_cast<std::size_t>(handle)]);
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  GMimeStream* source = content != nullptr ? g_mime_data_wrapper_get_stream(content) : nullptr;
  // A part with no content gives the sink nothing and succeeds.
  if (source == nullptr) {
    return Status::success();
  }
  // Every unpack of this part reads the same content stream; resetting it lets one handle be read
  // more than once, as save and base64 may each do.
  g_mime_stream_reset(source);
  std::unique_ptr<GMimeStream, Unref> decoded(g_mime_stream_filter_new(source));
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  // Only these three encodings are decoded; 7bit, 8bit, binary and any other pass through as
  // stored.
  if (encoding == GMIME_CONTENT_ENCODING_BASE64 ||
      encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
      encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
    std::unique_ptr<GMimeFilter, Unref> filter(g_mime_filter_basic_new(encoding, FALSE));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(decoded.get()), filter.get());
  }
  char buffer[64 * 1024];
  std::uint64_t unpacked = 0;
  while (!g_mime_stream_eos(decoded.get())) {
    const ssize_t got = g_mime_stream_read(decoded.get(), buffer, sizeof buffer);
    if (got < 0) {
      return Status::failure("cannot read the part from the mail");
    }
    unpacked += static_cast<std::uint64_t>(got);
    // The limit is checked before the chunk reaches the sink, so the chunk that crosses it is
    // never passed on, though earlier ones were. Limits of 1 MiB and more show in whole MiB: 16 <<
    // 20 reads "16 MiB", 1000 reads "1000 bytes".
    if (unpacked > limit) {
      return Status::failure("it unpacks to more than " +
                             (limit >= (1u << 20) ? std::to_string(limit >> 20) + " MiB"
                                                  : std::to_string(limit) + " bytes"));
    }
    if (Status taken = sink(buffer, static_cast<std::size_t>(got)); !taken) {
      return taken;
    }
  }
  return Status::success();
}

Status MailMessage::save(int handle, const std::string& path, std::uint64_t limit) const {
  // O_EXCL refuses a path that already exists, and 0600 leaves the file to its owner only. On a
  // failure, what was written stays in the file.
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    return Status::failure(platform::errnoText("cannot write " + path));
  }
  Status status = unpack(handle, limit, [&](const char* bytes, std::size_t length) {
    if (platform::writeAll(out, bytes, length) != 0) {
      return Status::failure(platform::errnoText("cannot write " + path));
    }
    return Status::success();
  });
  // A close error replaces success only, so the first failure is the one reported.
  if (::close(out) != 0 && status) {
    status = Status::failure(platform::errnoText("cannot write " + path));
  }
  return status;
}

Status MailMessage::base64(int handle, std::uint64_t limit, std::string& text) const {
  text.clear();
  // state and save carry the bytes left over from one chunk to the next, so the chunks encode as
  // one stream; FALSE keeps the output free of line breaks.
  gint state = 0;
  gint save = 0;
  std::string encoded;
  Status status = unpack(handle, limit, [&](const char* bytes, std::size_t length) {
    // At most 4 characters for every 3 bytes, and 4 more for those left from before.
    encoded.resize((length / 3 + 2) * 4);
    const gsize wrote = g_base64_encode_step(reinterpret_cast<const guchar*>(bytes), length, FALSE,
                                             encoded.data(), &state, &save);
    text.append(encoded, 0, wrote);
    return Status::success();
  });
  // Runs even when unpack failed, so text then holds what was encoded before the failure; close
  // writes at most 4 characters here, within the 8 made room for.
  encoded.resize(8);
  text.append(encoded, 0, g_base64_encode_close(FALSE, encoded.data(), &state, &save));
  return status;
}

}  // namespace faxprint
