/*
 * Reads a mail message with GMime to learn what its fax job needs: the subject, the display name
 * that To or Cc gives the envelope recipient, and whether any part can be faxed. readMessageFile
 * and readMessageBytes each wrap their input in a GMime stream and hand it to readMessage.
 * readMessage parses the stream, finds the name through nameFor and sameAddress, and walks the
 * parts with surveyPart to fill a Survey. GMime is initialised once per process before the first
 * parse. cleanHeaderText turns each header text into what a ticket may hold.
 */
#include "tools/installed/mail2fax/message_facts.h"

#include <gmime/gmime.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/mail_part_kind.h"
#include "common/mail_shape.h"
#include "common/utf8.h"

namespace {

using platform::Status;

// A GObject reference dropped on every way out.
template <typename T>
class Ref {
 public:
  // Takes over one reference the caller already holds; copying is deleted so that reference is
  // dropped exactly once.
  explicit Ref(T* object = nullptr) : object_(object) {}
  ~Ref() {
    if (object_ != nullptr) {
      g_object_unref(object_);
    }
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* get() const { return object_; }

 private:
  T* object_;
};

void initGmime() {
  // call_once runs g_mime_init a single time, whichever reader is called first and from whatever
  // thread.
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Whether a body part holds anything but blanks; reads its decoded content a block at a time
// and stops at the first character, so a large part is never held whole.
bool hasText(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) {
    return false;
  }
  GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
  // The content stream is rewound so reading starts at the part's first byte; a stream that cannot
  // be rewound counts as no text.
  if (raw == nullptr || g_mime_stream_reset(raw) != 0) {
    return false;
  }
  // The filter stream reads through raw; when no decoder is added, as for 7bit, 8bit or binary
  // content, the bytes pass through unchanged.
  Ref<GMimeStream> decoded(g_mime_stream_filter_new(raw));
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  if (encoding == GMIME_CONTENT_ENCODING_BASE64 ||
      encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
      encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
    Ref<GMimeFilter> decoder(g_mime_filter_basic_new(encoding, FALSE));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(decoded.get()), decoder.get());
  }
  char block[4096];
  for (;;) {
    const ssize_t got = g_mime_stream_read(decoded.get(), block, sizeof block);
    // The end of the content and a read error both end the search with no text found.
    if (got <= 0) {
      return false;
    }
    for (ssize_t i = 0; i < got; ++i) {
      // Only ASCII blanks count as blank, so a body of other bytes, such as a non-breaking space,
      // counts as text.
      if (!isBlank(block[i])) {
        return true;
      }
    }
  }
}

// What was found in the parts when nothing is faxable, named for the refusal.
struct Survey {
  bool faxable = false;
  std::vector<std::string> others;
};

// At most this many non-faxable parts are named in the refusal; later ones are left out.
constexpr std::size_t kNamedParts = 5;

// Called by g_mime_message_foreach for each part. Once a faxable part is found, every later call
// returns at once. Multiparts are passed over because their children are visited on their own.
void surveyPart(GMimeObject* /*parent*/, GMimeObject* object, gpointer data) {
  auto& survey = *static_cast<Survey*>(data);
  if (survey.faxable || GMIME_IS_MULTIPART(object)) {
    return;
  }
  GMimeContentType* type = g_mime_object_get_content_type(object);
  gchar* mimeType = type != nullptr ? g_mime_content_type_get_mime_type(type) : nullptr;
  const std::string contentType = mimeType != nullptr ? mimeType : "";
  g_free(mimeType);
  const char* fileName =
      GMIME_IS_PART(object) ? g_mime_part_get_filename(GMIME_PART(object)) : nullptr;
  const std::string name = fileName != nullptr ? fileName : "";
  // A forwarded message is faxed as the converter takes it: by its type.
  const MailPartKind kind = classifyMailPart(contentType, name);
  // A part with a file name counts as an attachment even without an attachment disposition.
  const bool attachment =
      !name.empty() || (GMIME_IS_PART(object) && g_mime_part_is_attachment(GMIME_PART(object)));
  // Only plain text and HTML depend on their content. Skipped and Unknown parts are never faxable,
  // and every other kind is faxable by its kind alone.
  switch (kind) {
    case MailPartKind::PlainText:
    case MailPartKind::Html:
      // A body of nothing but blanks is no page; an attached text file is sent as it is.
      if (attachment || (GMIME_IS_PART(object) && hasText(GMIME_PART(object)))) {
        survey.faxable = true;
        return;
      }
      break;
    case MailPartKind::Skipped:
    case MailPartKind::Unknown:
      break;
    default:
      survey.faxable = true;
      return;
  }
  // For example, an empty text/plain body is named "an empty text/plain body" followed by its
  // kind's name in brackets. An attachment is named by its file name, or by its type when it has
  // none, and each name is cut to 60 bytes.
  if (survey.others.size() < kNamedParts) {
    const bool text = kind == MailPartKind::PlainText || kind == MailPartKind::Html;
    const std::string type = cleanHeaderText(contentType, 60);
    const std::string what = attachment ? cleanHeaderText(name.empty() ? contentType : name, 60)
                             : text     ? "an empty " + type + " body"
                                        : "a " + type + " part";
    survey.others.push_back(what + " (" + mailPartKindName(kind) + ")");
  }
}

// An address as compared: the local part without the quotes a header may put around it
// ("+49 30 123"@fax.example), the whole without regard to case.
std::string comparable(std::string_view address) {
  const std::size_t at = address.rfind('@');
  std::string_view local = address.substr(0, at);
  const std::string_view domain = at == std::string_view::npos ? "" : address.substr(at);
  if (local.size() >= 2 && local.front() == '"' && local.back() == '"') {
    local = local.substr(1, local.size() - 2);
  }
  std::string result;
  for (std::size_t i = 0; i < local.size(); ++i) {
    // A backslash drops out and the character after it is kept as it is; a backslash at the very
    // end is kept.
    if (local[i] == '\\' && i + 1 < local.size()) {
      ++i;
    }
    result += local[i];
  }
  result += domain;
  return result;
}

bool sameAddress(std::string_view a, std::string_view b) {
  const std::string left = comparable(a);
  const std::string right = comparable(b);
  // strncasecmp ignores only ASCII case, and it does so in the local part as well as the domain.
  return left.size() == right.size() && ::strncasecmp(left.data(), right.data(), left.size()) == 0;
}

// The display name of the first mailbox in the list (groups searched too) that is the
// recipient's address.
const char* nameFor(InternetAddressList* list, std::string_view recipient, int depth = 0) {
  // Groups nested more than two levels below the header's list are not searched.
  if (list == nullptr || depth > 2) {
    return nullptr;
  }
  const int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      if (const char* name =
              nameFor(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)),
                      recipient, depth + 1)) {
        return name;
      }
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(address)) {
      continue;
    }
    const char* mailbox = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
    if (mailbox != nullptr && sameAddress(mailbox, recipient)) {
      // A matching mailbox without a display name gives "" rather than nullptr, so the search
      // still ends there and the receiver name stays empty.
      const char* name = internet_address_get_name(address);
      return name != nullptr ? name : "";
    }
  }
  return nullptr;
}

Status readMessage(GMimeStream* stream, std::string_view recipient, MessageFacts& facts) {
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
  // Parts stay where they are in the file and are read from there when asked for, so a large
  // message is never held in memory.
  g_mime_parser_set_persist_stream(parser.get(), TRUE);
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  Ref<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (message.get() == nullptr || g_mime_message_get_mime_part(message.get()) == nullptr) {
    return Status::failure("malformed message: no mail headers and body could be read");
  }
  // facts is reset only after the parse succeeds, so a failed read leaves the caller's facts as
  // they were.
  facts = MessageFacts();
  if (const char* subject = g_mime_message_get_subject(message.get())) {
    facts.subject = cleanHeaderText(subject, kMaxTitleBytes);
  }
  const std::string address(recipient);
  // To is searched before Cc, and the first header with a matching mailbox wins, even when its
  // name is empty.
  for (const GMimeAddressType type : {GMIME_ADDRESS_TYPE_TO, GMIME_ADDRESS_TYPE_CC}) {
    if (const char* name = nameFor(g_mime_message_get_addresses(message.get(), type), address)) {
      facts.receiverName = cleanHeaderText(name, kMaxTitleBytes);
      break;
    }
  }
  Survey survey;
  g_mime_message_foreach(message.get(), &surveyPart, &survey);
  facts.faxable = survey.faxable;
  // Part names are joined with ", " only when nothing is faxable; a faxable message keeps contents
  // empty.
  for (const std::string& other : facts.faxable ? std::vector<std::string>() : survey.others) {
    facts.contents += (facts.contents.empty() ? "" : ", ") + other;
  }
  return Status::success();
}

}  // namespace

std::string cleanHeaderText(std::string_view text, std::size_t maxBytes) {
  // Validity comes first, so the byte tests below see only well-formed sequences, in which 0xC2
  // followed by 0x80 to 0x9F is exactly the encoding of the C1 controls.
  const std::string valid = utf8::makeValid(text);
  std::string clean;
  clean.reserve(valid.size());
  // For example, two blanks, Hello, CR LF tab, world and one blank become "Hello world": the
  // leading blanks are dropped while clean is empty, the break and tab become one blank, and the
  // trailing blank is trimmed.
  for (std::size_t at = 0; at < valid.size(); ++at) {
    const auto byte = static_cast<unsigned char>(valid[at]);
    if (byte == ' ' || byte == '\r' || byte == '\n' || byte == '\t') {
      // A blank is added only after a non-blank, so runs collapse; a control character between two
      // blanks leaves just one.
      if (!clean.empty() && clean.back() != ' ') {
        clean += ' ';
      }
    } else if (byte < 0x20 || byte == 0x7F) {
      continue;
    } else if (byte == 0xC2 && at + 1 < valid.size() &&
               static_cast<unsigned char>(valid[at + 1]) < 0xA0) {
      ++at;  // U+0080 to U+009F: the C1 controls, which terminals obey as escapes do
    } else {
      clean += valid[at];
    }
  }
  const std::size_t first = clean.find_first_not_of(' ');
  if (first == std::string::npos) {
    return {};
  }
  clean = clean.substr(first, clean.find_last_not_of(' ') - first + 1);
  if (clean.size() > maxBytes) {
    clean.resize(utf8::cutPoint(clean, maxBytes));
    // The cut can leave a blank at the new end, which is trimmed again.
    clean.erase(clean.find_last_not_of(' ') + 1);
  }
  return clean;
}

Status readMessageFile(int fd, std::string_view recipient, MessageFacts& facts) {
  initGmime();
  // The duplicate shares its file offset with fd, so the rewind below moves the caller's offset
  // too; GMime closes the duplicate and leaves fd open.
  const int own = ::dup(fd);
  if (own < 0) {
    return Status::failure(platform::errnoText("cannot read the message"), errno);
  }
  if (::lseek(own, 0, SEEK_SET) != 0) {
    const int error = errno;
    ::close(own);
    return Status::failure(std::string("cannot read the message: ") + std::strerror(error), error);
  }
  Ref<GMimeStream> stream(g_mime_stream_fs_new(own));  // closes own
  return readMessage(stream.get(), recipient, facts);
}

Status readMessageBytes(std::string_view bytes, std::string_view recipient, MessageFacts& facts) {
  // Only this path checks the shape; readMessageFile relies on the caller having checked it while
  // storing.
  if (Status shaped = checkMailShape(bytes); !shaped) {
    return shaped;
  }
  initGmime();
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  return readMessage(stream.get(), recipient, facts);
}
